// What every launch of the ffmpeg and ffprobe programs shares: the default protocol whitelist, the
// credential header and its redaction before a command line is logged, and the redaction of what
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

// The "-headers" value that sends `credential` with every request of ffmpeg or ffprobe: the
// header line "Authorization: Key <credential>" ended by CRLF, as both programs expect each header
// to end. Pure.
std::string authorization_header(std::string_view credential);

// Makes what ffmpeg or ffprobe write fit for a log line or a notice, knowing the secrets of the
// input they were given. At their own verbose levels the programs echo their options, the request
// lines and the headers they send, so a secret shows up anywhere, not only inside a URL:
//  - every occurrence of `input_url` is replaced by its redacted form (runtime::redact_whole_url);
//  - elsewhere every occurrence of a secret is replaced by "***", whatever the text around it: the
//    credential, the URL's password, each value of its query and fragment (a bare item counts as a
//    value), each also in its percent-decoded form, and the Basic authorisation token that HTTP
//    sends for the user info;
//  - every other URL ("scheme://" up to a blank, a quote or an angle bracket) loses its user info
//    and query values (runtime::redact_url).
// Which "@" ends the user info of an odd URL is not guessed: the secrets of every reading are
// replaced. Short secrets are replaced all the same, even where the text holds them by chance.
// Any bytes are accepted. Immutable after construction: safe to use from several threads.
class ChildOutputRedactor {
 public:
  explicit ChildOutputRedactor(std::string_view input_url = {}, std::string_view credential = {});

  // Returns `text` redacted as above.
  std::string operator()(std::string_view text) const;

  // The secrets replaced outside the input's own occurrences, longest first.
  const std::vector<std::string>& secrets() const noexcept { return secrets_; }

 private:
  std::string input_url_;
  std::string redacted_input_;
  std::vector<std::string> secrets_;
};

// ChildOutputRedactor(input_url, credential)(text).
std::string redact_child_output(std::string_view text, std::string_view input_url,
                                std::string_view credential = {});

}  // namespace quorvane_protocol::utils
