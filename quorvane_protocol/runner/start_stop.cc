// Start, graceful stop and forced stop of the runner.
#include <memory>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/health/probe_flags.h"
#include "quorvane_protocol/runner/runner_context.h"

namespace quorvane_protocol::runner {

LoggingIoErrorSuppressor::LoggingIoErrorSuppressor() noexcept : saved_(quorvane::raise_exceptions()) {
  quorvane::set_raise_exceptions(false);
}

LoggingIoErrorSuppressor::~LoggingIoErrorSuppressor() { quorvane::set_raise_exceptions(saved_); }

void BaseRunner::start() {
  // A SIGTERM that came after construction but before the runner had its owner.
  stop_for_deferred_signal();
  _run_init_process();
  if (settings_.QUORVANE_CONTROL_CHANNEL_ENABLE) {
    std::shared_ptr<BaseRunner> self = weak_from_this().lock();
    if (!self) throw runtime::RuntimeError("a runner must be owned by a std::shared_ptr to start");
    // A daemon thread: it holds the runner itself and nothing waits for it.
    runtime::Thread::spawn("control-connection", [self] { self->_run_control_connection(); },
                           /*daemon=*/true);
    logger->info("Control connection thread started");
  } else {
    logger->info("Control connection thread disabled by QUORVANE_CONTROL_CHANNEL_ENABLE");
  }
  // The process's interrupt reaches this thread only, as a KeyboardInterrupt at its next wait.
  runtime::InterruptOnSigint interrupts;
  _long_poll_loop();
}

namespace {

// Runs one step of a stop, keeping the first error so that the later steps still run.
template <typename Step>
void run_step(std::exception_ptr& first_error, Step&& step) {
  try {
    step();
  } catch (...) {
    if (!first_error) first_error = std::current_exception();
  }
}

// The runner's tasks (a task still starting included), in insertion order. The tasks are stopped
// after the lock is released: a waiting stop must not keep the abort path, the hand-off and the
// report of running tasks waiting for as long as a task takes to end. Callers set is_stop first,
// so a hand-off that stores a task after this copy does not start it.
std::vector<std::shared_ptr<task::AutoAnnotationTaskInterface>> collect_tasks(const RunnerContext& runner) {
  std::vector<std::shared_ptr<task::AutoAnnotationTaskInterface>> tasks;
  std::lock_guard lock(runner.tasks_lock());
  for (const auto& [task_id, task] : runner.tasks()) tasks.push_back(task);
  return tasks;
}

}  // namespace

void BaseRunner::stop(int) {
  is_stop.store(true);
  wake_stop_waiters();
  health::ProbeFlags::is_alive.store(false);
  {
    auto guard = _suppress_logging_io_error();
    quorvane::logger().info("Stopping runner...");
  }
  std::exception_ptr first_error;
  for (const auto& task : collect_tasks(RunnerContext(*this))) {
    run_step(first_error, [&task] { task->stop(/*wait=*/true); });
  }
  run_step(first_error, [this] { cancel_registered_streams(); });
  run_step(first_error, [this] {
    // Waits for every polling worker but the calling thread, should stop run on one.
    if (auto polling_pool = pool.load()) {
      polling_pool->shutdown(/*wait=*/true);
      // The outputs of finished items had the stop's time, and get one receive budget more, to
      // reach the platform: what they still hold then is cut off, and reported. With one poll the
      // loop does it when its worker ends.
      _give_up_finished_calls();
    }
  });
  run_step(first_error, [this] { _shutdown_abort_pool(); });
  // Aborts still queued on the abort pool, the control connection and a polling thread that the
  // stop did not wait for may still reach a task: those that began are waited for, later ones
  // leave the tasks, all stopped above, alone. Then no thread of a task outlives the stop.
  task_stop_gate.close_and_wait();
  task::wait_for_tasks_stopped_without_waiting(this);
  if (first_error) std::rethrow_exception(first_error);
}

void BaseRunner::force_stop(int) {
  is_stop.store(true);
  wake_stop_waiters();
  health::ProbeFlags::is_alive.store(false);
  {
    auto guard = _suppress_logging_io_error();
    quorvane::logger().info("Force stopping runner...");
  }
  std::exception_ptr first_error;
  for (const auto& task : collect_tasks(RunnerContext(*this))) {
    run_step(first_error, [&task] { task->stop(/*wait=*/false); });
  }
  run_step(first_error, [this] { cancel_registered_streams(); });
  run_step(first_error, [this] {
    if (auto polling_pool = pool.load()) polling_pool->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  });
  // The process usually ends right after: the outputs of finished items still on their way are cut
  // off now, and reported before it does.
  _give_up_finished_calls(/*let_outputs_go_out=*/false);
  if (first_error) std::rethrow_exception(first_error);
}

void BaseRunner::wake_stop_waiters() noexcept {
  { std::lock_guard lock(stop_wait_mu_); }
  stop_wait_cv_.notify_all();
  transport::StreamCall::wake_senders();
}

bool BaseRunner::_pause_unless_stopped(double seconds) {
  return clock().sleep_for_unless(runtime::from_seconds(seconds), stop_wait_mu_, stop_wait_cv_,
                                  [this] { return is_stop.load(); });
}

void BaseRunner::cancel_registered_streams() {
  std::set<std::shared_ptr<transport::CancellableCall>> calls;
  {
    std::lock_guard lock(_active_streams_lock);
    calls = _active_streams;
  }
  // Cancelled outside the lock: a call's own completion may unregister it on this thread. A call
  // registered after the copy sees is_stop and cancels itself.
  std::exception_ptr first_error;
  for (const auto& call : calls) run_step(first_error, [&call] { call->cancel(); });
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace quorvane_protocol::runner
