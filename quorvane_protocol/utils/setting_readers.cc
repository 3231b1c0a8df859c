/*
 * Reads environment setting texts as integers, decimal seconds, flags and argument lists, and
 * words the errors and warnings about texts it cannot use. The pure text rules return nullopt, or
 * off for a flag, on text they refuse. The setting readers call those rules and throw
 * runtime::ValueError with invalid_value_text when a rule refuses. read_flag_setting instead reads
 * a doubtful flag as off and logs it through warn_once, which keeps one process-wide set of the
 * variable names already warned about, guarded by a mutex.
 */
#include "quorvane_protocol/utils/setting_readers.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol::utils {

namespace {

// The range '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage return; no
// byte outside these and space counts as blank.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only `text` is folded, and only ASCII A to Z, so `lower` must already be lower case: "TRUE"
// matches "true", but "true" never matches "TRUE".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> read_integer(std::string_view text, int64_t min, int64_t max) noexcept {
  std::string_view digits = trim(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A text of blanks only, or a lone sign, has no digits left and is refused here.
  if (digits.empty()) return std::nullopt;
  // Accumulated towards the sign, so the most negative value reads without overflow.
  int64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      // This checks before the step that value * 10 - digit stays at or above the minimum. For
      // example, after -922337203685477580 with a last digit 8, (min + 8) / 10 is
      // -922337203685477580, so the value passes and ends exactly at the minimum; a last digit 9
      // gives a bound of -922337203685477579 and is refused.
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  // Bounds are checked once the whole text has read, so "0012" with min 1 reads as 12, and text
  // beyond int64 was already refused above whatever the bounds.
  if (value < min || value > max) return std::nullopt;
  return value;
}

// The grammar is checked by hand before strtod runs, so hex, "inf", "nan" and trailing text never
// reach it. `digits` counts integer and fraction digits together, so ".5" and "5." pass while "."
// is refused.
std::optional<double> read_decimal(std::string_view text) noexcept {
  const std::string_view body = trim(text);
  size_t i = 0;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
  size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Anything left after the number, such as the "s" in "1.5s", refuses the whole text.
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated text; a setting is short, so the copy is cheap.
  const std::string number(body);
  return std::strtod(number.c_str(), nullptr);
}

std::optional<std::chrono::microseconds> seconds_to_microseconds(double seconds) noexcept {
  // For example, 1.5 s gives 1500000 µs, and 0.0000004 s rounds to 0 µs, which
  // read_seconds_setting with kAboveZero then refuses.
  const double micros = std::nearbyint(seconds * 1e6);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The test admits -2^63 itself, the least int64; at or past +2^63 the cast below would not fit,
  // so such values return nullopt before it.
  if (!std::isfinite(micros) || micros >= kLimit || micros < -kLimit) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(micros));
}

// Nothing is trimmed here, so "Yes" and "TRUE" read on while " true" with a blank reads off.
bool read_flag(std::string_view text) noexcept {
  return equals_ignoring_case(text, "true") || equals_ignoring_case(text, "1") || equals_ignoring_case(text, "yes");
}

// An unset variable falls back to the flag's default text, which goes through the same rule.
bool read_flag(const FlagSetting& setting, std::optional<std::string_view> value) noexcept {
  return read_flag(value.value_or(setting.default_text));
}

// For example, min 1, max 64 and text "0" throw "... '0' is not a whole number from 1 to 64".
int64_t read_integer_setting(EnvironmentVariable variable, std::string_view text, int64_t min, int64_t max) {
  if (std::optional<int64_t> value = read_integer(text, min, max)) return *value;
  throw runtime::ValueError(invalid_value_text(
      variable.name, text, "a whole number from " + std::to_string(min) + " to " + std::to_string(max)));
}

std::chrono::microseconds read_seconds_setting(EnvironmentVariable variable, std::string_view text,
                                               SecondsFloor floor) {
  // Any of three steps may refuse: the grammar, the conversion to microseconds, then the range and
  // floor. Every refusal falls through to the single throw below.
  if (std::optional<double> seconds = read_decimal(text)) {
    if (std::optional<std::chrono::microseconds> duration = seconds_to_microseconds(*seconds)) {
      // The floor is tested after rounding. kMaxSettingSeconds seconds is 9223372036854000000 µs,
      // which still fits int64.
      const bool within = std::chrono::abs(*duration) <= std::chrono::seconds(kMaxSettingSeconds) &&
                          (floor == SecondsFloor::kAny || (floor == SecondsFloor::kZero && duration->count() >= 0) ||
                           (floor == SecondsFloor::kAboveZero && duration->count() > 0));
      if (within) return *duration;
    }
  }
  // The message follows `floor`, so it names the same range the check above accepts.
  const std::string max = std::to_string(kMaxSettingSeconds);
  std::string takes;
  switch (floor) {
    case SecondsFloor::kAny: takes = "a number of seconds from -" + max + " to " + max; break;
    case SecondsFloor::kZero: takes = "a number of seconds from 0 to " + max; break;
    case SecondsFloor::kAboveZero: takes = "a number of seconds above 0, up to " + max; break;
  }
  throw runtime::ValueError(invalid_value_text(variable.name, text, takes));
}

std::chrono::microseconds read_whole_seconds_setting(EnvironmentVariable variable, std::string_view text,
                                                     int64_t min) {
  // Both malformed and out-of-range text share one message. For example, "30" with min 0 returns
  // 30000000 µs.
  if (std::optional<int64_t> seconds = read_integer(text, min, kMaxSettingSeconds)) {
    return std::chrono::seconds(*seconds);
  }
  throw runtime::ValueError(invalid_value_text(variable.name, text,
                                               "a whole number of seconds from " + std::to_string(min) + " to " +
                                                   std::to_string(kMaxSettingSeconds)));
}

// Only runtime::ValueError from shell_split is rewrapped; any other exception passes through as it
// is.
std::vector<std::string> read_argument_list_setting(EnvironmentVariable variable, std::string_view text) {
  try {
    return runtime::shell_split(text);
  } catch (const runtime::ValueError& e) {
    throw runtime::ValueError("Invalid value for " + std::string(variable.name) +
                              ": the text is not an argument list by shell quoting rules (" + e.what() + ")");
  }
}

bool read_flag_setting(const FlagSetting& setting, std::optional<std::string_view> value) noexcept {
  const bool on = read_flag(setting, value);
  // Values that read on return at once. An unset or empty value returns off with no warning.
  if (on || !value || value->empty()) return on;
  if (equals_ignoring_case(*value, "false") || equals_ignoring_case(*value, "0") || equals_ignoring_case(*value, "no")) {
    return false;
  }
  try {
    // Building the message may throw std::bad_alloc, which this noexcept function must not let
    // out. For example, EXTRA_LOGS=on reads off and logs this line once.
    warn_once(setting.variable.name, taken_as_text(setting.variable.name, *value, kFlagTakes, "off"));
  } catch (...) {
    // Out of memory for the line: the value still reads as off.
  }
  return false;
}

// The key is the variable name alone, so a second, different message for the same variable is
// dropped. The lock covers only the set; logging runs outside it.
bool warn_once(std::string_view variable, std::string_view message) noexcept {
  try {
    // Never destroyed: a setting may be read while the process exits.
    static auto* mu = new std::mutex();
    static auto* warned = new std::set<std::string, std::less<>>();
    {
      std::lock_guard lock(*mu);
      // The second member of emplace's result is false when the name was already recorded.
      if (!warned->emplace(variable).second) return false;
    }
    quorvane::logger().warning("%s", message);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quorvane_protocol::utils
