// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The response side of one call: the read that gRPC fills, the response read ahead of the reader,
// and how the responses ended.
//
// At most one read is in flight and at most one response waits for the reader: a read starts when
// the reader asks for a response and none waits, and again, with read-ahead on, once the reader
// has taken one, so that the end of the call shows while the reader is busy and the transport's
// flow control still holds a platform that runs ahead. That read ahead waits (defer()) while the
// call holds outputs that the transport has not taken: a platform that reads none of them gets
// none of its next inputs read either, which would otherwise sit here, whole, beside the outputs
// that wait. The owning reactor starts reads of its own for the call's end, deferred or not (see
// stream_call_reactor.h); each still leaves at most one response waiting. Once nobody takes
// responses any more, each one is dropped as it arrives (discard()).
//
// Responses arrive as raw bytes and wait as such; the reader parses the one it takes (parse()), on
// its own thread, so that a response that does not parse is told apart from the end of the
// responses, and so that a large response's record is made, and later freed, in the reader's
// memory rather than in that of one of gRPC's threads (whose allocator arena would keep the freed
// bytes: see idle_memory_trim.h).
//
// Not safe by itself: every member but parse() is called with the owning reactor's mutex held.
// The read buffer belongs to gRPC from the StartRead that takes it until its OnReadDone; a taken
// response belongs to its reader.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <optional>
#include <string>
#include <utility>

#include "quorvane/api/runner.pb.h"

namespace quorvane_protocol::transport {

class ReadAhead {
 public:
  using Response = quorvane::api::MultiRunnerItemResponse;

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

  // The read ahead is due, but waits until the call's queued outputs have gone out.
  void defer() noexcept { deferred_ = true; }
  // Whether a read put off by defer() should start now (as begin_read()); marks it in flight when
  // so.
  bool begin_deferred_read(bool may_start) noexcept { return deferred_ && begin_read(may_start); }

  // The read in flight found a response: its bytes wait for the reader.
  void arrived() noexcept {
    in_flight_ = false;
    waiting_.Swap(&buffer_);
    has_waiting_ = true;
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
  // The call is over: no read starts any more.
  void close() noexcept { closed_ = true; }
  // The response the reader took did not parse: no further read starts, and every later read
  // reports `reason` (the call is cancelled and its final status follows).
  void failed(std::string reason) {
    malformed_ = std::move(reason);
    closed_ = true;
  }

  // Whether a response waits for the reader.
  bool has_response() const noexcept { return has_waiting_; }
  // Whether a reader has something to take or to report: a response, the end of the responses or
  // a response that did not parse.
  bool settled() const noexcept { return has_waiting_ || closed_ || malformed_.has_value(); }
  // Swaps the waiting response's bytes into `into` (empty), for the reader to parse.
  void take(grpc::ByteBuffer& into) noexcept {
    into.Swap(&waiting_);
    has_waiting_ = false;
  }
  // Why a response did not parse, once one did not.
  const std::optional<std::string>& malformed() const noexcept { return malformed_; }

  // Parses a taken response's bytes into `into` and empties them. Returns why they do not parse,
  // or nothing when they do. Called without the reactor's mutex, on the reader's thread.
  static std::optional<std::string> parse(grpc::ByteBuffer& bytes, Response& into);

 private:
  grpc::ByteBuffer buffer_;
  grpc::ByteBuffer waiting_;
  bool has_waiting_ = false;
  bool on_ = true;
  bool in_flight_ = false;
  bool deferred_ = false;
  bool closed_ = false;
  std::optional<std::string> malformed_;
};

}  // namespace quorvane_protocol::transport
