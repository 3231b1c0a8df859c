// Injectable clocks. Components with timed behaviour take a Clock, so tests drive time with a
// FakeClock instead of waiting for real budgets.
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

// A clock for tests. Time starts at a fixed point and moves only when advance() is called or, in
// kAdvance mode, when a sleep or a timed wait would otherwise block. Safe to use from several
// threads; it must outlive every wait on it.
class FakeClock final : public Clock {
 public:
  enum class Mode {
    // sleep_for and timed waits that would block move time to their deadline at once.
    kAdvance,
    // sleep_for and timed waits block until another thread advances time past their deadline (or,
    // for waits, until their predicate holds). Such a wait releases its `lock` for a moment while
    // it registers with the clock; the predicate is evaluated again afterwards.
    kBlock,
  };

  // Wall time starts at 2024-01-01T00:00:00Z unless given.
  explicit FakeClock(Mode mode = Mode::kAdvance);
  FakeClock(Mode mode, WallTime wall_start);

  SteadyTime now() const override;
  WallTime wall_now() const override;
  void sleep_for(Duration d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  SteadyTime deadline, const std::function<bool()>& pred) override;

  // Moves both clocks forward by `d` (ignored when d <= 0) and wakes the waits whose deadline has
  // come. Call it without holding a mutex that a waiter of this clock waits with.
  void advance(Duration d);
  // Sets the wall clock alone (the monotonic clock is unchanged) and wakes waiters.
  void set_wall_now(WallTime t);

  // Number of threads blocked in a timed wait or sleep of this clock right now.
  size_t waiters() const;
  // Waits (in real time, at most `real_timeout`) until at least `n` threads block on this clock.
  // Returns whether they did. Lets a test advance time only once a thread waits for it.
  bool wait_for_waiters(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(30)) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  void wake_all();
  void add_waiter(const Waiter& w);
  void remove_waiter(const Waiter& w);

  const Mode mode_;
  const SteadyTime steady_start_;
  std::atomic<Duration::rep> offset_{0};
  std::atomic<WallTime::rep> wall_us_;
  // Guards waiters_; taken without any waiter's mutex held by the waiter, and before a waiter's
  // mutex by advance(), so the two never deadlock.
  mutable std::mutex registry_mu_;
  mutable std::condition_variable registry_cv_;
  std::vector<Waiter> waiters_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

}  // namespace quorvane_protocol::runtime
