// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// One live ProcessRunnerItems call (a work or a control stream) on gRPC's callback API.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/transport/cancellable_call.h"
#include "quorvane_protocol/transport/lost_request_report.h"
#include "quorvane_protocol/transport/send_budget.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace quorvane_protocol::transport {

class StreamCallReactor;

// The full name of the method every StreamCall runs.
inline constexpr char kProcessRunnerItemsMethod[] = "/quorvane.api.V2Api/ProcessRunnerItems";

// A bidirectional ProcessRunnerItems call. The call owns its ClientContext and holds its channel,
// and stays valid until the last shared_ptr to it is dropped; threads that may still use it after a
// wait (a reader left behind by a time-out) keep it by shared_ptr. Safe to use from several
// threads: any thread may send, half-close, read, ask for its state or cancel it, though reads are
// meant for one reader at a time.
//
// Requests queued with send() go out in order; half_close() ends the request side after them (what
// END_OF_QUEUE on the send queue means), and later sends are dropped. A request is queued as its
// serialized bytes, not as the record. The queued requests (those not yet taken by the transport)
// may be bounded in bytes: a send waits until the rules of send_policy.h admit it, counting the
// bytes queued by all the calls of the process together (calls that have been dropped with
// requests still queued included) and those of the call's lane (Options::lane). Queued bytes count
// what the queue holds: each request's serialized size (or the reused block it went into) plus
// kQueuedRequestOverhead. Until its item is served (serve_item()), at most one response is read
// ahead of the reader (none without read-ahead), so the end of a call shows up in done() while the
// reader is busy with the previous response, and the transport's flow control still holds a sender
// that runs ahead. No response is read ahead while the call holds queued requests: a platform that
// takes none of the outputs gets no further input read until the reader asks for one (the write in
// flight then shows the call's end). Seeing the call's end goes before that: while the fate of a
// request hangs on the end (see on_lost_request()) a read is in flight, queued requests or not, and
// it leaves at most one response waiting; once the last handle is gone, a read stays in flight
// until the call ends, and responses that still arrive are dropped unparsed (gRPC holds the final
// status back while a response is unread).
//
// While its item is served, the call's reads never wait for the reader: a read is always in
// flight, and each response is looked at as it comes. Where the item takes no further response
// (Further::kNone) one that is not the platform's cancellation is dropped; a stream item's inputs
// (Further::kInputs) are held for the reader, as many as fit a bound, and past it the call is given
// up. While a listener of on_lost_request() is set, and after the last handle is gone, the
// platform's cancellations are read as they come, queued requests or not, from their wire bytes
// (cancellation_notice.h), and told to the listener, not to the reader: the cancellation of the
// call's own item (set_item()) cancels the call, quietly (at once once the last handle is gone;
// while the item runs, right after the listener has heard of it); that of another item, or of
// none, leaves the call alone. One that names an id longer than kMaxCancelledItemIdBytes is not
// read: it is said, and dropped (never held for the reader).
//
// Responses are parsed by the read that takes them, on the reader's thread (a large response's
// record is then made in the reader's memory, not in that of one of gRPC's threads), and only once
// every length they declare is found within their bytes. A response that does not parse as a
// record (invalid UTF-8 in a string field, bytes that are not wire data, a length past the bytes
// around it) cancels the call as soon as a read takes it: the platform would otherwise hold it open
// and the reader would wait for its deadline. That read and the later ones report kMalformed with
// the reason.
//
// Dropping the last handle half-closes the request side but does not cancel the call: what was
// queued still reaches the platform, and the call ends when the platform ends it or its deadline
// passes, unless its item is cancelled (on the call itself, too), the platform takes no request of
// it for so long while other outputs wait for room that a waiter cancels it (send_policy.h), or its
// owner's stop gives it up while it still holds requests. A cancel() of a call that has no read in
// flight lets gRPC end it at once: nothing that is not read waits for the reader keeps it open. Nothing of the call (its
// context, its channel) is ever freed on gRPC's own threads: the last handle frees it on the thread
// that drops it, or, when the call ends after its last handle is gone, a thread of the library
// frees it.
//
// This class is the application's handle; the call itself runs in a StreamCallReactor
// (stream_call_reactor.h), which the handle shares with gRPC.
class StreamCall : public CancellableCall {
 public:
  using Request = quorvane::api::PostRunnerItemOutputsRequest;
  using Response = quorvane::api::MultiRunnerItemResponse;
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    // Request metadata, in order. Keys must be lower case.
    Metadata metadata;
    // The call's deadline, counted from open(); none means no deadline.
    std::optional<std::chrono::duration<double>> timeout;
    bool wait_for_ready = false;
    // The bound on the bytes of queued requests; none: no bound.
    std::optional<std::size_t> max_queued_bytes;
    // The lane (one poll's calls) whose share the bounded call's bytes take; null: the lane of the
    // calls opened without one, whose share is zero.
    std::shared_ptr<SendLane> lane = nullptr;
    // The call's headers wait for the first request (or the end of the request side) and go out
    // with it in one write. Only for callers that send at once after open(): until then the
    // platform does not see the call.
    bool headers_with_first_request = false;
    // See set_read_ahead().
    bool read_ahead = true;
    // The clock on which a stream item's inputs' arrival is read (Read::arrived); none: not read.
    // Held by the call for its life.
    std::shared_ptr<runtime::Clock> clock = nullptr;
  };

  // What the item that the call serves takes of the responses that follow its delivery (see
  // serve_item()).
  enum class Further {
    // The reader takes them, one read ahead at most (before serve_item(), and for other callers).
    kServed,
    // None: each one is looked at for the platform's cancellation and otherwise dropped, with a
    // warning once per call ("The platform sent a response that is not a cancellation on the call of
    // item ..."). A read is always in flight, so the platform's cancellation or end is seen at once.
    kNone,
    // A stream item's inputs: held for the reader, a read always in flight, so that a cancellation
    // behind them is taken at once. While more than one is held and they come to more bytes than the
    // bound, the call is given up: the held inputs are dropped, a warning names the item ("The
    // inputs of item ... have not been taken by its model"), the listener hears of it
    // (LostRequestListener::item_given_up), and the call is then cancelled, quietly; the reader gets
    // CANCELLED.
    kInputs,
  };

  // What one queued request costs beyond its serialized bytes: its queue entry and the header and
  // rounding of its allocation (about 86 bytes measured with glibc's allocator).
  static constexpr std::size_t kQueuedRequestOverhead = 96;

  // How a send or a wait for room waits: at most `timeout` (none: as long as it takes), giving up
  // once `give_up` holds, and cancelling on the way the finished calls that the platform does not
  // read (see send_policy.h).
  using SendWait = SendBudget::Wait;

  // The outcome of a send.
  enum class Sent {
    kQueued,   // the request is queued
    kDropped,  // the call no longer accepts requests: the request is dropped (and reported lost)
    kTimeout,  // no room within the wait; the request is left with the caller
    kGaveUp,   // the wait's give_up() held; the request is left with the caller
  };

  // The outcome of a wait for room (wait_for_lane_room).
  enum class Room {
    kReady,    // a request would be queued without waiting, or dropped (the call no longer accepts any)
    kTimeout,  // neither happened within the wait
    kGaveUp,   // the caller's give_up() held
  };

  // The outcome of one read.
  struct Read {
    enum class Kind {
      kMessage,  // `message` holds the next response
      kEnd,      // the platform ended the call with OK; no more responses
      kError,    // the call failed: `code` (a grpc::StatusCode) and `details`
      kTimeout,  // nothing arrived within the wait; the read stays pending for the next call
      kMalformed,  // a response failed to parse and the call was cancelled: `details` says why
    };
    Kind kind = Kind::kTimeout;
    Response message;
    // kMessage: for a stream item's input (Further::kInputs), when it arrived, in seconds since the
    // epoch on the call's clock (Options::clock), which is before the reader took it when it was
    // held; 0 for other responses and without a clock.
    double arrived = 0;
    int code = 0;
    std::string details;
  };

  // Opens a call on `channel`: sets up the context (metadata, deadline, wait-for-ready) and starts
  // it. Returns the live call, which holds the channel until it is freed; the call's own failure
  // (an unreachable platform) shows in its reads. Throws runtime::ValueError for a null channel.
  static std::shared_ptr<StreamCall> open(std::shared_ptr<grpc::Channel> channel, const Options& options);

  ~StreamCall() override;
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Queues one request, first waiting while the queued bytes would pass the bound (as long as it
  // takes; on the interruptible thread such a wait may throw runtime::KeyboardInterrupt). With
  // `last`, the request side ends with it, as if half_close() followed, but the end travels with the
  // request in one operation. Returns false, dropping it, once the request side was half-closed,
  // the call is over or it was cancelled.
  bool send(Request request, bool last = false);

  // The same with a wait as `wait` says; a wait of zero only tries (and reads no clock). Takes the
  // request (leaving it empty) when it returns kQueued or kDropped, and leaves it as it was
  // otherwise, for the caller to try again.
  Sent send(Request& request, bool last, const SendWait& wait);

  // Names the item whose outputs this call carries (for the warnings about a platform that does
  // not read them), with the request ids of its logging context (for the report of a loss).
  void set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id);

  // The call's item, delivered by the response the reader took, is served from now on: its further
  // responses are taken as `further` says (for kInputs, `held_inputs_limit` is the bound in bytes),
  // and `listener` hears of lost requests and of the platform's cancellations as with
  // on_lost_request(), armed in the same step, before a read starts. A response held when it is
  // called is taken as one that arrives after it. Call it once, before the item's first output.
  void serve_item(Further further, std::size_t held_inputs_limit, std::shared_ptr<LostRequestListener> listener);

  // The bytes of the requests queued and not yet taken by the transport, of all the calls of the
  // process that have a bound.
  static std::size_t process_queued_bytes();

  // Waits as `wait` says until the rules would admit a request of one byte on a call of `lane` with
  // the bound `limit`.
  static Room wait_for_lane_room(SendLane& lane, std::size_t limit, const SendWait& wait);

  // The item `item_id` was cancelled: its calls whose last handle is gone and that still hold
  // queued requests are cancelled (without a report of the loss), and the waits for room look at
  // their conditions again.
  static void item_cancelled(const std::string& item_id);

  // Makes the waits for room look at their give_up() again.
  static void wake_senders();

  // Ends the request side after the requests queued so far. Idempotent.
  void half_close();

  // A request that never was queued is given up for lost (its wait for room was interrupted, and
  // the runner's forced stop follows): the listener of on_lost_request() hears of it as of a queued
  // request that the call's end cut off, when the call ends (at once when it has). Without a
  // listener nothing happens.
  void lose_unsent();

  // With read-ahead (the default), one read is kept in flight while the reader works on the last
  // response, so that the end of the call shows in done() without a reader; while the call holds
  // queued requests that read waits until the transport has taken them (or the call's end has
  // dropped them). Without it, a read starts only when next() asks for one (the first response is
  // always read), and an end that the platform sends meanwhile shows in done() only once a read
  // has found it. Turning it on starts a read as the reader's taking a response does, unless a
  // response is waiting. Either way the call reads on by itself, queued requests or not, when the
  // fate of a request it sent hangs on the end (see on_lost_request()).
  void set_read_ahead(bool on);

  // Tells `listener` once, on a thread of the library (never one of gRPC's, never the caller's),
  // if a request sent from now on does not reach the platform: send() drops it because the call is
  // over or cancelled, or the platform ended the call, with any status, before the transport had
  // sent all of it (gRPC tells that only once the call is over, so the report comes after the
  // call's end, possibly after the last handle is gone), with what set_item() named. A request
  // that the transport had sent counts as delivered, read by the platform or not. A later call
  // replaces an earlier listener; a null one tells nobody. Nothing is built for the report until a
  // loss is seen. From a non-null listener on, a read is kept in flight and the platform's
  // cancellations go to the listener as they come (see above).
  void on_lost_request(std::shared_ptr<LostRequestListener> listener);

  // The next response, waiting at most `timeout` (none: as long as it takes; on the interruptible
  // thread such a wait may throw runtime::KeyboardInterrupt). After kEnd, kError or kMalformed
  // every later read gives the same outcome.
  Read next(std::optional<std::chrono::duration<double>> timeout = std::nullopt);

  // The platform's initial metadata, waiting at most `timeout`. Returns none on a time-out and an
  // empty list when the call failed before the platform sent any.
  std::optional<Metadata> initial_metadata(
      std::optional<std::chrono::duration<double>> timeout = std::nullopt);

  // Reads and drops responses until the call ends. Returns on a clean end; throws
  // runtime::GrpcError when the call failed (INTERNAL with the reason when a response did not
  // parse).
  void drain();

  // Cancels the call (harmless once it has ended). Readers get CANCELLED.
  void cancel() override;

  // The call's item was cancelled: from now on a read that finds no response waiting cancels the
  // call instead of waiting (a reader waiting now included), quietly (nothing it cuts off is
  // reported lost), and gets CANCELLED. A response already read is still handed out. Idempotent.
  void cancel_on_read();

  // True once the call has ended (its final status is in) or it was cancelled (by cancel() or
  // because a response that a read took did not parse).
  bool done() const;
  // Not done().
  bool running() const;
  // True when cancel() was called on this handle or a response did not parse.
  bool cancelled() const;

 private:
  friend struct StreamCallTesting;
  explicit StreamCall(std::shared_ptr<StreamCallReactor> reactor);
  // What a wait for room in the send budget means to a sender: a closed budget lets it go on.
  static Room room_of(SendBudget::Outcome outcome) noexcept;
  // The call on gRPC's side (stream_call_reactor.h), shared with gRPC until the call ends.
  std::shared_ptr<StreamCallReactor> reactor_;
};

}  // namespace quorvane_protocol::transport
