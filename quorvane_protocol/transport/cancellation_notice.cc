#include "quorvane_protocol/transport/cancellation_notice.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <cstdint>

#include "quorvane/api/runner.pb.h"
#include "quorvane/api/status.pb.h"

namespace quorvane_protocol::transport {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// Field numbers of the records read here (quorvane/api/runner.proto, status.proto).
constexpr int kResponseRunnerItems = quorvane::api::MultiRunnerItemResponse::kRunnerItemsFieldNumber;
constexpr int kItemId = quorvane::api::RunnerItem::kIdFieldNumber;
constexpr int kItemProcessingInfo = quorvane::api::RunnerItem::kProcessingInfoFieldNumber;
constexpr int kInfoStatus = quorvane::api::ProcessingInfo::kStatusFieldNumber;
constexpr int kStatusCode = quorvane::api::Status::kCodeFieldNumber;

bool is(std::uint32_t tag, int field, WireFormatLite::WireType type) {
  return WireFormatLite::GetTagFieldNumber(tag) == field && WireFormatLite::GetTagWireType(tag) == type;
}

// Runs `read_field` for each field of the embedded record that starts at `in`'s position (its
// length first); false when the bytes are not wire data.
template <typename ReadField>
bool read_embedded(CodedInputStream& in, const ReadField& read_field) {
  std::uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return false;
  const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
  while (const std::uint32_t tag = in.ReadTag()) {
    if (!read_field(tag)) return false;
  }
  const bool whole = in.ConsumedEntireMessage() && in.BytesUntilLimit() == 0;
  in.PopLimit(limit);
  return whole;
}

}  // namespace

std::optional<std::string> cancelled_item(grpc::ByteBuffer& bytes) {
  grpc::ProtoBufferReader reader(&bytes);
  CodedInputStream in(&reader);
  int items = 0;
  std::string id;
  int code = 0;
  constexpr auto kDelimited = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  while (const std::uint32_t tag = in.ReadTag()) {
    if (!is(tag, kResponseRunnerItems, kDelimited)) {
      if (!WireFormatLite::SkipField(&in, tag)) return std::nullopt;
      continue;
    }
    // A second item makes it no cancellation, whatever the items hold.
    if (++items > 1) return std::nullopt;
    const bool read = read_embedded(in, [&](std::uint32_t item_tag) {
      if (is(item_tag, kItemId, kDelimited)) return WireFormatLite::ReadString(&in, &id);
      if (!is(item_tag, kItemProcessingInfo, kDelimited)) return WireFormatLite::SkipField(&in, item_tag);
      return read_embedded(in, [&](std::uint32_t info_tag) {
        if (!is(info_tag, kInfoStatus, kDelimited)) return WireFormatLite::SkipField(&in, info_tag);
        return read_embedded(in, [&](std::uint32_t status_tag) {
          if (!is(status_tag, kStatusCode, WireFormatLite::WIRETYPE_VARINT)) {
            return WireFormatLite::SkipField(&in, status_tag);
          }
          std::uint32_t value = 0;
          if (!in.ReadVarint32(&value)) return false;
          code = static_cast<int>(value);
          return true;
        });
      });
    });
    if (!read) return std::nullopt;
  }
  if (!in.ConsumedEntireMessage() || items != 1 || code != quorvane::api::RUNNER_ITEM_CANCELLED) return std::nullopt;
  return id;
}

}  // namespace quorvane_protocol::transport
