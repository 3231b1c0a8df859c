#include "quorvane_protocol/task/pid_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quorvane_protocol/runtime/errors.h"

namespace {

using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::task::PIDController;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PIDController, DecayedIntegralSequence) {
  PIDController pid(1.0, 0.5, 0.0, 0.1);
  EXPECT_DOUBLE_EQ(pid.compute(4, 2), 3.0);
  EXPECT_DOUBLE_EQ(pid.integral(), 2.0);
  EXPECT_NEAR(pid.compute(4, 3), 2.404837, 1e-6);
  EXPECT_NEAR(pid.integral(), 2 * 0.9048374180359595 + 1, 1e-12);
  EXPECT_DOUBLE_EQ(pid.prev_error(), 1.0);
}

TEST(PIDController, ClampedIntegralAndDerivative) {
  PIDController pid(0.5, 0.1, 0.2, 0.1, -1.0, 1.0);
  // The first derivative is error / dt: there is no special first step.
  EXPECT_NEAR(pid.compute(10, 7), 2.2, 1e-12);
  EXPECT_DOUBLE_EQ(pid.integral(), 1.0);
  EXPECT_NEAR(pid.compute(10, 9), 0.2, 1e-12);
  EXPECT_DOUBLE_EQ(pid.integral(), 1.0);
  // The integral is clamped from below as well; the output is not clamped at all.
  EXPECT_NEAR(pid.compute(0, 1000), -500.0 - 0.1 - 200.2, 1e-9);
  EXPECT_DOUBLE_EQ(pid.integral(), -1.0);
}

TEST(PIDController, ZeroDecayKeepsIntegralAndDtScalesSteps) {
  PIDController pid(0.0, 1.0, 0.0);
  pid.compute(1, 0, 2.0);
  pid.compute(1, 0, 0.5);
  EXPECT_DOUBLE_EQ(pid.integral(), 2.5);
}

TEST(PIDController, ConstructorChecksInOrder) {
  struct Case {
    double kp, ki, kd, rate, lo, hi;
    const char* message;
  };
  const Case cases[] = {
      {-1, -1, -1, -1, 1, 0, "Proportional gain (kp) must be non-negative."},
      {0, -1, -1, -1, 1, 0, "Integral gain (ki) must be non-negative."},
      {0, 0, -1, -1, 1, 0, "Derivative gain (kd) must be non-negative."},
      {0, 0, 0, -1, 1, 0, "Integral decay rate must be non-negative."},
      {0, 0, 0, 0, 1, 1, "integral_min must be less than integral_max."},
      {0, 0, 0, 0, 2, 1, "integral_min must be less than integral_max."},
  };
  for (const auto& c : cases) {
    try {
      PIDController pid(c.kp, c.ki, c.kd, c.rate, c.lo, c.hi);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_NO_THROW(PIDController(0, 0, 0, 0, -kInf, kInf));
}

TEST(PIDController, NonPositiveDtLeavesStateUnchanged) {
  PIDController pid(1.0, 0.5, 0.1, 0.1);
  pid.compute(4, 2);
  for (double dt : {0.0, -1.0}) {
    try {
      pid.compute(100, 0, dt);
      ADD_FAILURE() << "accepted dt " << dt;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Time step (dt) must be greater than 0.");
    }
    EXPECT_DOUBLE_EQ(pid.integral(), 2.0);
    EXPECT_DOUBLE_EQ(pid.prev_error(), 2.0);
  }
}

}  // namespace
