#include "quorvane_protocol/runtime/clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::runtime {

Duration from_seconds(double seconds) noexcept {
  if (std::isnan(seconds)) return Duration::zero();
  const double ticks = seconds * static_cast<double>(Duration::period::den) /
                       static_cast<double>(Duration::period::num);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775807.0;
  if (ticks >= kLimit) return Duration::max();
  if (ticks <= -kLimit) return Duration::min();
  return Duration(static_cast<Duration::rep>(std::llround(ticks)));
}

double to_seconds(Duration d) noexcept { return std::chrono::duration<double>(d).count(); }

SteadyTime deadline_after(SteadyTime start, Duration d) noexcept {
  const auto base = start.time_since_epoch();
  if (d > Duration::zero() && base > Duration::max() - d) return SteadyTime::max();
  if (d < Duration::zero() && base < Duration::min() - d) return SteadyTime::min();
  return start + d;
}

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }

  WallTime wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }

  void sleep_for(Duration d) override {
    if (!is_interruptible_thread()) {
      if (d > Duration::zero()) std::this_thread::sleep_for(d);
      return;
    }
    check_interrupt();
    const SteadyTime deadline = deadline_after(now(), d);
    for (SteadyTime t = now(); t < deadline; t = now()) {
      std::this_thread::sleep_for(std::min<Duration>(deadline - t, kInterruptCheckStep));
      check_interrupt();
    }
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    const bool interruptible = is_interruptible_thread();
    if (!interruptible && deadline == SteadyTime::max()) {
      cv.wait(lock, pred);
      return true;
    }
    if (interruptible) check_interrupt();
    while (!pred()) {
      const SteadyTime t = now();
      if (t >= deadline) return false;
      SteadyTime until = deadline;
      if (interruptible) until = std::min(deadline, deadline_after(t, kInterruptCheckStep));
      cv.wait_until(lock, until);
      if (interruptible) check_interrupt();
    }
    return true;
  }
};

// 2024-01-01T00:00:00Z.
constexpr std::chrono::seconds kFakeWallStart{1704067200};

}  // namespace

Clock& real_clock() {
  static auto* clock = new RealClock();  // never destroyed: used by threads during process exit
  return *clock;
}

std::shared_ptr<Clock> shared_real_clock() {
  static auto* shared = new std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &real_clock());
  return *shared;
}

FakeClock::FakeClock(Mode mode) : FakeClock(mode, WallTime(kFakeWallStart)) {}

FakeClock::FakeClock(Mode mode, WallTime wall_start)
    // A start far from zero, so that code subtracting intervals from now() never underflows.
    : mode_(mode), steady_start_(std::chrono::hours(24 * 365)),
      wall_us_(wall_start.time_since_epoch().count()) {}

SteadyTime FakeClock::now() const { return steady_start_ + Duration(offset_.load()); }

WallTime FakeClock::wall_now() const { return WallTime(std::chrono::microseconds(wall_us_.load())); }

void FakeClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  offset_.fetch_add(d.count());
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

}  // namespace quorvane_protocol::runtime
