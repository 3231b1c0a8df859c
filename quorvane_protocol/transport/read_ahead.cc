#include "quorvane_protocol/transport/read_ahead.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include "quorvane_protocol/runtime/parse_failure.h"

namespace quorvane_protocol::transport {
namespace {

// The reason why the bytes of a response did not parse. Runs on gRPC's thread before the call is
// cancelled: the bytes are read where they lie, within the look's small budget.
std::string describe_failure(grpc::ByteBuffer& buffer) {
  grpc::ProtoBufferReader reader(&buffer);
  return "could not parse a " + ReadAhead::Response::descriptor()->full_name() + " of " +
         std::to_string(buffer.Length()) +
         " bytes: " + runtime::describe_parse_failure(*ReadAhead::Response::descriptor(), reader);
}

}  // namespace

ReadAhead::Parsed ReadAhead::parse(bool ok) {
  Parsed parsed;
  if (!ok) return parsed;
  parsed.message.emplace();
  grpc::ProtoBufferReader reader(&buffer_);
  if (!parsed.message->ParseFromZeroCopyStream(&reader)) {
    parsed.message.reset();
    parsed.failure = describe_failure(buffer_);
  }
  buffer_.Clear();
  return parsed;
}

}  // namespace quorvane_protocol::transport
