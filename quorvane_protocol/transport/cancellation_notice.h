// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The platform's cancellation of an item, told from a response's wire bytes without building the
// record: what a call reads after its owner has let go of it, when nobody parses its responses any
// more.
//
// A response is a cancellation when it holds exactly one runner item and that item's processing
// status is RUNNER_ITEM_CANCELLED (the receive side's own test). The bytes are read where they lie:
// every field but the item's id and its processing status is skipped, so an input's data is never
// copied, however large.
//
// Thread-safe (a pure function); called on gRPC's threads too.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <optional>
#include <string>

namespace quorvane_protocol::transport {

// The id of the item that the response in `bytes` cancels (empty when the item names none), or
// none when the response is no cancellation or is not wire data. Leaves `bytes` as they are.
std::optional<std::string> cancelled_item(grpc::ByteBuffer& bytes);

}  // namespace quorvane_protocol::transport
