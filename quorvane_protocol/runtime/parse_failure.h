// Why bytes that should hold a platform record fail to parse. The record library only says that a
// parse failed; a log line that tells the operator which field was bad is worth a second look at
// the bytes.
//
// Free functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace quorvane_protocol::runtime {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), which the record library demands of every proto3 `string` field.
bool is_valid_utf8(std::string_view text);

// The reason why `bytes` do not parse as a record of `type`: "field <full name> holds invalid
// UTF-8" for the first such string field found (nested records, lists and maps included), "the
// bytes are not valid wire data" when they are not well-formed at the wire level (the whole record
// or a nested one), otherwise "the record library rejected them". Never throws an ordinary error.
std::string describe_parse_failure(const google::protobuf::Descriptor& type, std::string_view bytes);

}  // namespace quorvane_protocol::runtime
