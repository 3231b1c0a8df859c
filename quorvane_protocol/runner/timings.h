// The timing values of the work loop and of the control connection, kept together so that a
// program can change them on one runner (BaseRunner::work_loop_timings and
// control_connection_timings, before start()) without touching the process-wide constants.
#pragma once

#include <cstddef>
#include <optional>

#include "quorvane_protocol/utils/constants.h"

namespace quorvane_protocol::runner {

// All values are seconds, except the byte bound of the send queue. Each default is the library's
// constant of the same meaning (utils/constants.h); the work loop's own limits with no process-wide
// counterpart are written here once. Plain value; safe to copy.
struct WorkLoopTimings {
  // One wait slice of the bounded waits and a worker's per-message timeout
  // (GRPC_STREAM_FUTURE_TIMEOUT).
  double per_message_timeout = utils::GRPC_STREAM_FUTURE_TIMEOUT;
  // The last wait of a bounded wait after its budget is spent or its call has ended.
  double last_wait = 2.0;
  // The deadline of a work call and the budget of one iteration's waits
  // (REQUEST_STREAM_TOTAL_TIMEOUT).
  double request_stream_total_timeout = utils::REQUEST_STREAM_TOTAL_TIMEOUT;
  // The longest gap between two messages of one work call; none: the process's
  // TIME_BETWEEN_STREAM_REQUESTS (QUORVANE_TIME_BETWEEN_STREAM_REQUESTS).
  std::optional<double> time_between_stream_requests;
  // The pause before a new request after a recoverable failure (TIME_BEFORE_RETRY).
  double time_before_retry = utils::TIME_BEFORE_RETRY;
  // The pause after the platform reports that the runner's connection no longer exists
  // (TIME_TO_WAIT_FOR_DELETION).
  double time_to_wait_for_deletion = utils::TIME_TO_WAIT_FOR_DELETION;
  // The pause after each polling worker is started (TIME_DELAY_BETWEEN_THREAD_STARTS).
  double time_delay_between_thread_starts = utils::TIME_DELAY_BETWEEN_THREAD_STARTS;
  // The bound on the bytes the work calls of the process hold queued for the platform; each poll
  // is guaranteed an equal share of it (send_policy.h says who may queue and who waits).
  std::size_t max_queued_send_bytes = std::size_t{32} << 20;
  // While outputs wait for room, a call whose item is finished and whose transport completed no
  // write of it for this long (counted while outputs wait), plus the time the bytes its connection
  // was asked to carry meanwhile take at min_read_rate, is cancelled, and its bytes are freed
  // (send_policy.h).
  double unread_call_timeout = 30;
  // Bytes per second: the slowest link (the one connection all polls share) on which nothing is
  // given up (see unread_call_timeout). Polls writing at once share it.
  double min_read_rate = 64 * 1024;
  // The bytes of a stream item's inputs that its call holds while its model has not taken them
  // (one input of any size beyond them): the call reads on, so that the platform's cancellation
  // behind them is seen; past them it is given up (transport::StreamCall::Further::kInputs).
  std::size_t max_held_input_bytes = std::size_t{32} << 20;
};

// The pauses of the control connection, in seconds. Plain value; safe to copy.
struct ControlConnectionTimings {
  // How often a runner without a stub looks at it again.
  double no_stub_pause = 1.0;
  // The pause after every attempt, however it ended.
  double reconnect_pause = 1.0;
  // The extra pause after an attempt that failed (before reconnect_pause).
  double error_pause = 5.0;
};

}  // namespace quorvane_protocol::runner
