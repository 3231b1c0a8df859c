// What an iteration does with an error that escapes it: which errors are recoverable connection
// failures (the stub rebuilt, the connection-error budget counted, a pause), which are answered to
// the platform as the item's failure, and which end the worker.
#include <grpcpp/support/status_code_enum.h>

#include <mutex>
#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/utf8.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/work_loop/iteration.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {
namespace {

namespace api = quorvane::api;

}  // namespace

bool is_recoverable_grpc_code(int code) noexcept {
  return code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

void PollingWorker::post_failure(Iteration& it, std::string description, const std::exception& error) {
  api::Status status;
  status.set_code(api::RUNNER_PROCESSING_FAILED);
  // A model's error text may hold any bytes; a record with invalid UTF-8 would not serialize and
  // the failure would reach nobody.
  const std::string what = runtime::to_valid_utf8(error.what());
  status.set_description(runtime::to_valid_utf8(description));
  status.set_details(what);
  for (std::string& line : runtime::trace_lines(std::current_exception())) {
    status.add_stack_trace(runtime::to_valid_utf8(line));
  }
  // The report ends with a line break.
  status.add_stack_trace("");
  status.set_internal_details(what);
  RunnerItemOutput output = runner_->get_runner_item_output_for_status(status);

  api::PostRunnerItemOutputsRequest message;
  *message.mutable_user_app_id() = runner_->user_app_id();
  message.set_runner_id(runner_->runner_id());
  message.set_nodepool_id(runner_->nodepool_id());
  message.set_compute_cluster_id(runner_->compute_cluster_id());
  message.set_runner_item_id(it.item_id.value_or(""));
  *message.mutable_status() = std::move(status);
  *message.add_runner_item_outputs() = std::move(output);
  // The report ends the iteration: the end of the request side goes with it.
  if (it.call) send(*it.call, std::move(message), /*last=*/true);
}

void PollingWorker::handle_error(Iteration& it, std::exception_ptr error) {
  quorvane::Logger& log = quorvane::logger();
  auto rebuild_and_pause = [&] {
    // A stop cancels the calls, and those come back here as recoverable errors: a channel built
    // now would only be torn down again by the runner's end.
    if (!context_.is_stop().load()) context_.update_stub(it.current_stub_for_rpc);
    sleep(timings_.time_before_retry);
  };
  try {
    std::rethrow_exception(error);
  } catch (const runtime::ValueError& e) {
    if (runtime::format_trace(error).find(runtime::kChannelClosedText) != std::string::npos) {
      log.log_at(quorvane::LogLevel::kWarning, true, "ValueError. This is a recoverable connection error.");
      rebuild_and_pause();
      return;
    }
    // Any other value error belongs to the item (a request that fails validation, a model that
    // refuses an input): it is answered, and the worker goes on.
    log.exception("Failed to process with runner");
    post_failure(it, "Failed to process with runner", e);
  } catch (const runtime::GrpcError& e) {
    if (!is_recoverable_grpc_code(e.code())) {
      log.exception("Encountered a non-recoverable gRPC error");
      throw;
    }
    // Every worker's call ends so when the runner's stop cancels it: no news at a clean stop.
    // Otherwise the one line an operator sees of each retry (the receive side's trace of the error
    // is at debug level): a platform that cannot be reached is said once a retry, not paged.
    const bool stopping = it.call && cancelled_by_stop(context_, *it.call, e.code());
    log.log_at(stopping ? quorvane::LogLevel::kDebug : quorvane::LogLevel::kWarning, false,
               "Encountered a recoverable gRPC error: %s. Reconnecting...",
               std::string(runtime::grpc_status_code_name(e.code())));
    {
      std::lock_guard<std::mutex> lock(context_.error_lock());
      ++context_.conn_error_count();
      if (context_.conn_error_count() > utils::MAX_CONN_ERRORS &&
          runner_->clock().time() - context_.last_successful_conn_time() > runner_->max_conn_error_interval_sec()) {
        log.fatal("Exceeded max consecutive errors in the last %d seconds. Exiting.",
                  runner_->max_conn_error_interval_sec());
        // At once, with the lock held: no clean-up of any kind.
        runtime::exit_now(1);
      }
    }
    rebuild_and_pause();
  } catch (const runtime::RequestStreamTimeout&) {
    rebuild_and_pause();
  } catch (const runtime::RequestStreamEmpty& e) {
    post_failure(it,
                 "Receive queue in runner timed out waiting on a request from customer. Please send "
                 "requests faster to the API.",
                 e);
  } catch (const runtime::RequestStreamUserTooSlow& e) {
    post_failure(it,
                 "Receive queue in runner timed out waiting on a request from customer. Please send "
                 "requests faster to the API.",
                 e);
  } catch (const std::exception& e) {
    log.exception("Failed to process with runner");
    post_failure(it, "Failed to process with runner", e);
  }
  // Anything else (an exit request) leaves the worker after the clean-up.
}

}  // namespace quorvane_protocol::work_loop
