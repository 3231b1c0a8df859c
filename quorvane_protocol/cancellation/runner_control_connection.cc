// The runner's control connection: the connection's needs met from the runner.
#include "quorvane/auth_helper.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/cancellation/control_connection.h"
#include "quorvane_protocol/transport/stream_call.h"

namespace quorvane_protocol {

void _start_control_connection(const std::shared_ptr<BaseRunner>& base_runner) {
  // Every function below holds the runner: the thread is a daemon that nothing waits for.
  std::shared_ptr<BaseRunner> runner = base_runner;
  ControlConnectionContext context;
  context.user_app_id = runner->user_app_id();
  context.runner_id = runner->runner_id();
  context.runner_replica_id = runner->runner_replica_id();
  context.nodepool_id = runner->nodepool_id();
  context.compute_cluster_id = runner->compute_cluster_id();
  const auto& credentials = runner->auth_helper().metadata();
  if (!credentials.empty()) context.credential = credentials.front();
  context.is_stop = [runner] { return runner->is_stop.load(); };
  context.stub = [runner] { return runner->stub.load(); };
  context.register_call = [runner](const std::shared_ptr<StreamCall>& call) { runner->_register_stream(call); };
  context.unregister_call = [runner](const std::shared_ptr<StreamCall>& call) { runner->_unregister_stream(call); };
  context.trigger_abort = [runner](const std::string& item_id) {
    _trigger_abort(runner, item_id, AbortCause::kCancelledByPlatform);
  };
  // Shares the runner's ownership: the clock lives as long as the runner.
  context.clock = std::shared_ptr<runtime::Clock>(runner, &runner->clock());
  context.timings = runner->control_connection_timings;
  run_control_connection(context);
}

void BaseRunner::_run_control_connection() { _start_control_connection(shared_from_this()); }

}  // namespace quorvane_protocol
