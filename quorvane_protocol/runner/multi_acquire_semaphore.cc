#include "quorvane_protocol/runner/multi_acquire_semaphore.h"

#include <cassert>

namespace quorvane_protocol::runner {

MultiAcquireSemaphore::MultiAcquireSemaphore(long value) : value_(value) {}

void MultiAcquireSemaphore::acquire(long n) {
  std::unique_lock<std::mutex> guard(lock_);
  if (waiters_.empty() && value_ >= n) {
    value_ -= n;
    return;
  }
  Waiter self{n, {}, false};
  waiters_.push_back(&self);
  // release() subtracts the permits and sets `granted` under the lock before it notifies, so the
  // entry has left the queue by the time this wait returns.
  self.cv.wait(guard, [&self] { return self.granted; });
  assert(self.granted);
}

void MultiAcquireSemaphore::release(long n) {
  std::lock_guard<std::mutex> guard(lock_);
  value_ += n;
  while (!waiters_.empty()) {
    Waiter* head = waiters_.front();
    if (head->n > value_) break;
    waiters_.pop_front();
    value_ -= head->n;
    head->granted = true;
    head->cv.notify_one();
  }
}

}  // namespace quorvane_protocol::runner
