// The request side of an iteration's call: queuing its messages under the send bound, waiting for
// room, giving up when the runner stops or the item is aborted, and ending the side once.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {

namespace api = quorvane::api;

transport::StreamCall::Sent PollingWorker::send(transport::StreamCall& call, api::PostRunnerItemOutputsRequest message, bool last) {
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
  const transport::StreamCall::Sent sent = call.send(message, last, transport::StreamCall::SendWait{std::chrono::duration<double>(0), nullptr, std::nullopt});
  if (sent != transport::StreamCall::Sent::kTimeout) return sent;
  return wait_to_send(call, message, last);
}

transport::StreamCall::Sent PollingWorker::wait_to_send(transport::StreamCall& call, api::PostRunnerItemOutputsRequest& message,
                                             bool last) {
  // While the platform does not read, the queue's bound holds the message here, and with it the
  // model's generator, which is resumed only for the next output. A stop, or a cancellation of
  // the item, ends the wait at once (both wake it).
  const std::string item_id = message.runner_item_id();
  const std::function<bool()> give_up = [this, &item_id] {
    return context_.is_stop().load() || (!item_id.empty() && cancellation::_is_recently_aborted(item_id));
  };
  const transport::StreamCall::SendWait wait = send_wait(give_up);
  std::optional<IdleMemoryTrim::Stall> stalled;
  // When this wait began: one receive budget before the first one that found no room ended.
  std::optional<runtime::SteadyTime> began;
  for (;;) {
    transport::StreamCall::Sent sent = transport::StreamCall::Sent::kTimeout;
    try {
      sent = call.send(message, last, wait);
    } catch (const runtime::KeyboardInterrupt&) {
      // SIGINT on the thread that started the runner: the forced stop follows and cancels this
      // call. The output in hand is cut off by it as surely as one it had queued, and is reported
      // with what the call's end cut off, before the process ends.
      call.lose_unsent();
      throw;
    }
    if (sent == transport::StreamCall::Sent::kGaveUp && call.done() && !call.cancelled()) {
      // The platform ended the call, and the report of what its end cut off aborted the item: the
      // call refuses the output as an ended call does, and its status has its effect.
      return transport::StreamCall::Sent::kDropped;
    }
    if (sent != transport::StreamCall::Sent::kTimeout) {
      if (sent == transport::StreamCall::Sent::kGaveUp) give_up_sending(call, std::move(message), item_id);
      return sent;
    }
    // The item does no work until the platform takes its outputs: what the process freed may go
    // back to the kernel meanwhile, as when the loop is idle.
    if (!stalled) stalled = serving_.stall();
    // The first wait that found no room lasted one receive budget: no clock is read per message.
    const runtime::SteadyTime now = clock().now();
    if (!began) began = now - runtime::from_seconds(timings_.per_message_timeout);
    warn_held(item_id.empty() ? "Holding the next request" : "Holding the model", now - *began);
  }
}

void PollingWorker::give_up_sending(transport::StreamCall& call, api::PostRunnerItemOutputsRequest message,
                                    const std::string& item_id) {
  quorvane::Logger& log = quorvane::logger();
  if (!item_id.empty() && cancellation::_is_recently_aborted(item_id)) {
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

void PollingWorker::end_sending(transport::StreamCall& call) {
  if (sending_ended_) return;
  sending_ended_ = true;
  if (extra_logs_) quorvane::logger().debug("send_iterator got END_OF_QUEUE, breaking...");
  call.half_close();
}

}  // namespace quorvane_protocol::work_loop
