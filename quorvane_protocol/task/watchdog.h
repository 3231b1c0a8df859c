// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A one-shot watchdog: calls a function once when it has not been reset within an interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::task {

// Owns one background (daemon) thread that waits period after period: every reset() restarts the
// period, stop() ends the thread quietly, and a period that runs out calls `function` once on that
// thread, after which the watchdog is spent. An error escaping `function` ends the thread only and
// is reported on stderr ("Exception in thread NAME: ...") before the thread counts as ended. Safe to
// use from several threads.
class Watchdog {
 public:
  // Throws ValueError "interval must be greater than 0" when `interval` is not positive, then
  // ValueError "function must be a callable" when `function` is empty. Creates the thread without
  // starting it. `clock` measures the periods (a fake clock in tests).
  Watchdog(std::chrono::duration<double> interval, std::function<void()> function,
           std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());

  // Stops the watchdog without waiting; a `function` already running finishes on its own thread.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The longest time allowed between two resets.
  std::chrono::duration<double> interval() const noexcept { return interval_; }

  // Starts the thread. Throws RuntimeError on a second call.
  void start();

  // Restarts the current period; returns at once. No effect once the watchdog has fired or stopped.
  void reset();

  // Ends the watchdog without calling `function` (unless a period has already run out). With
  // `wait`, returns once the thread has ended, also after a `function` already running has returned
  // (also when the stop races a start() under way); called from inside `function` it does not wait.
  // Safe to call more than once and before start(); a watchdog stopped before start() never calls
  // `function`.
  void stop(bool wait);

 private:
  struct State {
    std::shared_ptr<runtime::Clock> clock;
    runtime::Duration interval;
    std::function<void()> function;
    std::mutex mu;
    std::condition_variable cv;
    bool event = false;    // raised by reset and stop, cleared by the thread; guarded by mu
    bool stopped = false;  // guarded by mu
    bool started = false;  // guarded by mu
    bool ended = false;    // guarded by mu
    std::thread::id thread_id;  // guarded by mu
  };

  static void run(const std::shared_ptr<State>& state);

  std::chrono::duration<double> interval_;
  std::shared_ptr<State> state_;
  runtime::Thread thread_;
};

}  // namespace quorvane_protocol::task
