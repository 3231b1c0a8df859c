// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The response side of one call: the read that gRPC fills, the responses held for the reader, and
// how the responses ended.
//
// At most one read is in flight. A read starts when the reader asks for a response and none is
// held, and again, with read-ahead on, once the reader has taken one, so that the end of the call
// shows while the reader is busy and the transport's flow control still holds a platform that runs
// ahead. That read ahead waits (defer()) while the call holds outputs that the transport has not
// taken: a platform that reads none of them gets none of its next inputs read either, which would
// otherwise sit here, whole, beside the outputs that wait. The owning reactor starts reads of its
// own for the call's end, and for what its item takes of further responses (see
// stream_call_reactor.h): a stream item's inputs may then be held several at a time, within the
// reactor's bound. Once nobody takes responses any more, each one is dropped as it arrives
// (discard()).
//
// Responses arrive as raw bytes and are held as such, each with the time it arrived; the reader
// parses the one it takes (parse()), on its own thread, so that a response that does not parse is
// told apart from the end of the responses, and so that a large response's record is made, and
// later freed, in the reader's memory rather than in that of one of gRPC's threads (whose allocator
// arena would keep the freed bytes: see idle_memory_trim.h).
//
// Not safe by itself: every member but parse() is called with the owning reactor's mutex held.
// The read buffer belongs to gRPC from the StartRead that takes it until its OnReadDone; a taken
// response belongs to its reader.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/api/runner.pb.h"

namespace quorvane_protocol::transport {

class ReadAhead {
 public:
  using Response = quorvane::api::MultiRunnerItemResponse;

  // A response held for the reader: its bytes and when it arrived (seconds on the call's clock, 0
  // without one).
  struct Held {
    grpc::ByteBuffer bytes;
    double arrived = 0;
  };

  // The buffer that StartRead fills.
  grpc::ByteBuffer* buffer() noexcept { return &buffer_; }

  bool on() const noexcept { return on_; }
  // Turning it off also drops a read ahead put off by defer().
  void set_on(bool on) noexcept {
    on_ = on;
    if (!on) deferred_ = false;
  }

  // Whether a read should start now (none is in flight, the responses have not ended and the caller
  // may still start an operation); marks it in flight when so.
  bool begin_read(bool may_start) noexcept {
    if (closed_ || in_flight_ || !may_start) return false;
    in_flight_ = true;
    deferred_ = false;
    return true;
  }
  bool in_flight() const noexcept { return in_flight_; }

  // The read ahead is due, but waits until the call's queued outputs have gone out.
  void defer() noexcept { deferred_ = true; }
  // Whether a read put off by defer() should start now (as begin_read()); marks it in flight when
  // so.
  bool begin_deferred_read(bool may_start) noexcept { return deferred_ && begin_read(may_start); }

  // The read in flight found a response, which arrived at `at`: its bytes are held for the reader,
  // behind those held already. Throws std::bad_alloc only when a second or later one cannot be
  // held; the response then stays in the read's buffer.
  void arrived(double at) {
    if (held_count_ > 0) {
      if (!more_) more_.emplace();
      more_->push_back(Held{grpc::ByteBuffer(), at});
      more_->back().bytes.Swap(&buffer_);
      held_bytes_ += more_->back().bytes.Length();
    } else {
      first_.bytes.Swap(&buffer_);
      first_.arrived = at;
      held_bytes_ = first_.bytes.Length();
    }
    in_flight_ = false;
    ++held_count_;
  }
  // The read in flight found a response that nobody takes: its bytes are swapped into `into`
  // (empty), to be dropped without the reactor's mutex.
  void discard(grpc::ByteBuffer& into) noexcept {
    in_flight_ = false;
    into.Swap(&buffer_);
  }
  // The read in flight found the end of the responses.
  void ended() noexcept {
    in_flight_ = false;
    closed_ = true;
  }
  // The call is over, or reads no more: no read starts any more.
  void close() noexcept { closed_ = true; }
  // The response the reader took did not parse: no further read starts, and every later read
  // reports `reason` (the call is cancelled and its final status follows).
  void failed(std::string reason) {
    malformed_ = std::move(reason);
    closed_ = true;
  }

  // Whether a response is held for the reader, how many are, and their bytes.
  bool has_response() const noexcept { return held_count_ > 0; }
  std::size_t held_count() const noexcept { return held_count_; }
  std::size_t held_bytes() const noexcept { return held_bytes_; }
  // Whether a reader has something to take or to report: a response, the end of the responses or
  // a response that did not parse.
  bool settled() const noexcept { return held_count_ > 0 || closed_ || malformed_.has_value(); }
  // Swaps the first held response's bytes into `into` (empty), for the reader to parse; returns
  // when it arrived.
  double take(grpc::ByteBuffer& into) noexcept {
    into.Swap(&first_.bytes);
    const double at = first_.arrived;
    held_bytes_ -= into.Length();
    --held_count_;
    if (more_ && !more_->empty()) {
      first_.bytes.Swap(&more_->front().bytes);
      first_.arrived = more_->front().arrived;
      more_->pop_front();
    }
    return at;
  }
  // Moves the held responses, in order, into `into` (empty), to be dropped, or looked at, without
  // the reactor's mutex. Out of memory for `into`, those it has no room for are dropped here.
  void take_all(std::vector<grpc::ByteBuffer>& into) noexcept {
    if (held_count_ == 0) return;
    try {
      into.reserve(held_count_);
    } catch (...) {
    }
    auto keep = [&into](grpc::ByteBuffer& bytes) {
      if (into.size() < into.capacity()) {
        into.emplace_back();
        into.back().Swap(&bytes);
      } else {
        bytes.Clear();
      }
    };
    keep(first_.bytes);
    if (more_) {
      for (Held& held : *more_) keep(held.bytes);
      more_->clear();
    }
    held_count_ = 0;
    held_bytes_ = 0;
  }
  // Why a response did not parse, once one did not.
  const std::optional<std::string>& malformed() const noexcept { return malformed_; }

  // Parses a taken response's bytes into `into` and empties them. Returns why they do not parse,
  // or nothing when they do. A length that passes the bytes around it is found before the record
  // library reads the bytes, which would otherwise reserve memory by that length. Called without
  // the reactor's mutex, on the reader's thread.
  static std::optional<std::string> parse(grpc::ByteBuffer& bytes, Response& into);

 private:
  grpc::ByteBuffer buffer_;
  // The responses held: the first apart, so that holding one allocates nothing.
  Held first_;
  std::optional<std::deque<Held>> more_;
  std::size_t held_count_ = 0;
  std::size_t held_bytes_ = 0;
  bool on_ = true;
  bool in_flight_ = false;
  bool deferred_ = false;
  bool closed_ = false;
  std::optional<std::string> malformed_;
};

}  // namespace quorvane_protocol::transport
