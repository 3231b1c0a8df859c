// What every launch of the ffmpeg and ffprobe programs shares: the default protocol whitelist, the
// credential header and its redaction before a command line is logged, and the redactor of what the
// programs write about their input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/redaction/redactor.h"

namespace quorvane_protocol::utils {

// The protocols ffprobe and ffmpeg may use to read an input when the caller gives no other list.
inline constexpr std::string_view DEFAULT_PROTOCOL_WHITELIST = "https,tcp,tls,crypto";

// What redact_args puts in place of a credential header.
inline constexpr std::string_view kRedactedAuthorizationHeader = "Authorization: Key ***REDACTED***";

// Returns a copy of `args` in which the value after every "-headers" argument that contains
// "Authorization" (case-sensitive) is replaced, whole, by kRedactedAuthorizationHeader. `args` is
// left unchanged. Pure; safe from any thread.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// The "-headers" value that sends `credential` with every request of ffmpeg or ffprobe: the
// header line "Authorization: Key <credential>" ended by CRLF, as both programs expect each header
// to end. Pure.
std::string authorization_header(std::string_view credential);

// Makes what ffmpeg or ffprobe write fit for a log line or a notice, knowing the secrets of the
// input they were given and of the credential they send: the redaction of every printed text
// (redaction/redactor.h), one set of rules for the programs' output, record dumps and the task's own
// lines.
using ChildOutputRedactor = redaction::Redactor;

}  // namespace quorvane_protocol::utils
