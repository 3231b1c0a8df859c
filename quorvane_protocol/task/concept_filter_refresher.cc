/*
 * Runs the refresher's background loop and the caller-side activation wait over one shared State.
 * The constructor fills State and gives the thread lambda its own reference to it, and start()
 * launches the thread. stop() and the destructor set the stop event that both the loop and
 * wait_for_task_activation wait on. The loop refreshes the filter once per interval and runs the
 * inactive callback at each turn from active to inactive. The activation wait sleeps in steps
 * bounded by the next start time, and `finished` marks the end of the thread's work for stop(true)
 * and is_alive().
 */
#include "quorvane_protocol/task/concept_filter_refresher.h"

#include <mutex>
#include <utility>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol::task {

using runtime::format_timedelta;

// What the refresh thread touches; shared with it so it may outlive the refresher.
struct ConceptFilterRefresher::State {
  std::shared_ptr<ConceptFilter> concept_filter;
  std::shared_ptr<Logger> logger;
  Duration interval;
  std::shared_ptr<runtime::Clock> clock;
  runtime::Event stop_event;  // set once, never cleared
  runtime::Event finished;    // set when the thread's body has returned (or could not start)
  std::mutex callback_mu;
  std::function<void()> inactive_callback;

  // Returns a copy taken under the lock, so set_inactive_callback may replace the callback while
  // the thread runs. The copy is called after the lock is released, so a callback that itself
  // calls set_inactive_callback does not deadlock on the non-recursive mutex.
  std::function<void()> callback() {
    std::lock_guard lock(callback_mu);
    return inactive_callback;
  }
};

ConceptFilterRefresher::ConceptFilterRefresher(std::shared_ptr<ConceptFilter> concept_filter,
                                               std::shared_ptr<Logger> logger, Duration interval,
                                               std::function<void()> inactive_callback,
                                               std::shared_ptr<runtime::Clock> clock)
    : state_(std::make_shared<State>()) {
  // All four checks run before anything is stored, and the thread object is built only after every
  // one passes.
  if (!concept_filter) throw runtime::ValueError("concept_filter must not be null");
  if (!logger) throw runtime::ValueError("logger must not be null");
  if (!clock) throw runtime::ValueError("clock must not be null");
  if (interval <= Duration::zero()) throw runtime::ValueError("interval must be greater than 0");
  state_->concept_filter = std::move(concept_filter);
  state_->logger = std::move(logger);
  state_->interval = interval;
  state_->clock = std::move(clock);
  state_->inactive_callback = std::move(inactive_callback);
  // The lambda holds its own reference to State rather than `this`, because run and refresh_loop
  // are static and must not reach into a refresher that may already be destroyed.
  thread_ = runtime::Thread(kThreadName, [state = state_] { run(state); }, /*daemon=*/true);
}

// Does not join; the thread's own reference to State keeps stop_event alive until the thread sees
// it.
ConceptFilterRefresher::~ConceptFilterRefresher() { state_->stop_event.set(); }

void ConceptFilterRefresher::set_inactive_callback(std::function<void()> callback) {
  std::lock_guard lock(state_->callback_mu);
  state_->inactive_callback = std::move(callback);
}

void ConceptFilterRefresher::start() {
  // exchange marks the refresher as started before thread_.start() runs, so a concurrent second
  // call sees true and throws instead of starting twice.
  if (started_.exchange(true)) throw runtime::RuntimeError("threads can only be started once");
  try {
    thread_.start();
  } catch (...) {
    // The thread never ran, so `finished` is set here; otherwise stop(true) would wait forever and
    // is_alive() would report true while started_ stays true.
    state_->finished.set();
    throw;
  }
}

void ConceptFilterRefresher::stop(bool wait) {
  state_->stop_event.set();
  // Waiting on the refresher's own thread would deadlock, because `finished` is set only after the
  // loop (and a callback calling stop) returns. Before start() there is nothing to wait for.
  if (wait && started_.load() && !thread_.is_current()) state_->finished.wait();
}

bool ConceptFilterRefresher::stopped() const noexcept { return state_->stop_event.is_set(); }

bool ConceptFilterRefresher::is_alive() const noexcept {
  return started_.load() && !state_->finished.is_set();
}

void ConceptFilterRefresher::run(const std::shared_ptr<State>& state) {
  // The error is reported before `finished` is set, so a stop(true) that returns has seen it all.
  try {
    refresh_loop(state);
  } catch (...) {
    runtime::report_thread_exception(kThreadName, std::current_exception());
  }
  state->finished.set();
}

void ConceptFilterRefresher::refresh_loop(const std::shared_ptr<State>& state) {
  ConceptFilter& filter = *state->concept_filter;
  // Seeded from the filter's state before the first turn, so a filter already inactive at start
  // triggers no callback; only a later change from active to inactive does.
  bool last_interval_is_active = filter.is_active();
  // wait_for returns true once the stop event is set, which ends the loop; false means a full
  // interval passed and a refresh is due. With a 60 s interval, the first refresh comes 60 s after
  // start.
  while (!state->stop_event.wait_for(to_clock_duration(state->interval), *state->clock)) {
    filter.refresh_active_configs();
    const bool current_interval_is_active = filter.is_active();
    if (last_interval_is_active && !current_interval_is_active) {
      state->logger->warning("Task became inactive due to time_of_day_range.");
      // Read anew at each turn under callback_mu, so a callback set after start() is used at the
      // next turn; an empty function is skipped.
      if (auto callback = state->callback()) callback();
    }
    last_interval_is_active = current_interval_is_active;
  }
}

bool ConceptFilterRefresher::wait_for_task_activation(Duration max_wait,
                                                      std::optional<Duration> wait_interval,
                                                      const std::function<void()>& wait_callback) {
  if (wait_interval && *wait_interval <= Duration::zero()) {
    throw runtime::ValueError("wait_interval must be greater than 0");
  }
  ConceptFilter& filter = *state_->concept_filter;
  Logger& logger = *state_->logger;
  // Refreshed here because the active set may be up to one refresher interval old.
  filter.refresh_active_configs();
  if (filter.is_active()) return true;

  logger.warning("Task is not active based on time_of_day_range.");
  while (!filter.is_active()) {
    // Uses a fresh clock reading over all task concepts, so it can report zero while the active
    // set, refreshed a moment earlier, is still inactive. The kMinimumWait floor then makes the
    // next pass wait briefly and refresh again instead of spinning.
    const std::optional<Duration> time_until_active = filter.time_until_active();
    if (!time_until_active) {
      logger.warning("Task has no concepts, so it never becomes active based on time_of_day_range.");
      return false;
    }
    if (*time_until_active > max_wait) {
      logger.warning(
          "Task is not active based on time_of_day_range. Next active time is in %s, which is "
          "longer than the max wait time of %s.",
          format_timedelta(*time_until_active), format_timedelta(max_wait));
      return false;
    }
    logger.warning("Task is scheduled to start in %s.", format_timedelta(*time_until_active));
    if (wait_callback) wait_callback();
    // With a wait_interval of 10 s and the next start 25 s away, the waits are 10 s, 10 s and then
    // about 5 s, with a refresh after each. Without wait_interval, the whole 25 s is one wait.
    Duration timeout =
        wait_interval && *wait_interval < *time_until_active ? *wait_interval : *time_until_active;
    if (timeout < kMinimumWait) timeout = kMinimumWait;
    // Waits on the shared stop event, so stop() ends the wait at once even midway, and the caller
    // gets false.
    if (state_->stop_event.wait_for(to_clock_duration(timeout), *state_->clock)) return false;
    filter.refresh_active_configs();
  }
  logger.info("Task is now active based on time_of_day_range.");
  return true;
}

}  // namespace quorvane_protocol::task
