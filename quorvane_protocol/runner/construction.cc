// Construction and configuration of the runner, and the process-wide hooks (SIGTERM, process
// exit) that reach it.
#include <signal.h>

#include <atomic>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runner/base_runner_internal.h"
#include "quorvane_protocol/runner/task_factory.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/record_fields.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/health/probe_flags.h"

namespace quorvane_protocol::runner {

// Everything the constructor resolves before it initialises anything, in the order of the
// construction steps, so that a bad argument fails before any side effect.
struct BaseRunner::Resolved {
  quorvane::ClientOptions client_options;
  std::string runner_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
  std::vector<std::pair<std::string, RunnerFieldValue>> kwargs;
  quorvane::api::Runner runner_info;
  std::optional<int> num_parallel_polls;
  std::optional<int> max_batch_inputs;
  int max_conn_error_interval_sec = utils::MAX_CONN_ERROR_INTERVAL_SEC;
  std::string runner_replica_id;
  RunnerSettings settings;
  std::shared_ptr<runtime::Clock> clock;
  task::AutoAnnotationTaskFactory task_factory;
};

namespace {

// The probe flags start false for the whole process. The library never sets is_ready or
// is_startup again, so a program that set them before constructing its runner would answer its
// probes 500 for the whole run without a word: each flag found set is cleared with a warning that
// names it and the order that works.
void clear_probe_flags(quorvane::Logger& logger) {
  const struct {
    std::atomic<bool>& flag;
    const char* name;
    const char* effect;
  } flags[] = {
      {health::ProbeFlags::is_alive, "is_alive", "the runner sets it again once it polls"},
      {health::ProbeFlags::is_ready, "is_ready",
       "the readiness probe answers 500 and, while a probe server runs, only the first poll takes work, "
       "until the program sets it again"},
      {health::ProbeFlags::is_startup, "is_startup",
       "the startup probe answers 500 until the program sets it again"},
  };
  for (const auto& f : flags) {
    if (f.flag.exchange(false)) {
      logger.warning(
          "Constructing the runner cleared the probe flag %s, which was set before it: %s. Set is_ready "
          "and is_startup after constructing the runner.",
          f.name, f.effect);
    }
  }
}

}  // namespace

BaseRunner::Resolved BaseRunner::resolve(RunnerConfig& config) {
  // The library's load-time checks: a bad timing override stops every runner here.
  utils::timing_budget();

  Environment env = config.environment ? config.environment : process_environment();
  Resolved r;

  // User id: the argument, else the variable.
  std::string user_id = resolve_user_id(config.user_id, env);
  if (user_id.empty()) throw UserError(std::string(kMissingUserIdText));

  // Identity.
  r.runner_id = std::move(config.runner_id);
  r.nodepool_id = std::move(config.nodepool_id);
  r.compute_cluster_id = std::move(config.compute_cluster_id);

  // Further named arguments, "id" forced to the runner id (in place when given, else last).
  r.kwargs = std::move(config.runner_fields);
  bool has_id = false;
  for (auto& [key, value] : r.kwargs) {
    if (key == "id") {
      value = r.runner_id;
      has_id = true;
    }
  }
  if (!has_id) r.kwargs.emplace_back("id", r.runner_id);

  // The Runner record.
  for (const auto& [key, value] : r.kwargs) runtime::set_field_by_name(r.runner_info, key, value);

  // Batch size.
  r.num_parallel_polls = config.num_parallel_polls;
  r.max_batch_inputs = resolve_max_batch_inputs(env, r.num_parallel_polls);

  // Error window.
  r.max_conn_error_interval_sec = resolve_max_conn_error_interval_sec(env);

  // Replica id.
  r.runner_replica_id = resolve_runner_replica_id(env);

  r.settings = config.settings.value_or(runner_settings());
  r.clock = config.clock ? config.clock : runtime::shared_real_clock();
  r.task_factory = config.auto_annotation_task_factory ? std::move(config.auto_annotation_task_factory)
                                                       : default_auto_annotation_task_factory();

  // What the client library is initialised with.
  r.client_options.user_id = std::move(user_id);
  r.client_options.app_id = "";
  r.client_options.base = std::move(config.base_url);
  r.client_options.pat = std::move(config.pat);
  r.client_options.token = std::move(config.token);
  r.client_options.stub_factory = std::move(config.stub_factory);
  return r;
}

BaseRunner::BaseRunner(RunnerConfig config) : BaseRunner(resolve(config)) {}

BaseRunner::BaseRunner(Resolved&& r)
    : quorvane::BaseClient(std::move(r.client_options)),
      logger(quorvane::shared_logger()),
      stub_build_timeout_(std::chrono::seconds(utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT)),
      runner_id_(std::move(r.runner_id)),
      nodepool_id_(std::move(r.nodepool_id)),
      compute_cluster_id_(std::move(r.compute_cluster_id)),
      kwargs_(std::move(r.kwargs)),
      runner_info_(std::move(r.runner_info)),
      num_parallel_polls_(r.num_parallel_polls),
      max_batch_inputs_(r.max_batch_inputs),
      // A batch size of 0 would leave no permit for any input; it means "no permits" instead.
      input_semaphore_(r.max_batch_inputs && *r.max_batch_inputs > 0
                           ? std::make_shared<MultiAcquireSemaphore>(*r.max_batch_inputs)
                           : nullptr),
      max_conn_error_interval_sec_(r.max_conn_error_interval_sec),
      runner_replica_id_(std::move(r.runner_replica_id)),
      settings_(r.settings),
      clock_(std::move(r.clock)),
      pending_builds_(std::make_shared<PendingBuilds>()),
      task_factory_(std::move(r.task_factory)),
      hook_handle_(std::make_shared<HookHandle>()) {
  _last_successful_conn_time = clock_->time();

  clear_probe_flags(*logger);

  // SIGTERM (main thread only) and process exit reach stop().
  register_process_hooks();

  // The first stub; a failure is logged and the runner starts without one.
  _update_stub();

  // A SIGTERM handled since its handler was installed found no owner to stop; the runner is whole now.
  stop_for_deferred_signal();
}

void BaseRunner::register_process_hooks() {
  {
    std::lock_guard guard(hook_handle_->mu);
    hook_handle_->runner = this;
  }
  auto handle = hook_handle_;
  if (runtime::is_main_thread()) {
    // Until its owner holds it, the runner may be half built or about to be given up: the signal
    // is kept for stop_for_deferred_signal rather than acted on here.
    runtime::set_signal_handler(SIGTERM, [handle](int signum) {
      if (auto runner = handle->lock_or_defer(signum)) runner->stop(signum);
    });
  }
  hook_handle_->exit_hook = runtime::register_exit_hook([handle] {
    if (auto runner = handle->lock()) runner->stop();
  });
}

void BaseRunner::stop_for_deferred_signal() noexcept {
  const std::optional<int> signum = hook_handle_->take_deferred_signal();
  if (!signum) return;
  // As for a stop run by the signal itself, an error is reported and never reaches the code the
  // signal interrupted.
  try {
    stop(*signum);
  } catch (...) {
    runtime::report_thread_exception(runtime::current_thread_name(), std::current_exception());
  }
}

BaseRunner::~BaseRunner() {
  {
    std::lock_guard guard(hook_handle_->mu);
    hook_handle_->runner = nullptr;
  }
  if (hook_handle_->exit_hook) runtime::unregister_exit_hook(*hook_handle_->exit_hook);
  // A stub build that timed out may still run on this runner's client; let it finish first.
  pending_builds_->wait_none();
}

void BaseRunner::set_auto_annotation_task_factory(task::AutoAnnotationTaskFactory factory) {
  std::lock_guard guard(factory_lock_);
  task_factory_ = std::move(factory);
}

task::AutoAnnotationTaskFactory BaseRunner::auto_annotation_task_factory() const {
  std::lock_guard guard(factory_lock_);
  return task_factory_;
}

}  // namespace quorvane_protocol::runner
