// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The chance with which a live stream's frames are dropped, steered so that the queue of annotation
// batches waiting for upload stays short.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quorvane_protocol/task/time_types.h"
#include "quorvane_protocol/task/pid_controller.h"

namespace quorvane_protocol::task {

// Feeds the upload queue's length into a PID controller whose set point is 10 % of the queue's
// capacity and turns the negated output into a drop chance in [0.0, 0.9], at most once per update
// interval. Safe to use from several threads: get() and adjust() hold the controller's lock for
// their whole body; adjust() reads the queue length under it (controller lock before executor
// lock, never the other way).
class FrameDropChanceController {
 public:
  // Reads the number of batches waiting (not the one being uploaded).
  using PendingQueueSizeFn = std::function<int64_t()>;

  // `max_queue_size` is the queue's capacity N. Throws ValueError "max_queue_size must be
  // positive." when N <= 0 and "queue_remaining_capacity must be greater than or equal with 1"
  // when 0.9 * N < 1 (N = 1). The first adjustment can come one `update_interval` after
  // construction. The controller keeps what `pending_queue_size` captures alive.
  FrameDropChanceController(int64_t max_queue_size, PendingQueueSizeFn pending_queue_size,
                            Duration update_interval = std::chrono::seconds(1),
                            MonotonicClock clock = monotonic_now);

  // The same for an upload executor that offers max_queue_size() and get_pending_queue_size();
  // the controller shares ownership of the executor.
  template <typename Executor>
  explicit FrameDropChanceController(std::shared_ptr<Executor> executor,
                                     Duration update_interval = std::chrono::seconds(1),
                                     MonotonicClock clock = monotonic_now)
      : FrameDropChanceController(
            executor->max_queue_size(),
            [executor] { return static_cast<int64_t>(executor->get_pending_queue_size()); },
            update_interval, std::move(clock)) {}

  FrameDropChanceController(const FrameDropChanceController&) = delete;
  FrameDropChanceController& operator=(const FrameDropChanceController&) = delete;

  // One rate-limited step: when at least the update interval has passed since the last adjustment
  // (or construction), steps the PID controller with the current queue length and returns the new
  // chance; otherwise returns nullopt and changes nothing. An error of the queue-length reader
  // propagates and leaves the chance and the interval clock as they were.
  std::optional<double> adjust();

  // The current chance; 0.0 before the first adjustment.
  double get() const;

  double queue_size_threshold() const noexcept { return queue_size_threshold_; }
  // The gains and integral bounds in use.
  const PIDController& pid_controller() const noexcept { return pid_controller_; }

 private:
  static PIDController init_pid_controller(double min_error, double max_error);
  void adjust_based_on_queue_size(int64_t current_size);
  void set(double new_value);

  PendingQueueSizeFn pending_queue_size_;
  Duration updated_interval_;
  MonotonicClock clock_;
  double queue_size_threshold_;
  double min_value_ = 0.0;
  double max_value_ = 0.9;
  mutable std::mutex lock_;
  double current_value_ = 0.0;
  Duration last_time_updated_;
  PIDController pid_controller_;
};

}  // namespace quorvane_protocol::task
