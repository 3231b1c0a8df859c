// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A discrete PID controller whose integral decays exponentially with the time step and is clamped
// to configured bounds; the output itself is not bounded.
#pragma once

#include <limits>

namespace quorvane_protocol::task {

// Turns the difference between a set point and a measured value into a control output.
// Not safe for concurrent use: a user that shares one between threads serialises compute().
class PIDController {
 public:
  // Throws ValueError (with the first failing check's text) when a gain or the decay rate is
  // negative or integral_min is not below integral_max. Starts with no integral and no error.
  PIDController(double kp, double ki, double kd, double integral_decay_rate = 0.0,
                double integral_min = -std::numeric_limits<double>::infinity(),
                double integral_max = std::numeric_limits<double>::infinity());

  // Advances the controller by one step of `dt` and returns the unclamped output.
  // Throws ValueError when dt <= 0, leaving the state as it was.
  double compute(double setpoint, double measured_value, double dt = 1.0);

  double kp() const noexcept { return kp_; }
  double ki() const noexcept { return ki_; }
  double kd() const noexcept { return kd_; }
  double integral_decay_rate() const noexcept { return integral_decay_rate_; }
  double integral_min() const noexcept { return integral_min_; }
  double integral_max() const noexcept { return integral_max_; }
  // The accumulated (decayed, clamped) integral and the previous step's error.
  double integral() const noexcept { return integral_; }
  double prev_error() const noexcept { return prev_error_; }

 private:
  double kp_;
  double ki_;
  double kd_;
  double integral_decay_rate_;
  double integral_min_;
  double integral_max_;
  double prev_error_ = 0.0;
  double integral_ = 0.0;
};

}  // namespace quorvane_protocol::task
