#include "quorvane_protocol/task/watchdog.h"

#include <utility>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread_name.h"

namespace quorvane_protocol::task {

Watchdog::Watchdog(std::chrono::duration<double> interval, std::function<void()> function,
                   std::shared_ptr<runtime::Clock> clock)
    : interval_(interval) {
  // Also refuses NaN, on which no wait could be measured.
  if (!(interval.count() > 0)) throw runtime::ValueError("interval must be greater than 0");
  if (!function) throw runtime::ValueError("function must be a callable");
  state_ = std::make_shared<State>();
  state_->clock = std::move(clock);
  state_->interval = runtime::from_seconds(interval.count());
  state_->function = std::move(function);
  // The body holds the state, never `this`: the thread may outlive the watchdog.
  thread_ = runtime::Thread("", [state = state_] { run(state); }, /*daemon=*/true);
}

Watchdog::~Watchdog() {
  if (state_) stop(false);
}

void Watchdog::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  s.thread_id = std::this_thread::get_id();
  struct MarkEnded {
    State& s;
    std::unique_lock<std::mutex>& lock;
    ~MarkEnded() {
      if (!lock.owns_lock()) lock.lock();
      s.ended = true;
      s.cv.notify_all();
    }
  } mark_ended{s, lock};
  for (;;) {
    const bool raised = s.clock->wait_for(lock, s.cv, s.interval, [&] { return s.event; });
    if (raised) {
      // Tested and cleared under the lock that stop() sets it under, so a stop is never lost.
      if (s.stopped) return;
      s.event = false;
      continue;
    }
    lock.unlock();
    try {
      s.function();
    } catch (...) {
      // Reported here rather than by the thread's body, so that a stop(true) that returns once
      // the thread has ended finds the report written.
      runtime::report_thread_exception(runtime::current_thread_name(), std::current_exception());
    }
    return;
  }
}

void Watchdog::start() {
  bool first;
  {
    // Marked before the thread exists: a stop(true) that runs while this start is under way must
    // find the watchdog started, or it would return while `function` may still run.
    std::lock_guard lock(state_->mu);
    first = !state_->started;
    state_->started = true;
  }
  try {
    thread_.start();
  } catch (...) {
    if (first) {
      // No thread came to be: a stop waiting for it returns.
      std::lock_guard lock(state_->mu);
      state_->started = false;
      state_->cv.notify_all();
    }
    throw;
  }
}

void Watchdog::reset() {
  std::lock_guard lock(state_->mu);
  state_->event = true;
  state_->cv.notify_all();
}

void Watchdog::stop(bool wait) {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->event = true;
  state_->cv.notify_all();
  if (!wait || !state_->started || state_->thread_id == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&] { return state_->ended || !state_->started; });
}

}  // namespace quorvane_protocol::task
