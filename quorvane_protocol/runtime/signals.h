// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Signal handlers that run as ordinary C++ code.
//
// The sigaction handler installed here only writes the signal number to a self-pipe; one
// dispatcher thread (named kSignalDispatcherThreadName, started with the first handler) reads the
// pipe and runs the registered handler outside signal context, so handlers may take locks, join
// threads and log. Handlers run one at a time, in arrival order; a signal that arrives again
// before its handler ran may be handled once. An error escaping a handler is reported on stderr as
// "Exception in thread signal-dispatcher: ..." and the dispatcher goes on.
//
// The dispatcher does not survive fork(): in a forked child the next set_signal_handler starts a
// new one on a fresh pipe.
#pragma once

#include <functional>
#include <signal.h>

#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::runtime {

inline constexpr char kSignalDispatcherThreadName[] = "signal-dispatcher";

// A handler of ours; it receives the signal number. An empty SignalHandler stands for every
// disposition that is not a handler of ours: the default action, ignoring the signal, or a handler
// set by other means.
using SignalHandler = std::function<void(int signum)>;

// Makes `handler` the handler of `signum`, or restores the default action when `handler` is empty.
// Returns the handler of ours that was in place before (empty when there was none), so the caller
// can chain to it. Safe from any thread. Throws ValueError for a signal number out of range and
// RuntimeError when the system refuses the disposition (SIGKILL, SIGSTOP).
SignalHandler set_signal_handler(int signum, SignalHandler handler);

// The handler of ours for `signum` now; empty when there is none.
SignalHandler get_signal_handler(int signum);

// The SIGINT handler that turns the signal into an interrupt of the interruptible thread
// (interrupt.h). When no thread is marked interruptible it restores the default action and
// re-raises the signal, so the process ends as an unhandled interrupt would end it.
void interrupt_signal_handler(int signum);

// Marks the calling thread interruptible and routes SIGINT to it for the scope's lifetime; the
// previous SIGINT disposition and mark are restored on destruction. Construct and destroy on the
// same thread. Throws what set_signal_handler throws.
class InterruptOnSigint {
 public:
  InterruptOnSigint();
  ~InterruptOnSigint();
  InterruptOnSigint(const InterruptOnSigint&) = delete;
  InterruptOnSigint& operator=(const InterruptOnSigint&) = delete;

 private:
  InterruptibleScope scope_;
  struct sigaction raw_previous_ {};
  SignalHandler previous_;
};

}  // namespace quorvane_protocol::runtime
