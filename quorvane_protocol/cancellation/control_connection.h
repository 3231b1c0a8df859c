// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The control connection: one ProcessRunnerItems call per runner that only listens for the
// platform's cancellations and hands each cancelled item id to the abort path. Whenever the call
// ends or fails, a new one is opened after a pause, until the runner stops.
//
// The connection is written against ControlConnectionContext, the few things it needs of its
// runner, so it can run (and be tested) against any source of a stub and a call registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvane/api/resources.pb.h"
#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/runner/timings.h"

namespace quorvane {
struct StubAndChannel;
}

namespace quorvane_protocol::transport {
class StreamCall;
}  // namespace quorvane_protocol::transport

namespace quorvane_protocol::runtime {
class Clock;
}  // namespace quorvane_protocol::runtime

namespace quorvane_protocol::cancellation {

// What the control connection needs of its runner. The functions are called on the control
// connection's thread while other threads use the runner, so each must be safe to call from any
// thread. A daemon thread runs the connection: whatever the functions touch must be kept alive by
// them (capture shared_ptrs, not references).
struct ControlConnectionContext {
  // The runner's identity, read once when the connection starts.
  quorvane::api::UserAppIDSet user_app_id;
  std::string runner_id;
  std::string runner_replica_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
  // The first pair of the client library's credential metadata. Never logged.
  std::pair<std::string, std::string> credential;

  // The runner's stop flag, read at the start of every attempt (and once more when a call has
  // been registered).
  std::function<bool()> is_stop;
  // The runner's current stub, read at the start of every attempt; null while none was built.
  std::function<std::shared_ptr<const quorvane::StubAndChannel>()> stub;
  // Adds the live call to, and removes it from, the registry that the runner's stop cancels.
  std::function<void(const std::shared_ptr<transport::StreamCall>&)> register_call;
  std::function<void(const std::shared_ptr<transport::StreamCall>&)> unregister_call;
  // Hands a cancelled item id to the abort path; must return without running the abort.
  std::function<void(const std::string& item_id)> trigger_abort;

  // The clock the pauses sleep on; null means the real clock.
  std::shared_ptr<runtime::Clock> clock;
  runner::ControlConnectionTimings timings;
};

// The start message of a control call: the runner's identity under the runner id "control-" +
// runner id, status RUNNER_STREAM_START with description "Control connection", no item and no
// outputs. Never throws except std::bad_alloc.
quorvane::api::PostRunnerItemOutputsRequest control_start_message(
    const ControlConnectionContext& context);

// The id to abort when `message` is a cancellation (exactly one runner item, whose
// processing_info.status.code is RUNNER_ITEM_CANCELLED); nullopt for every other message.
std::optional<std::string> cancelled_item_id(const quorvane::api::MultiRunnerItemResponse& message);

// The body of the control-connection thread. Runs attempts until it finds is_stop set at the start
// of one, or its call is cancelled by the runner's stop (debug "Control connection cancelled by the
// runner's stop"), then logs "Control connection stopped" and returns. Each attempt opens a call
// without a deadline on the current stub's control channel (its work channel when it has none)
// with the metadata ("x-request-id", "runner-control-" + 32 hex digits) and the credential pair,
// sends the start message and nothing else, registers the call, and hands every cancellation it
// reads to trigger_abort, but one whose id is empty: that names no item, and a warning says so. A
// call registered after the runner began to stop is cancelled at once, so it cannot outlive the
// stop. After a normal end of the call the next attempt starts reconnect_pause later, after a
// failure (warning "Control connection gRPC error, reconnecting in 5s..." with its trace)
// error_pause + reconnect_pause later.
// Ordinary errors (std::exception) are logged and retried; an interrupt or exit request
// (runtime::KeyboardInterrupt, runtime::SystemExit) ends the loop and is thrown to the caller,
// after the call has been unregistered and cancelled.
void run_control_connection(const ControlConnectionContext& context);

}  // namespace quorvane_protocol::cancellation
