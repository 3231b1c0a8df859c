// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Keeps a running task's concept filter current with the time of day, and holds a task that starts
// outside all of its concepts' time-of-day ranges back until one of them begins.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/task/concept_filter.h"
#include "quorvane_protocol/task/task_logger.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::task {

// Owns one daemon thread, "concept-filter-time-of-day-refresh", that refreshes the filter once per
// interval and, at every turn from active to inactive, logs a warning and runs the inactive
// callback on that thread. stop() ends both that thread and a running activation wait at once; a
// stopped refresher stays stopped. Safe to use from several threads. The thread holds the filter,
// the logger, the clock and the callback by shared ownership, so it never outlives what it uses.
class ConceptFilterRefresher {
 public:
  static constexpr const char* kThreadName = "concept-filter-time-of-day-refresh";
  // The shortest wait of the activation wait: a pass whose start is due now still pauses this
  // long, so the wait never spins.
  static constexpr Duration kMinimumWait = std::chrono::milliseconds(1);

  // Creates the thread without starting it; calls nothing on the filter and logs nothing. Throws
  // ValueError "interval must be greater than 0" for an interval of zero or less (the thread would
  // refresh without pausing). `concept_filter` and `logger` must not be null.
  ConceptFilterRefresher(std::shared_ptr<ConceptFilter> concept_filter, std::shared_ptr<Logger> logger,
                         Duration interval, std::function<void()> inactive_callback = nullptr,
                         std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());
  // Sets the stop event (so an orphaned thread ends at its next look) without waiting.
  ~ConceptFilterRefresher();
  ConceptFilterRefresher(const ConceptFilterRefresher&) = delete;
  ConceptFilterRefresher& operator=(const ConceptFilterRefresher&) = delete;

  // Replaces the callback run at each turn from active to inactive (nullptr: none). Read anew at
  // every turn.
  void set_inactive_callback(std::function<void()> callback);

  // Starts the thread; its first refresh comes one interval later. Throws RuntimeError "threads
  // can only be started once" on a second call. A thread started after stop() ends at once.
  void start();

  // Sets the stop event; with `wait`, then waits without a time limit until a started thread has
  // ended (a refresh or callback in progress finishes first). Never waits when called on the
  // refresher's own thread. Safe from any thread, more than once, and before start().
  void stop(bool wait);

  // Runs on the caller's thread. Returns true at once (logging nothing) when the filter is active
  // after a refresh. Otherwise logs the waiting warnings, calls `wait_callback` before every wait
  // and waits on the stop event for `wait_interval` or the time until the next start, whichever is
  // shorter, until the filter turns active (true) or the next start lies beyond `max_wait` or the
  // refresher is stopped (false). A filter without concepts gives false with a warning. Throws
  // ValueError "wait_interval must be greater than 0" for a wait interval of zero or less; errors of
  // the filter, the logger and `wait_callback` propagate.
  bool wait_for_task_activation(Duration max_wait, std::optional<Duration> wait_interval = std::nullopt,
                                const std::function<void()>& wait_callback = nullptr);

  // True once stop() was called.
  bool stopped() const noexcept;
  // True from start() until the thread's work has ended (what stop(true) waits for).
  bool is_alive() const noexcept;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  static void refresh_loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::atomic<bool> started_{false};
  runtime::Thread thread_;
};

}  // namespace quorvane_protocol::task
