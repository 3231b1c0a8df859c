// The polling worker's iteration: request id and logging context, the stream-start message, the
// call, the first reply, dispatch by method type, the output loop with its abort checks, and the
// clean-up. What an escaping error does is failure_handling.cc; the request side of the call is
// request_side.cc.
#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/cancellation/item_abort.h"
#include "quorvane_protocol/health/probe_flags.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/runtime/uuid.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/work_loop/idle_memory_trim.h"
#include "quorvane_protocol/work_loop/iteration.h"
#include "quorvane_protocol/work_loop/lost_output_reporter.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {

namespace api = quorvane::api;

void PollingWorker::iteration() {
  Iteration it;
  std::exception_ptr leaving;
  try {
    open_and_serve(it);
  } catch (const runtime::KeyboardInterrupt&) {
    quorvane::Logger& log = quorvane::logger();
    log.info("Worker thread interrupted, exiting.");
    executor->shutdown(/*wait=*/false, /*cancel_futures=*/true);
    log.exception("Worker thread interrupted");
    // The interrupt goes on to the long-poll loop, which force-stops the runner: the stop sets its
    // flag before it cancels this call with every other, so what the cancel cuts off is reported
    // as the stop's before the process ends. The rest of the clean-up would end the request side
    // as if the item were complete; what the stop needs (the task map's lock, input permits, which
    // the output sequence may hold) is let go of here.
    it.outputs.reset();
    it.peek_iterator.reset();
    throw;
  } catch (...) {
    try {
      handle_error(it, std::current_exception());
    } catch (...) {
      leaving = std::current_exception();
    }
  }
  cleanup(it);
  if (leaving) std::rethrow_exception(leaving);
}

void PollingWorker::open_and_serve(Iteration& it) {
  sending_ended_ = false;
  quorvane::Logger& log = quorvane::logger();
  quorvane::clear_logger_context();
  orig_req_id = "runner-" + runtime::uuid4_hex() + (is_primary_thread ? "-p" : "");
  quorvane::set_logger_context(orig_req_id, orig_req_id);
  transport::StreamCall::Metadata metadata{{std::string(utils::REQ_ID_METADATA_REQUEST_KEY), orig_req_id}};
  const auto& credentials = runner_->auth_helper().metadata();
  if (!credentials.empty()) metadata.push_back(credentials.front());
  health::ProbeFlags::is_alive = true;
  // The thread id costs a system call: asked for only when the line is written.
  if (log.is_enabled_for(quorvane::LogLevel::kDebug)) {
    log.debug("Loop iteration: %d for thread %d", iteration_count_, thread_ident());
  }
  iteration_start = now();
  it.current_stub_for_rpc = context_.stub().load();

  api::PostRunnerItemOutputsRequest start;
  *start.mutable_user_app_id() = runner_->user_app_id();
  start.set_runner_id(runner_->runner_id());
  start.set_runner_replica_id(runner_->runner_replica_id());
  start.set_nodepool_id(runner_->nodepool_id());
  start.set_compute_cluster_id(runner_->compute_cluster_id());
  api::Status* status = start.mutable_status();
  status->set_code(api::RUNNER_STREAM_START);
  status->set_description("Success");
  status->set_internal_details(is_primary_thread ? context_.task_runner_item_ids() : "");

  if (!it.current_stub_for_rpc || !it.current_stub_for_rpc->channel) {
    // No stub has been built yet: the platform cannot be reached, which is what a call on a
    // channel that cannot connect reports.
    throw runtime::GrpcError(grpc::StatusCode::UNAVAILABLE, "no connection to the platform API");
  }
  transport::StreamCall::Options options;
  options.metadata = std::move(metadata);
  options.timeout = std::chrono::duration<double>(timings_.request_stream_total_timeout);
  options.wait_for_ready = false;
  options.max_queued_bytes = timings_.max_queued_send_bytes;
  options.lane = send_lane_;
  // The start message follows at once and goes out with the call's headers. No read is kept in
  // flight until the item's method asks for one.
  options.headers_with_first_request = true;
  options.read_ahead = false;
  // A stream's gap between inputs runs from when each arrived, not from when its model took it.
  options.clock = context_.shared_clock();
  it.call = transport::StreamCall::open(it.current_stub_for_rpc->channel, options);
  // A stop while the start waited for room in the send queue: the call was cancelled unseen.
  if (send(*it.call, std::move(start)) == transport::StreamCall::Sent::kGaveUp) return;
  context_.register_stream(it.call);
  it.peek_iterator.emplace(receive_iterator(it.call, iteration_count_));
  serve_item(it);
}

runtime::Generator<ResponseOrEnd> PollingWorker::chain(MultiRunnerItemResponse first,
                                                        utils::UnbufferedStream<ResponseOrEnd>& rest) {
  co_yield std::move(first);
  while (std::optional<ResponseOrEnd> element = rest.next()) co_yield std::move(*element);
}

void PollingWorker::serve_item(Iteration& it) {
  std::optional<ResponseOrEnd> first = it.peek_iterator->next();
  // No work on this call, or the platform ended the client's request before any item: nothing to
  // answer.
  if (!first || std::holds_alternative<runtime::EndOfQueue>(*first)) return;
  MultiRunnerItemResponse& first_reply = std::get<MultiRunnerItemResponse>(*first);
  const RunnerItem& item = take_item(it, first_reply);
  serving_ = IdleMemoryTrim::instance().busy();
  const api::RunnerMethodType method = item.processing_info().runner_method_type();
  // The call's reads never wait for the model: from here on a read is in flight whatever the
  // model does, and each response is looked at as it comes, so that the platform's cancellation
  // or end of the call is taken at once (an output that does not reach the platform aborts the
  // item: see LostOutputReporter). A predict or generate item takes no further response: what is
  // no cancellation is dropped. A stream item's inputs are held for its model, within a bound.
  it.call->serve_item(method == api::STREAMING_STREAMING ? transport::StreamCall::Further::kInputs
                                                         : transport::StreamCall::Further::kNone,
                      timings_.max_held_input_bytes, lost_output_reporter_);
  // The reply moves on to the model's path: `item` is not used past this point.
  start_outputs(it, method, chain(std::move(first_reply), *it.peek_iterator));
  post_outputs(it, /*is_streaming=*/method != api::UNARY_UNARY);
}

const RunnerItem& PollingWorker::take_item(Iteration& it, const MultiRunnerItemResponse& first_reply) {
  if (first_reply.runner_items_size() > 1) {
    throw runtime::Error("More than one item is not supported currently. Please contact " +
                         std::string(kSupportContact));
  }
  quorvane::set_logger_context(first_reply.status().req_id(), orig_req_id);
  const RunnerItem& item = first_reply.runner_items(0);
  it.item_id = item.id();
  it.call->set_item(item.id(), first_reply.status().req_id(), orig_req_id);
  cancellation::_set_item_id_context(*it.item_id);
  return item;
}

void PollingWorker::start_outputs(Iteration& it, api::RunnerMethodType method,
                                  runtime::Generator<ResponseOrEnd> incoming) {
  switch (method) {
    case api::UNARY_UNARY:
      it.outputs.emplace(predict_iterator(std::move(incoming)));
      break;
    case api::UNARY_STREAMING:
      it.outputs.emplace(generate_iterator(std::move(incoming)));
      break;
    case api::STREAMING_STREAMING:
      it.outputs.emplace(stream_iterator(std::move(incoming)));
      break;
    default:
      throw runtime::Error("Unsupported runner method type: " + std::to_string(static_cast<int>(method)));
  }
}

bool PollingWorker::cut_off_by_stop(const transport::StreamCall& call) const {
  return call.cancelled() && context_.is_stop().load();
}

void PollingWorker::post_outputs(Iteration& it, bool is_streaming) {
  quorvane::Logger& log = quorvane::logger();
  log.debug("Before stream iterator");
  const double st = now();
  // The iteration's copy: the reply itself has moved on to the model.
  const std::string& item_id = *it.item_id;
  transport::StreamCall& call = *it.call;
  runtime::Generator<OutputOrEnd>& outputs = *it.outputs;
  int stream_chunk_count = 0;

  // On the predict path the one output is followed at once by the end marker: it is taken ahead of
  // its turn, so that the end of the request side goes out with the output.
  std::optional<OutputOrEnd> taken_ahead;
  auto next_output = [&]() -> std::optional<OutputOrEnd> {
    if (!taken_ahead) return outputs.next();
    std::optional<OutputOrEnd> result = std::move(taken_ahead);
    taken_ahead.reset();
    return result;
  };

  while (std::optional<OutputOrEnd> result = next_output()) {
    ++stream_chunk_count;
    const bool should_check_status = !is_streaming || stream_chunk_count % kStreamAbortCheckInterval == 0;
    const bool is_end = std::holds_alternative<runtime::EndOfQueue>(*result);
    // Not on the end marker: an item that has produced everything is complete, whatever the call
    // does afterwards.
    if (should_check_status && !is_end && (call.done() || call.cancelled())) {
      if (extra_logs_) log.debug("Protocol is done, stopping the stream loop.");
      if (!item_id.empty()) {
        abort_cut_off(runner_, item_id, cut_off_by_stop(call), "The call of item %s ended before its output was posted",
                      orig_req_id);
      }
      drain_after_abort(it, "after abort");
      take_platform_end(call);
      break;
    }
    if (extra_logs_) {
      log.debug("Posting result for item %s %s", item_id,
                is_end ? std::string("END_OF_QUEUE")
                       : runtime::masked_short_text(std::get<RunnerItemOutput>(*result)));
    }
    if (is_end) {
      if (extra_logs_) log.debug("result was END_OF_QUEUE, breaking out of loop.");
      end_sending(call);
      break;
    }
    RunnerItemOutput& output = std::get<RunnerItemOutput>(*result);
    if (!is_streaming) context_.truncate_runner_item_output(output);
    api::PostRunnerItemOutputsRequest message = output_request(item_id, output);
    bool last = false;
    if (!is_streaming) {
      taken_ahead = outputs.next();
      // An item recorded as aborted meanwhile has its call cancelled below, without an end first.
      last = taken_ahead && std::holds_alternative<runtime::EndOfQueue>(*taken_ahead) &&
             !(!item_id.empty() && should_check_status && cancellation::_is_recently_aborted(item_id));
    }
    const transport::StreamCall::Sent sent = send(call, std::move(message), last);
    if (sent == transport::StreamCall::Sent::kDropped && !is_streaming) take_platform_end(call);
    if (sent == transport::StreamCall::Sent::kDropped && is_streaming) {
      // The call refused the output: the item was aborted, or the platform ended the call while the
      // item still produces. The item is aborted (once: the call's report of the loss finds it
      // aborted) and the model is pulled no further.
      if (!item_id.empty() && cancellation::_is_recently_aborted(item_id)) {
        log.debug("%s", "Item " + item_id + " found in recently aborted IDs, stopping its outputs");
      } else if (!item_id.empty()) {
        abort_cut_off(runner_, item_id, cut_off_by_stop(call),
                      "The call of item %s ended while it produced outputs, aborting it", orig_req_id);
      }
      // Aborted by the report of what the platform's end cut off, or by the runner's cancel.
      take_platform_end(call);
      break;
    }

    if (!item_id.empty() && should_check_status && cancellation::_is_recently_aborted(item_id)) {
      log.debug("%s", "Item " + item_id + " found in recently aborted IDs, cancelling result stream");
      // Aborted already: what the cancel loses needs no report.
      call.on_lost_request(nullptr);
      call.cancel();
      drain_after_abort(it, "after abort detection");
      break;
    }
  }
  log.debug("Duration of stream iterator %f", now() - st);
}

api::PostRunnerItemOutputsRequest PollingWorker::output_request(const std::string& item_id,
                                                                RunnerItemOutput& output) const {
  api::PostRunnerItemOutputsRequest message;
  *message.mutable_user_app_id() = runner_->user_app_id();
  message.set_runner_item_id(item_id);
  message.set_runner_id(runner_->runner_id());
  message.set_nodepool_id(runner_->nodepool_id());
  message.set_compute_cluster_id(runner_->compute_cluster_id());
  api::Status* status = message.mutable_status();
  status->set_code(api::SUCCESS);
  status->set_description("Success");
  message.add_runner_item_outputs()->Swap(&output);
  return message;
}

void PollingWorker::take_platform_end(transport::StreamCall& call) {
  // The runner's own cancel (the item's abort, a stop, a call given up): the end is its doing.
  if (call.cancelled()) return;
  try {
    call.drain();
  } catch (const runtime::GrpcError& error) {
    // The call's own deadline: as when a read meets it, the iteration is retried.
    if (error.code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      throw runtime::RequestStreamTimeout("Deadline exceeded while sending an output on gRPC stream.");
    }
    throw;
  }
}

void PollingWorker::drain_after_abort(Iteration& it, const char* after) {
  quorvane::Logger& log = quorvane::logger();
  log.debug("Draining remaining output items from stream %s", after);
  try {
    while (it.outputs->next()) {
    }
  } catch (const std::exception&) {
    log.log_at(quorvane::LogLevel::kDebug, true, "Exception while draining output stream");
  }
  log.debug("Draining remaining request items %s", after);
  try {
    it.call->drain();
  } catch (const std::exception&) {
    log.log_at(quorvane::LogLevel::kDebug, true, "Exception while draining request stream");
  }
}

void PollingWorker::cleanup(Iteration& it) {
  // The output sequence may hold the task map's lock or input permits; both go before the next
  // iteration needs them.
  it.outputs.reset();
  it.peek_iterator.reset();
  if (it.call) context_.unregister_stream(it.call);
  if (it.call) end_sending(*it.call);
  if (!delivered_.item_id.empty()) cancellation::_end_delivery(std::move(delivered_.item_id), delivered_.delivery);
  delivered_ = {};
  serving_ = IdleMemoryTrim::Busy();
  cancellation::_set_item_id_context(std::nullopt);
  quorvane::Logger& log = quorvane::logger();
  if (log.is_enabled_for(quorvane::LogLevel::kDebug)) {
    log.debug("Loop iteration: %s for thread %d completed in %f seconds.", std::to_string(iteration_count_), thread_ident(),
              now() - iteration_start);
  }
  ++iteration_count_;
}

}  // namespace quorvane_protocol::work_loop
