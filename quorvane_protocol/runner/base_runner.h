// The runner base class from which a model author derives (its class comment below says what the
// model's code must know), with the runner's settings and its size limit on predict outputs. The
// item context and the abort callback that model code also uses are in abort_path.h;
// quorvane_protocol.h includes both, and the README's "A first runner" is a whole runner.
//
// gRPC headers stay out of this header: the stub is held as a quorvane::StubAndChannel, which
// quorvane/auth_helper.h defines for the files that open calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane/api/status.pb.h"
#include "quorvane/client.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/task_interface.h"
#include "quorvane_protocol/runner/config.h"
#include "quorvane_protocol/transport/cancellable_call.h"
#include "quorvane_protocol/runner/multi_acquire_semaphore.h"
#include "quorvane_protocol/task/task_stop_gate.h"
#include "quorvane_protocol/runner/timings.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/generator.h"
#include "quorvane_protocol/health/probe_flags.h"

namespace quorvane_protocol::transport {
class SendLane;
}  // namespace quorvane_protocol::transport

namespace quorvane_protocol::runtime {
class ThreadPool;
}  // namespace quorvane_protocol::runtime

namespace quorvane_protocol::runner {

using quorvane::api::RunnerItem;
using quorvane::api::RunnerItemOutput;
using quorvane::api::Status;
using runtime::UserError;

// The text with which a thread pool refuses work once it, or the process, is shutting down. The
// stub refresh and the polling iteration recognise that state by it.
inline constexpr std::string_view RUNTIME_EXECUTOR_SHUTDOWN_ERROR = runtime::kExecutorShutdownText;

// The largest serialized size of a predict output that is posted unchanged (128 MiB).
inline constexpr int64_t MAX_RUNNER_RESPONSE_SIZE = 134217728;

// The text of the UserError raised when no user id is available.
inline constexpr std::string_view kMissingUserIdText =
    "Set QUORVANE_USER_ID as environment variables or pass user_id as input arguments";

// Keeps the logging facility from reporting failures of its own output streams while it lives, and
// restores the previous setting when it ends, however its scope ends. Use on one thread.
class LoggingIoErrorSuppressor {
 public:
  LoggingIoErrorSuppressor() noexcept;
  ~LoggingIoErrorSuppressor();
  LoggingIoErrorSuppressor(const LoggingIoErrorSuppressor&) = delete;
  LoggingIoErrorSuppressor& operator=(const LoggingIoErrorSuppressor&) = delete;

 private:
  bool saved_;
};

// The scoped guard that stop and force_stop put around their one log line, which may run during
// process exit after the output streams have closed.
[[nodiscard]] inline LoggingIoErrorSuppressor _suppress_logging_io_error() noexcept { return {}; }

// Shrinks an over-size predict output in place and returns {result, was_truncated}: when its
// serialized size exceeds `max_size`, texts longer than 1000 bytes are cut (at code points, with
// "\n\n[TRUNCATED - output exceeded size limit]") in proportion to the excess, image/audio/video
// payloads are cleared (their output gets status FAILURE), and the response status says the output
// was truncated (a non-success code of the model is kept). Logs through `log`. Never copies
// `result`; errors of the record library reach the caller.
std::pair<RunnerItemOutput&, bool> truncate_runner_item_output(RunnerItemOutput& result,
                                                               int64_t max_size,
                                                               quorvane::Logger& log);

// The runner base class. A model's runner derives from it, implements the four model methods and
// is owned by std::shared_ptr: start() and the process-wide hooks (SIGTERM, process exit) reach
// the runner through it.
//
// The model methods run on the polling threads (several at once when num_parallel_polls > 1) and,
// for runner_item_predict, on auto-annotation task threads: they must be safe to call
// concurrently. A generator returned by runner_item_generate or runner_item_stream is resumed and
// destroyed on the polling thread that called the method; the request generator handed to
// runner_item_stream belongs to that same thread. The platform's cancellation of an item reaches
// the abort callback (register_item_abort_callback, abort_path.h) on another thread, possibly
// while the model still runs the item and possibly twice for one id; the model is never
// interrupted.
//
// Thread-safety: start() runs on one thread, once at a time. stop(), force_stop(),
// check_admission() and the getters are safe from any thread at any time. The public data members
// are the settings (logger and the two timing sets, set before start()) and the stop flag is_stop,
// which model code may read at any time and only the runner sets. What the runner shares with its
// work loop beyond that (the stub, the call registry, the task map, the connection-error budget)
// is private; the library's loops reach it through RunnerContext (runner_context.h), and each
// member says how it is guarded.
//
// The ProbeFlags base names the process-wide probe flags (is_ready, is_alive, is_startup); the
// runner never answers a probe request itself.
class BaseRunner : public quorvane::BaseClient,
                   public health::ProbeFlags,
                   public std::enable_shared_from_this<BaseRunner> {
 public:
  // ---- model methods ---------------------------------------------------------------------------
  // Pure virtual: a derived class implements all four. The base bodies throw
  // runtime::NotImplementedError and are reachable only by an explicit BaseRunner:: call. A model
  // method that throws fails its item only: the runner answers it with
  // get_runner_item_output_for_status's output and serves on.

  // Unary work: returns the one output for `request`, normally one entry of its
  // multi_output_response's outputs per input of request.post_model_outputs_request(), in order.
  // An item with more inputs than the batch size (max_batch_inputs()) comes as several calls of
  // at most that many inputs, whose outputs the runner joins. Also called for each frame of an
  // auto-annotation task, on that task's thread.
  virtual RunnerItemOutput runner_item_predict(const RunnerItem& request) = 0;
  // Server-streaming work: returns the sequence of outputs for `request`, each sent to the platform
  // as it is yielded. An item above the batch size runs as one sequence per chunk, their outputs
  // joined pass by pass.
  virtual runtime::Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) = 0;
  // Bidirectional work: `request_iterator` gives the item's messages one at a time, as the model
  // asks for the next (nullopt once the platform has sent its last); returns the sequence of
  // outputs, each sent as it is yielded. Never split into chunks.
  virtual runtime::Generator<RunnerItemOutput> runner_item_stream(
      runtime::Generator<RunnerItem> request_iterator) = 0;
  // Returns the output that answers a failed work item. `status` has the code
  // RUNNER_PROCESSING_FAILED, a description ("Failed to process with runner" for an error of the
  // model), the error's text in details and its trace in stack_trace; the runner sends it as the
  // answer's status and the returned output beside it (put `status` into the output's
  // multi_output_response). What it throws ends the runner (see start()).
  virtual RunnerItemOutput get_runner_item_output_for_status(const Status& status) = 0;

  // ---- construction ----------------------------------------------------------------------------

  // Builds a runner from `config`: resolves the user id, the Runner record, the batch size, the
  // error window and the replica id, initialises the client, clears the three probe flags (with a
  // warning naming each one that was set: a program sets is_ready and is_startup after this), makes
  // stop the SIGTERM handler (on the main thread only) and registers it for process exit, then
  // builds the first stub (a failure is only logged). A SIGTERM that comes before a shared_ptr
  // owns the runner is not lost: stop runs for it at the end of construction or, when it came
  // later, at the start of start().
  // Throws UserError with kMissingUserIdText when no user id is available, UserError for a negative
  // num_parallel_polls that sets the batch size, runtime::ValueError for a further argument that
  // names no Runner field or for a setting whose value it cannot use (naming the setting, the value
  // and what it takes), and the client library's errors (among them runtime::ValueError for a
  // pat or token outside printable ASCII or longer than quorvane::kMaxCredentialBytes, which never
  // shows it). Nothing is registered when it throws.
  explicit BaseRunner(RunnerConfig config);
  // Withdraws the SIGTERM and exit hooks of this runner (they no longer reach it). Does not stop it.
  ~BaseRunner() override;

  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // ---- lifecycle -------------------------------------------------------------------------------

  // Runs _run_init_process(), starts the thread "control-connection" (which nothing waits for: it
  // ends by itself once the runner has stopped) unless QUORVANE_CONTROL_CHANNEL_ENABLE is off, then
  // runs _long_poll_loop() on the calling thread.
  // Returns when the loop has returned; throws the error with which it ended, or the failure to
  // start the control-connection thread (the loop is then not entered).
  //
  // A polling thread that ends with an error (a non-recoverable gRPC status from the platform,
  // that is any but CANCELLED, UNAVAILABLE and DEADLINE_EXCEEDED; an exit request; an error
  // raised while answering an item's failure) ends the runner, whichever poll it served: the loop
  // stops it at once (stop(): the other polls' calls are cancelled, the outputs of finished items
  // get one receive budget, what is left is cut off and reported), then start throws that error.
  // A program that lets the error end it exits non-zero (the example runner with status 1).
  //
  // While the loop runs, the process's SIGINT is routed to the calling thread (the previous
  // disposition is restored when start ends): it arrives as a runtime::KeyboardInterrupt at that
  // thread's next wait in the library. The loop then force-stops the runner, waits one receive
  // budget at most for the reports and aborts of what the stop cut off (and for the polling
  // threads to let go of their items), and ends the process with status 130 (no exit hooks run),
  // whatever the number of polling threads; with one, the polling thread takes the interrupt and
  // leaves its call for the forced stop to cancel. Model code is not interrupted: a model call in
  // progress runs to its end, and the interrupt takes effect at the next wait after it. Other
  // threads never see the interrupt.
  void start();

  // Graceful stop: sets is_stop, clears the liveness flag, logs "Stopping runner...", stops every
  // task and waits for it, cancels every registered call, shuts the polling pool down and waits
  // for its workers (never for the calling thread), then shuts the abort pool down without waiting
  // for its aborts. Last it closes task_stop_gate: it waits for the task stops that others began
  // before (an abort, a hand-off) and for the threads they left to end, and no later one starts,
  // so no thread of a task runs once stop has returned. The model's abort callbacks are not waited
  // for. Every step runs even when an earlier one fails; the first error is then thrown. Safe to
  // call more than once and from any thread. `signum` is ignored (it lets stop serve as a signal
  // handler).
  //
  // The waits that stop ends at once: the polling workers' pauses (the retry pause, the admission
  // backoff, the pauses after a malformed reply or a connection that no longer exists) and every
  // wait for room to send; it cancels the registered calls. It does not end the staggered start of
  // the workers nor the control connection's pauses (both run out on the runner's clock and then
  // see is_stop), nor a wait for input permits (MultiAcquireSemaphore::acquire): every permit is
  // held by a model call in progress and given back when that call returns or fails, and stop
  // waits for the polling workers, and so for those model calls, anyway.
  void stop(int signum = 0);

  // Stop that waits for no thread: sets is_stop, clears the liveness flag, logs "Force stopping
  // runner...", stops every task without waiting, cancels every registered call and shuts the
  // polling pool down without waiting, cancelling the work not yet started; then cuts off the
  // outputs of finished items at once and waits, one receive budget at most, for the reports of
  // what it cut off (each item aborted once, a warning naming it). Leaves the abort pool alone.
  // Runs every step, then throws the first error. `signum` is ignored.
  void force_stop(int signum = 0);

  // ---- admission and reports -------------------------------------------------------------------

  // Whether this runner takes new work now: true until a probe server has been started in the
  // process, from then on the readiness flag. Overridable; called from every polling thread but
  // the primary one.
  virtual bool check_admission();

  // Seconds a refused polling thread waits before it asks again (TIME_BEFORE_RETRY, 1.0).
  virtual double admission_control_backoff() const;

  // The runner's Runner record: each of RunnerConfig::runner_fields set as a field, "id" = runner_id.
  const quorvane::api::Runner& runner_info() const noexcept { return runner_info_; }

  // "Runner Details: \n" + "key=value" for each entry of kwargs() that names a Runner field, in
  // order, joined by ", ", + "\n".
  std::string to_string() const;

  // ---- connection ------------------------------------------------------------------------------

  // The stub and channel a call is opened on; identity tells one build from the next.
  using StubPtr = std::shared_ptr<const quorvane::StubAndChannel>;

  // ---- identity and configuration --------------------------------------------------------------

  const std::string& runner_id() const noexcept { return runner_id_; }
  const std::string& nodepool_id() const noexcept { return nodepool_id_; }
  const std::string& compute_cluster_id() const noexcept { return compute_cluster_id_; }
  const std::string& runner_replica_id() const noexcept { return runner_replica_id_; }
  // RunnerConfig::runner_fields in the caller's order, "id" set to runner_id (in place, or last).
  const std::vector<std::pair<std::string, RunnerFieldValue>>& kwargs() const noexcept {
    return kwargs_;
  }
  std::optional<int> num_parallel_polls() const noexcept { return num_parallel_polls_; }
  // The batch size: nullopt when unset, else the value (0: no chunks and no permits).
  std::optional<int> max_batch_inputs() const noexcept { return max_batch_inputs_; }
  // One permit per input in flight; null when the batch size is unset or 0.
  const std::shared_ptr<MultiAcquireSemaphore>& input_semaphore() const noexcept {
    return input_semaphore_;
  }
  int max_conn_error_interval_sec() const noexcept { return max_conn_error_interval_sec_; }
  // The flag settings this runner uses (the process-wide ones unless the config replaced them).
  const RunnerSettings& settings() const noexcept { return settings_; }
  // The clock of the error budget, of stub bookkeeping and of the work loop's pauses, the
  // staggered start of the polling workers included.
  runtime::Clock& clock() const noexcept { return *clock_; }

  // The factory through which the work loop creates auto-annotation tasks. Thread-safe.
  void set_auto_annotation_task_factory(task::AutoAnnotationTaskFactory factory);
  task::AutoAnnotationTaskFactory auto_annotation_task_factory() const;

  // ---- settings and logging ----------------------------------------------------------------

  // The logger the runner logs through: the shared logger unless a derived class replaces it
  // before start().
  std::shared_ptr<quorvane::Logger> logger;
  // The work loop's waits and pauses; set before start() to change them for one runner (a platform
  // with other budgets).
  WorkLoopTimings work_loop_timings;
  // The control connection's pauses; set before start() to shorten them.
  ControlConnectionTimings control_connection_timings;

  // ---- state ---------------------------------------------------------------------------------

  // Set by stop, force_stop and a stub refresh that finds the process exiting; never cleared.
  // Model code may read it (a long model method can end early once the runner stops); only the
  // runner sets it.
  std::atomic<bool> is_stop{false};

 private:
  // The library's own parts reach the state below through RunnerContext (runner_context.h), which
  // exposes exactly what the work loop, the abort path and the control connection share.
  friend class RunnerContext;
  friend struct BaseRunnerTesting;

  // ---- state shared with the work loop (through RunnerContext) ------------------------------

  // Guards auto_annotation_tasks. Plain mutex; never held together with another runner lock.
  std::mutex auto_annotation_tasks_lock;
  task::AutoAnnotationTaskMap auto_annotation_tasks;
  // Passed by every stop of a task that the runner's stop does not make itself (an abort, the
  // work loop's hand-off); stop closes it, so that none starts after stop has returned.
  task::TaskStopGate task_stop_gate;
  // The current stub and its channel, replaced whole by _update_stub; read without a lock. Null
  // until the first successful build.
  std::atomic<StubPtr> stub;
  // The polling pool, set by the long-poll loop when it runs more than one worker; stop and
  // force_stop shut it down.
  std::atomic<std::shared_ptr<runtime::ThreadPool>> pool;

  // Pauses the calling thread for `seconds` on the runner's clock, or less once the runner stops.
  // Returns false when the stop ended it early. On the interruptible thread it may throw
  // runtime::KeyboardInterrupt.
  bool _pause_unless_stopped(double seconds);

  // "task runner item ids: " + the item ids of the tasks that have not finished, in insertion
  // order, joined by ", "; "" when none. Takes auto_annotation_tasks_lock.
  std::string _task_runner_item_ids();

  // ---- size limit ------------------------------------------------------------------------------

  // truncate_runner_item_output with MAX_RUNNER_RESPONSE_SIZE and the runner's logger.
  std::pair<RunnerItemOutput&, bool> _truncate_runner_item_output(RunnerItemOutput& result);

  // ---- connection and stream registry ----------------------------------------------------------

  // Rebuilds the stub and channel, unless `current_active_stub` is given and no longer the current
  // stub (then it returns at once). Concurrent callers failing on one stub build once. Waits at
  // most GRPC_STREAM_READ_MESSAGE_TIMEOUT for the client library. Never throws an ordinary error:
  // a time-out and failures are logged, and a failure that says the process is exiting sets
  // is_stop. Interrupts and exit requests pass through.
  void _update_stub(std::optional<StubPtr> current_active_stub = std::nullopt);

  // Adds a live call to the registry that stop and force_stop cancel. A call registered once stop
  // has begun is cancelled at once. Registering twice keeps one entry.
  void _register_stream(const std::shared_ptr<transport::CancellableCall>& stream);
  // Removes a call from the registry; an absent call is no error.
  void _unregister_stream(const std::shared_ptr<transport::CancellableCall>& stream);

  // ---- process-tree cleanup --------------------------------------------------------------------

  // Sets up process-tree cleanup when QUORVANE_ENABLE_PROCESS_CLEANUP is on (own process group,
  // SIGTERM on parent death, SIGTERM handler that kills every descendant and chains, SIGCHLD
  // reaper, existing children moved into the group); otherwise logs "process cleanup not enabled".
  // Reports its own failures as log lines and never throws an ordinary error.
  void _run_init_process();

  // ---- seams the layers above the runner fill in ------------------------------------------------
  // Defined with the work loop (work_loop/long_poll.cc) and the cancellation path
  // (cancellation/runner_control_connection.cc, cancellation/item_abort.cc), which include this
  // header; the runner's own files never include theirs.

  // Runs the polling workers until the runner stops; returns when all have ended. The first to
  // end with an error stops the runner, and is thrown once all have ended. An interrupt of the
  // calling thread force-stops the runner and ends the process with status 130 (see start()).
  virtual void _long_poll_loop();

  // The body of the "control-connection" thread; runs until the runner stops. Its thread holds a
  // shared_ptr to this runner, and nothing waits for it.
  virtual void _run_control_connection();

  // The abort path's step of stop: shuts the process's abort pool down without waiting for its
  // aborts (shutdown_abort_executor). Never throws.
  void _shutdown_abort_pool();

  // The work loop's step of stop and force_stop (work_loop/call_life.cc): the work calls of
  // finished items that still carry outputs to the platform are cancelled, each output they cut off
  // reported (its item aborted once, a warning naming it), and the reports are waited for, within
  // one receive budget. With `let_outputs_go_out` (a graceful stop) the outputs first get one
  // receive budget to go out. Never throws an ordinary error.
  void _give_up_finished_calls(bool let_outputs_go_out = true);

  // ---- connection-error bookkeeping, guarded by _error_lock (taken after _stub_update_lock) -----
  std::mutex _error_lock;
  int _conn_error_count = 0;
  // Seconds since the epoch (clock().time()) of the last successful stub build; construction time
  // at first.
  double _last_successful_conn_time = 0;

  // The longest wait for a new stub and channel (GRPC_STREAM_READ_MESSAGE_TIMEOUT).
  runtime::Duration stub_build_timeout_;

  struct Resolved;
  struct HookHandle;
  struct PendingBuilds;

  explicit BaseRunner(Resolved&& resolved);
  static Resolved resolve(RunnerConfig& config);
  void register_process_hooks();
  // Runs stop for a SIGTERM that came before the runner had an owner, once; reports its errors.
  void stop_for_deferred_signal() noexcept;
  // Cancels every registered call; runs all cancels, then throws the first error.
  void cancel_registered_streams();
  // Wakes the pauses of the work loop (and its waits for room to send) once is_stop is set.
  void wake_stop_waiters() noexcept;

  const std::string runner_id_;
  const std::string nodepool_id_;
  const std::string compute_cluster_id_;
  const std::vector<std::pair<std::string, RunnerFieldValue>> kwargs_;
  const quorvane::api::Runner runner_info_;
  const std::optional<int> num_parallel_polls_;
  const std::optional<int> max_batch_inputs_;
  const std::shared_ptr<MultiAcquireSemaphore> input_semaphore_;
  const int max_conn_error_interval_sec_;
  const std::string runner_replica_id_;
  const RunnerSettings settings_;
  const std::shared_ptr<runtime::Clock> clock_;

  // Serialises stub rebuilds; taken before _error_lock, never the other way round.
  std::mutex _stub_update_lock;
  // Stub builds whose worker may still run; the destructor waits for them.
  std::shared_ptr<PendingBuilds> pending_builds_;

  // The calls that stop and force_stop cancel, guarded by _active_streams_lock.
  std::mutex _active_streams_lock;
  std::set<std::shared_ptr<transport::CancellableCall>> _active_streams;

  // The send lanes of the polling workers, one each, guarded by send_lanes_lock_: the calls in them
  // whose item is finished are what _give_up_finished_calls() looks at.
  std::mutex send_lanes_lock_;
  std::vector<std::weak_ptr<transport::SendLane>> send_lanes_;

  // Notified (under its mutex) when is_stop is set.
  std::mutex stop_wait_mu_;
  std::condition_variable stop_wait_cv_;

  mutable std::mutex factory_lock_;
  task::AutoAnnotationTaskFactory task_factory_;

  // Shared with the process-wide hooks (SIGTERM, exit) that refer to this runner.
  std::shared_ptr<HookHandle> hook_handle_;
};

}  // namespace quorvane_protocol::runner

// The names a model author's program uses, where the package entry puts them.
namespace quorvane_protocol {
using runner::BaseRunner;
using runner::RunnerConfig;
using runner::RunnerItem;
using runner::RunnerItemOutput;
using runner::Status;
using runner::UserError;
}  // namespace quorvane_protocol
