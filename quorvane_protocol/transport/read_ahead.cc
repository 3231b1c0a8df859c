#include "quorvane_protocol/transport/read_ahead.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include "quorvane_protocol/runtime/parse_failure.h"
#include "quorvane_protocol/transport/cancellation_notice.h"

namespace quorvane_protocol::transport {
namespace {

// The reason why the bytes of a response did not parse. The bytes are read where they lie, within
// the look's small budget.
std::string describe_failure(grpc::ByteBuffer& buffer) {
  grpc::ProtoBufferReader reader(&buffer);
  return "could not parse a " + ReadAhead::Response::descriptor()->full_name() + " of " +
         std::to_string(buffer.Length()) +
         " bytes: " + runtime::describe_parse_failure(*ReadAhead::Response::descriptor(), reader);
}

}  // namespace

std::optional<std::string> ReadAhead::parse(grpc::ByteBuffer& bytes, Response& into) {
  std::optional<std::string> failure;
  // Thirteen bytes that declare a string of 512 MiB would make the record library reserve 50 MB.
  if (!lengths_fit(bytes)) {
    failure = describe_failure(bytes);
  } else {
    grpc::ProtoBufferReader reader(&bytes);
    if (!into.ParseFromZeroCopyStream(&reader)) {
      into.Clear();
      failure = describe_failure(bytes);
    }
  }
  bytes.Clear();
  return failure;
}

}  // namespace quorvane_protocol::transport
