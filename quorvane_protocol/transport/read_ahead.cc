#include "quorvane_protocol/transport/read_ahead.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include <climits>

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
  // A few bytes that declare a string of 512 MiB would make the record library reserve 50 MB: the
  // lengths are checked first. A response in one slice (most are) is read where it lies.
  grpc::Slice slice;
  bool parsed = false;
  if (bytes.TrySingleSlice(&slice).ok()) {
    parsed = slice.size() <= static_cast<std::size_t>(INT_MAX) && lengths_fit(slice.begin(), slice.size()) &&
             into.ParseFromArray(slice.begin(), static_cast<int>(slice.size()));
  } else if (lengths_fit(bytes)) {
    grpc::ProtoBufferReader reader(&bytes);
    parsed = into.ParseFromZeroCopyStream(&reader);
  }
  if (!parsed) {
    into.Clear();
    failure = describe_failure(bytes);
  }
  bytes.Clear();
  return failure;
}

}  // namespace quorvane_protocol::transport
