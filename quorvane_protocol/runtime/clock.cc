/*
 * Converts between seconds and steady-clock Durations with saturation, and provides the process's
 * real Clock. The real clock's sleeps and waits run in one piece on ordinary threads. On the
 * interruptible thread they are split into steps of at most kInterruptCheckStep, with
 * check_interrupt() called between steps, so a pending interrupt surfaces as KeyboardInterrupt.
 * real_clock() hands out one instance, and shared_real_clock() wraps that same instance in a
 * shared_ptr that owns nothing.
 */
#include "quorvane_protocol/runtime/clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::runtime {

Duration from_seconds(double seconds) noexcept {
  if (std::isnan(seconds)) return Duration::zero();
  // Scales seconds to ticks of Duration's period; where that period is nanoseconds (num 1, den
  // 1e9), 1.5 s becomes 1.5e9 ticks.
  const double ticks = seconds * static_cast<double>(Duration::period::den) /
                       static_cast<double>(Duration::period::num);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775807.0;
  if (ticks >= kLimit) return Duration::max();
  if (ticks <= -kLimit) return Duration::min();
  // llround rounds halves away from zero, so 0.5 ticks gives 1 tick and -0.5 gives -1.
  return Duration(static_cast<Duration::rep>(std::llround(ticks)));
}

double to_seconds(Duration d) noexcept { return std::chrono::duration<double>(d).count(); }

SteadyTime deadline_after(SteadyTime start, Duration d) noexcept {
  const auto base = start.time_since_epoch();
  // The sum is compared against max() - d before adding, so start + d is only computed when it
  // cannot overflow; an unbounded timeout becomes SteadyTime::max(), which wait_until treats as
  // "no deadline".
  if (d > Duration::zero() && base > Duration::max() - d) return SteadyTime::max();
  if (d < Duration::zero() && base < Duration::min() - d) return SteadyTime::min();
  return start + d;
}

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }

  WallTime wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }

  void sleep_for(Duration d) override {
    // Ordinary threads sleep in one call; d <= 0 returns at once.
    if (!is_interruptible_thread()) {
      if (d > Duration::zero()) std::this_thread::sleep_for(d);
      return;
    }
    // Checked before the loop, so a pending interrupt throws even when d <= 0 and the loop never
    // runs.
    check_interrupt();
    const SteadyTime deadline = deadline_after(now(), d);
    for (SteadyTime t = now(); t < deadline; t = now()) {
      // Each step lasts at most kInterruptCheckStep (50 ms). A 120 ms sleep runs as 50, 50 and 20
      // ms with a check after each step, and now() is read again each turn, so an early wake-up
      // only shortens a step.
      std::this_thread::sleep_for(std::min<Duration>(deadline - t, kInterruptCheckStep));
      check_interrupt();
    }
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    const bool interruptible = is_interruptible_thread();
    // An untimed plain wait is used only when neither a deadline nor interrupt checks are needed.
    if (!interruptible && deadline == SteadyTime::max()) {
      cv.wait(lock, pred);
      return true;
    }
    if (interruptible) check_interrupt();
    while (!pred()) {
      const SteadyTime t = now();
      // pred() is tested before the deadline, so a predicate that holds exactly at the deadline
      // still returns true.
      if (t >= deadline) return false;
      SteadyTime until = deadline;
      // Caps each wait so the interrupt flag is looked at at least once per step, even with a
      // distant deadline.
      if (interruptible) until = std::min(deadline, deadline_after(t, kInterruptCheckStep));
      cv.wait_until(lock, until);
      if (interruptible) check_interrupt();
    }
    return true;
  }
};

}  // namespace

Clock& real_clock() {
  static auto* clock = new RealClock();  // never destroyed: used by threads during process exit
  return *clock;
}

std::shared_ptr<Clock> shared_real_clock() {
  // The aliasing constructor with an empty owner yields a shared_ptr that points at the real clock
  // but owns nothing, so the last copy never deletes it; the heap-held holder itself is never
  // destroyed.
  static auto* shared = new std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &real_clock());
  return *shared;
}

}  // namespace quorvane_protocol::runtime
