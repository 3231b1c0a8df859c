// The runner's input permits: a semaphore whose acquire and release take any number of permits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace quorvane_protocol::runner {

// A counting semaphore whose acquire and release take any number of permits at once. Waiting
// requests are served strictly first come, first served: a request never overtakes an earlier
// one, even when the free permits would cover it. Safe to use from any number of threads.
//
// A request for more permits than can ever be free at once blocks every later request for good;
// callers must not ask for more than the starting value.
class MultiAcquireSemaphore {
 public:
  // `value` is the initial number of free permits (at least 0).
  explicit MultiAcquireSemaphore(long value);
  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  // Takes `n` permits, blocking without time-out until they have been granted. Returns once the
  // caller holds them; never fails. A runner's stop does not end this wait, and need not: the
  // permits a waiter waits for are held by model calls in progress, each of which gives them back
  // when it returns or fails.
  void acquire(long n = 1);

  // Gives `n` permits back (also beyond the starting value) and grants them to the waiting
  // requests at the head of the queue. Never blocks except on the internal lock; never fails.
  // Any thread may release, not only the one that acquired.
  void release(long n = 1);

 private:
  friend struct MultiAcquireSemaphoreTesting;

  struct Waiter {
    long n;
    std::condition_variable cv;
    bool granted = false;
  };

  mutable std::mutex lock_;
  long value_;
  // Each waiting call owns its entry on its stack; the queue points at it until release grants it.
  std::deque<Waiter*> waiters_;
};

}  // namespace quorvane_protocol::runner
