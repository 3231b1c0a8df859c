// Real signals for tests of the process-wide hooks: one sent to this process, and a wait until the
// library's handler for it has run, without sleeping on a guess.
#pragma once

#include <chrono>

namespace quorvane_protocol::testing {

// Sends `signum` to this process with kill() and returns once the handler of ours that was in
// place for it at the call (runtime/signals.h) has run to its end on the dispatcher thread; that
// handler is in place again on return. Returns false when it had not ended within `limit`, or
// when there was no handler of ours for `signum` (nothing is sent then). Safe from any thread but
// the dispatcher's; do not change the signal's handler meanwhile.
bool deliver_signal_and_wait(int signum, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvane_protocol::testing
