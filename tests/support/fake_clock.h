// A clock for tests and benchmarks: time starts at a fixed point and moves only when the test
// moves it (or, in kAdvance mode, when a wait would block), so no test waits for a real budget.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol::testing {

using runtime::Duration;
using runtime::SteadyTime;
using runtime::WallTime;

// A clock for tests. Time starts at a fixed point and moves only when advance() is called or, in
// kAdvance mode, when a sleep or a timed wait would otherwise block. Safe to use from several
// threads; it must outlive every wait on it.
class FakeClock final : public runtime::Clock {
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

}  // namespace quorvane_protocol::testing
