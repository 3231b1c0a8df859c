/*
 * Steers a drop chance from the upload queue's length. The constructor checks the capacity,
 * derives the threshold and the PID gains from it, and starts the interval clock. adjust() steps
 * the controller at most once per interval, and set() clamps the result and restarts that
 * interval.
 */
#include "quorvane_protocol/task/frame_drop_chance.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::task {

namespace {

// The threshold as a fraction of the capacity, checked before anything else is built.
double checked_threshold(int64_t max_queue_size) {
  if (max_queue_size <= 0) throw runtime::ValueError("max_queue_size must be positive.");
  // With N = 10 the threshold is 1.0 and 10 - 1 = 9 passes. With N = 1 it is 0.9 and 1 - 0.1 = 0.9
  // < 1, which throws.
  const double threshold = static_cast<double>(max_queue_size) * 0.1;
  if (static_cast<double>(max_queue_size) - threshold < 1) {
    throw runtime::ValueError("queue_remaining_capacity must be greater than or equal with 1");
  }
  return threshold;
}

}  // namespace

FrameDropChanceController::FrameDropChanceController(int64_t max_queue_size,
                                                     PendingQueueSizeFn pending_queue_size,
                                                     Duration update_interval, MonotonicClock clock)
    : pending_queue_size_(std::move(pending_queue_size)),
      updated_interval_(update_interval),
      clock_(std::move(clock)),
      queue_size_threshold_(checked_threshold(max_queue_size)),
      last_time_updated_(clock_()),
      pid_controller_(init_pid_controller(
          -(static_cast<double>(max_queue_size) - queue_size_threshold_), queue_size_threshold_)) {}

PIDController FrameDropChanceController::init_pid_controller(double min_error, double max_error) {
  // With N = 10: min -9 and max 1, so m = 9, kp ≈ 0.0444, kd = 0.2/10 = 0.02 and ki ≈ 0.01056. The
  // last two arguments are about -75.8 and 9.47, so ki times them gives -0.8 and 0.1.
  const double m = std::max(std::fabs(max_error), std::fabs(min_error));
  const double kp = 0.4 / m;
  const double kd = 0.2 / (max_error - min_error);
  const double ki = 0.095 / m;
  return PIDController(kp, ki, kd, 0.1, -0.8 / ki, 0.1 / ki);
}

std::optional<double> FrameDropChanceController::adjust() {
  std::lock_guard lock(lock_);
  if (clock_() - last_time_updated_ < updated_interval_) return std::nullopt;
  // If the queue reader throws, set() is never reached, so the chance and last_time_updated_ stay
  // as they were.
  adjust_based_on_queue_size(pending_queue_size_());
  return current_value_;
}

double FrameDropChanceController::get() const {
  std::lock_guard lock(lock_);
  return current_value_;
}

void FrameDropChanceController::adjust_based_on_queue_size(int64_t current_size) {
  // One adjustment is one unit of time, whatever the update interval.
  const double output =
      pid_controller_.compute(queue_size_threshold_, static_cast<double>(current_size));
  set(-output);
}

void FrameDropChanceController::set(double new_value) {
  // For example, a step of 1.3 gives 0.9 and -0.2 gives 0.0.
  current_value_ = std::min(std::max(new_value, min_value_), max_value_);
  // The next interval is measured from this set, not from the check in adjust().
  last_time_updated_ = clock_();
}

}  // namespace quorvane_protocol::task
