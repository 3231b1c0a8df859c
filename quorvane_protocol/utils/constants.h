// The runner's timing budget, retry pauses, request-metadata keys and stream error kinds.
//
// All durations are seconds. The literal and derived limits are compile-time constants. The one
// limit that the environment may override (QUORVANE_TIME_BETWEEN_STREAM_REQUESTS) and the wait
// derived from it live in TimingBudget, computed on first use of timing_budget() together with the
// consistency checks of the whole budget. A bad override makes every use of timing_budget() throw
// the same error; it never aborts the process. Everything here is immutable once computed and safe
// to read from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "quorvane_protocol/runtime/end_of_queue.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::utils {

inline constexpr int MAX_CONN_ERRORS = 120;
// Default of the runner's connection-error window; MAX_CONN_ERROR_INTERVAL_SEC in the environment
// overrides it per runner.
inline constexpr int MAX_CONN_ERROR_INTERVAL_SEC = 1800;
inline constexpr int XREAD_DURATION = 40;
inline constexpr int SERVER_TIMEOUT = 1850;
inline constexpr int RUNNER_RESPONSE_BUFFER = 5;

// Each limit sits a safety margin below the one that bounds it, so the runner always answers
// before the platform gives up on the call.
inline constexpr int REQUEST_STREAM_TOTAL_TIMEOUT = SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr int TOTAL_BUFFER_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr int MAX_MODEL_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER;
inline constexpr int BUFFERED_STREAM_THREAD_POOL_SIZE = 32;

inline constexpr int GRPC_STREAM_READ_MESSAGE_TIMEOUT = XREAD_DURATION + 6;
inline constexpr int GRPC_STREAM_FUTURE_TIMEOUT = 3;

inline constexpr double TIME_BEFORE_RETRY = 1.0;
inline constexpr int TIME_TO_WAIT_FOR_DELETION = 300;
inline constexpr std::string_view REQ_ID_METADATA_KEY = "req_id";
inline constexpr std::string_view TRACING_METADATA_KEY = "tracing-span-info";
inline constexpr std::string_view REQ_ID_METADATA_REQUEST_KEY = "x-request-id";
inline constexpr double TIME_DELAY_BETWEEN_THREAD_STARTS = 0.02;

// Ends every internal send queue and stream sequence; carried beside the items in a std::variant
// or std::optional, so no item can be mistaken for it.
using runtime::END_OF_QUEUE;
using runtime::EndOfQueue;

// The stream error kinds, each caught by its own type.
using runtime::RequestStreamEmpty;
using runtime::RequestStreamTimeout;
using runtime::RequestStreamUserTooSlow;

// The largest QUORVANE_TIME_BETWEEN_STREAM_REQUESTS the checks let through: the single-item wait
// (the override + 3) must stay below MAX_MODEL_EXECUTION_SECONDS and
// TOTAL_BUFFER_EXECUTION_SECONDS. Any smaller whole number is taken.
inline constexpr int kMaxTimeBetweenStreamRequests =
    (MAX_MODEL_EXECUTION_SECONDS < TOTAL_BUFFER_EXECUTION_SECONDS ? MAX_MODEL_EXECUTION_SECONDS
                                                                   : TOTAL_BUFFER_EXECUTION_SECONDS) -
    3 - 1;

// The part of the budget that depends on the environment. Plain value; safe to copy and share.
struct TimingBudget {
  // Longest pause allowed between two messages of a client's request stream.
  int TIME_BETWEEN_STREAM_REQUESTS;
  // Single-item wait of BufferedStream.
  int SINGLE_BUFFER_WAIT_SECONDS;
};

// Computes the budget for `override_text`, the value of QUORVANE_TIME_BETWEEN_STREAM_REQUESTS
// (nullopt when unset), and runs the eight consistency checks in order. Pure: reads nothing else.
// Returns the budget on success. Throws runtime::ValueError "Invalid value for
// QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: 'TEXT' is not a whole number from -2147483648 to 1796"
// when the override is not an integer (the checks are not reached), and runtime::AssertionError
// with the first failed check's message; when the override made it fail (above 1796), that
// message follows the same words in brackets: "... to 1796 (Buffer waits too long [4])".
TimingBudget compute_timing_budget(std::optional<std::string_view> override_text);

// The process's budget, computed from the environment on the first call and cached; the first
// call's error is cached too, and every call then throws that same error. Thread-safe. Call it
// before any other use of the library: a bad override must stop the library there.
const TimingBudget& timing_budget();

}  // namespace quorvane_protocol::utils
