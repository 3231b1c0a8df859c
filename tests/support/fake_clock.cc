/*
 * Implements FakeClock over two atomics, a steady offset and wall microseconds, that only
 * advance() and set_wall_now() move, and both then call wake_all. In kAdvance mode a timed wait or
 * sleep that would block moves time to its own deadline and returns. In kBlock mode a wait
 * registers its mutex and condition variable in waiters_ while it blocks, so each time change can
 * wake it to check its predicate and deadline again. wait_for_waiters lets a test advance time
 * only after the expected threads have registered.
 */
#include "tests/support/fake_clock.h"

#include <algorithm>
#include <thread>

#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::testing {

using runtime::check_interrupt;
using runtime::deadline_after;
using runtime::interruptible_wait;
using runtime::is_interruptible_thread;
using runtime::kInterruptCheckStep;

namespace {

// 2024-01-01T00:00:00Z.
constexpr std::chrono::seconds kFakeWallStart{1704067200};

}  // namespace

FakeClock::FakeClock(Mode mode) : FakeClock(mode, WallTime(kFakeWallStart)) {}

FakeClock::FakeClock(Mode mode, WallTime wall_start)
    // A start far from zero, so that code subtracting intervals from now() never underflows.
    : mode_(mode), steady_start_(std::chrono::hours(24 * 365)),
      wall_us_(wall_start.time_since_epoch().count()) {}

// Reads take no lock, so a waiter can call now() while holding its own mutex.
SteadyTime FakeClock::now() const { return steady_start_ + Duration(offset_.load()); }

WallTime FakeClock::wall_now() const { return WallTime(std::chrono::microseconds(wall_us_.load())); }

void FakeClock::advance(Duration d) {
  // Steps of zero or less are dropped, so steady time never goes back.
  if (d <= Duration::zero()) return;
  offset_.fetch_add(d.count());
  // The step is truncated to whole microseconds for wall time.
  wall_us_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  wake_all();
}

void FakeClock::set_wall_now(WallTime t) {
  wall_us_.store(t.time_since_epoch().count());
  wake_all();
}

void FakeClock::wake_all() {
  std::lock_guard<std::mutex> registry(registry_mu_);
  for (const Waiter& w : waiters_) {
    // Taking the waiter's mutex orders this wake-up after the waiter's last look at the time, so a
    // wait that saw the old time is already inside cv->wait and gets the notification.
    { std::lock_guard<std::mutex> sync(*w.mutex); }
    w.cv->notify_all();
  }
}

void FakeClock::add_waiter(const Waiter& w) {
  std::lock_guard<std::mutex> registry(registry_mu_);
  waiters_.push_back(w);
  registry_cv_.notify_all();
}

void FakeClock::remove_waiter(const Waiter& w) {
  std::lock_guard<std::mutex> registry(registry_mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) {
    return x.mutex == w.mutex && x.cv == w.cv;
  });
  if (it != waiters_.end()) waiters_.erase(it);
  registry_cv_.notify_all();
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           SteadyTime deadline, const std::function<bool()>& pred) {
  const bool interruptible = is_interruptible_thread();
  if (interruptible) check_interrupt();
  if (pred()) return true;
  if (deadline == SteadyTime::max()) {  // no time-out: time plays no part
    interruptible_wait(lock, cv, pred);
    return true;
  }
  // Nothing registers in kAdvance mode. The lock is dropped around advance() as its contract
  // requires, and the result is the predicate's value at the deadline.
  if (mode_ == Mode::kAdvance) {
    const SteadyTime t = now();
    if (t < deadline) {
      lock.unlock();
      advance(deadline - t);
      lock.lock();
    }
    return pred();
  }
  // The registry is never taken while holding a waiter's mutex (see registry_mu_).
  const Waiter self{lock.mutex(), &cv};
  lock.unlock();
  add_waiter(self);
  // Unregisters on every exit from the loop below, including an exception from check_interrupt. It
  // drops the lock again to keep the registry-first order, and the caller gets its lock back held.
  struct Unregister {
    FakeClock* clock;
    std::unique_lock<std::mutex>& lock;
    Waiter self;
    ~Unregister() {
      lock.unlock();
      clock->remove_waiter(self);
      lock.lock();
    }
  };
  lock.lock();
  Unregister unregister{this, lock, self};
  while (!pred()) {
    // Compared against fake time, so only advance() can end a wait that the predicate does not
    // end.
    if (now() >= deadline) return false;
    if (interruptible) {
      cv.wait_for(lock, kInterruptCheckStep);
      check_interrupt();
    } else {
      cv.wait(lock);
    }
  }
  return true;
}

void FakeClock::sleep_for(Duration d) {
  if (mode_ == Mode::kAdvance) {
    if (is_interruptible_thread()) check_interrupt();
    advance(d);
    return;
  }
  std::unique_lock<std::mutex> lock(sleep_mu_);
  // The predicate never holds, so the sleep ends only when fake time reaches the deadline.
  wait_until(lock, sleep_cv_, deadline_after(now(), d), [] { return false; });
}

size_t FakeClock::waiters() const {
  std::lock_guard<std::mutex> registry(registry_mu_);
  return waiters_.size();
}

bool FakeClock::wait_for_waiters(size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock<std::mutex> registry(registry_mu_);
  return registry_cv_.wait_for(registry, real_timeout, [&] { return waiters_.size() >= n; });
}

}  // namespace quorvane_protocol::testing
