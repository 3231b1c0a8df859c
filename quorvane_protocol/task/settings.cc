#include "quorvane_protocol/task/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <variant>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

runtime::ValueError conversion_error(const std::string& name, std::string_view kind,
                                     std::string_view text) {
  return runtime::ValueError(name + ": invalid " + std::string(kind) + " value '" +
                             std::string(text) + "'");
}

// An optionally signed decimal integer with white space around it.
int64_t parse_integer(const std::string& name, const std::string& text) {
  const std::string_view body = trim(text);
  size_t i = 0;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
  if (i == body.size()) throw conversion_error(name, "integer", text);
  for (size_t j = i; j < body.size(); ++j) {
    if (!is_digit(body[j])) throw conversion_error(name, "integer", text);
  }
  const std::string digits(body);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE) throw conversion_error(name, "integer", text);
  return value;
}

// A decimal number (integer, fractional or exponent form, optionally signed) with white space
// around it, as a duration rounded to the nearest microsecond.
Duration parse_seconds(const std::string& name, const std::string& text) {
  const std::string_view body = trim(text);
  size_t i = 0;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) throw conversion_error(name, "seconds", text);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) throw conversion_error(name, "seconds", text);
  }
  if (i != body.size()) throw conversion_error(name, "seconds", text);
  const std::string number(body);
  const double seconds = std::strtod(number.c_str(), nullptr);
  const double micros = std::nearbyint(seconds * 1e6);
  // 2^63 is exactly representable; anything at or beyond it does not fit a duration.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(micros) || micros >= kLimit || micros < -kLimit) {
    throw runtime::ValueError(name + ": seconds value out of range '" + std::string(text) + "'");
  }
  return Duration(static_cast<Duration::rep>(micros));
}

template <typename T, typename Convert>
void read_setting(const EnvLookup& env, const std::string& name, T& field, Convert convert) {
  if (std::optional<std::string> text = env(name)) field = convert(name, *text);
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> _args_from_env(const EnvLookup& env, const std::string& name,
                                        const std::vector<std::string>& default_value) {
  std::optional<std::string> text = env(name);
  if (!text) return default_value;
  try {
    return runtime::shell_split(*text);
  } catch (const runtime::ValueError& e) {
    // The text is not repeated: an argument list may carry a credential.
    throw runtime::ValueError(name + ": " + e.what());
  }
}

AutoAnnotationTaskSettings compute_auto_annotation_task_settings(const EnvLookup& env) {
  AutoAnnotationTaskSettings s;
  const auto integer = [](const std::string& name, const std::string& text) {
    return parse_integer(name, text);
  };
  const auto seconds = [](const std::string& name, const std::string& text) {
    return parse_seconds(name, text);
  };
  const auto whole_seconds = [](const std::string& name, const std::string& text) {
    const int64_t value = parse_integer(name, text);
    constexpr int64_t kMax = std::numeric_limits<Duration::rep>::max() / 1000000;
    if (value > kMax || value < -kMax) {
      throw runtime::ValueError(name + ": seconds value out of range '" + text + "'");
    }
    return Duration(std::chrono::seconds(value));
  };
  const auto text = [](const std::string&, const std::string& value) { return value; };

  read_setting(env, "QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", s.ANNOTATIONS_UPLOAD_BATCH_SIZE, integer);
  read_setting(env, "QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
               s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, seconds);
  read_setting(env, "QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, integer);
  read_setting(env, "QUORVANE_FFMPEG_PROTOCOL_WHITELIST", s.FFMPEG_PROTOCOL_WHITELIST, text);
  read_setting(env, "QUORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", s.FRAME_DELAY_SYNC_INTERVAL, seconds);
  read_setting(env, "QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", s.FRAME_DELAY_SKIP, whole_seconds);
  read_setting(env, "QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS", s.FRAME_DELAY_STOP, whole_seconds);
  read_setting(env, "QUORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
               s.FRAME_DROP_CHANCE_UPDATE_INTERVAL, seconds);
  read_setting(env, "QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", s.METRICS_UPLOAD_INTERVAL, seconds);
  read_setting(env, "QUORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", s.TIME_OF_DAY_REFRESH_INTERVAL,
               seconds);
  read_setting(env, "QUORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS",
               s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL, seconds);
  read_setting(env, "QUORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", s.TIME_OF_DAY_INACTIVE_MAX_WAIT,
               seconds);
  s.FFMPEG_GLOBAL_ARGS = _args_from_env(env, "QUORVANE_FFMPEG_GLOBAL_ARGS", s.FFMPEG_GLOBAL_ARGS);
  s.FFMPEG_INPUT_ARGS = _args_from_env(env, "QUORVANE_FFMPEG_INPUT_ARGS", s.FFMPEG_INPUT_ARGS);
  s.FFMPEG_OUTPUT_ARGS = _args_from_env(env, "QUORVANE_FFMPEG_OUTPUT_ARGS", s.FFMPEG_OUTPUT_ARGS);
  return s;
}

const AutoAnnotationTaskSettings& auto_annotation_task_settings() {
  static const std::variant<AutoAnnotationTaskSettings, runtime::ValueError> loaded =
      []() -> std::variant<AutoAnnotationTaskSettings, runtime::ValueError> {
    try {
      return compute_auto_annotation_task_settings(process_env);
    } catch (const runtime::ValueError& e) {
      return e;
    }
  }();
  if (const auto* error = std::get_if<runtime::ValueError>(&loaded)) throw *error;
  return std::get<AutoAnnotationTaskSettings>(loaded);
}

}  // namespace quorvane_protocol
