// The process's interrupt as a flag for one thread.
//
// An interrupt (SIGINT, wired up in signals.h) reaches only the thread marked "interruptible",
// normally the one that called the runner's start. It is delivered as a pending flag: the waits of
// this runtime (Event, BlockingQueue, Future, Clock sleeps) wait in short steps on that thread and
// call check_interrupt() between steps, which throws KeyboardInterrupt there. Other threads never
// see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane_protocol::runtime {

// The longest a wait on the interruptible thread goes without looking at the flag.
inline constexpr std::chrono::milliseconds kInterruptCheckStep{50};

// Marks the calling thread as the interruptible one for the scope's lifetime and clears an
// interrupt left pending from before; the previous mark is restored on destruction. Construct and
// destroy on the same thread. Not copyable.
class InterruptibleScope {
 public:
  InterruptibleScope();
  ~InterruptibleScope();
  InterruptibleScope(const InterruptibleScope&) = delete;
  InterruptibleScope& operator=(const InterruptibleScope&) = delete;

 private:
  std::thread::id previous_;
};

// True when the calling thread is the one marked interruptible.
bool is_interruptible_thread() noexcept;

// True when some thread is marked interruptible.
bool has_interruptible_thread() noexcept;

// Raises the pending flag (what the SIGINT handler does). Safe from any thread.
void request_interrupt() noexcept;

// True while an interrupt is pending.
bool interrupt_pending() noexcept;

// On the interruptible thread: when an interrupt is pending, clears it and throws
// KeyboardInterrupt. On every other thread: does nothing.
void check_interrupt();

// Waits on `cv` (with `lock` held on entry and on return) until `pred()` holds, without a time-out.
// On the interruptible thread it wakes every kInterruptCheckStep to call check_interrupt().
template <typename Pred>
void interruptible_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  if (!is_interruptible_thread()) {
    cv.wait(lock, pred);
    return;
  }
  check_interrupt();
  while (!pred()) {
    cv.wait_for(lock, kInterruptCheckStep);
    check_interrupt();
  }
}

}  // namespace quorvane_protocol::runtime
