// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The one text form through which platform records reach a log, stdout or an error text.
//
// Credentials travel inside records (an auto-annotation request's `authorization_value`, tokens and
// keys of other records, URLs with user info or signed queries) and must never be printed. These
// functions render any record in Protocol Buffers text format with the value of every field or map
// key that names a credential (redaction/secret_names.h) replaced by kMaskedValue, and every other
// string passed through redaction::redact_value (one URL when the whole value is one; otherwise
// text whose URLs, user info, request targets and the values of credential keys and headers
// ("password=...", {"token": "..."}, "Authorization: ...") lose their secrets, by the rules of
// redaction/redactor.h), wherever it sits: nested messages, repeated fields, map keys and
// values, and oneof members. Bytes fields hold payloads and are left as they are, unless their
// name names a credential. The caller's record is never modified.
// All functions are safe to call from several threads on records that no thread is writing.
#pragma once

#include <string>
#include <string_view>


namespace google::protobuf {
class Message;
}

namespace quorvane_protocol::runtime {

// What a credential's value is replaced with.
inline constexpr std::string_view kMaskedValue = "***";

// Replaces every non-empty credential value in `record` (at any depth) with kMaskedValue and
// redacts the URLs of every other string, in place. Returns the number of values changed. For
// callers that own a copy; never fails.
int mask_secrets(google::protobuf::Message& record);

// Multi-line text format (each set field on a line of its own, "name: value"), with credentials
// masked, URLs redacted and unknown fields left out. Returns the text; never fails. Copies the
// record only when something in it needs hiding.
std::string masked_text(const google::protobuf::Message& record);

// The same on a single line, for log lines that carry a record inline.
std::string masked_short_text(const google::protobuf::Message& record);

}  // namespace quorvane_protocol::runtime
