// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How the library reads its settings from the environment: one grammar for each kind of value
// (integers, decimal seconds, flags, argument lists) and one form for every line that tells an
// operator about a value:
//
//   Invalid value for NAME: 'VALUE' is not WHAT IT TAKES
//   Invalid value for NAME: 'VALUE' is not WHAT IT TAKES; taken as WHAT IT MEANS NOW
//
// The first is the text of the error that refuses a value the library cannot use (the caller
// stops there); the second is a warning, logged at most once per setting per process, for a value
// that the library reads as something the operator likely did not mean (a flag of "on" reads as
// off, a LOG_LEVEL of "LOUD" as INFO).
//
// Blanks around an integer or a decimal text are ignored: space, tab, newline, vertical tab, form
// feed and carriage return. The text rules (read_integer ... read_flag) are pure. The setting
// readers are safe from any thread; read_flag_setting and warn_once share one process-wide record
// of the settings already warned about.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::utils {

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

// `seconds` whole seconds as microseconds, exactly; nullopt when they do not fit the range of
// microseconds.
std::optional<std::chrono::microseconds> whole_seconds_to_microseconds(int64_t seconds) noexcept;

// A flag's text: on when it is "true", "1" or "yes" in any mix of cases; off for anything else,
// blanks around it and the empty text included.
bool read_flag(std::string_view text) noexcept;

// A flag setting: its environment variable and the text that stands for it when it is unset.
struct FlagSetting {
  std::string_view variable;
  std::string_view default_text;
};

// Whether the work loop and the probe server write their verbose debug lines.
inline constexpr FlagSetting kExtraLogs{"EXTRA_LOGS", "false"};

// The flag `setting` when its variable holds `value` (nullopt: unset, which reads its default).
// Pure: says nothing about a value that reads as off without saying so (read_flag_setting does).
bool read_flag(const FlagSetting& setting, std::optional<std::string_view> value) noexcept;

// --- Messages ---------------------------------------------------------------------------------
// Inline, so that the client library's logger, which the library's own code is built on, forms its
// line about LOG_LEVEL in the same words without linking to this layer.

// "Invalid value for VARIABLE: 'VALUE' is not TAKES". Never throws except std::bad_alloc.
inline std::string invalid_value_text(std::string_view variable, std::string_view value, std::string_view takes) {
  std::string text = "Invalid value for ";
  text.append(variable).append(": '").append(value).append("' is not ").append(takes);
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
inline constexpr std::string_view kLogLevelTakes = "a log level (DEBUG, INFO, WARNING, ERROR or CRITICAL)";

// --- Setting readers --------------------------------------------------------------------------

// The process environment's text for `variable`: nullopt when unset, the text (possibly empty)
// when set. Safe from any thread as long as nobody changes the environment meanwhile.
std::optional<std::string> environment_value(std::string_view variable);

// `text`, the value of `variable`, as an integer from `min` to `max`. Throws runtime::ValueError
// "Invalid value for VARIABLE: 'TEXT' is not a whole number from MIN to MAX" for any text that
// read_integer refuses within those bounds (a word, a fraction, "", a value too large for the type).
int64_t read_integer_setting(std::string_view variable, std::string_view text, int64_t min, int64_t max);

// `text`, the value of `variable`, as decimal seconds rounded to the nearest microsecond. Throws
// runtime::ValueError "Invalid value for VARIABLE: 'TEXT' is not a number of seconds from ... to
// ..." for a text that read_decimal refuses and for one beyond the range of microseconds.
std::chrono::microseconds read_seconds_setting(std::string_view variable, std::string_view text);

// `text`, the value of `variable`, as whole seconds. Throws runtime::ValueError "Invalid value for
// VARIABLE: 'TEXT' is not a whole number of seconds from ... to ..." for a text that is no
// integer or does not fit the range of microseconds.
std::chrono::microseconds read_whole_seconds_setting(std::string_view variable, std::string_view text);

// `text`, the value of `variable`, split into words by shell quoting rules (runtime::shell_split).
// Throws runtime::ValueError "Invalid value for VARIABLE: ..." naming the fault; the text itself is
// not repeated, as an argument list may carry a credential.
std::vector<std::string> read_argument_list_setting(std::string_view variable, std::string_view text);

// The flag `setting` when its variable holds `value` (nullopt: unset), as read_flag(setting, value).
// A set value that is neither on nor plainly off ("false", "0", "no" in any case, or empty) reads
// as off and is warned about once: "Invalid value for VARIABLE: 'VALUE' is not a boolean (...);
// taken as off". Never throws.
bool read_flag_setting(const FlagSetting& setting, std::optional<std::string_view> value) noexcept;

// Logs `message` at warning level through the shared logger when no warning was logged for
// `variable` before in this process. Returns whether it logged. Never throws.
bool warn_once(std::string_view variable, std::string_view message) noexcept;

}  // namespace quorvane_protocol::utils
