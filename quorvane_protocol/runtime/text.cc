/*
 * Formats durations, floats, booleans and fixed-point numbers, and quotes or splits shell words;
 * each function works only on its arguments, with no shared state. Durations are split by floor
 * division into days and a non-negative time of day. Floats start from std::to_chars's shortest
 * scientific digits, which format_float lays out again in fixed or scientific form. Fixed-point
 * texts come from snprintf's "%.*f", and format_percent and format_seconds build on it. shell_join
 * quotes each argument with shell_quote, and shell_split is a single-pass scanner that throws
 * ValueError on an unclosed quote or a trailing backslash.
 */
#include "quorvane_protocol/runtime/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::runtime {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The characters shell_quote leaves unquoted; any other byte, blanks and non-ASCII bytes included,
// forces single quotes.
bool is_shell_safe(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

bool is_split_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string format_timedelta(std::chrono::microseconds duration) {
  const std::int64_t total = duration.count();
  // Floor division keeps the time of day non-negative, as Python normalises a timedelta.
  std::int64_t days = total / kMicrosPerDay;
  std::int64_t rest = total % kMicrosPerDay;
  // For total = -1 us, C++ truncation gives days 0 and rest -1; the correction makes days -1 and
  // rest 86399999999, which prints "-1 day, 23:59:59.999999".
  if (rest < 0) {
    rest += kMicrosPerDay;
    days -= 1;
  }
  const std::int64_t seconds = rest / kMicrosPerSecond;
  const std::int64_t micros = rest % kMicrosPerSecond;
  char buffer[96];
  int length = 0;
  if (days != 0) {
    length = std::snprintf(buffer, sizeof buffer, "%lld day%s, ", static_cast<long long>(days),
                           (days == 1 || days == -1) ? "" : "s");
  }
  // rest is always below one day, so hours stay under 24 and are printed without padding.
  length += std::snprintf(buffer + length, sizeof buffer - length, "%lld:%02lld:%02lld",
                          static_cast<long long>(seconds / 3600),
                          static_cast<long long>(seconds / 60 % 60),
                          static_cast<long long>(seconds % 60));
  if (micros != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%06lld",
                            static_cast<long long>(micros));
  }
  return std::string(buffer, length);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-tripping digits in scientific form ("-1.2345e+02"), re-laid out the way
  // Python chooses between fixed and scientific notation.
  char raw[64];
  const auto result = std::to_chars(raw, raw + sizeof raw, value, std::chars_format::scientific);
  const std::string_view text(raw, result.ptr - raw);
  // to_chars writes an optional sign, one digit, an optional point and fraction, then "e" and the
  // exponent. For "1.2345e+02", digits becomes "12345" and the exponent becomes 2.
  const bool negative = text.front() == '-';
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

  std::string out = negative ? "-" : "";
  // Outside [-4, 16) Python uses scientific notation; digits after the first become the fraction,
  // and the exponent has at least two digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  } else if (exponent < 0) {
    // For 1.5e-03 the result is "0." plus two zeros plus "15", giving "0.0015".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // For 1.2345e+02, integer_digits is 3, giving "123.45"; 1e+02 has one digit, padded with zeros
    // to "100" and given ".0".
    const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  }
  return out;
}

std::string_view format_bool(bool value) noexcept { return value ? "True" : "False"; }

std::string format_fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // glibc's printf rounds from the exact binary value, which is the rounding these texts need.
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(length), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

std::string format_percent(double fraction) { return format_fixed(fraction * 100.0, 2) + "%"; }

std::string format_seconds(std::chrono::microseconds duration) {
  // The microseconds become a double count of seconds, which format_fixed rounds to milliseconds.
  return format_fixed(static_cast<double>(duration.count()) / 1e6, 3) + "s";
}

std::string shell_quote(std::string_view argument) {
  if (argument.empty()) return "''";
  bool safe = true;
  for (char c : argument) {
    if (!is_shell_safe(c)) {
      safe = false;
      break;
    }
  }
  // Only a non-empty argument made only of safe characters comes back unchanged.
  if (safe) return std::string(argument);
  std::string out = "'";
  for (char c : argument) {
    if (c == '\'') {
      // Closes the single quote, writes the quote inside double quotes, then reopens, so it's
      // becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_join(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) out += ' ';
    out += shell_quote(arguments[i]);
  }
  return out;
}

std::vector<std::string> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word exists once any character or quote of it was read, so '' yields an empty word.
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i++];
    // A blank ends a word only when one was started, so runs of blanks and blanks at either end
    // give no empty words.
    if (is_split_blank(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
    } else if (c == '\\') {
      // Outside quotes the backslash takes the next character literally, even a blank or newline.
      if (i == n) throw ValueError("No escaped character");
      word += text[i++];
      in_word = true;
    } else if (c == '\'') {
      in_word = true;
      // Everything up to the next single quote is taken with no escapes, so a single quote cannot
      // appear inside single quotes.
      const std::size_t close = text.find('\'', i);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      word.append(text.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      for (;;) {
        if (i == n) throw ValueError("No closing quotation");
        const char q = text[i++];
        if (q == '"') break;
        if (q == '\\') {
          if (i == n) throw ValueError("No escaped character");
          const char escaped = text[i++];
          // Inside double quotes only '"' and '\' lose their backslash; a backslash followed by n
          // keeps both characters.
          if (escaped != '"' && escaped != '\\') word += '\\';
          word += escaped;
        } else {
          word += q;
        }
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it, so it is pushed here; blank or empty text gives an empty
  // list.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace quorvane_protocol::runtime
