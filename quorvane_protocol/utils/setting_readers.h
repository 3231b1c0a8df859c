// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How the library reads a setting from its text in the environment: one grammar for integers, one
// for decimal seconds, one rule for flags. The readers only say whether and what a text reads as;
// each caller keeps its own error text, so a setting's message stays its own while the accepted and
// refused texts are the same everywhere.
//
// Blanks around an integer or a decimal text are ignored: space, tab, newline, vertical tab, form
// feed and carriage return. Every function here is pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorvane_protocol::utils {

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
bool read_flag(const FlagSetting& setting, std::optional<std::string_view> value) noexcept;

}  // namespace quorvane_protocol::utils
