// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Text forms that log lines, error texts and settings share with the platform's Python tooling:
// durations as "H:MM:SS[.ffffff]", shortest float reprs, "True"/"False"/"None", fixed-point and
// percent numbers, shell quoting and shell-style splitting. What a log line may not show is the
// redaction module's (quorvane_protocol/redaction/).
//
// Every function here is pure: safe to call from any thread at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::runtime {

// A duration as Python prints a timedelta: "0:00:05", "0:01:02.500000", "1 day, 1:00:01",
// "3 days, 0:00:00"; a negative duration as negative days plus the non-negative rest
// (-0.5 s -> "-1 day, 23:59:59.500000"). Never throws except std::bad_alloc.
std::string format_timedelta(std::chrono::microseconds duration);

// The shortest text that reads back as the same double, as Python's repr(float) writes it: fixed
// notation with at least one decimal for magnitudes in [1e-4, 1e16) and zero ("0.0", "-0.0",
// "1.0", "0.1", "123.0"), scientific with a signed two-digit-or-more exponent otherwise ("1e-05",
// "-2.5e-07", "1e+16"), and "nan", "inf", "-inf".
std::string format_float(double value);

// "True" or "False".
std::string_view format_bool(bool value) noexcept;

// How an absent value prints.
inline constexpr std::string_view kNoneText = "None";

// `value` in fixed-point notation with exactly `decimals` digits after the point, correctly
// rounded from the double's exact value (printf's "%.*f": 0.0005 -> "0.001" with 3 decimals, -1e-6
// -> "-0.000"). `decimals` below 0 counts as 0.
std::string format_fixed(double value, int decimals);

// A fraction as a percentage with two decimals: 0.125 -> "12.50%", 0.00005 -> "0.01%".
std::string format_percent(double fraction);

// A duration as seconds with three decimals and "s": 250 ms -> "0.250s", -1 us -> "-0.000s".
std::string format_seconds(std::chrono::microseconds duration);

// One argument quoted for a POSIX shell, as Python's shlex.quote does: unchanged when non-empty and
// made only of ASCII letters, digits and "_@%+=:,./-"; otherwise in single quotes, an embedded
// single quote written as '"'"', and the empty argument as ''.
std::string shell_quote(std::string_view argument);

// The arguments quoted by shell_quote and joined by single blanks (Python's shlex.join).
std::string shell_join(const std::vector<std::string>& arguments);

// Splits `text` into words by POSIX shell quoting rules, as Python's shlex.split does: blanks,
// tabs, CR and LF separate words; single quotes take text literally; inside double quotes a
// backslash escapes only '"' and '\'; outside quotes a backslash makes the next character literal;
// touching pieces form one word; '' and "" give an empty word; no comments, no expansions.
// Returns the words in order (empty for blank text). Throws ValueError "No closing quotation" for an
// unclosed quote and "No escaped character" for a backslash at the very end.
std::vector<std::string> shell_split(std::string_view text);

}  // namespace quorvane_protocol::runtime
