#include "quorvane_protocol/task/video_metadata.h"

#include <locale.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/stderr_capture.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/utf8.h"
#include "quorvane_protocol/task/ffprobe_launch.h"

namespace quorvane_protocol::task {

using nlohmann::json;
using runtime::RuntimeError;
using runtime::ValueError;

namespace video_metadata_detail {
namespace {

// Python's float() spelling: white space, sign, digits with an optional fraction (at least one
// digit in all), an optional exponent; or inf, infinity, nan in any letter case.
bool is_float_spelling(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string lower;
  for (size_t j = i; j < text.size(); ++j) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
  }
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i, ++exponent_digits;
    }
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// The locale-independent "C" locale for strtod, created once.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string format_ffprobe_output_log(std::string_view output) {
  std::string decoded;
  decoded.reserve(output.size());
  size_t characters = 0;
  size_t cut = std::string::npos;  // byte length of the first LOG_BUFFER_LIMIT characters
  for (size_t i = 0; i < output.size();) {
    if (characters == LOG_BUFFER_LIMIT) cut = decoded.size();
    size_t invalid = 0;
    const size_t length = runtime::utf8_character_length(output.substr(i), &invalid);
    if (length > 0) {
      decoded.append(output.substr(i, length));
      i += length;
    } else {
      decoded.append(runtime::kReplacementCharacter);
      i += invalid;
    }
    ++characters;
  }
  if (characters <= LOG_BUFFER_LIMIT) return decoded;
  decoded.resize(cut);
  return decoded + "... (truncated, total " + std::to_string(characters) + " bytes)";
}

std::optional<int64_t> to_int(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = strip(value.get_ref<const std::string&>());
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  }
  errno = 0;
  const std::string digits(text);
  char* end = nullptr;
  const long long n = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || end != digits.c_str() + digits.size()) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<double> to_float(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(strip(value.get_ref<const std::string&>()));
  if (!is_float_spelling(text)) return std::nullopt;
  // Overflow gives an infinity and underflow zero, as Python's float() does.
  return strtod_l(text.c_str(), nullptr, c_locale());
}

}  // namespace video_metadata_detail

namespace {

using video_metadata_detail::to_float;
using video_metadata_detail::to_int;

// `text` cut as a child's line is cut for the log.
std::string cut_line(std::string_view text) {
  return runtime::valid_utf8_prefix(text, runtime::kMaxCapturedLineBytes);
}

// A raw report value as the warnings show it: texts unchanged, numbers in decimal, JSON's null and
// booleans as the platform's tooling prints them, anything else as compact JSON; cut as a line of
// ffprobe's is.
std::string plain_text(const json& value) {
  if (value.is_string()) return cut_line(value.get_ref<const std::string&>());
  if (value.is_null()) return std::string(runtime::kNoneText);
  if (value.is_boolean()) return std::string(runtime::format_bool(value.get<bool>()));
  if (value.is_number_float()) return runtime::format_float(value.get<double>());
  return cut_line(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

const json& member_or(const json& object, const char* key, const json& fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// A stream that ffprobe marks as an attached picture: cover art, a thumbnail, shown once.
bool is_attached_picture(const json& stream) {
  const auto disposition = stream.find("disposition");
  if (disposition == stream.end() || !disposition->is_object()) return false;
  const auto attached = disposition->find("attached_pic");
  return attached != disposition->end() && to_int(*attached).value_or(0) != 0;
}

// A stream that may carry the picture: a video stream, or one whose type the report does not give.
bool is_video_stream(const json& stream) {
  const auto type = stream.find("codec_type");
  return type == stream.end() || (type->is_string() && *type == "video");
}

// A finite number of seconds as the report gives it; nullopt for anything else.
std::optional<double> finite_seconds(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const std::optional<double> seconds = to_float(*it);
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return seconds;
}

// A Matroska DURATION tag, "HH:MM:SS.nnnnnnnnn", in seconds; nullopt for any other text.
std::optional<double> clock_text_seconds(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const auto whole = [](std::string_view digits) -> std::optional<double> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return std::stod(std::string(digits));
  };
  const std::optional<double> hours = whole(std::string_view(text).substr(0, first));
  const std::optional<double> minutes = whole(std::string_view(text).substr(first + 1, second - first - 1));
  const std::string_view rest = std::string_view(text).substr(second + 1);
  if (!hours || !minutes || rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) return std::nullopt;
  const std::optional<double> seconds = to_float(json(std::string(rest)));
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

std::string optional_seconds_text(const std::optional<double>& seconds) {
  return seconds ? runtime::format_float(*seconds) : std::string(runtime::kNoneText);
}

// The last `count` non-empty lines of `text` ("\n" and "\r" both end a line), each cut to
// runtime::kMaxCapturedLineBytes without splitting a character, as valid UTF-8.
std::vector<std::string> last_probe_error_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t end = text.size();
  while (end > 0 && lines.size() < count) {
    const size_t start = text.find_last_of("\r\n", end - 1);
    const size_t begin = start == std::string_view::npos ? 0 : start + 1;
    if (begin < end) lines.push_back(text.substr(begin, end - begin));
    if (start == std::string_view::npos) break;
    end = start;
  }
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    shown.push_back(runtime::valid_utf8_prefix(*it, runtime::kMaxCapturedLineBytes));
  }
  return shown;
}

std::string seconds_text(std::chrono::steady_clock::duration timeout) {
  const double seconds = std::chrono::duration<double>(timeout).count();
  if (seconds == std::floor(seconds) && std::abs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return runtime::format_float(seconds);
}

}  // namespace

VideoMetadata::VideoMetadata(std::shared_ptr<quorvane::Logger> logger) : logger_(std::move(logger)) {}

void VideoMetadata::set_format_name(const json& value) { format_name = plain_text(value); }

void VideoMetadata::set_highest_resolution_stream_index(const json& value) {
  const auto n = to_int(value);
  if (n && *n >= 0) {
    highest_resolution_stream_index = *n;
  } else {
    logger_->warning("Invalid stream index value: %s", plain_text(value));
  }
}

void VideoMetadata::set_width(const json& value) {
  const auto n = to_int(value);
  if (n && *n > 0) {
    width = *n;
  } else {
    logger_->warning("Invalid width value: %s", plain_text(value));
  }
}

void VideoMetadata::set_height(const json& value) {
  const auto n = to_int(value);
  if (n && *n > 0) {
    height = *n;
  } else {
    logger_->warning("Invalid height value: %s", plain_text(value));
  }
}

void VideoMetadata::set_duration_seconds(const json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == "N/A") {
    duration_seconds = -1.0;
    return;
  }
  const auto d = to_float(value);
  if (d && *d >= 0) {
    duration_seconds = *d;
  } else {
    logger_->warning("Invalid duration value: %s", plain_text(value));
  }
}

std::string VideoMetadata::str() const {
  return "[format_name: " + format_name +
         "; highest_resolution_stream_index: " + std::to_string(highest_resolution_stream_index) +
         "; width: " + std::to_string(width) + "; height: " + std::to_string(height) +
         "; duration_seconds: " + runtime::format_float(duration_seconds) +
         "; video_start_seconds: " + optional_seconds_text(video_start_seconds) +
         "; video_duration_seconds: " + optional_seconds_text(video_duration_seconds) + "]";
}

std::optional<double> VideoMetadata::video_end_seconds() const {
  if (!video_start_seconds || !video_duration_seconds) return std::nullopt;
  return *video_start_seconds + *video_duration_seconds;
}

VideoMetadata VideoMetadata::from_ffprobe_output(std::string_view output,
                                                 std::shared_ptr<quorvane::Logger> logger) {
  VideoMetadata metadata(logger);
  json report;
  // Rendering a value for a warning walks it recursively: a deep report would exhaust the stack.
  const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
    if (depth >= kMaxReportDepth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      throw ValueError("invalid ffprobe report: nested deeper than " + std::to_string(kMaxReportDepth) +
                       " levels");
    }
    return true;
  };
  try {
    report = json::parse(output, limit_depth);
  } catch (const json::exception& e) {
    // The reader's error quotes the token it stopped at, whole.
    throw ValueError("invalid ffprobe report: " + cut_line(e.what()));
  }
  if (!report.is_object()) throw ValueError("invalid ffprobe report: not a JSON object");

  static const json kZero = 0;
  static const json kEmptyArray = json::array();
  static const json kEmptyObject = json::object();
  const json& streams = member_or(report, "streams", kEmptyArray);
  if (!streams.is_array()) throw ValueError("invalid ffprobe report: \"streams\" is not an array");
  // Pixel counts can exceed 64 bits for absurd reports; compare them exactly.
  std::optional<__int128> max_resolution;
  const json* chosen = nullptr;
  const json* unsized = nullptr;  // the first video stream of unknown size
  for (const json& stream : streams) {
    if (!stream.is_object()) {
      throw ValueError("invalid ffprobe report: a stream is not a JSON object");
    }
    // Cover art is no picture of the video, however large it is.
    if (!is_video_stream(stream) || is_attached_picture(stream)) continue;
    metadata.has_video_stream = true;
    const json& width_raw = member_or(stream, "width", kZero);
    const json& height_raw = member_or(stream, "height", kZero);
    const int64_t width = to_int(width_raw).value_or(0);
    const int64_t height = to_int(height_raw).value_or(0);
    if (width <= 0 || height <= 0) {
      logger->warning("Invalid width and/or height values: %s, %s", plain_text(width_raw),
                      plain_text(height_raw));
      // ffprobe tells no size of a picture whose first key frame lies beyond what it reads (a
      // capture begun after a key frame of a long group): it is still the video, which ffmpeg
      // reads from that key frame on.
      if (unsized == nullptr) unsized = &stream;
      continue;
    }
    const __int128 resolution = static_cast<__int128>(width) * height;
    if (!max_resolution || resolution > *max_resolution) {
      max_resolution = resolution;
      metadata.set_highest_resolution_stream_index(member_or(stream, "index", kZero));
      metadata.set_width(width);
      metadata.set_height(height);
      chosen = &stream;
    }
  }

  // A video stream always, one of unknown size when no other is: never a stream of another kind.
  if (chosen == nullptr && unsized != nullptr) {
    metadata.set_highest_resolution_stream_index(member_or(*unsized, "index", kZero));
    chosen = unsized;
  }

  const json& format = member_or(report, "format", kEmptyObject);
  if (!format.is_object()) throw ValueError("invalid ffprobe report: \"format\" is not an object");
  static const json kEmptyText = "";
  const json& format_name = member_or(format, "format_name", kEmptyText);
  metadata.set_format_name(format_name);
  // ffprobe leaves "duration" out for an input that has none: a live one.
  static const json kNotAvailable = "N/A";
  metadata.set_duration_seconds(member_or(format, "duration", kNotAvailable));

  metadata.start_seconds = finite_seconds(format, "start_time");
  if (chosen != nullptr && metadata.duration_seconds >= 0) {
    metadata.video_start_seconds = finite_seconds(*chosen, "start_time");
    std::optional<double> duration = finite_seconds(*chosen, "duration");
    if (!duration) {
      const auto tags = chosen->find("tags");
      if (tags != chosen->end() && tags->is_object() && tags->contains("DURATION")) {
        duration = clock_text_seconds(tags->at("DURATION"));
      }
    }
    // The container runs as its only stream does; a playlist's streams (audio beside the picture,
    // another variant's) all run as the playlist, which ffprobe tells no stream's span of.
    if (streams.size() == 1 || metadata.format_name == "hls") {
      if (!metadata.video_start_seconds) metadata.video_start_seconds = finite_seconds(format, "start_time");
      if (!duration) duration = metadata.duration_seconds;
    }
    if (duration && *duration > 0) metadata.video_duration_seconds = duration;
  }
  return metadata;
}

VideoMetadata get_video_metadata(const std::string& video_input,
                                 std::shared_ptr<quorvane::Logger> logger,
                                 const std::string& api_key,
                                 std::string_view ffmpeg_protocol_whitelist,
                                 std::chrono::steady_clock::duration timeout,
                                 std::shared_ptr<runtime::ChildCanceller> canceller) {
  std::vector<std::string> args{"ffprobe"};
  if (!api_key.empty()) {
    const std::vector<std::string> sent = credential_args(api_key, video_input);
    args.insert(args.end(), sent.begin(), sent.end());
  }
  args.emplace_back("-protocol_whitelist");
  args.emplace_back(input_protocol_whitelist(ffmpeg_protocol_whitelist, api_key, video_input));
  args.emplace_back("-i");
  const size_t input_position = args.size();
  args.push_back(video_input);
  for (const char* option : {"-hide_banner", "-v", "warning", "-show_entries", kProbeEntries, "-of", "json"}) {
    args.emplace_back(option);
  }

  const redaction::Redactor redact(video_input, api_key);
  auto child = launch_ffprobe(args, input_position, redact, *logger, canceller, kMaxReportBytes);

  runtime::ChildOutput output;
  try {
    output = child->communicate(timeout);
  } catch (const runtime::TimeoutError&) {
    logger->error("Killing ffprobe process after %s sec timeout", seconds_text(timeout));
    child->kill();
    // Bounded: the killed group closes the pipes, and what else holds them is not waited for.
    output = child->communicate();
  }

  logger->debug("ffprobe finished with return code %d", output.returncode);
  if (output.returncode != 0 && canceller && canceller->cancelled()) {
    throw runtime::CancelledError("ffprobe was stopped before it finished");
  }
  // Redacted before the rendering cuts it, so a cut never leaves half a secret behind. ffprobe's
  // lines are kept, but where they quote the input a line break of the input's would start a line
  // of the log that ffprobe never wrote.
  const std::string shown_input = redact(video_input);
  const auto redacted = [&](const std::string& data) {
    return runtime::escape_quoted_text(redact(data), shown_input);
  };
  logger->debug("ffprobe stdout: %s", video_metadata_detail::format_ffprobe_output_log(redacted(output.stdout_data)));
  const std::string shown_stderr = redacted(kept_probe_stderr(output.stderr_data, output.stderr_dropped));
  const std::string stderr_log = video_metadata_detail::format_ffprobe_output_log(shown_stderr);
  if (!stderr_log.empty()) logger->warning("ffprobe stderr: %s", stderr_log);

  if (output.returncode != 0) {
    // ffprobe says why in its last lines (a server's refusal, a protocol off the whitelist, a
    // container it cannot read); whoever gets the error learns it too, with what the log hides
    // hidden. The log line's copy is cut from the start, so the lines come from the whole output.
    std::string message = "ffprobe failed with non-zero exit code: " + std::to_string(output.returncode);
    const std::vector<std::string> lines = last_probe_error_lines(shown_stderr, kProbeErrorLinesReported);
    if (!lines.empty()) message += "\nffprobe stderr:";
    for (const std::string& line : lines) message += "\n" + line;
    throw RuntimeError(message);
  }
  if (output.stdout_cut) {
    throw ValueError("invalid ffprobe report: longer than " + std::to_string(kMaxReportBytes) + " bytes");
  }
  // The whole report, not the log line's copy, which is cut for long reports.
  return VideoMetadata::from_ffprobe_output(output.stdout_data, std::move(logger));
}

}  // namespace quorvane_protocol::task
