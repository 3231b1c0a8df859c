// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The life of a work call: what each event does to a call in each of its states, and the step of a
// stop that ends the calls of finished items.
//
// A work call carries one item. Its states:
//   running   its item runs: the model produces, or an output waits for room to be queued (the
//             output in hand, when its wait is cut, counts as cut off with the call's);
//   waiting   a stream item's model waits for its next input on the call;
//   finished  the item is done and the worker has let go of the call (the next iteration runs),
//             while the call still holds outputs, queued or in the transport's hands;
//   ended     the call has its final status.
// While its item runs or waits, the call's reads never wait for the model: a read is always in
// flight and each response is looked at as it comes (its wire bytes), whatever came before it, so
// that the platform's cancellation or end is taken at once (StreamCall::serve_item).
//
// The columns are every dimension an event carries: the event; whose item it names (the call's
// own, another item, none: an empty id; "-" for the events that name none); the class of the
// status the call ends with ("OK"; "recov.": CANCELLED, UNAVAILABLE, DEADLINE_EXCEEDED; "other":
// INTERNAL, UNAUTHENTICATED and every other; "-" where the event ends no call); the state; the
// number of polls ("any" unless a cell says otherwise). What happens: to the poll (P), the item's
// abort (A: the callback runs once per abort; "once" holds across every way the item's loss is
// seen), the outputs the call holds (B) and what is logged (L). Where the code lives is in
// brackets.
//
// Every cell ends within a bound once the platform has acted (cancelled the item, ended the call,
// or sent what the item does not take): none waits for the call's deadline then. Where a cell waits
// for the model to return, the abort callback has run already and the call no longer holds the
// model back (its wait for room has ended), so the model's return depends on the model alone.
//
// | event                  | whose   | status | state    | polls | what happens                                     |
// |------------------------|---------|--------|----------|-------|--------------------------------------------------|
// | platform cancels on    | own     | -      | running  | any   | A: once (the callback, so that the model can     |
// | the control connection |         |        |          |       | stop). P: the output check (each predict output, |
// |                        |         |        |          |       | every 10th streamed one, a wait for room, which  |
// |                        |         |        |          |       | the cancellation wakes) finds the item           |
// |                        |         |        |          |       | cancelled: the call is cancelled, the rest of    |
// |                        |         |        |          |       | the model drained, the poll asks for new work as |
// |                        |         |        |          |       | soon as the model returns. B: freed by the       |
// |                        |         |        |          |       | cancel. L: info "Cancellation received on        |
// |                        |         |        |          |       | control connection", "Abort item id" [iteration, |
// |                        |         |        |          |       | request side]                                    |
// |                        |         |        | waiting  | any   | the call is marked [abort_path: the served       |
// |                        |         |        |          |       | delivery's call]: the read that waits cancels it |
// |                        |         |        |          |       | at once (StreamCall::cancel_on_read; inputs held |
// |                        |         |        |          |       | before it are taken first, each found aborted),  |
// |                        |         |        |          |       | the stream's input ends quietly, the model ends, |
// |                        |         |        |          |       | the poll asks for new work, no connection error  |
// |                        |         |        |          |       | counted. A: once. B: freed. L: info "... was     |
// |                        |         |        |          |       | cancelled by the platform while its call was     |
// |                        |         |        |          |       | read" [receive]                                  |
// |                        |         |        | finished | any   | P: nothing to do. A: once. B: freed, the call    |
// |                        |         |        |          |       | cancelled quietly, queued outputs or all in the  |
// |                        |         |        |          |       | transport [send budget item_cancelled]           |
// |                        |         |        | ended    | any   | A: once; the record then refuses a later         |
// |                        |         |        |          |       | delivery                                         |
// |                        | none    | -      | any      | any   | an empty id names no item: nothing is cancelled, |
// |                        |         |        |          |       | recorded or aborted. L: warning "Cancellation    |
// |                        |         |        |          |       | received on control connection names no item"    |
// |                        |         |        |          |       | [control connection]                             |
// | platform cancels on    | own     | -      | running, | any   | taken by the read in flight as it comes, behind  |
// | the call itself        |         |        | waiting  |       | whatever the item does not take (dropped) or a   |
// |                        |         |        |          |       | stream's inputs (held). A: once, first (the      |
// |                        |         |        |          |       | callback, so that the model can stop); then the  |
// |                        |         |        |          |       | call is cancelled, quietly; an output waiting    |
// |                        |         |        |          |       | for room is given up (the wait ends), the model  |
// |                        |         |        |          |       | is pulled no further than its next output, a     |
// |                        |         |        |          |       | stream's wait for its next input ends, no        |
// |                        |         |        |          |       | connection error counted; the poll asks for new  |
// |                        |         |        |          |       | work as soon as the model returns. B: freed by   |
// |                        |         |        |          |       | the cancel. L: info "... was cancelled by the    |
// |                        |         |        |          |       | platform on its call while it ran" [stream call  |
// |                        |         |        |          |       | reactor, lost output reporter, request side,     |
// |                        |         |        |          |       | receive]                                         |
// |                        |         |        | finished | any   | the call reads on after its worker let go of it  |
// |                        |         |        |          |       | and looks at what comes: the cancellation        |
// |                        |         |        |          |       | cancels the call quietly. A: once. B: freed. L:  |
// |                        |         |        |          |       | info "... was cancelled by the platform on its   |
// |                        |         |        |          |       | call after it finished" [stream call reactor,    |
// |                        |         |        |          |       | lost output reporter]                            |
// |                        | another | -      | running, | any   | read as for the own item, in every state: the    |
// |                        |         |        | waiting, |       | named item's cancellation, as on the control     |
// |                        |         |        | finished |       | connection: recorded (a later delivery of it is  |
// |                        |         |        |          |       | refused), aborted (A: once, of that item), and   |
// |                        |         |        |          |       | its call ended when a poll serves it (see the    |
// |                        |         |        |          |       | control connection's rows). The call and its own |
// |                        |         |        |          |       | item go on: nothing of theirs is cancelled or    |
// |                        |         |        |          |       | aborted, their outputs go out, a stream's next   |
// |                        |         |        |          |       | input is answered. L: info "Item Y was cancelled |
// |                        |         |        |          |       | by the platform on the call of item X: aborting  |
// |                        |         |        |          |       | it, the call goes on" [stream call reactor, lost |
// |                        |         |        |          |       | output reporter, receive]                        |
// |                        | none    | -      | running, | any   | an empty id cancels nothing: the call and its    |
// |                        |         |        | waiting, |       | item go on as for another item's. L: warning     |
// |                        |         |        | finished |       | "... on the call of item X that names no item:   |
// |                        |         |        |          |       | nothing is cancelled"                            |
// | platform cancels an    | any     | -      | any      | any   | taken on no road (a work call, the control       |
// | item whose id is over  |         |        |          |       | connection, a call's first reply): nothing is    |
// | 4096 bytes             |         |        |          |       | cancelled, recorded or aborted, the call and its |
// |                        |         |        |          |       | item go on. L: warning "... names an item id     |
// |                        |         |        |          |       | longer than 4096 bytes: it is not read, nothing  |
// |                        |         |        |          |       | is cancelled" [stream call reactor, receive,     |
// |                        |         |        |          |       | control connection]                              |
// | platform sends what is | -       | -      | running  | any   | predict or generate item (it takes no further    |
// | no cancellation (a     |         |        |          |       | response): dropped, the call reads on. L:        |
// | status alone, the item |         |        |          |       | warning, once per call, "The platform sent a     |
// | again, an input, bytes |         |        |          |       | response that is not a cancellation on the call  |
// | that do not parse)     |         |        |          |       | of item ..." [stream call reactor]               |
// |                        |         |        | running, | any   | stream item: held for its model, the call        |
// |                        |         |        | waiting  |       | reading on, while they come to at most           |
// |                        |         |        |          |       | max_held_input_bytes (32 MiB), or are one input  |
// |                        |         |        |          |       | of any size; each keeps when it arrived, from    |
// |                        |         |        |          |       | which the gap between inputs runs. Past that     |
// |                        |         |        |          |       | bound the call is given up: the inputs dropped,  |
// |                        |         |        |          |       | A: once (first), the call cancelled quietly, the |
// |                        |         |        |          |       | model's wait ends, P goes on, no connection      |
// |                        |         |        |          |       | error counted. L: warning "The inputs of item    |
// |                        |         |        |          |       | ... have not been taken by its model: N bytes of |
// |                        |         |        |          |       | them are held, more than the M a call holds.     |
// |                        |         |        |          |       | Cancelling its call to free them." One that does |
// |                        |         |        |          |       | not parse, once its model takes it: the call     |
// |                        |         |        |          |       | cancelled, A: once, L: error "Received a message |
// |                        |         |        |          |       | that failed to parse" [stream call reactor, lost |
// |                        |         |        |          |       | output reporter, receive]                        |
// |                        |         |        | finished | any   | dropped unparsed, once looked at for a           |
// |                        |         |        |          |       | cancellation                                     |
// | platform ends with OK  | -       | OK     | running  | any   | an output the end cut off (refused, or its last  |
// |                        |         |        |          |       | byte still in the transport) aborts the item: A: |
// |                        |         |        |          |       | once; the model is pulled no further (checked at |
// |                        |         |        |          |       | each predict output, every 10th streamed one,    |
// |                        |         |        |          |       | and on a refused send; a wait for room ends at   |
// |                        |         |        |          |       | once, its call no longer accepting). Outputs the |
// |                        |         |        |          |       | transport sent count as delivered. P: goes on.   |
// |                        |         |        |          |       | L: debug [iteration, lost output reporter]       |
// |                        |         |        | waiting  | any   | the input ends ("gRPC stream finished cleanly"); |
// |                        |         |        |          |       | as running for what the model still produces     |
// |                        |         |        | finished | any   | outputs still queued or in the transport are     |
// |                        |         |        |          |       | lost: A: once. B: freed as the call ends. L:     |
// |                        |         |        |          |       | debug "... ended before its output reached the   |
// |                        |         |        |          |       | platform", also while the runner stops: the      |
// |                        |         |        |          |       | platform's end cut it off, not the stop          |
// | platform ends with     | -       | recov. | running, | any   | one effect whichever way the worker learns of it |
// | another status         |         |        | waiting  |       | (a read, a refused send, an output check): every |
// |                        |         |        |          |       | output sent is given up as lost (A: once, B:     |
// |                        |         |        |          |       | freed as the call ends), the stub is rebuilt and |
// |                        |         |        |          |       | the poll goes on after a pause. CANCELLED and    |
// |                        |         |        |          |       | UNAVAILABLE count against the error budget (L:   |
// |                        |         |        |          |       | warning "Encountered a recoverable gRPC error"); |
// |                        |         |        |          |       | the call's own deadline does not (below)         |
// |                        |         |        |          |       | [failure handling, iteration]                    |
// |                        |         | other  | running, | any   | the same one effect whichever way, and whichever |
// |                        |         |        | waiting  |       | poll it hits: every output sent is given up as   |
// |                        |         |        |          |       | lost (A: once), the worker ends, and with it the |
// |                        |         |        |          |       | runner: the loop stops the runner at once (as a  |
// |                        |         |        |          |       | graceful stop, below: the other polls' calls     |
// |                        |         |        |          |       | cancelled, the outputs of finished items let go  |
// |                        |         |        |          |       | out, then cut off and reported) and start raises |
// |                        |         |        |          |       | the status's error; a program that lets it end   |
// |                        |         |        |          |       | exits non-zero (the example runner with 1). L:   |
// |                        |         |        |          |       | exception "Encountered a non-recoverable gRPC    |
// |                        |         |        |          |       | error", error "Polling thread N ended with an    |
// |                        |         |        |          |       | error", info "Stopping the runner: polling       |
// |                        |         |        |          |       | thread N ended with an error" [failure handling, |
// |                        |         |        |          |       | iteration, long_poll]                            |
// |                        |         | not OK | finished | any   | as with OK, every output given up as lost        |
// | runner's graceful stop | -       | -      | running, | any   | the stop cancels the registered call; the model  |
// | (stop, SIGTERM)        |         |        | waiting  |       | runs to its end, the output it still posts, or   |
// |                        |         |        |          |       | has in hand waiting for room, is cut off: A:     |
// |                        |         |        |          |       | once. L: warning "The runner's stop cut off the  |
// |                        |         |        |          |       | output of item ...", once for the item: said by  |
// |                        |         |        |          |       | the report that aborts it, whether the request   |
// |                        |         |        |          |       | side or the call's end sees the loss first. The  |
// |                        |         |        |          |       | worker ends                                      |
// |                        |         |        | finished | any   | the outputs keep going while the stop waits for  |
// |                        |         |        |          |       | the tasks and the workers, and for one receive   |
// |                        |         |        |          |       | budget more at most; then a call still carrying  |
// |                        |         |        |          |       | some is cancelled, each output cut off reported: |
// |                        |         |        |          |       | A: once, the same warning, once for the item (an |
// |                        |         |        |          |       | earlier delivery of it that a later one replaced |
// |                        |         |        |          |       | says so at debug level); B: freed (one whose     |
// |                        |         |        |          |       | outputs all went out is left to the platform).   |
// |                        |         |        |          |       | The stop (with one poll, start) returns after    |
// |                        |         |        |          |       | the reports, waited for one receive budget at    |
// |                        |         |        |          |       | most [give_up_finished_calls]                    |
// | runner's forced stop   | -       | -      | running, | 1     | the interrupt reaches the worker's own waits; an |
// | (SIGINT)               |         |        | waiting  |       | output in hand waiting for room is given up with |
// |                        |         |        |          |       | its call (StreamCall::lose_unsent) [request      |
// |                        |         |        |          |       | side]. Then as below                             |
// |                        |         |        |          | any   | the stop sets its flag, then cancels the         |
// |                        |         |        |          |       | registered call, whose read in flight sees its   |
// |                        |         |        |          |       | end at once: what it cut off is reported as on a |
// |                        |         |        |          |       | graceful stop. The process then ends with status |
// |                        |         |        |          |       | 130 once the reports and the aborts they run (on |
// |                        |         |        |          |       | the call reaper's thread or the worker's) are    |
// |                        |         |        |          |       | made, waited for one receive budget at most      |
// |                        |         |        |          |       | [long_poll]                                      |
// |                        |         |        | finished | any   | cancelled at once if it carries outputs,         |
// |                        |         |        |          |       | reported as on a graceful stop before force_stop |
// |                        |         |        |          |       | returns                                          |
// | the unread rule        | -       | -      | running, | any   | never applies: a running item's call is not      |
// |                        |         |        | waiting  |       | given up by the runner (the waiter's warning     |
// |                        |         |        |          |       | says so); it ends when its outputs go out, when  |
// |                        |         |        |          |       | the platform cancels or ends it (rows above), at |
// |                        |         |        |          |       | a stop, or at its deadline                       |
// |                        |         |        | finished | any   | while another output waits for room and none of  |
// |                        |         |        |          |       | the call's bytes were seen to move for too long: |
// |                        |         |        |          |       | the call is cancelled (only as many such calls   |
// |                        |         |        |          |       | as the waiting output needs), L: warning "The    |
// |                        |         |        |          |       | outputs of item ... have not gone out in ...s    |
// |                        |         |        |          |       | while other outputs waited for room: ...         |
// |                        |         |        |          |       | Cancelling its call to free its N queued         |
// |                        |         |        |          |       | bytes."; its cut-off output: A: once; B: freed;  |
// |                        |         |        |          |       | the waiter goes on [send budget, send policy]    |
// | the deadline (request_ | -       | recov. | running, | any   | 1845 s after the call opened: the read raises    |
// | stream_total_timeout)  |         |        | waiting  |       | "Deadline exceeded while waiting for message     |
// |                        |         |        |          |       | from gRPC stream." (L: error "Receive stream     |
// |                        |         |        |          |       | timed out"); a refused send meets it too,        |
// |                        |         |        |          |       | without the line; the stub is rebuilt, a pause,  |
// |                        |         |        |          |       | nothing counted; outputs lost: A: once           |
// |                        |         |        | finished | any   | the call ends; every output given up as lost: A: |
// |                        |         |        |          |       | once; B: freed                                   |
// | a re-delivery of the   | own     | -      | any      | any   | the platform cancelled the item: the delivering  |
// | item on another call   |         |        |          |       | call is cancelled at once (L: info "... was      |
// |                        |         |        |          |       | cancelled by the platform earlier: not serving   |
// |                        |         |        |          |       | it"), the poll asks for new work; the runner     |
// |                        |         |        |          |       | gave the item up itself: served anew (L: info    |
// |                        |         |        |          |       | "... is delivered again after the runner gave it |
// |                        |         |        |          |       | up"), and a late loss of the earlier delivery    |
// |                        |         |        |          |       | aborts nothing (L: info "... lost its outputs    |
// |                        |         |        |          |       | with its call, but it is delivered again         |
// |                        |         |        |          |       | meanwhile") [receive, abort_path]                |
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
