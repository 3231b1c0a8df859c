#include "quorvane_protocol/task/ffmpeg_command.h"

#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/settings.h"

namespace quorvane_protocol {

namespace utils {

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> redacted = args;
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

}  // namespace utils

std::vector<std::string> build_ffmpeg_args(const AutoAnnotationTaskSettings& settings,
                                           const std::string& video_url,
                                           const std::string& video_crossorigin,
                                           const std::string& authorization_value,
                                           int64_t highest_resolution_stream_index, int64_t sample_ms) {
  // No reading of commands from standard input, whatever it is.
  std::vector<std::string> args = {"ffmpeg", "-nostdin"};
  args.insert(args.end(), settings.FFMPEG_GLOBAL_ARGS.begin(), settings.FFMPEG_GLOBAL_ARGS.end());
  if (video_crossorigin == kUseCredentials) {
    args.push_back("-headers");
    args.push_back(utils::authorization_header(authorization_value));
  }
  args.push_back("-protocol_whitelist");
  args.push_back(settings.FFMPEG_PROTOCOL_WHITELIST);
  args.insert(args.end(), settings.FFMPEG_INPUT_ARGS.begin(), settings.FFMPEG_INPUT_ARGS.end());
  args.push_back("-i");
  args.push_back(video_url);
  args.insert(args.end(), settings.FFMPEG_OUTPUT_ARGS.begin(), settings.FFMPEG_OUTPUT_ARGS.end());
  args.push_back("-map");
  args.push_back("0:" + std::to_string(highest_resolution_stream_index));
  for (const char* arg : {"-copyts", "-codec", "mjpeg", "-f", "nut"}) args.push_back(arg);
  if (sample_ms != 0) {
    args.push_back("-r");
    args.push_back("1000/" + std::to_string(sample_ms));
  }
  args.push_back("pipe:1");
  return args;
}

std::string loggable_command_line(const std::vector<std::string>& args, const utils::ChildOutputRedactor* redactor) {
  std::vector<std::string> shown = utils::redact_args(args);
  // A video URL may carry a signed token in its query or user info.
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    if (shown[i] == "-i") shown[i + 1] = redactor ? (*redactor)(shown[i + 1]) : redaction::redact_reference(shown[i + 1]);
  }
  return runtime::shell_join(shown);
}

}  // namespace quorvane_protocol
