// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A response's wire bytes read where they lie, without building the record: the platform's
// cancellation of an item told from them (what a call looks for in each response while its item
// runs and after its owner has let go of it), and whether each length they declare fits the bytes
// around it (looked at before a response is parsed).
//
// A response is a cancellation when the record library would parse it and the record then holds
// exactly one runner item whose processing status is RUNNER_ITEM_CANCELLED (the receive side's own
// test). Bytes that the record library rejects are no cancellation, however they look: a length
// past the end of the record around it or of the bytes, a length the library refuses (a 5-byte
// varint with bits above 31), a string field that is not UTF-8, a tag the library refuses, a group
// left open or closed by another field's end, records or groups nested deeper than 100 levels.
// Fields are taken as the library takes them: a known number with another wire type is an unknown
// field, a singular field seen twice keeps its last value, a nested record seen twice is merged.
//
// The bytes are read where they lie, in the slices gRPC handed over: nothing is allocated by a
// length the bytes declare. The response is walked once along the item's path (every other field
// stepped over by its length, so an input's data is never looked at); only when that finds a
// cancellation is the whole response checked as the record library would check it. The one
// allocation is the id's copy, of at most kMaxCancelledItemIdBytes.
//
// Thread-safe (a pure function); called on gRPC's threads too.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane_protocol::transport {

// The longest item id a cancellation read here may name. The platform's item ids are short texts
// (ids of 32 hexadecimal digits, "task-" and a task id); 4 KiB leaves them a hundredfold room while
// a notice copies no more than that, and the record of aborted ids (1000 ids) stays within 4 MiB.
// A response that cancels an item with a longer id is taken for no cancellation, and the caller
// is told so, to say it.
inline constexpr std::size_t kMaxCancelledItemIdBytes = 4096;
// What a work call's reader says of such a cancellation, wherever it is read (a response parsed
// whole is judged by the same bound): nothing of it is taken.
inline constexpr char kCancelledIdTooLongText[] =
    "The platform sent a cancellation on a call that names an item id longer than 4096 bytes: it is not read, "
    "nothing is cancelled";
static_assert(kMaxCancelledItemIdBytes == 4096, "kCancelledIdTooLongText names the bound");

// The id of the item that the response in `bytes` cancels (empty when the item names none), or
// none when the response is no cancellation, is not a record the library would parse, or names an
// id longer than kMaxCancelledItemIdBytes; `*id_too_long` (when given) is then set when the
// response would be a cancellation but for the length of its id, and cleared otherwise. Leaves
// `bytes` as they are. Throws std::bad_alloc only when the id's copy (or, at the first call, the
// small table of the records' fields) cannot be allocated.
std::optional<std::string> cancelled_item(grpc::ByteBuffer& bytes, bool* id_too_long = nullptr);

// Whether every length that the response in `bytes` declares, at any depth, lies within the bytes
// around it (the record holding it, or the response's own bytes), with the record library's
// framing: tags, wire types, groups, nesting at most 100 deep. The record library, given a
// length beyond the bytes present, reserves memory by it (up to 50 MB for one string) before it
// finds the bytes missing: a response for which this returns false does not parse, and must not
// be handed to it. Strings are stepped over by their length (their UTF-8 is the parse's to check).
// Leaves `bytes` as they are; allocates nothing (but, at the first call, the table of the records'
// fields, when it throws std::bad_alloc).
bool lengths_fit(grpc::ByteBuffer& bytes);
// The same for a response's bytes in one piece, `size` bytes at `data`.
bool lengths_fit(const std::uint8_t* data, std::size_t size);

}  // namespace quorvane_protocol::transport
