/*
 * Keeps a list of attached children and a cancelled flag under one mutex. Cancel sets the flag and
 * kills every listed child while holding the lock, so an attach either sees the flag and refuses,
 * or joins before the kills.
 */
#include "quorvane_protocol/runtime/child_canceller.h"

#include <algorithm>

#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_protocol::runtime {

void ChildCanceller::cancel() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  for (ChildProcess* child : children_) {
    try {
      // Under the lock: a child's destructor detaches first, so it waits until this kill returns.
      child->kill();
    } catch (...) {
      // Nothing better to do: the owner still waits for the child and reaps it.
    }
  }
}

bool ChildCanceller::cancelled() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool ChildCanceller::attach(ChildProcess* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  children_.push_back(child);
  return true;
}

void ChildCanceller::detach(ChildProcess* child) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

}  // namespace quorvane_protocol::runtime
