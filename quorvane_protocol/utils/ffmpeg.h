// What every launch of the ffmpeg and ffprobe programs shares: the default protocol whitelist and
// the redaction of the credential header before a command line is logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::utils {

// The protocols ffprobe and ffmpeg may use to read an input when the caller gives no other list.
inline constexpr std::string_view DEFAULT_PROTOCOL_WHITELIST = "https,tcp,tls,crypto";

// What redact_args puts in place of a credential header.
inline constexpr std::string_view kRedactedAuthorizationHeader = "Authorization: Key ***REDACTED***";

// Returns a copy of `args` in which the value after every "-headers" argument that contains
// "Authorization" (case-sensitive) is replaced, whole, by kRedactedAuthorizationHeader. `args` is
// left unchanged. Pure; safe from any thread.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

}  // namespace quorvane_protocol::utils
