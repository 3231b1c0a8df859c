/*
 * Builds a ControlConnectionContext from one runner and runs the control connection on the calling
 * thread until it returns. The runner's identity and its first credential pair are copied once at
 * the start. Each function in the context captures the runner's shared_ptr, so the runner outlives
 * the connection, and reads the stop flag, stub and call registry through a RunnerContext view on
 * every call.
 */
#include "quorvane_protocol/cancellation/runner_control_connection.h"

#include "quorvane/auth_helper.h"
#include "quorvane_protocol/cancellation/item_abort.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/cancellation/control_connection.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/runner/runner_context.h"

namespace quorvane_protocol::cancellation {

void _start_control_connection(const std::shared_ptr<runner::BaseRunner>& base_runner) {
  // Every function below holds the runner: the thread is a daemon that nothing waits for.
  std::shared_ptr<runner::BaseRunner> runner = base_runner;
  ControlConnectionContext context;
  context.user_app_id = runner->user_app_id();
  context.runner_id = runner->runner_id();
  context.runner_replica_id = runner->runner_replica_id();
  context.nodepool_id = runner->nodepool_id();
  context.compute_cluster_id = runner->compute_cluster_id();
  const auto& credentials = runner->auth_helper().metadata();
  // An empty credential list leaves the pair default-constructed, with both strings empty.
  if (!credentials.empty()) context.credential = credentials.front();
  const runner::RunnerContext shared(*runner);
  context.is_stop = [runner, shared] { return shared.is_stop().load(); };
  context.stub = [runner, shared] { return shared.stub().load(); };
  context.register_call = [runner, shared](const std::shared_ptr<transport::StreamCall>& call) { shared.register_stream(call); };
  context.unregister_call = [runner, shared](const std::shared_ptr<transport::StreamCall>& call) {
    shared.unregister_stream(call);
  };
  // Uses the default delivery and announce; the cause is always a platform cancellation here,
  // never a call end.
  context.trigger_abort = [runner](const std::string& item_id) {
    _trigger_abort(runner, item_id, AbortCause::kCancelledByPlatform);
  };
  // Shares the runner's ownership: the clock lives as long as the runner.
  context.clock = std::shared_ptr<runtime::Clock>(runner, &runner->clock());
  context.timings = runner->control_connection_timings;
  run_control_connection(context);
}

}  // namespace quorvane_protocol::cancellation

namespace quorvane_protocol::runner {

// shared_from_this requires that a shared_ptr already owns the runner.
void BaseRunner::_run_control_connection() { cancellation::_start_control_connection(shared_from_this()); }

}  // namespace quorvane_protocol::runner
