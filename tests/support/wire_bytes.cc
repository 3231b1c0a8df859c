#include "tests/support/wire_bytes.h"

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/cancellation/control_connection.h"

namespace quorvane_test::wire {

std::string varint(std::uint64_t value, std::size_t width) {
  std::string out;
  do {
    out.push_back(static_cast<char>(value & 0x7F));
    value >>= 7;
  } while (value != 0);
  while (out.size() < width) out.push_back(0);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i] = static_cast<char>(out[i] | 0x80);
  return out;
}

std::string key(std::uint32_t number, std::uint32_t wire_type, std::size_t width) {
  return varint((static_cast<std::uint64_t>(number) << 3) | wire_type, width);
}

std::string varint_field(std::uint32_t number, std::uint64_t value) { return key(number, kVarint) + varint(value); }

std::string delimited(std::uint32_t number, std::string_view payload, std::size_t length_width) {
  return key(number, kDelimited) + varint(payload.size(), length_width) + std::string(payload);
}

std::string group(std::uint32_t number, std::string_view fields) {
  return key(number, kStartGroup) + std::string(fields) + key(number, kEndGroup);
}

grpc::ByteBuffer buffer(std::string_view bytes, std::size_t slice) {
  std::vector<grpc::Slice> slices;
  const std::size_t piece = slice == 0 ? std::max<std::size_t>(bytes.size(), 1) : slice;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    slices.emplace_back(part.data(), part.size());
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::optional<std::string> judged_by_parser(grpc::ByteBuffer& bytes) {
  google::protobuf::LogSilencer silence;
  quorvane::api::MultiRunnerItemResponse response;
  grpc::ProtoBufferReader reader(&bytes);
  if (!response.ParseFromZeroCopyStream(&reader)) return std::nullopt;
  return quorvane_protocol::cancellation::cancelled_item_id(response);
}

}  // namespace quorvane_test::wire
