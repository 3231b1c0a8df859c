// The one text form through which platform records reach a log, stdout or an error text.
//
// Credentials travel inside records (an auto-annotation request's `authorization_value`, tokens and
// keys of other records) and must never be printed. These functions render any record in Protocol
// Buffers text format with every credential replaced by kMaskedValue, wherever it sits: nested
// messages, repeated fields, map values and oneof members. The caller's record is never modified.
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

// True when a field (or map key) of this name holds a credential: "authorization_value",
// "authorization", or a name with a "_"-separated word "pat", "token", "password" or "secret", or
// containing "api_key"/"apikey" (case-insensitive). "pattern" or "max_tokens_per_pattern" words do
// not count; only string and bytes values are masked, so numeric fields such as "max_tokens" keep
// their values.
bool is_secret_field_name(std::string_view name) noexcept;

// Replaces every non-empty credential value in `record` (at any depth) with kMaskedValue, in place.
// Returns the number of values replaced. For callers that own a copy; never fails.
int mask_secrets(google::protobuf::Message& record);

// Multi-line text format (each set field on a line of its own, "name: value"), with credentials
// masked and unknown fields left out. Returns the text; never fails. Copies the record only when it
// holds a credential.
std::string masked_text(const google::protobuf::Message& record);

// The same on a single line, for log lines that carry a record inline.
std::string masked_short_text(const google::protobuf::Message& record);

}  // namespace quorvane_protocol::runtime
