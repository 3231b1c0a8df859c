#include "quorvane_protocol/task/ffmpeg_command.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>

#include "quorvane_protocol/redaction/secret_names.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "quorvane_protocol/task/settings.h"
#include "quorvane_protocol/task/url_origin.h"

namespace quorvane_protocol::task {

namespace {

constexpr std::string_view kLineEnds = "\r\n";

// Each line of `value` (lines end at CR or LF, which are kept) passed through `line`.
template <typename Line>
std::string each_line(std::string_view value, Line&& line) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const std::size_t end = std::min(value.find_first_of(kLineEnds), value.size());
    line(value.substr(0, end), out);
    const std::size_t next = std::min(value.find_first_not_of(kLineEnds, end), value.size());
    out.append(value.substr(end, next - end));
    value.remove_prefix(next);
  }
  return out;
}

// "Name: value" lines, each shown as "Name: ***"; a line without a name is hidden whole.
std::string hidden_header_values(std::string_view headers) {
  return each_line(headers, [](std::string_view line, std::string& out) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out += redaction::kHidden;
      return;
    }
    out.append(line.substr(0, colon + 1));
    out += ' ';
    out += redaction::kHidden;
  });
}

// "name=value; attribute=..." lines, each with its value hidden and its name and attributes kept;
// a line without a name is hidden whole.
std::string hidden_cookie_values(std::string_view cookies) {
  return each_line(cookies, [](std::string_view line, std::string& out) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      out += redaction::kHidden;
      return;
    }
    const std::size_t attributes = std::min(line.find(';', equals), line.size());
    out.append(line.substr(0, equals + 1));
    out += redaction::kHidden;
    out.append(line.substr(attributes));
  });
}

// An option whose value is a credential: one whose value is a key by ffmpeg's own documentation
// (an SRTP master key, an RTMP connection's parameters, a decryption or activation key, an SRT
// passphrase), or one whose name names a credential ("-passphrase", "-decryption_key"), but for
// the options whose names only look like it ("-auth_type" names a scheme).
bool names_credential_option(std::string_view option) {
  static constexpr std::string_view kKeyOptions[] = {
      "srtp_in_params",  "srtp_out_params", "rtmp_conn",     "key",          "iv",
      "decryption_key",  "decryption_iv",   "encryption_key", "encryption_iv", "activation_bytes",
      "audible_key",     "audible_iv",      "audible_fixed_key", "passphrase", "hls_enc_key",
      "hls_enc_iv"};
  static constexpr std::string_view kNoSecret[] = {"auth_type"};
  if (option.size() < 2 || option[0] != '-' || option == "-headers" || option == "-cookies") return false;
  const std::string_view name = option.substr(1);
  const auto listed = [name](const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  if (listed(kKeyOptions)) return true;
  return !listed(kNoSecret) && redaction::is_secret_field_name(name);
}

// The option's name without its "-" and stream specifier ("-frames:v" -> "frames"); "" for an
// argument that is no option.
std::string_view option_name(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(1);
  return arg.substr(0, arg.find(':'));
}

// The value of the last "-ss" among the output options, unless they set "-output_ts_offset"
// themselves.
std::optional<std::string> output_seek_to_undo(const std::vector<std::string>& output_args) {
  std::optional<std::string> seek;
  for (size_t i = 0; i + 1 < output_args.size(); ++i) {
    const std::string_view name = option_name(output_args[i]);
    if (name == "output_ts_offset") return std::nullopt;
    if (name == "ss") seek = output_args[i + 1];
  }
  return seek;
}

// The value of the last "-ss" in `args`, or nullopt.
std::optional<std::string> last_seek(const std::vector<std::string>& args) {
  std::optional<std::string> seek;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (option_name(args[i]) == "ss") seek = args[i + 1];
  }
  return seek;
}

// Whether `args` hold an option named one of `names`.
template <size_t N>
bool holds_option(const std::vector<std::string>& args, const std::string_view (&names)[N]) {
  return std::any_of(args.begin(), args.end(), [&names](const std::string& arg) {
    const std::string_view name = option_name(arg);
    return !name.empty() && std::find(std::begin(names), std::end(names), name) != std::end(names);
  });
}

// A number of microseconds as ffmpeg reads a time in seconds: "-1.399999".
std::string seconds_text(std::chrono::microseconds time) {
  const long long us = time.count();
  const unsigned long long magnitude = us < 0 ? 0ULL - static_cast<unsigned long long>(us) : us;
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu.%06llu", us < 0 ? "-" : "", magnitude / 1000000, magnitude % 1000000);
  return text;
}

// Seconds from the probe, in microseconds; nullopt for none or a value that is not finite.
std::optional<std::chrono::microseconds> probed_microseconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || std::abs(*seconds) > 1e12) return std::nullopt;
  return std::chrono::microseconds(std::llround(*seconds * 1e6));
}

// Whether `args` hold a filter option whose graph one more "-vf" would replace or clash with.
bool holds_filter(const std::vector<std::string>& args) {
  static constexpr std::string_view kFilters[] = {"vf", "filter", "filter_script", "filter_complex", "lavfi",
                                                  "filter_complex_script"};
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    const std::string_view name = option_name(arg);
    return std::find(std::begin(kFilters), std::end(kFilters), name) != std::end(kFilters);
  });
}

}  // namespace

bool options_may_end_or_shift_picture(const AutoAnnotationTaskSettings& settings) {
  static constexpr std::string_view kAnywhere[] = {
      "t",  "to", "fs", "frames", "vframes", "ss", "sseof", "itsoffset", "itsscale", "output_ts_offset",
      "start_at_zero", "vf", "filter", "lavfi", "filter_complex", "filter_script", "filter_complex_script"};
  const auto reshapes = [](const std::vector<std::string>& args, bool input) {
    return std::any_of(args.begin(), args.end(), [input](const std::string& arg) {
      const std::string_view name = option_name(arg);
      if (name.empty()) return false;
      // An input's frame rate restamps its frames; an output's only picks among them.
      if (input && name == "r") return true;
      return std::find(std::begin(kAnywhere), std::end(kAnywhere), name) != std::end(kAnywhere);
    });
  };
  // Global options stand before the input: ffmpeg takes the ones that are input options as the
  // input's.
  return reshapes(settings.FFMPEG_GLOBAL_ARGS, true) || reshapes(settings.FFMPEG_INPUT_ARGS, true) ||
         reshapes(settings.FFMPEG_OUTPUT_ARGS, false);
}

std::vector<std::string> redact_args(const std::vector<std::string>& args, const redaction::Redactor& redactor) {
  std::vector<std::string> redacted;
  redacted.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = i > 0 ? std::string_view(args[i - 1]) : std::string_view();
    const std::string& arg = args[i];
    if (option == "-headers") {
      redacted.push_back(arg.find("Authorization") != std::string::npos ? std::string(kRedactedAuthorizationHeader)
                                                                        : hidden_header_values(arg));
    } else if (option == "-cookies") {
      redacted.push_back(hidden_cookie_values(arg));
    } else if (option == "-i") {
      redacted.push_back(redactor.reference(arg));
    } else if (names_credential_option(option) && !arg.empty()) {
      redacted.emplace_back(redaction::kHidden);
    } else {
      redacted.push_back(redactor(arg));
    }
  }
  return redacted;
}

std::string authorization_header(std::string_view credential) {
  return "Authorization: Key " + std::string(credential) + "\r\n";
}

std::chrono::microseconds FfmpegTiming::input_time(int64_t pts, int time_base_num, int time_base_den) const {
  long double ticks = static_cast<long double>(pts);
  if (shift_told) {
    // ffmpeg added the shift rounded to whole ticks of this time base.
    ticks -= static_cast<long double>(av_rescale_q(shift.count(), AVRational{1, 1000000},
                                                   AVRational{time_base_num, time_base_den}));
  }
  const long double seconds = ticks * time_base_num / time_base_den;
  std::chrono::microseconds time(static_cast<int64_t>(std::llround(static_cast<double>(seconds * 1e6L))));
  return shift_told ? time : time - shift;
}

FfmpegTiming ffmpeg_timing(const AutoAnnotationTaskSettings& settings, bool live, std::string_view format_name,
                           std::optional<double> container_start_seconds,
                           std::optional<double> stream_start_seconds, int64_t sample_ms) {
  static constexpr std::string_view kInputReshapes[] = {"ss", "sseof", "itsoffset", "seek_timestamp",
                                                        "start_at_zero"};
  static constexpr std::string_view kRates[] = {"r", "fpsmax", "fps_mode", "vsync", "enc_time_base"};
  FfmpegTiming timing;
  const bool rate_set = holds_option(settings.FFMPEG_GLOBAL_ARGS, kRates) ||
                        holds_option(settings.FFMPEG_OUTPUT_ARGS, kRates) ||
                        (sample_ms != 0 && sampling_args(settings, sample_ms).front() == "-r");
  if (!rate_set) timing.output_args = {"-enc_time_base", "-1"};
  if (holds_option(settings.FFMPEG_GLOBAL_ARGS, kInputReshapes) ||
      holds_option(settings.FFMPEG_INPUT_ARGS, kInputReshapes)) {
    timing.shift = -ffmpeg_time_origin(settings, format_name, container_start_seconds, stream_start_seconds);
    timing.shift_told = false;
    return timing;
  }
  const std::chrono::microseconds start = probed_microseconds(container_start_seconds).value_or(std::chrono::microseconds(0));
  const std::chrono::microseconds counted_from = live ? std::min(start, std::chrono::microseconds(0)) : start;
  timing.shift = std::chrono::microseconds(1) - counted_from;
  timing.input_args = {"-seek_timestamp", "1", "-itsoffset", seconds_text(timing.shift)};
  return timing;
}

std::vector<std::string> credential_args(std::string_view credential, std::string_view url) {
  std::vector<std::string> args = {"-headers", authorization_header(credential)};
  if (!credential.empty()) {
    args.emplace_back("-max_redirects");
    args.emplace_back("0");
    const std::optional<Origin> origin = origin_of(url);
    // Every request that carries the credential goes through the task's gate, which lets through
    // only those for the video's origin (credential_gate.h); without one the credential goes nowhere.
    const std::optional<std::string> gate = origin ? gate_for(credential, *origin) : std::nullopt;
    if (!gate) {
      throw runtime::RuntimeError("The task's credential goes only through a gate for the video's origin, and " +
                                  (origin ? origin->text() : std::string("a URL of no origin")) + " has none.");
    }
    args.emplace_back("-http_proxy");
    args.emplace_back(*gate);
    if (origin->scheme == "https") {
      args.emplace_back("-tls_verify");
      args.emplace_back("1");
    }
  }
  return args;
}

std::string input_protocol_whitelist(std::string_view whitelist, std::string_view credential, std::string_view url) {
  const std::optional<Origin> origin = credential.empty() ? std::nullopt : origin_of(url);
  if (!origin || origin->scheme != "https" || !gate_for(credential, *origin)) return std::string(whitelist);
  // The tunnel through the gate.
  return whitelist.empty() ? std::string("httpproxy") : std::string(whitelist) + ",httpproxy";
}

std::vector<std::string> build_ffmpeg_args(const AutoAnnotationTaskSettings& settings, const std::string& input_url,
                                           const std::optional<std::string>& credential,
                                           int64_t highest_resolution_stream_index, int64_t sample_ms,
                                           const FfmpegTiming& timing) {
  // No reading of commands from standard input, whatever it is. Before the operator's global
  // options, which may set the threshold otherwise.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-dts_delta_threshold",
                                   std::string(kNoTimestampJumpCorrection)};
  args.insert(args.end(), timing.input_args.begin(), timing.input_args.end());
  args.insert(args.end(), settings.FFMPEG_GLOBAL_ARGS.begin(), settings.FFMPEG_GLOBAL_ARGS.end());
  if (credential) {
    const std::vector<std::string> sent = credential_args(*credential, input_url);
    args.insert(args.end(), sent.begin(), sent.end());
  }
  args.push_back("-protocol_whitelist");
  args.push_back(credential ? input_protocol_whitelist(settings.FFMPEG_PROTOCOL_WHITELIST, *credential, input_url)
                            : settings.FFMPEG_PROTOCOL_WHITELIST);
  args.insert(args.end(), settings.FFMPEG_INPUT_ARGS.begin(), settings.FFMPEG_INPUT_ARGS.end());
  args.push_back("-i");
  args.push_back(input_url);
  args.insert(args.end(), settings.FFMPEG_OUTPUT_ARGS.begin(), settings.FFMPEG_OUTPUT_ARGS.end());
  args.insert(args.end(), timing.output_args.begin(), timing.output_args.end());
  if (std::optional<std::string> seek = output_seek_to_undo(settings.FFMPEG_OUTPUT_ARGS)) {
    args.push_back("-output_ts_offset");
    args.push_back(*seek);
  }
  args.push_back("-map");
  args.push_back("0:" + std::to_string(highest_resolution_stream_index));
  for (const char* arg : {"-codec", "mjpeg", "-f", "nut"}) args.push_back(arg);
  if (sample_ms != 0) {
    const std::vector<std::string> sampling = sampling_args(settings, sample_ms);
    args.insert(args.end(), sampling.begin(), sampling.end());
  }
  args.push_back("pipe:1");
  return args;
}

std::vector<std::string> sampling_args(const AutoAnnotationTaskSettings& settings, int64_t sample_ms) {
  const std::string period = std::to_string(sample_ms);
  if (holds_filter(settings.FFMPEG_GLOBAL_ARGS) || holds_filter(settings.FFMPEG_OUTPUT_ARGS)) {
    return {"-r", "1000/" + period};
  }
  // Periods since the first frame, a microsecond's worth of rounding forgiven: a frame exactly on
  // a multiple must not fall into the period before it.
  const auto periods = [&period](const char* t) {
    return std::string("floor((") + t + "-start_t)*1000/" + period + "+0.000001)";
  };
  return {"-vf", "select='isnan(prev_selected_t)+gte(" + periods("t") + "," + periods("prev_selected_t") + "+1)'"};
}

std::chrono::microseconds ffmpeg_time_origin(const AutoAnnotationTaskSettings& settings, std::string_view format_name,
                                            std::optional<double> container_start_seconds,
                                            std::optional<double> stream_start_seconds) {
  std::chrono::microseconds origin = probed_microseconds(container_start_seconds).value_or(std::chrono::microseconds(0));
  // Global options before the input are the input's.
  std::optional<std::string> seek = last_seek(settings.FFMPEG_INPUT_ARGS);
  if (!seek) seek = last_seek(settings.FFMPEG_GLOBAL_ARGS);
  const auto shifts_input = [](const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return option_name(arg) == "itsoffset"; });
  };
  // ffmpeg moves the start of such a format to its first enabled stream's, while it counts from the
  // input's own start.
  const std::string first_name(format_name.substr(0, format_name.find(',')));
  const AVInputFormat* format = first_name.empty() ? nullptr : av_find_input_format(first_name.c_str());
  const std::optional<std::chrono::microseconds> stream_start = probed_microseconds(stream_start_seconds);
  const bool counts_from_input_start =
      !seek && !shifts_input(settings.FFMPEG_INPUT_ARGS) && !shifts_input(settings.FFMPEG_GLOBAL_ARGS);
  if (format != nullptr && (format->flags & AVFMT_TS_DISCONT) != 0 && counts_from_input_start && stream_start &&
      *stream_start > origin) {
    origin = *stream_start;
  }
  int64_t seek_us = 0;
  if (seek && av_parse_time(&seek_us, seek->c_str(), 1) >= 0) origin += std::chrono::microseconds(seek_us);
  return origin;
}

std::string loggable_command_line(const std::vector<std::string>& args, const redaction::Redactor* redactor) {
  return runtime::shell_join(redactor != nullptr ? task::redact_args(args, *redactor) : task::redact_args(args));
}

}  // namespace quorvane_protocol::task
