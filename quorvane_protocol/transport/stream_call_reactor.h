// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The gRPC side of one StreamCall: the client reactor that runs the call on gRPC's callback API.
//
// Ownership: the handle (StreamCall) and gRPC share the reactor. gRPC's reference is self_ from
// start() until OnDone, which hands it to the call reaper so that the call and its channel are
// never freed on gRPC's threads; the handle's destructor calls release(). The reactor owns the
// call's ClientContext and holds its channel.
//
// Threads: gRPC calls the reactions on its own threads; the handle's members run on the
// application's, any number at once. One mutex, mu_, guards the state of the call, which the
// reactor composes of parts that each keep one concern: the request side (RequestQueue), the
// response side (ReadAhead), the report of a lost request (LostRequestReport) and the hold that
// keeps gRPC from finishing the call under an operation being started (CallHold); the parts take no
// lock of their own. Nothing here calls into gRPC or the send budget while holding mu_: a reaction
// may run inline inside the Start* call that triggered it. The send budget may take mu_ through the
// SendAccount members while holding its own mutex, never the reverse.
//
// The end of the call and the outputs it cut off: gRPC completes a write that a clean end (status
// OK) cut off as if it had gone out, and runs the reactions on its own threads in no fixed order:
// the reaction to a write that went out long before the end may run after the end's, and the one to
// a write that the end cut off before it. So neither the completion nor the order of the reactions
// decides; the request's bytes do (LastByteWatch). A watched write whose bytes the transport has
// let go of by its reaction went out. One whose bytes it still holds then may have gone out or been
// cut off: the end, seen in OnReadDone(false) whatever the status, decides, and a read goes to find
// it (see when a read is in flight, below). The decision is made once, in the later of the end's
// reaction and the reaction of the last write started (after it dropped the call's own reference to
// the bytes): a watched request whose last byte the transport still holds then was cut off, and is
// reported lost. It relies on two things gRPC 1.51's transport does: it lets go of a request's
// bytes once it has written them to the connection, which comes before it can take in an end that
// the platform sent after reading them; and it keeps the bytes that an end cut off with the call
// until the call is destroyed, which gRPC does only after every reaction has returned. Only
// requests that start while a listener is set are watched.
//
// When a read is in flight: the first response is always read, and a read starts whenever the
// reader asks for a response and none waits. From serve_item() on a read is always in flight, and
// what it finds is looked at first: a cancellation goes to the listener (below); the rest is
// dropped where the item takes no further response (said once per call), or held for the reader
// where it takes its inputs (a stream item's), several at a time; when more than one is held and
// they pass the bound, the inputs are dropped, the read side closed and the call taken for
// cancelled by the runner, and the listener gives the item up before the call is cancelled. Before
// serve_item(), a read ahead of the reader (read-ahead on, once the reader has taken a response)
// waits while the call holds queued outputs, and starts
// in the reaction of the write that leaves the queue empty (the transport took them, or the call's
// end dropped them): a platform that reads none of the outputs gets none of its next inputs read
// beside them. Seeing the end wins over that wait, and over read-ahead being off, where losing an
// output is at stake: while the transport may still hold the last byte of a watched write whose
// reaction has run (its fate hangs on the end) a read is started, queued outputs or not, from that
// reaction or from the reader's taking a response; and once the application let go of the call a
// read always is in flight, dropping unparsed each response that arrives. Seeing the platform's
// cancellations wins over it too: from the moment a listener hears of them (the item's outputs
// begin) a read is in flight, queued outputs or not, and each response it finds is first looked at
// (its wire bytes only, cancellation_notice.h); a cancellation is not left for the reader but goes
// to the listener (heard_cancellation()): of the call's own item it cancels the call, of another
// item or of none it leaves the call alone. The same look is taken at each response dropped once
// the application let go of the call. Before serve_item() a read leaves at most one response's raw
// bytes waiting: while one waits no further read starts until the reader takes it (or lets go of
// the call, which drops them all). Responses wait as raw bytes, each with its arrival time on the
// call's clock, and are parsed in next(), on the reader's thread; one that does not parse ends the
// read side as the end of the responses does (the end's decision then follows as for an end) and
// the call is cancelled, as gRPC gives such a call no final status until the platform ends it. A
// cancel() with no read in flight gives the hold back, so that gRPC ends the call at once.
//
// Out of memory: no reaction and not release() (the handle's destructor) lets an error out. The call
// goes on without what could not be made (a cancellation's id, which then counts as none and the
// read goes on; the report of a cancellation or of a loss; the final status message; the initial
// metadata), logs a warning, and still ends and gives its bytes back.
//
// Waits (next(), initial_metadata()) wait on cv_, which every change a reader waits for notifies;
// without a time limit they wait as long as it takes, and on the interruptible thread they may
// throw runtime::KeyboardInterrupt. A stop reaches them by cancelling the call: next() then returns
// the call's end (CANCELLED) once the responses read before it have been taken. So does the
// platform's cancellation of the call's item (cancel_on_read()), at once for a reader that waits
// and at its next read for one that does not wait yet.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/transport/call_hold.h"
#include "quorvane_protocol/transport/last_byte_watch.h"
#include "quorvane_protocol/transport/lost_request_report.h"
#include "quorvane_protocol/transport/read_ahead.h"
#include "quorvane_protocol/transport/request_queue.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call.h"

namespace quorvane_protocol::transport {

class StreamCallReactor : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                          public SendAccount,
                          public std::enable_shared_from_this<StreamCallReactor> {
 public:
  using Request = StreamCall::Request;
  using Metadata = StreamCall::Metadata;

  StreamCallReactor(std::shared_ptr<grpc::Channel> channel, std::optional<std::size_t> max_queued_bytes,
                    std::shared_ptr<SendLane> lane, std::shared_ptr<runtime::Clock> clock);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  // The clock of the responses' arrival; may be null.
  const std::shared_ptr<runtime::Clock> clock_;
  const std::optional<std::size_t> max_queued_bytes_;
  // The lane whose share the call's queued bytes take.
  const std::shared_ptr<SendLane> lane_;
  // The counts of its channel's writes that a bounded call feeds; set by start().
  std::shared_ptr<SendConnection> connection_;

 public:
  // Declared after the channel: the context, and with it the call, goes first. Set up before
  // start().
  grpc::ClientContext context;

  // Before start(): no other thread knows the call yet.
  void set_read_ahead_before_start(bool on) { responses_.set_on(on); }

  // Starts the call; `self` is gRPC's reference until OnDone.
  void start(std::shared_ptr<StreamCallReactor> self);

  // The handle's members (see StreamCall).
  StreamCall::Sent send(Request& request, bool last, const StreamCall::SendWait& wait);
  void set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id);
  void serve_item(StreamCall::Further further, std::size_t held_inputs_limit,
                  std::shared_ptr<LostRequestListener> listener);
  void half_close();
  void lose_unsent();
  StreamCall::Read next(std::optional<std::chrono::duration<double>> timeout);
  void set_read_ahead(bool on);
  void on_lost_request(std::shared_ptr<LostRequestListener> listener);
  std::optional<Metadata> initial_metadata(std::optional<std::chrono::duration<double>> timeout);
  void cancel();
  void cancel_on_read();
  // Cancels the call, not quietly (its end reports what the cancel cut off), when it still holds
  // outputs: queued ones, or one whose last byte the transport has not let go of. Returns whether
  // the call's end is still to be handed over (see end_handed_over()): it is now ending so, was
  // cancelled before (by the stop, say), or has ended and OnDone is under way. A stop, once its
  // workers are done with their items, gives up the calls of finished items so, and waits for
  // those.
  bool cancel_if_carrying();
  // Whether the call, neither ended nor cancelled, still holds outputs as cancel_if_carrying()
  // counts them. A graceful stop waits for that to pass before it cuts off what is left.
  bool carrying() const;
  // True once OnDone has handed the call's end over: the report of the outputs it cut off is with
  // the call reaper (CallReaper::wait_until_done() waits for it) and the call has left the budget.
  bool end_handed_over() const noexcept { return end_handed_over_.load(); }
  bool done() const;
  bool cancelled() const;
  // The application's last handle is gone: no operation can start from outside a reaction any
  // more.
  void release();

  // The call as the send budget sees it.
  send_policy::Charge account_queued() const override;
  std::size_t account_in_flight_bytes() const override;
  bool account_accepting() const override;
  bool account_released() const override { return released_.load(); }
  std::uint64_t account_progress() const override;
  runtime::SteadyTime account_write_began() const override;
  const SendLane& account_lane() const override { return *lane_; }
  std::string account_item_id() const override;
  std::shared_ptr<SendAccount> account_keep() override { return weak_from_this().lock(); }
  void account_cancel(bool quiet) override;

  // Reactions.
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  friend struct StreamCallTesting;

  // Whether send() queues a request instead of dropping it.
  bool accepting_locked() const {
    return requests_.accepting() && !cancelled_ && !finished_ && hold_.may_start();
  }
  // Whether a request dropped now is lost because the call is over, not because the caller ended
  // its request side.
  bool drop_is_loss_locked() const {
    return cancelled_ || finished_ || end_seen_.load() || requests_.closed_without_end();
  }
  // send() found the call closed and dropped its request.
  void lose();
  // The platform sent the cancellation of `item_id` on the call while someone hears of them, or
  // after the application let go of it. The listener hears of it (not of a loss). Of the call's
  // own item: the call is cancelled, at once when the application let go of it, right after the
  // listener has heard of it while the item runs (off gRPC's threads); nothing once the call was
  // cancelled or is over. Of another item, or of none (an empty id): nothing else happens. Out of
  // memory, the listener may not hear of it; the call's own item's still cancels the call.
  void heard_cancellation(std::string item_id) noexcept;
  // Once the call is over: whether it ended by its owner's cancel (CANCELLED after cancel()), not
  // by the platform's end or its deadline.
  bool ended_by_cancel_locked() const { return cancelled_ && status_code_ == grpc::StatusCode::CANCELLED; }
  // The response the reader took did not parse (`reason`): the call is cancelled.
  void failed_to_parse(const std::string& reason);
  // Responses that the served item does not take (Further::kNone), held when it was served: each is
  // looked at for the platform's cancellation, and otherwise dropped, said once per call. Without
  // the mutex; never throws.
  void drop_unwanted(std::vector<grpc::ByteBuffer>& responses) noexcept;
  // Says, once per call, that a response the item does not take was dropped. With the mutex;
  // returns the item to name, or none when it was said before. Never throws.
  std::optional<std::string> first_drop_locked() noexcept;
  // The held inputs of a stream item passed the bound (`held_bytes` held, the last included): says
  // so, lets the listener give the item up and cancels the call, quietly. Without the mutex, after
  // the read side was closed; `report` is the listener's (possibly empty). Never throws.
  void give_up_inputs(std::string item_id, std::size_t held_bytes, std::function<void()> report) noexcept;
  // On the call reaper: runs `report` (the listener's, which gives the item up; possibly empty), then
  // cancels the call, quietly, so that the item's worker, which finds the call cancelled (or its
  // wait for room ended), finds the item given up too. Cancels at once, unreported, when the job
  // cannot be made. Never throws.
  void report_then_cancel(std::function<void()> report) noexcept;
  // When a response arrives now, on the call's clock (0 without one).
  double arrival_time() const noexcept;
  // After cancel_on_read(): cancels the call, quietly, unless a response waits for the reader or
  // the call is over or cancelled. Returns with `lock` held.
  void cancel_unless_response_locked(std::unique_lock<std::mutex>& lock);
  // Starts a read unless one is in flight or the read side has ended. Returns with `lock` held.
  void start_read_locked(std::unique_lock<std::mutex>& lock);
  // The read after the reader took a response, or read-ahead was turned on: with read-ahead on,
  // put off while the call holds queued outputs; started whatever those when the end must be seen
  // (end_hangs_locked()).
  void start_read_ahead_locked(std::unique_lock<std::mutex>& lock);
  // Whether the transport may still hold the last byte of a watched write whose reaction has run
  // (more last bytes are held than watched writes await their reaction), the end not being seen
  // yet: that write's fate hangs on the end. A write whose bytes the transport let go of just
  // before its reaction may hide another's for that moment; that reaction looks again.
  bool end_hangs_locked() const { return !end_seen_.load() && sent_.held() > watched_unsettled_; }
  // push() or written() asked for the write of current() to start.
  void note_write_started_locked();
  void start_current_write(bool with_end);
  // An operation started from outside a reaction has been started; gives the hold back if due.
  void finish_app_start();
  // Last in a write's reaction (`watched`: that write's last byte was watched): starts the read
  // ahead put off while outputs were queued once none are, or a read for the end when a write's
  // fate hangs on it and no response waits.
  void read_after_write(bool watched);
  // The end is in and no write is left in flight: a watched request whose last byte the transport
  // still holds was cut off by the end, and is lost. Runs once, in the later of the two reactions.
  void settle_end();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

  RequestQueue requests_;
  ReadAhead responses_;
  LostRequestReport lost_;
  CallHold hold_;

  bool metadata_done_ = false;
  Metadata initial_metadata_;

  // Set once the application's last handle is gone.
  std::atomic<bool> released_{false};
  // Set while a listener hears of the call's cancellations (lost_.hears(), readable without the
  // mutex): responses are looked at as they come.
  std::atomic<bool> watching_{false};
  // What the served item takes of further responses (serve_item()), readable without the mutex;
  // the bound of a stream item's held inputs, and whether a dropped response was said (under mu_).
  std::atomic<StreamCall::Further> further_{StreamCall::Further::kServed};
  std::size_t held_inputs_limit_ = 0;
  bool drop_said_ = false;
  // Watches the requests that start while a listener hears of losses.
  LastByteWatch sent_;
  // Set, under mu_, once the read side has ended (the end of the responses or one that did not
  // parse).
  std::atomic<bool> end_seen_{false};
  // Writes started whose reaction has not yet dropped the call's own reference to their bytes.
  std::atomic<int> writes_unsettled_{0};
  // Those of them whose last byte is watched; changed under mu_.
  int watched_unsettled_ = 0;
  std::atomic<bool> settled_{false};
  std::atomic<bool> end_handed_over_{false};
  // The bytes of the requests the transport has taken.
  std::atomic<std::uint64_t> bytes_taken_{0};
  // When a bounded call's write in flight began (under mu_).
  runtime::SteadyTime write_began_{};

  bool cancelled_ = false;
  bool finished_ = false;
  // Set by cancel_on_read(); readers in next() waiting for a response.
  bool cancel_on_read_ = false;
  int readers_waiting_ = 0;
  int status_code_ = 0;
  std::string status_message_;
  std::shared_ptr<StreamCallReactor> self_;
};

}  // namespace quorvane_protocol::transport
