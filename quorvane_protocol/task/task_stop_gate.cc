/*
 * Keeps a multiset of holder threads under one mutex: enter() adds the caller unless the gate is
 * closed, each non-empty pass removes one entry when destroyed or overwritten, and
 * close_and_wait() waits until only the closer's own entries remain.
 */
#include "quorvane_protocol/task/task_stop_gate.h"

#include <utility>

namespace quorvane_protocol::task {

TaskStopGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), holder_(other.holder_) {}

TaskStopGate::Pass& TaskStopGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->leave(holder_);
    gate_ = std::exchange(other.gate_, nullptr);
    holder_ = other.holder_;
  }
  return *this;
}

TaskStopGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave(holder_);
}

TaskStopGate::Pass TaskStopGate::enter() {
  const std::thread::id holder = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  if (closed_) return {};
  holders_.insert(holder);
  return Pass(this, holder);
}

void TaskStopGate::close_and_wait() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return holders_.size() == holders_.count(self); });
}

void TaskStopGate::leave(std::thread::id holder) noexcept {
  std::lock_guard lock(mu_);
  // Erasing by iterator removes a single entry, so other passes of the same thread stay counted.
  holders_.erase(holders_.find(holder));
  cv_.notify_all();
}

}  // namespace quorvane_protocol::task
