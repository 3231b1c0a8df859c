// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A manual-reset event: once set it stays set, waking every waiter, until clear() is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol::runtime {

// Manual-reset event. Safe to use from several threads. Waits on the interruptible thread may throw
// KeyboardInterrupt (interrupt.h).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter.
  void set();
  // Clears the event; later waits block again.
  void clear();
  // True while the event is set.
  bool is_set() const noexcept { return set_.load(); }

  // Blocks until the event is set.
  void wait() const;
  // Blocks until the event is set or `timeout` has passed on `clock`. Returns true when the event
  // is set (at once if it already was), false on time-out.
  bool wait_for(Duration timeout, Clock& clock = real_clock()) const;
  // As wait_for, with a deadline on `clock`.
  bool wait_until(SteadyTime deadline, Clock& clock = real_clock()) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> set_{false};
};

}  // namespace quorvane_protocol::runtime
