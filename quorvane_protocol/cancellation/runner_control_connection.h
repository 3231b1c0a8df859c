// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The runner's control connection: run_control_connection (control_connection.h) with its needs met
// from one runner.
#pragma once

#include <memory>

namespace quorvane_protocol::runner {
class BaseRunner;
}  // namespace quorvane_protocol::runner

namespace quorvane_protocol::cancellation {

// The body of the runner's "control-connection" thread: run_control_connection with the runner's
// identity, the first pair of its credential metadata, its stop flag, stub, call registry, clock
// and control_connection_timings, handing cancellations to _trigger_abort. Holds the runner until
// it returns. Throws only what run_control_connection throws.
void _start_control_connection(const std::shared_ptr<runner::BaseRunner>& base_runner);

}  // namespace quorvane_protocol::cancellation
