// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Why bytes that should hold a platform record fail to parse. The record library only says that a
// parse failed; a log line that tells the operator which field was bad is worth a second look at
// the bytes.
//
// The look reads the bytes where they lie (nothing is copied, however deep the record nests), goes
// at most kParseFailureMaxDepth levels deep and examines at most kParseFailureByteBudget bytes, so
// that it costs a few milliseconds whatever the size of the record.
//
// Free functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
namespace io {
class ZeroCopyInputStream;
}
}  // namespace google::protobuf

namespace quorvane_protocol::runtime {

// The nesting the record library parses; a record nested deeper fails for that alone.
inline constexpr int kParseFailureMaxDepth = 100;
// How many bytes of tags and text a look examines before it gives up. Payloads (bytes fields,
// numbers, fields the record does not know) are stepped over without being examined.
inline constexpr std::size_t kParseFailureByteBudget = std::size_t{4} << 20;

// The reason why the bytes of `input` (from where it stands to its end) do not parse as a record of
// `type`: "field <full name> holds invalid UTF-8" for the first such string field found (nested
// records, lists and maps included), "the bytes are not valid wire data" when they are not
// well-formed at the wire level (the whole record or a nested one), "the record nests deeper than
// 100 levels", otherwise "the record library rejected them" (with ", no fault found in the first N
// bytes examined" when the budget ran out first). Consumes `input`. Never throws an ordinary error.
std::string describe_parse_failure(const google::protobuf::Descriptor& type,
                                   google::protobuf::io::ZeroCopyInputStream& input);

// The same for bytes in one piece.
std::string describe_parse_failure(const google::protobuf::Descriptor& type, std::string_view bytes);

}  // namespace quorvane_protocol::runtime
