/*
 * Checks the gains and integral bounds once at construction, then advances one step per compute()
 * call: the integral decays, gains the new error times dt and is clamped, and the derivative uses
 * the error kept from the previous call.
 */
#include "quorvane_protocol/task/pid_controller.h"

#include <algorithm>
#include <cmath>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::task {

using runtime::ValueError;

PIDController::PIDController(double kp, double ki, double kd, double integral_decay_rate,
                             double integral_min, double integral_max)
    : kp_(kp),
      ki_(ki),
      kd_(kd),
      integral_decay_rate_(integral_decay_rate),
      integral_min_(integral_min),
      integral_max_(integral_max) {
  if (kp < 0) throw ValueError("Proportional gain (kp) must be non-negative.");
  if (ki < 0) throw ValueError("Integral gain (ki) must be non-negative.");
  if (kd < 0) throw ValueError("Derivative gain (kd) must be non-negative.");
  if (integral_decay_rate < 0) throw ValueError("Integral decay rate must be non-negative.");
  if (integral_min >= integral_max) throw ValueError("integral_min must be less than integral_max.");
}

double PIDController::compute(double setpoint, double measured_value, double dt) {
  if (dt <= 0) throw ValueError("Time step (dt) must be greater than 0.");
  const double error = setpoint - measured_value;
  // Decay comes before the new error is added; with rate 0.5 and dt 2 the old integral keeps e^-1,
  // about 0.37, of itself.
  integral_ *= std::exp(-integral_decay_rate_ * dt);
  integral_ += error * dt;
  integral_ = std::max(integral_min_, std::min(integral_, integral_max_));
  // On the first call prev_error_ is 0, so the derivative is error / dt.
  const double derivative = (error - prev_error_) / dt;
  const double output = kp_ * error + ki_ * integral_ + kd_ * derivative;
  prev_error_ = error;
  return output;
}

}  // namespace quorvane_protocol::task
