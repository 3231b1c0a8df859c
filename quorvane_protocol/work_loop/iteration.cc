// The polling worker's iteration: request id and logging context, the stream-start message, the
// call, the first reply, dispatch by method type, the output loop with its abort checks, the
// handling of errors that escape an iteration, and the clean-up.
#include <grpcpp/support/status_code_enum.h>
#include <unistd.h>

#include <chrono>

#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/work_loop/idle_memory_trim.h"
#include "quorvane_protocol/runtime/masking.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/runtime/utf8.h"
#include "quorvane_protocol/runtime/uuid.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/health/health.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol {
namespace {

namespace api = quorvane::api;

long thread_ident() { return static_cast<long>(::gettid()); }

bool is_recoverable_grpc_code(int code) {
  return code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

api::Status success_status() {
  api::Status status;
  status.set_code(api::SUCCESS);
  status.set_description("Success");
  return status;
}

// Has an item aborted, as the call-state check of the output loop would, once its call turns out to
// have ended before its output reached the platform. One per worker, shared with its calls; it
// holds the runner weakly, since a call may end after the runner is gone.
class LostOutputReporter final : public LostRequestListener {
 public:
  explicit LostOutputReporter(std::weak_ptr<BaseRunner> runner) : runner_(std::move(runner)) {}

  void request_lost(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) override {
    std::shared_ptr<BaseRunner> owner = runner_.lock();
    if (!owner) return;
    const std::string id(item_id);
    quorvane::set_logger_context(std::string(req_id), std::string(orig_req_id));
    quorvane::Logger& log = quorvane::logger();
    log.debug("The call of item %s ended before its output reached the platform", id);
    try {
      _trigger_abort(owner, id, AbortCause::kCallEnded, std::string(orig_req_id));
    } catch (const std::exception&) {
      log.log_at(quorvane::LogLevel::kWarning, true, "Aborting item %s after its call ended failed", id);
    }
    quorvane::clear_logger_context();
  }

 private:
  const std::weak_ptr<BaseRunner> runner_;
};

}  // namespace

// The state of one iteration. Members are destroyed in reverse order: the output sequence (which
// reads the receive side) goes before the receive side, and both before the call.
struct PollingWorker::Iteration {
  BaseRunner::StubPtr current_stub_for_rpc;
  std::shared_ptr<StreamCall> call;
  std::optional<utils::UnbufferedStream<ResponseOrEnd>> peek_iterator;
  // Set once the first reply has been taken apart.
  std::optional<std::string> item_id;
  std::optional<runtime::Generator<OutputOrEnd>> outputs;
};

PollingWorker::PollingWorker(std::shared_ptr<BaseRunner> runner, bool is_primary)
    : is_primary_thread(is_primary),
      runner_(std::move(runner)),
      timings_(runner_->work_loop_timings),
      lost_output_reporter_(std::make_shared<LostOutputReporter>(runner_)),
      send_lane_(std::make_shared<SendLane>(timings_.max_queued_send_bytes /
                                            static_cast<std::size_t>(std::max(1, runner_->num_parallel_polls().value_or(1))))),
      extra_logs_(runner_->settings().EXTRA_LOGS) {}

PollingWorker::~PollingWorker() {
  if (executor) executor->shutdown(/*wait=*/false);
}

runtime::Clock& PollingWorker::clock() const { return runner_->clock(); }

double PollingWorker::now() const { return runner_->clock().time(); }

void PollingWorker::sleep(double seconds) const { runner_->_pause_unless_stopped(seconds); }

void PollingWorker::replace_executor() {
  executor->shutdown(/*wait=*/false);
  executor = std::make_shared<runtime::ThreadPool>(1);
}

void PollingWorker::run() {
  executor = std::make_shared<runtime::ThreadPool>(1);
  c_ = 0;
  for (;;) {
    if (runner_->is_stop.load()) return;
    if (!is_primary_thread && !runner_->check_admission()) {
      const double backoff = runner_->admission_control_backoff();
      quorvane::logger().debug("Model busy. Thread %d sleeping for admission control backoff %d seconds",
                               thread_ident(), static_cast<int>(backoff));
      sleep(runner_->admission_control_backoff());
      continue;
    }
    if (!wait_for_send_room()) return;
    if (!iteration()) return;
  }
}

bool PollingWorker::wait_for_send_room() {
  const std::function<bool()> stopping = [this] { return runner_->is_stop.load(); };
  const StreamCall::SendWait wait = send_wait(stopping);
  for (;;) {
    const StreamCall::Room room = StreamCall::wait_for_lane_room(*send_lane_, timings_.max_queued_send_bytes, wait);
    if (room == StreamCall::Room::kReady) return true;
    if (room == StreamCall::Room::kGaveUp) return false;
    warn_held(nullptr);
  }
}

StreamCall::SendWait PollingWorker::send_wait(const std::function<bool()>& give_up) const {
  return StreamCall::SendWait{
      std::chrono::duration<double>(timings_.per_message_timeout), &give_up,
      send_policy::UnreadRule{runtime::from_seconds(timings_.unread_call_timeout), timings_.min_read_rate}};
}

void PollingWorker::warn_held(const char* what) {
  if (send_lane_->warned()) return;
  const SendBudget::Stall stall = SendBudget::instance().blocker(
      *send_lane_, std::chrono::duration<double>(timings_.per_message_timeout), timings_.min_read_rate);
  // Said once it is known whether the platform takes the bytes, only slowly, or takes none.
  if (!stall.known || !send_lane_->first_warning()) return;
  const long long held = static_cast<long long>(send_lane_->held());
  const long long total = static_cast<long long>(StreamCall::process_queued_bytes());
  const long long limit = static_cast<long long>(timings_.max_queued_send_bytes);
  quorvane::Logger& log = quorvane::logger();
  if (!what) {
    log.warning(
        "Platform is %s the outputs already sent%s: waited %.1fs for them to go out (%d bytes queued by this poll, "
        "%d in all, limit %d, held back by item %s). Asking for no more work until it %s them.",
        stall.slow ? "reading" : "not reading", stall.slow ? " slowly" : "", timings_.per_message_timeout, held,
        total, limit, stall.item_id, stall.slow ? "takes" : "reads");
    return;
  }
  log.warning(
      "Platform is %s the outputs of item %s%s: waited %.1fs to queue one (%d bytes queued by this poll, %d in all, "
      "limit %d). %s until it %s them.",
      stall.slow ? "reading" : "not reading", stall.item_id, stall.slow ? " slowly" : "",
      timings_.per_message_timeout, held, total, limit, what, stall.slow ? "takes" : "reads");
}

bool PollingWorker::iteration() {
  Iteration it;
  bool worker_returns = false;
  std::exception_ptr leaving;
  try {
    protected_part(it);
  } catch (const runtime::KeyboardInterrupt&) {
    quorvane::Logger& log = quorvane::logger();
    log.info("Worker thread interrupted, exiting.");
    if (it.peek_iterator) it.call->cancel();
    executor->shutdown(/*wait=*/false, /*cancel_futures=*/true);
    log.exception("Worker thread interrupted");
    worker_returns = true;
  } catch (...) {
    try {
      handle_error(it, std::current_exception());
    } catch (...) {
      leaving = std::current_exception();
    }
  }
  cleanup(it);
  if (leaving) std::rethrow_exception(leaving);
  return !worker_returns;
}

StreamCall::Sent PollingWorker::send(StreamCall& call, api::PostRunnerItemOutputsRequest message, bool last) {
  quorvane::Logger& log = quorvane::logger();
  if (extra_logs_) log.debug("send_iterator got item: %s", runtime::masked_short_text(message));
  if (last) {
    if (sending_ended_) {
      last = false;
    } else {
      sending_ended_ = true;
      if (extra_logs_) log.debug("send_iterator got END_OF_QUEUE, breaking...");
    }
  }
  const StreamCall::Sent sent = call.send(message, last, StreamCall::SendWait{std::chrono::duration<double>(0), nullptr, std::nullopt});
  if (sent != StreamCall::Sent::kTimeout) return sent;
  return wait_to_send(call, message, last);
}

StreamCall::Sent PollingWorker::wait_to_send(StreamCall& call, api::PostRunnerItemOutputsRequest& message,
                                             bool last) {
  // While the platform does not read, the queue's bound holds the message here, and with it the
  // model's generator, which is resumed only for the next output. A stop, or a cancellation of
  // the item, ends the wait at once (both wake it).
  const std::string item_id = message.runner_item_id();
  const std::function<bool()> give_up = [this, &item_id] {
    return runner_->is_stop.load() || (!item_id.empty() && _is_recently_aborted(item_id));
  };
  const StreamCall::SendWait wait = send_wait(give_up);
  for (;;) {
    const StreamCall::Sent sent = call.send(message, last, wait);
    if (sent != StreamCall::Sent::kTimeout) {
      if (sent == StreamCall::Sent::kGaveUp) give_up_sending(call, std::move(message), item_id);
      return sent;
    }
    // The first wait that found no room lasted one receive budget: no clock is read per message.
    warn_held(item_id.empty() ? "Holding the next request" : "Holding the model");
  }
}

void PollingWorker::give_up_sending(StreamCall& call, api::PostRunnerItemOutputsRequest message,
                                    const std::string& item_id) {
  quorvane::Logger& log = quorvane::logger();
  if (!item_id.empty() && _is_recently_aborted(item_id)) {
    log.debug("%s", "Item " + item_id + " found in recently aborted IDs while waiting to send, cancelling result stream");
    // Aborted already: what the cancel loses needs no report.
    call.on_lost_request(nullptr);
    call.cancel();
    return;
  }
  log.debug("The runner is stopping: cancelling the call whose request waited for room");
  call.cancel();
  // Dropped by the cancelled call, which reports the loss as it does for every output a stop cuts
  // off.
  call.send(std::move(message));
}

void PollingWorker::end_sending(StreamCall& call) {
  if (sending_ended_) return;
  sending_ended_ = true;
  if (extra_logs_) quorvane::logger().debug("send_iterator got END_OF_QUEUE, breaking...");
  call.half_close();
}

void PollingWorker::protected_part(Iteration& it) {
  sending_ended_ = false;
  quorvane::Logger& log = quorvane::logger();
  quorvane::clear_logger_context();
  orig_req_id = "runner-" + runtime::uuid4_hex() + (is_primary_thread ? "-p" : "");
  quorvane::set_logger_context(orig_req_id, orig_req_id);
  StreamCall::Metadata metadata{{std::string(utils::REQ_ID_METADATA_REQUEST_KEY), orig_req_id}};
  const auto& credentials = runner_->auth_helper().metadata();
  if (!credentials.empty()) metadata.push_back(credentials.front());
  utils::HealthProbeRequestHandler::is_alive = true;
  // The thread id costs a system call: asked for only when the line is written.
  if (log.is_enabled_for(quorvane::LogLevel::kDebug)) {
    log.debug("Loop iteration: %d for thread %d", c_, thread_ident());
  }
  loop_st = now();
  it.current_stub_for_rpc = runner_->stub.load();

  api::PostRunnerItemOutputsRequest start;
  *start.mutable_user_app_id() = runner_->user_app_id();
  start.set_runner_id(runner_->runner_id());
  start.set_runner_replica_id(runner_->runner_replica_id());
  start.set_nodepool_id(runner_->nodepool_id());
  start.set_compute_cluster_id(runner_->compute_cluster_id());
  api::Status* status = start.mutable_status();
  status->set_code(api::RUNNER_STREAM_START);
  status->set_description("Success");
  status->set_internal_details(is_primary_thread ? runner_->_task_runner_item_ids() : "");

  if (!it.current_stub_for_rpc || !it.current_stub_for_rpc->channel) {
    // No stub has been built yet: the platform cannot be reached, which is what a call on a
    // channel that cannot connect reports.
    throw runtime::GrpcError(grpc::StatusCode::UNAVAILABLE, "no connection to the platform API");
  }
  StreamCall::Options options;
  options.metadata = std::move(metadata);
  options.timeout = std::chrono::duration<double>(timings_.request_stream_total_timeout);
  options.wait_for_ready = false;
  options.max_queued_bytes = timings_.max_queued_send_bytes;
  options.lane = send_lane_;
  // The start message follows at once and goes out with the call's headers. No read is kept in
  // flight until the item's method asks for one.
  options.headers_with_first_request = true;
  options.read_ahead = false;
  it.call = StreamCall::open(it.current_stub_for_rpc->channel, options);
  // A stop while the start waited for room in the send queue: the call was cancelled unseen.
  if (send(*it.call, std::move(start)) == StreamCall::Sent::kGaveUp) return;
  runner_->_register_stream(it.call);
  it.peek_iterator.emplace(receive_iterator(it.call, c_));
  serve_item(it);
}

runtime::Generator<ResponseOrEnd> PollingWorker::chain(MultiRunnerItemResponse first,
                                                        utils::UnbufferedStream<ResponseOrEnd>& rest) {
  co_yield std::move(first);
  while (std::optional<ResponseOrEnd> element = rest.next()) co_yield std::move(*element);
}

void PollingWorker::serve_item(Iteration& it) {
  quorvane::Logger& log = quorvane::logger();
  std::optional<ResponseOrEnd> first = it.peek_iterator->next();
  // No work on this call, or the platform ended the client's request before any item: nothing to
  // answer.
  if (!first || std::holds_alternative<runtime::EndOfQueue>(*first)) return;
  MultiRunnerItemResponse& first_reply = std::get<MultiRunnerItemResponse>(*first);
  if (first_reply.runner_items_size() > 1) {
    throw runtime::Error("More than one item is not supported currently. Please contact " +
                         std::string(kSupportContact));
  }
  quorvane::set_logger_context(first_reply.status().req_id(), orig_req_id);
  const RunnerItem& item = first_reply.runner_items(0);
  it.item_id = item.id();
  it.call->set_item(item.id(), first_reply.status().req_id(), orig_req_id);
  // The iteration's copy: the reply itself moves on to the model.
  const std::string& item_id = *it.item_id;
  _set_item_id_context(item_id);
  // What the item frees goes back to the kernel once the loop is idle.
  const IdleMemoryTrim::Busy serving = IdleMemoryTrim::instance().busy();
  const api::RunnerMethodType method = item.processing_info().runner_method_type();
  // The streaming paths read on, and look at the call's state while the model produces: one read
  // is kept in flight for them from here on, so that the platform's end of the call shows in
  // done(). So does an auto-annotation item, whose task's start probes the video and may take
  // long: a task whose item the platform abandoned meanwhile is stopped before it runs on. A plain
  // predict item reads nothing more and keeps no read in flight (it would cost every item a
  // reaction of gRPC's); the end of its call is learnt from the output that no longer reaches the
  // platform, and the item is aborted then (see LostOutputReporter).
  const bool is_task_item = method == api::UNARY_UNARY && item.has_auto_annotation_request();
  if (method != api::UNARY_UNARY || is_task_item) it.call->set_read_ahead(true);
  runtime::Generator<ResponseOrEnd> incoming = chain(std::move(first_reply), *it.peek_iterator);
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

  log.debug("Before stream iterator");
  const double st = now();
  const bool is_streaming = method == api::UNARY_STREAMING || method == api::STREAMING_STREAMING;
  StreamCall& call = *it.call;
  runtime::Generator<OutputOrEnd>& outputs = *it.outputs;
  int stream_chunk_count = 0;
  // An output that does not reach the platform aborts the item.
  if (!item_id.empty()) call.on_lost_request(lost_output_reporter_);

  auto drain_outputs = [&] {
    try {
      while (outputs.next()) {
      }
    } catch (const std::exception&) {
      log.log_at(quorvane::LogLevel::kDebug, true, "Exception while draining output stream");
    }
  };
  auto drain_requests = [&] {
    try {
      call.drain();
    } catch (const std::exception&) {
      log.log_at(quorvane::LogLevel::kDebug, true, "Exception while draining request stream");
    }
  };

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
      if (!item_id.empty()) _trigger_abort(runner_, item_id, AbortCause::kCallEnded, orig_req_id);
      log.debug("Draining remaining output items from stream after abort");
      drain_outputs();
      log.debug("Draining remaining request items after abort");
      drain_requests();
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
    api::PostRunnerItemOutputsRequest message;
    *message.mutable_user_app_id() = runner_->user_app_id();
    message.set_runner_item_id(item_id);
    message.set_runner_id(runner_->runner_id());
    message.set_nodepool_id(runner_->nodepool_id());
    message.set_compute_cluster_id(runner_->compute_cluster_id());
    *message.mutable_status() = success_status();
    if (!is_streaming) runner_->_truncate_runner_item_output(output);
    message.add_runner_item_outputs()->Swap(&output);
    bool last = false;
    if (!is_streaming) {
      taken_ahead = outputs.next();
      // An item recorded as aborted meanwhile has its call cancelled below, without an end first.
      last = taken_ahead && std::holds_alternative<runtime::EndOfQueue>(*taken_ahead) &&
             !(!item_id.empty() && should_check_status && _is_recently_aborted(item_id));
    }
    if (send(call, std::move(message), last) == StreamCall::Sent::kDropped && is_streaming) {
      // The call refused the output: the item was aborted, or the platform ended the call while the
      // item still produces. The item is aborted (once: the call's report of the loss finds it
      // aborted) and the model is pulled no further.
      if (!item_id.empty() && _is_recently_aborted(item_id)) {
        log.debug("%s", "Item " + item_id + " found in recently aborted IDs, stopping its outputs");
      } else {
        log.debug("The call of item %s ended while it produced outputs, aborting it", item_id);
        if (!item_id.empty()) _trigger_abort(runner_, item_id, AbortCause::kCallEnded, orig_req_id);
      }
      break;
    }

    if (!item_id.empty() && should_check_status && _is_recently_aborted(item_id)) {
      log.debug("%s", "Item " + item_id + " found in recently aborted IDs, cancelling result stream");
      // Aborted already: what the cancel loses needs no report.
      call.on_lost_request(nullptr);
      call.cancel();
      log.debug("Draining remaining output items from stream after abort detection");
      drain_outputs();
      log.debug("Draining remaining request items after abort detection");
      drain_requests();
      break;
    }
  }
  log.debug("Duration of stream iterator %f", now() - st);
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
    if (!runner_->is_stop.load()) runner_->_update_stub(it.current_stub_for_rpc);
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
    const bool stopping = it.call && cancelled_by_stop(*runner_, *it.call, e.code());
    log.log_at(stopping ? quorvane::LogLevel::kDebug : quorvane::LogLevel::kInfo, false,
               "Encountered a recoverable gRPC error: %s. Reconnecting...",
               std::string(runtime::grpc_status_code_name(e.code())));
    {
      std::lock_guard<std::mutex> lock(runner_->_error_lock);
      ++runner_->_conn_error_count;
      if (runner_->_conn_error_count > utils::MAX_CONN_ERRORS &&
          runner_->clock().time() - runner_->_last_successful_conn_time > runner_->max_conn_error_interval_sec()) {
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

void PollingWorker::cleanup(Iteration& it) {
  // The output sequence may hold the task map's lock or input permits; both go before the next
  // iteration needs them.
  it.outputs.reset();
  it.peek_iterator.reset();
  if (it.call) runner_->_unregister_stream(it.call);
  if (it.call) end_sending(*it.call);
  if (!delivered_.item_id.empty()) _end_delivery(delivered_.item_id, delivered_.delivery);
  delivered_ = {};
  _set_item_id_context(std::nullopt);
  quorvane::Logger& log = quorvane::logger();
  if (log.is_enabled_for(quorvane::LogLevel::kDebug)) {
    log.debug("Loop iteration: %s for thread %d completed in %f seconds.", std::to_string(c_), thread_ident(),
              now() - loop_st);
  }
  ++c_;
}

}  // namespace quorvane_protocol
