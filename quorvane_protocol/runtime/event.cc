/*
 * The Event's state is an atomic flag, but set() and clear() change it under mu_, so a waiter that
 * tests the flag under the same lock cannot miss a notify. Waits go through interruptible_wait or
 * the given Clock.
 */
#include "quorvane_protocol/runtime/event.h"

#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::runtime {

void Event::set() {
  std::lock_guard<std::mutex> lock(mu_);
  set_.store(true);
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  set_.store(false);
}

void Event::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  interruptible_wait(lock, cv_, [this] { return set_.load(); });
}

bool Event::wait_for(Duration timeout, Clock& clock) const {
  return wait_until(deadline_after(clock.now(), timeout), clock);
}

bool Event::wait_until(SteadyTime deadline, Clock& clock) const {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.wait_until(lock, cv_, deadline, [this] { return set_.load(); });
}

}  // namespace quorvane_protocol::runtime
