// Clocks that a component is given. Components with timed behaviour take a Clock, so that their
// time can be driven by a clock other than the real one instead of waiting for real budgets.
//
// Intervals are measured on the monotonic clock (SteadyTime); wall time is UTC on system_clock at
// microsecond precision (WallTime).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane_protocol::runtime {

using Duration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// `seconds` as a Duration; saturates at the representable range, NaN gives zero.
Duration from_seconds(double seconds) noexcept;
// `d` in seconds.
double to_seconds(Duration d) noexcept;
// start + d, saturated at SteadyTime::max() / min().
SteadyTime deadline_after(SteadyTime start, Duration d) noexcept;

// A source of time and a way to wait on it. Implementations are safe to use from several threads.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic now.
  virtual SteadyTime now() const = 0;
  // UTC wall time, microsecond precision.
  virtual WallTime wall_now() const = 0;
  // Sleeps for `d` (returns at once for d <= 0). On the interruptible thread it may throw
  // KeyboardInterrupt (interrupt.h).
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` until `pred()` holds or this clock reaches `deadline`. `lock` locks the mutex that
  // guards what `pred` reads; it is held on entry and on return. Returns pred() as last evaluated.
  // On the interruptible thread it may throw KeyboardInterrupt.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& pred) = 0;

  // Sleeps for `d`, unless `wake()` holds first (at once or once `cv` is notified under `mutex`
  // by whoever makes it true). Returns false when `wake()` ended it, true after the whole sleep.
  // On the interruptible thread it may throw KeyboardInterrupt.
  virtual bool sleep_for_unless(Duration d, std::mutex& mutex, std::condition_variable& cv,
                                const std::function<bool()>& wake) {
    std::unique_lock lock(mutex);
    return !wait_until(lock, cv, deadline_after(now(), d), wake);
  }

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
                const std::function<bool()>& pred) {
    return wait_until(lock, cv, deadline_after(now(), timeout), pred);
  }
  // now() as seconds (a floating reading of the monotonic clock).
  double monotonic() const { return to_seconds(now().time_since_epoch()); }
  // wall_now() as seconds since the epoch.
  double time() const { return to_seconds(wall_now().time_since_epoch()); }
};

// The process's real clock. Never destroyed.
Clock& real_clock();
// The same clock as a shared_ptr, for owners that hold their clock by shared_ptr.
std::shared_ptr<Clock> shared_real_clock();

}  // namespace quorvane_protocol::runtime
