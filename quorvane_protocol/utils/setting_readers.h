// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How the library reads its settings from the environment: one declaration form for every variable
// it reads, one grammar for each kind of value (integers, decimal seconds, flags, argument lists)
// and one form for every line that tells an operator about a value:
//
//   Invalid value for NAME: 'VALUE' is not WHAT IT TAKES
//   Invalid value for NAME: 'VALUE' is not WHAT IT TAKES; taken as WHAT IT MEANS NOW
//
// The first is the text of the error that refuses a value the library cannot use (the caller
// stops there); the second is a warning, logged at most once per setting per process, for a value
// that the library reads as something the operator likely did not mean (a flag of "on" reads as
// off, a LOG_LEVEL of "LOUD" as INFO). VALUE is shown with its control characters escaped
// (runtime::escape_control_characters), so that a line break or a stray byte in it stays on the
// line.
//
// Every environment variable the library reads (the client stand-in in quorvane/ included) is
// declared once, in the file that reads it, as a constant or as a flag's variable:
//
//   constexpr EnvironmentVariable kName{"NAME"};
//   constexpr FlagSetting kFlag{EnvironmentVariable{"NAME"}, "false"};
//
// and looked up only through environment_value(). docs/settings.md holds one table of them, and
// scripts/check_settings_table (run by the suite) holds the table and the declarations to each
// other.
//
// Blanks around an integer or a decimal text are ignored: space, tab, newline, vertical tab, form
// feed and carriage return. The text rules (read_integer ... read_flag) are pure. The setting
// readers are safe from any thread; read_flag_setting and warn_once share one process-wide record
// of the settings already warned about.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/runtime/outside_text.h"

namespace quorvane_protocol::utils {

// The name of an environment variable that the library reads (see the top of this file).
struct EnvironmentVariable {
  constexpr explicit EnvironmentVariable(std::string_view variable_name) : name(variable_name) {}
  std::string_view name;
};

// The process environment's text for `variable`: nullopt when unset, the text (possibly empty)
// when set. Safe from any thread as long as nobody changes the environment meanwhile. Inline, so
// that the client stand-in, which the library is built on, reads its variables through it too.
inline std::optional<std::string> environment_value(EnvironmentVariable variable) {
  const char* value = std::getenv(std::string(variable.name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// --- Text rules -------------------------------------------------------------------------------

// An optionally signed run of ASCII decimal digits with blanks around it, within [min, max].
// Returns the value; nullopt for any other text (the empty text, a fraction, a word, a value
// outside the bounds).
std::optional<int64_t> read_integer(std::string_view text,
                                    int64_t min = std::numeric_limits<int64_t>::min(),
                                    int64_t max = std::numeric_limits<int64_t>::max()) noexcept;

// A decimal number with blanks around it: an optional sign, digits with an optional fraction (at
// least one digit in all), and an optional exponent ("e" or "E", an optional sign, digits).
// Returns its value, which may be infinite when the exponent is too large ("1e999"); nullopt for
// any other text ("", ".", "1e", "nan" and "inf" included).
std::optional<double> read_decimal(std::string_view text) noexcept;

// `seconds` as microseconds, rounded to the nearest (a half to the even neighbour); nullopt when it
// is not finite or does not fit the range of microseconds.
std::optional<std::chrono::microseconds> seconds_to_microseconds(double seconds) noexcept;

// A flag's text: on when it is "true", "1" or "yes" in any mix of cases; off for anything else,
// blanks around it and the empty text included.
bool read_flag(std::string_view text) noexcept;

// A flag setting: its environment variable and the text that stands for it when it is unset.
struct FlagSetting {
  EnvironmentVariable variable;
  std::string_view default_text;
};

// Whether the work loop and the probe server write their verbose debug lines.
inline constexpr FlagSetting kExtraLogs{EnvironmentVariable{"EXTRA_LOGS"}, "false"};

// The shared logger's level (quorvane/logging.h), read when the logger is made, and read again by
// UnbufferedStream each time it would log an error. Both take it by quorvane::parse_log_level.
inline constexpr EnvironmentVariable kLogLevel{"LOG_LEVEL"};

// The flag `setting` when its variable holds `value` (nullopt: unset, which reads its default).
// Pure: says nothing about a value that reads as off without saying so (read_flag_setting does).
bool read_flag(const FlagSetting& setting, std::optional<std::string_view> value) noexcept;

// --- Messages ---------------------------------------------------------------------------------
// Inline, so that the client library's logger, which the library's own code is built on, forms its
// line about LOG_LEVEL in the same words without linking to this layer.

// "Invalid value for VARIABLE: 'VALUE' is not TAKES", VALUE with its control characters escaped.
// Never throws except std::bad_alloc.
inline std::string invalid_value_text(std::string_view variable, std::string_view value, std::string_view takes) {
  std::string text = "Invalid value for ";
  text.append(variable).append(": '").append(runtime::escape_control_characters(value)).append("' is not ").append(takes);
  return text;
}

// invalid_value_text(...) + "; taken as TAKEN_AS". Never throws except std::bad_alloc.
inline std::string taken_as_text(std::string_view variable, std::string_view value, std::string_view takes,
                                 std::string_view taken_as) {
  return invalid_value_text(variable, value, takes).append("; taken as ").append(taken_as);
}

// What a flag takes, as the messages say it.
inline constexpr std::string_view kFlagTakes = "a boolean (true, 1 or yes for on; false, 0, no or empty for off)";
// What LOG_LEVEL takes, as the messages say it (any mix of cases is accepted).
inline constexpr std::string_view kLogLevelTakes =
    "a log level (DEBUG, INFO, WARNING or WARN, ERROR, CRITICAL or FATAL)";

// --- Setting readers --------------------------------------------------------------------------

// `text`, the value of `variable`, as an integer from `min` to `max`. Throws runtime::ValueError
// "Invalid value for VARIABLE: 'TEXT' is not a whole number from MIN to MAX" for any text that
// read_integer refuses within those bounds (a word, a fraction, "", a value too large for the type).
int64_t read_integer_setting(EnvironmentVariable variable, std::string_view text, int64_t min, int64_t max);

// The most seconds a duration setting takes: the range of microseconds, cut to whole seconds so
// that every number a message names is taken.
inline constexpr int64_t kMaxSettingSeconds = 9223372036854;

// The least value a duration setting takes.
enum class SecondsFloor {
  kAny,        // from -kMaxSettingSeconds
  kZero,       // from 0: no wait at all is a meaning of its own
  kAboveZero,  // above 0 once rounded to microseconds: an interval that something waits for again and again
};

// `text`, the value of `variable`, as decimal seconds rounded to the nearest microsecond, at least
// `floor`. Throws runtime::ValueError "Invalid value for VARIABLE: 'TEXT' is not a number of
// seconds from -9223372036854 to 9223372036854" (with kZero: "from 0 to ..."; with kAboveZero:
// "above 0, up to ...") for a text that read_decimal refuses and for a value outside that range.
std::chrono::microseconds read_seconds_setting(EnvironmentVariable variable, std::string_view text,
                                               SecondsFloor floor = SecondsFloor::kAny);

// `text`, the value of `variable`, as whole seconds from `min` to kMaxSettingSeconds. Throws
// runtime::ValueError "Invalid value for VARIABLE: 'TEXT' is not a whole number of seconds from
// MIN to 9223372036854" for a text that is no integer or lies outside that range.
std::chrono::microseconds read_whole_seconds_setting(EnvironmentVariable variable, std::string_view text,
                                                     int64_t min = -kMaxSettingSeconds);

// `text`, the value of `variable`, split into words by shell quoting rules (runtime::shell_split).
// Throws runtime::ValueError "Invalid value for VARIABLE: ..." naming the fault; the text itself is
// not repeated, as an argument list may carry a credential.
std::vector<std::string> read_argument_list_setting(EnvironmentVariable variable, std::string_view text);

// The flag `setting` when its variable holds `value` (nullopt: unset), as read_flag(setting, value).
// A set value that is neither on nor plainly off ("false", "0", "no" in any case, or empty) reads
// as off and is warned about once: "Invalid value for VARIABLE: 'VALUE' is not a boolean (...);
// taken as off". Never throws.
bool read_flag_setting(const FlagSetting& setting, std::optional<std::string_view> value) noexcept;

// Logs `message` at warning level through the shared logger when no warning was logged for
// `variable` before in this process. Returns whether it logged. Never throws.
bool warn_once(std::string_view variable, std::string_view message) noexcept;

}  // namespace quorvane_protocol::utils
