/*
 * Builds the credential header line that ffmpeg and ffprobe send, and replaces that line in a copy
 * of a command line before the copy is logged.
 */
#include "quorvane_protocol/task/ffmpeg.h"

namespace quorvane_protocol::utils {

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> redacted = args;
  // Stops before the last argument so args[i + 1] always exists; a trailing "-headers" with no
  // value after it is copied unchanged.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-headers" && args[i + 1].find("Authorization") != std::string::npos) {
      redacted[i + 1] = kRedactedAuthorizationHeader;
    }
  }
  return redacted;
}

std::string authorization_header(std::string_view credential) {
  return "Authorization: Key " + std::string(credential) + "\r\n";
}

}  // namespace quorvane_protocol::utils
