// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The life of a work call: what each event does to a call in each of its states, and the step of a
// stop that ends the calls of finished items.
//
// A work call carries one item. Its states:
//   running   its item runs: the model produces, or an output waits for room to be queued;
//   waiting   a stream item's model waits for its next input on the call;
//   finished  the item is done and the worker has let go of the call (the next iteration runs),
//             while the call still holds outputs, queued or in the transport's hands;
//   ended     the call has its final status.
// What happens, by event, whose item the event names (the call's own, another item, none: an
// empty id; "-" for the events that name none) and state: to the poll (P), the item's abort (A:
// the callback runs once per abort; "once" holds across every way the item's loss is seen), the
// outputs the call holds (B) and what is logged (L). Where the code lives is in brackets.
//
// Every cell ends within a bound once the platform has cancelled or ended the call: none waits
// for the call's deadline then. Where a cell waits for the model to return, the abort callback has
// run already and the call no longer holds the model back (its wait for room has ended), so the
// model's return depends on the model alone.
//
// | event                  | whose   | state    | what happens                                                       |
// |------------------------|---------|----------|--------------------------------------------------------------------|
// | platform cancels on    | own     | running  | A: once (the callback, so that the model can stop). P: the output  |
// | the control connection |         |          | check (each predict output, every 10th streamed one, a wait for    |
// |                        |         |          | room, which the cancellation wakes) finds the item cancelled: the  |
// |                        |         |          | call is cancelled, the rest of the model drained, the poll asks    |
// |                        |         |          | for new work as soon as the model returns. B: freed by the cancel. |
// |                        |         |          | L: info "Cancellation received on control connection", "Abort item |
// |                        |         |          | id" [iteration, request side]                                      |
// |                        |         | waiting  | the call is marked [abort_path: the served delivery's call]: the   |
// |                        |         |          | read that waits cancels it at once (StreamCall::cancel_on_read),   |
// |                        |         |          | the stream's input ends quietly, the model ends, the poll asks for |
// |                        |         |          | new work, no connection error counted. A: once. B: freed. L: info  |
// |                        |         |          | "... was cancelled by the platform while its call was read"        |
// |                        |         |          | [receive]                                                          |
// |                        |         | finished | P: nothing to do. A: once. B: freed, the call cancelled quietly,   |
// |                        |         |          | queued outputs or all in the transport [send budget                |
// |                        |         |          | item_cancelled]                                                    |
// |                        |         | ended    | A: once; the record then refuses a later delivery of the item      |
// |                        | none    | any      | an empty id names no item: nothing is cancelled, recorded or       |
// |                        |         |          | aborted. L: warning "Cancellation received on control connection   |
// |                        |         |          | names no item" [control connection]                                |
// | platform cancels on    | own     | running  | while the item runs a read is in flight, queued outputs or not,    |
// | the call itself        |         |          | and each response is looked at as it comes (its wire bytes): the   |
// |                        |         |          | cancellation is taken at once, whatever the model does. A: once,   |
// |                        |         |          | first (the callback, so that the model can stop); then the call is |
// |                        |         |          | cancelled, quietly; an output waiting for room is given up (the    |
// |                        |         |          | wait ends), the model is pulled no further than its next output,   |
// |                        |         |          | the poll asks for new work as soon as the model returns. B: freed  |
// |                        |         |          | by the cancel. L: info "... was cancelled by the platform on its   |
// |                        |         |          | call while it ran" [stream call reactor, lost output reporter,     |
// |                        |         |          | request side]                                                      |
// |                        |         | waiting  | taken by the same read while the reader waits: as running; the     |
// |                        |         |          | wait for the next input ends at once, the input ends quietly, no   |
// |                        |         |          | connection error counted. L: info "... while it ran", "... was     |
// |                        |         |          | cancelled by the platform while its call was read" [stream call    |
// |                        |         |          | reactor, receive]                                                  |
// |                        |         | finished | the call reads on after its worker let go of it and looks at what  |
// |                        |         |          | comes: the cancellation cancels the call quietly. A: once. B:      |
// |                        |         |          | freed. L: info "... was cancelled by the platform on its call      |
// |                        |         |          | after it finished" [stream call reactor, lost output reporter]     |
// |                        | another | running, | read as for the own item, in every state: the named item's         |
// |                        |         | waiting, | cancellation, as on the control connection: recorded (a later      |
// |                        |         | finished | delivery of it is refused), aborted (A: once, of that item), and   |
// |                        |         |          | its call ended when a poll serves it (see the control connection's |
// |                        |         |          | rows). The call and its own item go on: nothing of theirs is       |
// |                        |         |          | cancelled or aborted, their outputs go out, a stream's next input  |
// |                        |         |          | is answered. L: info "Item Y was cancelled by the platform on the  |
// |                        |         |          | call of item X: aborting it, the call goes on" [stream call        |
// |                        |         |          | reactor, lost output reporter, receive]                            |
// |                        | none    | running, | an empty id cancels nothing: the call and its item go on as for    |
// |                        |         | waiting, | another item's. L: warning "... on the call of item X that names   |
// |                        |         | finished | no item: nothing is cancelled"                                     |
// | platform ends with OK  | -       | running  | an output the end cut off (refused, or its last byte still in the  |
// |                        |         |          | transport) aborts the item: A: once; the model is pulled no        |
// |                        |         |          | further (checked at each predict output, every 10th streamed one,  |
// |                        |         |          | and on a refused send; a wait for room ends at once, its call no   |
// |                        |         |          | longer accepting). Outputs the transport sent count as delivered.  |
// |                        |         |          | P: goes on. L: debug [iteration, lost output reporter]             |
// |                        |         | waiting  | the input ends ("gRPC stream finished cleanly"); as running for    |
// |                        |         |          | what the model still produces                                      |
// |                        |         | finished | outputs still queued or in the transport are lost: A: once. B:     |
// |                        |         |          | freed as the call ends. L: debug "... ended before its output      |
// |                        |         |          | reached the platform", also while the runner stops: the platform's |
// |                        |         |          | end cut it off, not the stop                                       |
// | platform ends with     | -       | running, | the read fails. CANCELLED, UNAVAILABLE and DEADLINE_EXCEEDED are   |
// | another status         |         | waiting  | recoverable (L: info "Encountered a recoverable gRPC error",       |
// |                        |         |          | counted against the error budget, the stub rebuilt, a pause). Any  |
// |                        |         |          | other status is not: it ends the worker, and with it the runner,   |
// |                        |         |          | whichever poll it hits: the loop stops the runner at once (as a    |
// |                        |         |          | graceful stop, below: the other polls' calls cancelled, the        |
// |                        |         |          | outputs of finished items let go out, then cut off and reported)   |
// |                        |         |          | and start raises the status's error; a program that lets it end    |
// |                        |         |          | exits non-zero (the example runner with 1). L: exception           |
// |                        |         |          | "Encountered a non-recoverable gRPC error", error "Polling thread  |
// |                        |         |          | N ended with an error", info "Stopping the runner: polling thread  |
// |                        |         |          | N ended with an error". Every output sent on the call is given up  |
// |                        |         |          | as lost: A: once. B: freed as the call ends [failure handling,     |
// |                        |         |          | long_poll]                                                         |
// |                        |         | finished | as with OK, every output given up as lost                          |
// | runner's graceful stop | -       | running, | the stop cancels the registered call; the model runs to its end,   |
// |                        |         | waiting  | the output it still posts is cut off: A: once. L: warning "The     |
// |                        |         |          | runner's stop cut off the output of item ...", once for the item:  |
// |                        |         |          | said by the report that aborts it, whether the request side or the |
// |                        |         |          | call's end sees the loss first. The worker ends                    |
// |                        |         | finished | the outputs keep going while the stop waits for the tasks and the  |
// |                        |         |          | workers, and for one receive budget more at most; then a call      |
// |                        |         |          | still carrying some is cancelled, each output cut off reported: A: |
// |                        |         |          | once, the same warning, once for the item (an earlier delivery of  |
// |                        |         |          | it that a later one replaced says so at debug level); B: freed     |
// |                        |         |          | (one whose outputs all went out is left to the platform). The stop |
// |                        |         |          | (with one poll, start) returns after the reports, waited for one   |
// |                        |         |          | receive budget at most [give_up_finished_calls]                    |
// | runner's forced stop   | -       | running, | the stop sets its flag, then cancels the registered call: what it  |
// | (SIGINT)               |         | waiting  | cut off is reported as on a graceful stop. The process then ends   |
// |                        |         |          | with status 130, at any number of polls, once the reports and the  |
// |                        |         |          | aborts they run (on the call reaper's thread or the worker's) are  |
// |                        |         |          | made, waited for one receive budget at most [long_poll]            |
// |                        |         | finished | cancelled at once if it carries outputs, reported as on a graceful |
// |                        |         |          | stop before force_stop returns                                     |
// | the unread rule        | -       | running, | never applies: a running item's call is not given up by the runner |
// |                        |         | waiting  | (the waiter's warning says so); it ends when its outputs go out,   |
// |                        |         |          | when the platform cancels or ends it (rows above), at a stop, or   |
// |                        |         |          | at its deadline                                                    |
// |                        |         | finished | while another output waits for room and none of the call's bytes   |
// |                        |         |          | were seen to move for too long: the call is cancelled (only as     |
// |                        |         |          | many such calls as the waiting output needs), L: warning "The      |
// |                        |         |          | outputs of item ... have not gone out in ...s while other outputs  |
// |                        |         |          | waited for room: ... Cancelling its call to free its N queued      |
// |                        |         |          | bytes."; its cut-off output: A: once; B: freed; the waiter goes on |
// |                        |         |          | [send budget, send policy]                                         |
// | the deadline           | -       | running, | 1845 s after the call opened: the read raises "Deadline exceeded   |
// | (request_stream_total_ |         | waiting  | while waiting for message from gRPC stream." (L: error "Receive    |
// | timeout)               |         |          | stream timed out"), the stub is rebuilt, a pause; outputs lost: A: |
// |                        |         |          | once                                                               |
// |                        |         | finished | the call ends; every output given up as lost: A: once; B: freed    |
// | a re-delivery of the   | own     | any      | the platform cancelled the item: the delivering call is cancelled  |
// | item on another call   |         |          | at once (L: info "... was cancelled by the platform earlier: not   |
// |                        |         |          | serving it"), the poll asks for new work; the runner gave the item |
// |                        |         |          | up itself: served anew (L: info "... is delivered again after the  |
// |                        |         |          | runner gave it up"), and a late loss of the earlier delivery       |
// |                        |         |          | aborts nothing (L: info "... lost its outputs with its call, but   |
// |                        |         |          | it is delivered again meanwhile") [receive, abort_path]            |
//
// An ended call meets no event but the record of its item: a cancellation of the item is recorded
// (A: once) and refuses later deliveries; nothing else happens to it.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvane_protocol::runner {
class BaseRunner;
}  // namespace quorvane_protocol::runner

namespace quorvane_protocol::work_loop {

// The step of a stop (and of a forced stop) that ends the calls of `runner`'s finished items.
// With `let_outputs_go_out` (a graceful stop) it first waits, `bound` at most, until no such call
// still carries outputs (queued, or not all let go of by the transport). Then every call that
// still does is cancelled (not quietly), so that each output the cancel cuts off is reported as
// the call ends (its item aborted once, a warning naming it); one whose outputs all went out is
// left to the platform to end. Then waits until those ends, the ends of the calls already
// cancelled (a running item's, by the stop) and every report handed over before have been dealt
// with, `bound` at most. Returns how many calls it waited for. Safe from any thread but the call
// reaper's; never throws but std::bad_alloc.
std::size_t give_up_finished_calls(runner::BaseRunner& runner, std::chrono::steady_clock::duration bound,
                                   bool let_outputs_go_out);

}  // namespace quorvane_protocol::work_loop
