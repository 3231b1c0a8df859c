// What every launch of the ffmpeg and ffprobe programs shares: the default protocol whitelist, the
// redaction of the credential header before a command line is logged, and the redaction of what
// the programs write about their input.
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

// `text` (what ffmpeg or ffprobe wrote about their input) fit for a log line or a notice: every
// occurrence of `input_url` is replaced by its redacted form (runtime::redact_url), and every other
// URL in the text ("scheme://" up to a blank, a quote or an angle bracket) loses its user info and
// query values the same way. Any bytes are accepted; nothing else changes. Pure; safe from any
// thread.
std::string redact_child_output(std::string_view text, std::string_view input_url);

}  // namespace quorvane_protocol::utils
