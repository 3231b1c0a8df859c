// What every launch of the ffmpeg and ffprobe programs shares: the default protocol whitelist, the
// credential header and its redaction before a command line is logged, and the redaction of what
// the programs write about their input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/utils/string_set_finder.h"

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
// input they were given. At their own verbose levels the programs echo their options, the request
// lines and the headers they send, and the targets of redirects, which the task never knew. So,
// for each piece of text between the occurrences of `input_url`:
//  1. the text itself is scanned: every URL ("scheme://" up to a blank, a control character, a
//     quote, an angle bracket or a backquote) loses its user info and every query and fragment
//     value (runtime::redact_whole_url); every path with a query (a token that starts with "/",
//     as in "request: GET /v?sig=x HTTP/1.1") and the target of a "Location:" header lose every
//     query and fragment value; and the value of a header whose name names a credential
//     ("Authorization: Basic ...", "Cookie: ...") is hidden, the scheme word of an authorization
//     kept;
//  2. then every occurrence of a known secret of 4 bytes or more is replaced by "***", whatever the
//     text around it: the credential, the input's password and each value of its query and
//     fragment (a bare item counts as a value), each also percent-decoded, and the Basic
//     authorisation token that HTTP sends for its user info. A URL or path does not end inside a
//     known secret. A shorter secret is hidden only where step 1 hides it, as a URL's value: it
//     would otherwise break every URL and number of the line (":" or "1").
// Every occurrence of `input_url` is replaced by its redacted form (runtime::redact_url_reference
// with its known secrets hidden). The user info of the input is read as this library's URL
// parser reads it and as ffmpeg does (the last "@" before the first "/", "?" or "#"), its query as
// both do. Building costs time and memory linear in the sizes of `input_url` and `credential`;
// redacting costs time linear in the text's size, whatever the number of secrets. Any bytes are
// accepted. Immutable after construction: safe to use from several threads.
class ChildOutputRedactor {
 public:
  explicit ChildOutputRedactor(std::string_view input_url = {}, std::string_view credential = {});

  // Returns `text` redacted as above.
  std::string operator()(std::string_view text) const;

  // The secrets replaced outside the input's own occurrences, longest first.
  const std::vector<std::string>& secrets() const noexcept { return secrets_; }

  // What the redactor holds in memory, in bytes: for callers that check that it stays small.
  std::size_t memory_bytes() const noexcept;

 private:
  // Appends `segment` (text without an occurrence of the input) redacted to `out`.
  void redact_segment(std::string_view segment, std::string& out) const;

  std::string input_url_;
  std::string redacted_input_;
  std::vector<std::string> secrets_;
  StringSetFinder finder_;
};

// ChildOutputRedactor(input_url, credential)(text).
std::string redact_child_output(std::string_view text, std::string_view input_url,
                                std::string_view credential = {});

}  // namespace quorvane_protocol::utils
