// The receive side of a work call and its two bounded waits.
#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/cancellation/item_abort.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/runtime/uuid.h"
#include "quorvane_protocol/transport/cancellation_notice.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/work_loop/lost_output_reporter.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {
namespace {

namespace api = quorvane::api;
using runtime::RequestStreamTimeout;
using runtime::RequestStreamUserTooSlow;

// The texts of one kind of bounded wait.
struct WaitTexts {
  const char* retry;
  const char* give_up;
  const char* ending;
};

constexpr WaitTexts kMessageWait{
    "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
    "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or unresponsive.",
    " seconds waiting for a message from gRPC stream."};

constexpr WaitTexts kMetadataWait{
    "Timed out getting initial RPC metadata (elapsed %.1fs/%.1fs). Stream is still active, "
    "retrying...",
    "Timed out getting initial RPC metadata after %.1fs. Stream active: %s. Server may be slow or "
    "unresponsive.",
    " seconds waiting for metadata from gRPC stream."};

bool is_executor_shutdown(const std::exception& error) {
  return std::string_view(error.what()).find(runner::RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string_view::npos;
}

// A number of seconds as the platform's tooling prints it: whole numbers without a fraction.
std::string seconds_text(double seconds) {
  if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return runtime::format_float(seconds);
}

// The pause before the next request after the `in_a_row`-th response in a row that failed to parse:
// none after the first, then 1/16 of `cap`, doubling with each further failure up to `cap`.
double parse_failure_pause(int in_a_row, double cap) {
  if (in_a_row <= 1) return 0;
  return std::min(cap, std::ldexp(cap / 16, std::min(in_a_row - 2, 16)));
}

// Withdraws a read that has not started when the wait is left, whichever way.
template <typename T>
class WithdrawPending {
 public:
  explicit WithdrawPending(runtime::Future<T>& future) : future_(future) {}
  ~WithdrawPending() {
    if (future_.valid() && !future_.done()) future_.cancel();
  }

 private:
  runtime::Future<T>& future_;
};

}  // namespace

bool cancelled_by_stop(const runner::RunnerContext& runner, const transport::StreamCall& call, int code) {
  return code == grpc::StatusCode::CANCELLED && runner.is_stop().load() && call.cancelled();
}

// One bounded wait. The first slice is waited for here, on the polling thread, where almost every
// read completes without a thread hop; a read still pending after it is handed to the reader pool
// and waited for in slices while the iteration's budget lasts and the call is active, then once
// more for the last wait. Giving up abandons the reader thread with its read.
template <typename T>
static T bounded_read(PollingWorker& worker, const transport::StreamCall& stream, const WaitTexts& texts,
                      const runner::WorkLoopTimings& timings, bool extra_logs,
                      const std::function<std::optional<T>(runtime::Duration)>& read_here,
                      std::function<T()> read_task) {
  // A pool that has been shut down refuses the read, wherever it would run.
  if (worker.executor->is_shutdown()) throw runtime::ExecutorShutdownError();
  runtime::Clock& clock = worker.clock();
  const runtime::Duration slice = runtime::from_seconds(timings.per_message_timeout);
  if (std::optional<T> result = read_here(slice)) return std::move(*result);

  runtime::Future<T> future = worker.executor->submit(std::move(read_task));
  WithdrawPending<T> withdraw(future);
  for (;;) {
    if (future.done()) return std::move(future).get();
    const double elapsed = clock.time() - worker.iteration_start;
    if (elapsed < timings.request_stream_total_timeout && stream.running()) {
      if (extra_logs) quorvane::logger().debug(texts.retry, elapsed, timings.request_stream_total_timeout);
      if (future.wait_for(slice, clock)) return std::move(future).get();
      continue;
    }
    if (future.done() || future.wait_for(runtime::from_seconds(timings.last_wait), clock)) {
      return std::move(future).get();
    }
    quorvane::logger().warning(texts.give_up, elapsed, std::string(runtime::format_bool(stream.running())));
    worker.executor->shutdown(/*wait=*/false);
    worker.executor = std::make_shared<runtime::ThreadPool>(1);
    throw RequestStreamTimeout("Timed out after " + runtime::format_fixed(elapsed, 1) + texts.ending);
  }
}

PollingWorker::Next PollingWorker::_get_next_with_timeout(const std::shared_ptr<transport::StreamCall>& stream,
                                                          double /*timeout*/) {
  try {
    transport::StreamCall::Read read = bounded_read<transport::StreamCall::Read>(
        *this, *stream, kMessageWait, timings_, extra_logs_,
        [&stream](runtime::Duration slice) -> std::optional<transport::StreamCall::Read> {
          transport::StreamCall::Read read = stream->next(slice);
          if (read.kind == transport::StreamCall::Read::Kind::kTimeout) return std::nullopt;
          return read;
        },
        // The read task keeps the call alive even if this wait abandons it.
        [stream] { return stream->next(); });
    switch (read.kind) {
      case transport::StreamCall::Read::Kind::kMessage:
        return Next{Next::Kind::kResponse, std::move(read.message), {}, read.arrived};
      case transport::StreamCall::Read::Kind::kEnd:
        return Next{Next::Kind::kEnd, {}, {}};
      case transport::StreamCall::Read::Kind::kMalformed:
        return Next{Next::Kind::kMalformed, {}, std::move(read.details)};
      default:
        throw runtime::GrpcError(read.code, read.details);
    }
  } catch (const runtime::GrpcError& error) {
    if (error.code() != grpc::StatusCode::DEADLINE_EXCEEDED) throw;
    replace_executor();
    std::throw_with_nested(
        RequestStreamTimeout("Deadline exceeded while waiting for message from gRPC stream."));
  } catch (const runtime::RuntimeError& error) {
    if (!is_executor_shutdown(error)) return Next{};
    quorvane::logger().debug(
        "RuntimeError getting next message: %s. This may happen if the executor or stream is closed.",
        error.what());
    throw;
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> PollingWorker::check_for_metadata(
    const std::shared_ptr<transport::StreamCall>& stream, double /*timeout*/) {
  std::optional<std::string> req_id;
  std::optional<std::string> span;
  using MaybeMetadata = std::optional<transport::StreamCall::Metadata>;
  try {
    MaybeMetadata metadata = bounded_read<MaybeMetadata>(
        *this, *stream, kMetadataWait, timings_, extra_logs_,
        [&stream](runtime::Duration slice) -> std::optional<MaybeMetadata> {
          MaybeMetadata metadata = stream->initial_metadata(slice);
          if (!metadata) return std::nullopt;
          return metadata;
        },
        [stream] { return stream->initial_metadata(); });
    if (metadata) {
      for (const auto& [key, value] : *metadata) {
        if (key == utils::REQ_ID_METADATA_KEY) req_id = value;
        if (key == utils::TRACING_METADATA_KEY) span = value;
      }
    }
    if (!req_id) req_id = "unset-rpc-" + runtime::uuid4_hex();
    quorvane::logger().debug("Got RPC initial metadata: req_id=%s, span=%s", *req_id,
                             span.value_or(std::string(runtime::kNoneText)));
  } catch (const runtime::RuntimeError& error) {
    if (is_executor_shutdown(error)) {
      quorvane::logger().debug(
          "RuntimeError getting initial metadata: %s. This may happen if the executor or stream is "
          "closed.",
          error.what());
    }
  }
  return {req_id, span};
}

runtime::Generator<ResponseOrEnd> PollingWorker::receive_iterator(std::shared_ptr<transport::StreamCall> stream,
                                                                   IterationCount /*iteration*/) {
  quorvane::Logger& log = quorvane::logger();
  const double per_message_timeout = timings_.per_message_timeout;
  const double max_gap = timings_.time_between_stream_requests.value_or(
      utils::timing_budget().TIME_BETWEEN_STREAM_REQUESTS);
  double st = now();
  int w = 0;
  // The delivery that the call's first reply made; the iteration ends it once the item has been
  // served (the receive side of a predict or generate item ends long before its model does).
  Delivered& delivered = delivered_;
  // Ends the call of an aborted item at once rather than reading it to its end: the platform may
  // keep it open until its deadline, and the poll takes no work meanwhile. The item was aborted
  // already (when `item_id` is the item served here): what the cancel cuts off needs no report.
  auto cancel_after_abort = [&delivered](transport::StreamCall& call, const std::string& item_id) {
    if (item_id == delivered.item_id) call.on_lost_request(nullptr);
    call.cancel();
  };
  try {
    for (;;) {
      // A coroutine cannot leave from a handler, so the handlers only decide.
      bool finished = false;
      try {
        double timeout = per_message_timeout;
        if (w > 0) timeout = std::max(per_message_timeout, max_gap + 5);
        if (extra_logs_) {
          log.debug("Calling _get_next_with_timeout with timeout=%s, w=%d", seconds_text(timeout), w);
        }
        Next next = _get_next_with_timeout(stream, timeout);
        if (next.kind == Next::Kind::kEnd) {
          log.debug("gRPC stream finished cleanly. Exiting receive_iterator.");
          finished = true;
        } else if (next.kind == Next::Kind::kMalformed) {
          // The platform would hold the call open until its deadline; it is cancelled already. The
          // first failure is asked past at once; a platform that keeps sending what does not parse
          // gets the next requests after a pause that grows to the retry pause.
          if (parse_failures_in_a_row_ < 1'000'000'000) ++parse_failures_in_a_row_;
          // A stream item whose call ends so cannot answer: it is aborted before its model sees the
          // end of its input.
          if (!delivered.item_id.empty()) {
            abort_cut_off(runner_, delivered.item_id, false,
                          "Item %s is aborted: its call received a message that failed to parse", orig_req_id);
          }
          const double pause = parse_failure_pause(parse_failures_in_a_row_, timings_.time_before_retry);
          if (pause <= 0) {
            log.error("Received a message that failed to parse, cancelled the call: %s. Starting a new request...",
                      next.details);
          } else {
            log.error(
                "Received a message that failed to parse, cancelled the call: %s. %d in a row: waiting %ss then "
                "starting a new request...",
                next.details, parse_failures_in_a_row_, runtime::format_float(pause));
          }
          stream->cancel();
          if (pause > 0) sleep(pause);
          finished = true;
        } else if (next.kind == Next::Kind::kNothing) {
          log.debug("No response");
          stream->cancel();
          finished = true;
        } else {
          parse_failures_in_a_row_ = 0;
          MultiRunnerItemResponse& response = next.response;
          // The platform's pace: when the message arrived, not when the model asked for it (a model
          // whose outputs waited for room takes its next input late).
          const double received = next.arrived > 0 ? next.arrived : now();
          const double duration_for_message = received - st;
          st = received;
          if (w > 0 && duration_for_message > max_gap) {
            log.error(
                "Time between messages is too long after first message: %f. Stopping the "
                "receive_iterator.",
                duration_for_message);
            throw RequestStreamUserTooSlow(
                "Timeout waiting for runner item after " + seconds_text(max_gap) +
                " seconds. This could indicate the user is sending a request stream too slowly "
                "between chunks.");
          }
          auto [req_id, span] = check_for_metadata(stream, per_message_timeout);
          if (response.status().req_id().empty() && req_id) {
            response.mutable_status()->set_req_id(*req_id);
          }
          quorvane::set_logger_context(req_id.value_or(""), orig_req_id);
          log.debug("receive_iterator loop %d", w);
          if (extra_logs_) {
            log.debug("Got multi_runner_item_response: %s", runtime::masked_short_text(response));
          }

          // A cancellation whose id is too long to be read is taken on no road (see
          // cancellation_notice.h): the call delivers nothing, and goes on.
          const bool id_too_long = response.runner_items_size() == 1 &&
                                   response.runner_items(0).processing_info().status().code() ==
                                       api::RUNNER_ITEM_CANCELLED &&
                                   response.runner_items(0).id().size() > transport::kMaxCancelledItemIdBytes;
          if (id_too_long) {
            log.warning("%s", transport::kCancelledIdTooLongText);
            if (w == 0) {
              stream->cancel();
              finished = true;
            }
          } else if (response.runner_items_size() > 0 && !response.runner_items(0).id().empty()) {
            const std::string& item_id = response.runner_items(0).id();
            // The first reply delivers the item: a delivery of an item that the runner gave up
            // itself (its earlier call ended) is the platform's retry and is served; one that the
            // platform cancelled is not. Later replies belong to the delivery under way, and a
            // reply that cancels the item delivers nothing.
            const bool cancels_item = response.runner_items_size() == 1 &&
                                      response.runner_items(0).processing_info().status().code() ==
                                          api::RUNNER_ITEM_CANCELLED;
            bool is_aborted = false;
            if (w > 0 && cancels_item && item_id != delivered.item_id) {
              // Another item's cancellation: the item served here goes on (below).
            } else if (w == 0 && !cancels_item) {
              const cancellation::Delivery delivery = cancellation::_take_delivery(item_id, orig_req_id, stream);
              is_aborted = delivery == cancellation::Delivery::kDrop;
              if (delivery == cancellation::Delivery::kServeAgain) {
                log.info("Item %s is delivered again after the runner gave it up; serving it anew", item_id);
              }
              if (is_aborted) {
                log.info("Item %s was cancelled by the platform earlier: not serving it, cancelling the call that "
                         "delivers it again",
                         item_id);
              } else {
                delivered.item_id = item_id;
                delivered.delivery = orig_req_id;
              }
            } else {
              is_aborted = cancellation::_is_recently_aborted(item_id);
            }
            if (is_aborted) {
              log.debug("%s", "Item " + item_id + " found in recently aborted IDs, cancelling request stream");
              cancel_after_abort(*stream, item_id);
              finished = true;
            }
          }

          const int code = response.status().code();
          if (finished) {
          } else if (id_too_long) {
            // Another item's, or none that can be told: the item served here goes on.
          } else if (code == api::RUNNER_NEEDS_RETRY) {
            log.debug("Signalled to retry. Starting a new request...");
            stream->cancel();
            finished = true;
          } else if (response.runner_items_size() == 1 &&
                     response.runner_items(0).processing_info().status().code() ==
                         api::RUNNER_ITEM_CANCELLED) {
            const std::string& item_id = response.runner_items(0).id();
            if (w > 0 && (item_id.empty() || item_id != delivered.item_id)) {
              // Not the item served here: the cancellation of another item is that item's, as on the
              // control connection, and one that names no item cancels nothing. The call goes on.
              take_cancellation_of_another(runner_, item_id, delivered.item_id);
            } else {
              log.debug("Request was cancelled by user, stopping work. Starting a new request...");
              if (item_id.empty()) {
                log.warning("The platform sent a cancellation that names no item on a call that delivered none: "
                            "nothing is cancelled, starting a new request...");
              } else {
                cancellation::_trigger_abort(runner_, item_id, cancellation::AbortCause::kCancelledByPlatform);
              }
              cancel_after_abort(*stream, item_id);
              finished = true;
            }
          } else if (code == api::RUNNER_STREAM_END) {
            log.debug("Signalled the end of request from the client. Breaking out of loop...");
            co_yield runtime::END_OF_QUEUE;
          } else if (code == api::CONN_DOES_NOT_EXIST) {
            log.info("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                     runtime::masked_text(response.status()));
            stream->cancel();
            sleep(timings_.time_to_wait_for_deletion);
            finished = true;
          } else if (code != api::SUCCESS) {
            log.error(
                "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: "
                "%s. Backing off then starting a new request...",
                runtime::masked_text(response.status()));
            stream->cancel();
            sleep(timings_.time_before_retry);
            finished = true;
          } else if (response.runner_items_size() == 0) {
            log.error("No work to do. Waiting then starting a new request...");
            stream->cancel();
            finished = true;
          } else {
            co_yield std::move(response);
          }

          if (!finished) {
            ++w;
            if (!stream->running()) {
              // The runner cancels the call of an item in progress when it stops, and when the
              // platform cancels the item: those ends are expected, not errors.
              const bool expected = stream->cancelled() &&
                                    (context_.is_stop().load() ||
                                     (!delivered.item_id.empty() && cancellation::_is_recently_aborted(delivered.item_id)));
              log.log_at(expected ? quorvane::LogLevel::kDebug : quorvane::LogLevel::kError, false,
                         "GRPC Stream is not running, stopping the receive_iterator. Starting a new "
                         "request...");
              end_sending(*stream);
              sleep(timings_.time_before_retry);
              finished = true;
            }
          }
        }
      } catch (const runtime::GrpcError& error) {
        if (delivered.item_id.empty() && cancelled_by_stop(context_, *stream, error.code())) {
          // The runner's stop cancelled the call on which this poll waited for work: the stop it
          // asked for, no failure of the call (the stop ends the worker next).
          log.log_at(quorvane::LogLevel::kDebug, true, "gRPC error in receive_iterator");
          log.debug("The runner is stopping: its call for work was cancelled. Exiting receive_iterator.");
          finished = true;
        } else if (error.code() == grpc::StatusCode::CANCELLED && stream->cancelled() && !context_.is_stop().load() &&
                   !delivered.item_id.empty() && cancellation::_is_recently_aborted(delivered.item_id)) {
          // The platform cancelled the item served here while this waited (on the control
          // connection, with the call kept open): the read cancelled the call. Or the runner gave
          // the item up itself (its call held more of its inputs than it may). The item is over,
          // not the connection.
          if (cancellation::_is_cancelled_by_platform(delivered.item_id)) {
            log.info("Item %s was cancelled by the platform while its call was read: its call is ended, starting a "
                     "new request...",
                     delivered.item_id);
          } else {
            log.debug("Item %s was given up while its call was read: its call is ended, starting a new request...",
                      delivered.item_id);
          }
          finished = true;
        } else {
          throw;
        }
      } catch (const RequestStreamTimeout&) {
        log.error("Receive stream timed out waiting for next message. Forcing retry.");
        stream->cancel();
        throw;
      } catch (const runtime::RuntimeError&) {
        log.debug(
            "Receive stream executor was shutdown. This can happen during graceful shutdown. "
            "Exiting receive_iterator.");
        finished = true;
      }
      if (finished) co_return;
    }
  } catch (const RequestStreamUserTooSlow&) {
    throw;
  } catch (const runtime::GrpcError& error) {
    // Every polling thread waits in a read when the runner's stop cancels the calls: an operator who
    // alerts on errors must not be paged by a clean stop. A status that is retried gets its one line
    // from the retry (a warning); its trace here is for debugging. Any other ends the runner.
    const bool quiet = cancelled_by_stop(context_, *stream, error.code()) || is_recoverable_grpc_code(error.code());
    log.log_at(quiet ? quorvane::LogLevel::kDebug : quorvane::LogLevel::kError, true,
               "gRPC error in receive_iterator");
    throw;
  } catch (const std::exception&) {
    log.exception("Exception in receive_iterator");
    throw;
  }
}

}  // namespace quorvane_protocol::work_loop
