// The response side of one call: the read that gRPC fills, the response read ahead of the reader,
// and how the responses ended.
//
// At most one read is in flight and at most one response waits for the reader: a read starts when
// the reader asks for a response and none waits, and again, with read-ahead on, once the reader
// has taken one, so that the end of the call shows while the reader is busy and the transport's
// flow control still holds a platform that runs ahead. That read ahead waits (defer()) while the
// call holds outputs that the transport has not taken: a platform that reads none of them gets
// none of its next inputs read either, which would otherwise sit here, whole, beside the outputs
// that wait. Responses arrive as raw bytes and are parsed here, so that a response that does not
// parse is told apart from the end of the responses.
//
// Not safe by itself: every member but parse() is called with the owning reactor's mutex held.
// The read buffer belongs to gRPC from the StartRead that takes it until its OnReadDone, which
// calls parse() without the mutex: nothing else touches the buffer meanwhile.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <optional>
#include <string>
#include <utility>

#include "quorvane/api/runner.pb.h"

namespace quorvane_protocol {

class ReadAhead {
 public:
  using Response = quorvane::api::MultiRunnerItemResponse;

  // A completed read as parse() found it: a response, the reason why its bytes did not parse, or
  // neither (the responses ended).
  struct Parsed {
    std::optional<Response> message;
    std::optional<std::string> failure;
  };

  // The buffer that StartRead fills.
  grpc::ByteBuffer* buffer() noexcept { return &buffer_; }

  bool on() const noexcept { return on_; }
  void set_on(bool on) noexcept { on_ = on; }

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

  // Parses what the completed read holds (`ok`: the read found a response) and empties the buffer.
  Parsed parse(bool ok);

  // The outcome of the read in flight.
  void arrived(Response&& message) {
    in_flight_ = false;
    waiting_ = std::move(message);
  }
  void failed(std::string reason) {
    in_flight_ = false;
    // No further read: the call is cancelled and its final status follows.
    malformed_ = std::move(reason);
    closed_ = true;
  }
  void ended() noexcept {
    in_flight_ = false;
    closed_ = true;
  }
  // The call is over: no read starts any more.
  void close() noexcept { closed_ = true; }

  // Whether a response waits for the reader.
  bool has_response() const noexcept { return waiting_.has_value(); }
  // Whether a reader has something to take or to report: a response, the end of the responses or
  // a response that did not parse.
  bool settled() const noexcept { return waiting_.has_value() || closed_ || malformed_.has_value(); }
  // Moves the waiting response into `into`.
  void take(Response& into) {
    into = std::move(*waiting_);
    waiting_.reset();
  }
  // Why a response did not parse, once one did not.
  const std::optional<std::string>& malformed() const noexcept { return malformed_; }

 private:
  grpc::ByteBuffer buffer_;
  bool on_ = true;
  bool in_flight_ = false;
  bool deferred_ = false;
  std::optional<Response> waiting_;
  bool closed_ = false;
  std::optional<std::string> malformed_;
};

}  // namespace quorvane_protocol
