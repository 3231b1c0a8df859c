// Wire data written by hand for tests that feed a reader bytes the record library would never
// write: non-canonical varints, fields repeated or out of order, wrong wire types, faults. Also the
// receive side's verdict on such bytes, for a reader that must judge them the same way.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_test::wire {

// Wire types.
inline constexpr std::uint32_t kVarint = 0;
inline constexpr std::uint32_t kFixed64 = 1;
inline constexpr std::uint32_t kDelimited = 2;
inline constexpr std::uint32_t kStartGroup = 3;
inline constexpr std::uint32_t kEndGroup = 4;
inline constexpr std::uint32_t kFixed32 = 5;

// `value` as a varint of `width` bytes (padded with empty 7-bit groups), or of as many as it needs
// when `width` is smaller.
std::string varint(std::uint64_t value, std::size_t width = 0);
// A field's key.
std::string key(std::uint32_t number, std::uint32_t wire_type, std::size_t width = 0);
// Whole fields.
std::string varint_field(std::uint32_t number, std::uint64_t value);
std::string delimited(std::uint32_t number, std::string_view payload, std::size_t length_width = 0);
std::string group(std::uint32_t number, std::string_view fields);

// `bytes` as a byte buffer of slices of `slice` bytes each (the last may be shorter); 0: one slice.
grpc::ByteBuffer buffer(std::string_view bytes, std::size_t slice = 0);

// What the receive side makes of `bytes`: parsed by the record library as the call's reader parses
// a response, then tested for a cancellation (exactly one item, whose processing status is
// RUNNER_ITEM_CANCELLED): the item's id, or none. Silences the record library's log lines meanwhile.
std::optional<std::string> judged_by_parser(grpc::ByteBuffer& bytes);

}  // namespace quorvane_test::wire
