// The timing values of the work loop, kept together so that tests (and embedding programs with
// unusual platforms) can shorten them on one runner without touching the process-wide constants.
#pragma once

#include <cstddef>
#include <optional>

namespace quorvane_protocol {

// All values are seconds, except the byte bound of the send queue. The defaults are the library's
// constants. Plain value; safe to copy.
struct WorkLoopTimings {
  // One wait slice of the bounded waits and a worker's per-message timeout
  // (GRPC_STREAM_FUTURE_TIMEOUT).
  double per_message_timeout = 3;
  // The last wait of a bounded wait after its budget is spent or its call has ended.
  double last_wait = 2.0;
  // The deadline of a work call and the budget of one iteration's waits
  // (REQUEST_STREAM_TOTAL_TIMEOUT).
  double request_stream_total_timeout = 1845;
  // The longest gap between two messages of one work call; none: the process's
  // TIME_BETWEEN_STREAM_REQUESTS (QUORVANE_TIME_BETWEEN_STREAM_REQUESTS).
  std::optional<double> time_between_stream_requests;
  // The pause before a new request after a recoverable failure (TIME_BEFORE_RETRY).
  double time_before_retry = 1.0;
  // The pause after the platform reports that the runner's connection no longer exists
  // (TIME_TO_WAIT_FOR_DELETION).
  double time_to_wait_for_deletion = 300;
  // The pause after each polling worker is started (TIME_DELAY_BETWEEN_THREAD_STARTS).
  double time_delay_between_thread_starts = 0.02;
  // The bound on the bytes a work call holds queued for the platform. While it is reached the
  // model's outputs wait (one output of any size is always let through into an empty queue).
  std::size_t max_queued_send_bytes = std::size_t{32} << 20;
  // While outputs wait for room, a call whose item is finished and from which the platform took no
  // queued output for this long is cancelled, and its bytes are freed.
  double unread_call_timeout = 30;
};

}  // namespace quorvane_protocol
