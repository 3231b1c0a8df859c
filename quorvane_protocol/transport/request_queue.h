// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The request side of one call: the requests queued for the transport (the write in flight and
// those behind it) as serialized bytes, what they count, and how the request side ends.
//
// Requests go out one write at a time, in order. The request side ends after the queued requests:
// either with the last request itself (one write that carries the end) or with a separate
// writes-done once the queue is empty. Once the call is over on the wire the requests not yet
// started are dropped. While a watch is set, each request starts out with its last byte apart
// (see last_byte_watch.h); a request waiting to start holds nothing more than its bytes.
//
// Each request counts `cost` bytes (its serialized bytes and its queue entry), of which `budgeted`
// were taken from the process's send budget (a send_policy::Charge, empty for a call without a
// bound) and go back to it once the transport has taken the request or it was dropped: the members
// that free requests return that charge for the caller to give back after the mutex is released.
//
// Not safe by itself: every member is called with the owning reactor's mutex held. The buffer of
// the write in flight (current()) belongs to gRPC from the StartWrite that takes it until its
// OnWriteDone. Nothing here calls into gRPC.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

#include "quorvane_protocol/transport/last_byte_watch.h"
#include "quorvane_protocol/transport/send_policy.h"

namespace quorvane_protocol::transport {

class RequestQueue {
 public:
  // What the caller starts after queueing a request.
  struct Push {
    bool start_write = false;  // StartWrite of current() (the queue was idle)
    bool with_end = false;     // that write carries the end of the request side
  };

  // What follows the completion of the write in flight.
  struct AfterWrite {
    send_policy::Charge released;  // budgeted bytes to give back
    bool dropped = false;          // requests not yet started were dropped
    bool start_write = false;      // StartWrite of current(), the next request
    bool with_end = false;         // that write carries the end of the request side
    bool writes_done = false;      // StartWritesDone: the queue is empty and the end was asked for
  };

  // What a request for the end of the request side leads to.
  enum class End {
    kAlready,      // it was asked for before: nothing to do
    kAfterWrites,  // it follows the queued writes (or cannot start any more)
    kNow,          // the caller starts the writes-done now
  };

  // Whether a request is queued rather than dropped, as far as the request side goes.
  bool accepting() const noexcept { return !end_requested_ && !closed_; }
  // The request side is over on the wire without the caller asking for its end: what was dropped
  // is lost.
  bool closed_without_end() const noexcept { return closed_ && !end_requested_; }

  // The bytes of the queued requests (the write in flight included), and the most there have been.
  std::size_t queued_bytes() const noexcept { return queued_bytes_; }
  std::size_t high_water() const noexcept { return high_water_; }
  // What the queued requests (the write in flight included) took from the send budget.
  send_policy::Charge queued_charge() const noexcept { return queued_charge_; }
  // The bytes of the write in flight; zero without one.
  std::size_t in_flight_bytes() const noexcept { return in_flight_ ? current_cost_ : 0; }
  // Whether the write in flight has its last byte watched.
  bool in_flight_watched() const noexcept { return in_flight_ && current_watched_; }

  // The buffer of the write that push() or written() asked the caller to start.
  grpc::ByteBuffer* current() noexcept { return &current_; }

  // Requests that start from now on have their last byte watched by `watch` (null: none).
  void watch(LastByteWatch* watch) noexcept { watch_ = watch; }

  // Queues one request; with `last` the request side ends with it.
  Push push(grpc::Slice bytes, const send_policy::Charge& budgeted, std::size_t cost, bool last) {
    queued_bytes_ += cost;
    queued_charge_ += budgeted;
    high_water_ = std::max(high_water_, queued_bytes_);
    if (last) {
      // Later senders waiting for room now drop theirs.
      end_requested_ = true;
      writes_done_started_ = true;
      end_with_last_write_ = true;
    }
    if (in_flight_) {
      pending_.push_back({std::move(bytes), budgeted, cost});
      return {};
    }
    set_current(std::move(bytes), budgeted, cost);
    in_flight_ = true;
    return {true, take_end()};
  }

  // Asks for the end of the request side after the queued requests; `may_start`: whether the
  // caller may still start an operation on the call.
  End request_end(bool may_start) noexcept {
    if (end_requested_) return End::kAlready;
    end_requested_ = true;
    if (in_flight_ || closed_ || !may_start) return End::kAfterWrites;
    writes_done_started_ = true;
    return End::kNow;
  }

  // The write in flight completed (`ok`: the transport took it and the call goes on; false also
  // once the call's end has been seen, so that nothing more starts). Its buffer is swapped into
  // `written`, to be dropped once the budgeted bytes are given back: a pooled block is kept only
  // while the queued bytes leave room for it.
  AfterWrite written(bool ok, grpc::ByteBuffer& written) {
    AfterWrite after;
    in_flight_ = false;
    queued_bytes_ -= current_cost_;
    after.released = std::exchange(current_budgeted_, send_policy::Charge{});
    queued_charge_ -= after.released;
    current_cost_ = 0;
    written.Swap(&current_);
    if (end_in_flight_) {
      // That write carried the end of the request side.
      end_in_flight_ = false;
      closed_ = true;
    } else if (!ok) {
      // The call is over on the wire; nothing queued can go out any more.
      closed_ = true;
      const Dropped dropped = drop_pending();
      after.released += dropped.budgeted;
      after.dropped = dropped.any;
    } else if (!pending_.empty()) {
      Pending next = std::move(pending_.front());
      pending_.pop_front();
      set_current(std::move(next.bytes), next.budgeted, next.cost);
      in_flight_ = true;
      after.with_end = take_end();
      after.start_write = true;
    } else if (end_requested_ && !writes_done_started_) {
      writes_done_started_ = true;
      after.writes_done = true;
    }
    return after;
  }

  // The writes-done completed.
  void writes_done() noexcept { closed_ = true; }

  // The call is over: drops the requests not yet started. Returns their budgeted bytes and whether
  // there were any.
  struct Dropped {
    send_policy::Charge budgeted;
    bool any = false;
  };
  Dropped close() {
    closed_ = true;
    return drop_pending();
  }

 private:
  struct Pending {
    grpc::Slice bytes;
    send_policy::Charge budgeted;  // taken from the process's budget
    std::size_t cost;              // counted in queued_bytes_
  };

  void set_current(grpc::Slice bytes, const send_policy::Charge& budgeted, std::size_t cost) {
    grpc::Slice slices[2] = {std::move(bytes), grpc::Slice()};
    if (watch_) slices[1] = watch_->split_last(slices[0]);
    // Swapped in: ByteBuffer has no move assignment, and its copy would copy the buffer.
    grpc::ByteBuffer buffer(slices, slices[1].size() == 0 ? 1 : 2);
    current_.Swap(&buffer);
    current_watched_ = slices[1].size() != 0;
    current_budgeted_ = budgeted;
    current_cost_ = cost;
  }

  // Whether the write about to start is the last request and carries the end of the request side:
  // the last request was queued with `last` and nothing is queued behind this one.
  bool take_end() noexcept {
    if (!end_with_last_write_ || !pending_.empty()) return false;
    end_with_last_write_ = false;
    end_in_flight_ = true;
    return true;
  }

  Dropped drop_pending() {
    Dropped dropped;
    dropped.any = !pending_.empty();
    for (const Pending& write : pending_) {
      queued_bytes_ -= write.cost;
      dropped.budgeted += write.budgeted;
    }
    queued_charge_ -= dropped.budgeted;
    pending_.clear();
    return dropped;
  }

  std::deque<Pending> pending_;
  LastByteWatch* watch_ = nullptr;
  grpc::ByteBuffer current_;
  std::size_t current_cost_ = 0;
  bool current_watched_ = false;
  send_policy::Charge current_budgeted_;
  std::size_t queued_bytes_ = 0;
  send_policy::Charge queued_charge_;
  std::size_t high_water_ = 0;
  bool in_flight_ = false;
  bool end_requested_ = false;
  bool writes_done_started_ = false;
  bool closed_ = false;
  // The last queued request carries the end of the request side (push with `last`); set until its
  // write starts, then end_in_flight_ until that write is done.
  bool end_with_last_write_ = false;
  bool end_in_flight_ = false;
};

}  // namespace quorvane_protocol::transport
