#include "quorvane_protocol/cancellation/control_connection.h"

#include <grpcpp/support/status_code_enum.h>

#include "quorvane/api/status.pb.h"
#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/uuid.h"
#include "quorvane_protocol/transport/cancellation_notice.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/constants.h"

namespace quorvane_protocol::cancellation {
namespace {

// Takes the call out of the runner's registry when the attempt's scope ends, however it ends.
class Registration {
 public:
  Registration(const ControlConnectionContext& context, std::shared_ptr<transport::StreamCall> call)
      : context_(context), call_(std::move(call)) {
    context_.register_call(call_);
  }
  ~Registration() {
    try {
      context_.unregister_call(call_);
    } catch (...) {
      // A registry that fails to forget a call leaves it to be cancelled by stop: harmless.
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  const ControlConnectionContext& context_;
  std::shared_ptr<transport::StreamCall> call_;
};

void pause(runtime::Clock& clock, double seconds) { clock.sleep_for(runtime::from_seconds(seconds)); }

}  // namespace

quorvane::api::PostRunnerItemOutputsRequest control_start_message(
    const ControlConnectionContext& context) {
  quorvane::api::PostRunnerItemOutputsRequest message;
  *message.mutable_user_app_id() = context.user_app_id;
  message.set_runner_id("control-" + context.runner_id);
  message.set_runner_replica_id(context.runner_replica_id);
  message.set_nodepool_id(context.nodepool_id);
  message.set_compute_cluster_id(context.compute_cluster_id);
  message.mutable_status()->set_code(quorvane::api::RUNNER_STREAM_START);
  message.mutable_status()->set_description("Control connection");
  return message;
}

std::optional<std::string> cancelled_item_id(const quorvane::api::MultiRunnerItemResponse& message) {
  if (message.runner_items_size() != 1) return std::nullopt;
  const auto& item = message.runner_items(0);
  if (item.processing_info().status().code() != quorvane::api::RUNNER_ITEM_CANCELLED) return std::nullopt;
  return item.id();
}

void run_control_connection(const ControlConnectionContext& context) {
  quorvane::Logger& log = quorvane::logger();
  runtime::Clock& clock = context.clock ? *context.clock : runtime::real_clock();
  const auto& timings = context.timings;

  const quorvane::api::PostRunnerItemOutputsRequest start_message = control_start_message(context);
  log.info("Starting control connection with runner_id: %s", start_message.runner_id());

  while (!context.is_stop()) {
    const std::shared_ptr<const quorvane::StubAndChannel> stub = context.stub();
    if (!stub || !stub->channel) {
      pause(clock, timings.no_stub_pause);
      continue;
    }
    std::shared_ptr<transport::StreamCall> call;
    try {
      transport::StreamCall::Options options;
      options.metadata = {
          {std::string(utils::REQ_ID_METADATA_REQUEST_KEY), "runner-control-" + runtime::uuid4_hex()},
          context.credential,
      };
      // No deadline: the call lives until the platform ends it, it fails or the runner stops.
      options.wait_for_ready = false;
      call = transport::StreamCall::open(stub->control_channel ? stub->control_channel : stub->channel, options);
      call->send(start_message);
      Registration registration(context, call);
      // stop() cancels only the calls registered when it ran; one that missed that pass has no
      // deadline and would otherwise listen for as long as the process lives.
      if (context.is_stop()) call->cancel();
      log.info("Control connection established, listening for cancellations...");
      for (;;) {
        transport::StreamCall::Read read = call->next();
        if (read.kind == transport::StreamCall::Read::Kind::kEnd) break;
        if (read.kind == transport::StreamCall::Read::Kind::kError) {
          throw runtime::GrpcError(read.code, std::move(read.details));
        }
        // Cancelled already by the call itself; reconnected like a failed call.
        if (read.kind == transport::StreamCall::Read::Kind::kMalformed) {
          throw runtime::GrpcError(grpc::StatusCode::INTERNAL, std::move(read.details));
        }
        if (read.kind != transport::StreamCall::Read::Kind::kMessage) continue;
        if (auto item_id = cancelled_item_id(read.message)) {
          if (item_id->empty()) {
            log.warning("Cancellation received on control connection names no item: nothing is cancelled");
            continue;
          }
          // As on a work call: the record of aborted ids keeps no id longer than that.
          if (item_id->size() > transport::kMaxCancelledItemIdBytes) {
            log.warning("Cancellation received on control connection names an item id longer than 4096 bytes: it "
                        "is not read, nothing is cancelled");
            continue;
          }
          log.info("Cancellation received on control connection for item_id: %s", *item_id);
          context.trigger_abort(*item_id);
        }
      }
      call->half_close();
      log.info("Control connection stream ended, reconnecting...");
    } catch (const runtime::GrpcError& error) {
      if (call) call->half_close();
      // The runner's stop cancels the call it listens on: that end is expected at every stop, and
      // no reconnection follows it.
      if (error.code() == grpc::StatusCode::CANCELLED && call && call->cancelled() && context.is_stop()) {
        log.debug("Control connection cancelled by the runner's stop");
        break;
      }
      log.log_at(quorvane::LogLevel::kWarning, true, "Control connection gRPC error, reconnecting in 5s...");
      pause(clock, timings.error_pause);
    } catch (const std::exception&) {
      if (call) call->half_close();
      log.exception("Control connection error, reconnecting in 5s...");
      pause(clock, timings.error_pause);
    } catch (...) {
      // An interrupt or exit request ends the thread: nobody will read this call again, and
      // without a deadline it would stay open as long as the platform keeps it.
      if (call) call->cancel();
      throw;
    }
    pause(clock, timings.reconnect_pause);
  }
  log.info("Control connection stopped");
}

}  // namespace quorvane_protocol::cancellation
