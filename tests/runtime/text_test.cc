/*
 * The text formatters are checked against the output Python gives for the same values: durations,
 * float repr, booleans and None, fixed-point seconds and percentages, and shell quoting and
 * splitting. Each table of cases drives one function. The shell tests also check that shell_split
 * undoes shell_join, and that unfinished input raises ValueError with a fixed message.
 */
#include "quorvane_protocol/runtime/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace {

using namespace quorvane_protocol::runtime;
using std::chrono::microseconds;

// Negative durations floor the day count and keep the clock part positive, so -1 microsecond is -1
// day plus 23:59:59.999999; 90'001'000'000 µs is 90001 s, which is 86400 + 3601, giving 1 day,
// 1:00:01. Six fractional digits appear only when the fraction is nonzero.
TEST(Text, TimedeltaMatchesPython) {
  const struct {
    long long micros;
    const char* expected;
  } cases[] = {
      {0, "0:00:00"},
      {5'000'000, "0:00:05"},
      {62'500'000, "0:01:02.500000"},
      {33'333, "0:00:00.033333"},
      {300'000'000, "0:05:00"},
      {600'000'001, "0:10:00.000001"},
      {90'001'000'000, "1 day, 1:00:01"},
      {172'800'000'000, "2 days, 0:00:00"},
      {-1, "-1 day, 23:59:59.999999"},
      {-500'000, "-1 day, 23:59:59.500000"},
      {-86'400'000'000, "-1 day, 0:00:00"},
      {-172'800'000'001, "-3 days, 23:59:59.999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timedelta(microseconds(c.micros)), c.expected) << c.micros;
  }
  // The extremes of the representation neither overflow nor lose the sign.
  EXPECT_EQ(format_timedelta(microseconds::min()), "-106751992 days, 19:59:05.224192");
  // The minimum shows one more day than the maximum because negative values floor the day count.
  EXPECT_EQ(format_timedelta(microseconds::max()), "106751991 days, 4:00:54.775807");
}

// Each double prints as the shortest text that reads back as the same value, with .0 added to
// integral values and exponent form below 1e-4 and from 1e16 upward; NaN prints without a sign
// either way.
TEST(Text, FloatReprMatchesPython) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-0.25, "-0.25"},
      {1.5, "1.5"},
      {123.0, "123.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {-2.5e-07, "-2.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.expected);
}

TEST(Text, BoolAndNone) {
  EXPECT_EQ(format_bool(true), "True");
  EXPECT_EQ(format_bool(false), "False");
  // kNoneText is the spelling used for an absent value.
  EXPECT_EQ(kNoneText, "None");
}

TEST(Text, FixedPercentAndSecondsRoundFromTheExactDouble) {
  // format_seconds gives three decimals and an s suffix; 500 µs is 0.0005 s and rounds up to
  // 0.001, while 499 µs rounds down.
  EXPECT_EQ(format_seconds(microseconds(250'000)), "0.250s");
  EXPECT_EQ(format_seconds(microseconds(0)), "0.000s");
  EXPECT_EQ(format_seconds(microseconds(500)), "0.001s");
  EXPECT_EQ(format_seconds(microseconds(499)), "0.000s");
  EXPECT_EQ(format_seconds(microseconds(-1'500'000)), "-1.500s");
  // A negative value that rounds to zero keeps its minus sign.
  EXPECT_EQ(format_seconds(microseconds(-1)), "-0.000s");
  EXPECT_EQ(format_seconds(microseconds(31'500'000)), "31.500s");

  EXPECT_EQ(format_percent(0.0), "0.00%");
  EXPECT_EQ(format_percent(0.125), "12.50%");
  EXPECT_EQ(format_percent(0.9), "90.00%");
  EXPECT_EQ(format_percent(0.00005), "0.01%");

  EXPECT_EQ(format_fixed(2.25, 1), "2.2");  // 2.25 is exact: ties go to even
  // A large value is written out in full digits, not in exponent form.
  EXPECT_EQ(format_fixed(1e20, 0), "100000000000000000000");
}

// Arguments made only of letters, digits and the characters of the third case stay bare; any other
// text, including the empty string and non-ASCII bytes, is wrapped in single quotes, and each
// embedded single quote is closed, written inside double quotes and reopened.
TEST(Text, ShellQuoteMatchesPython) {
  const struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"a@%+=:,./-_9", "a@%+=:,./-_9"},
      {"stream=index,width,height:format=format_name,duration",
       "stream=index,width,height:format=format_name,duration"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"\xc3\xbc", "'\xc3\xbc'"},
      {"Authorization: Key ***REDACTED***", "'Authorization: Key ***REDACTED***'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.argument), c.expected);
  // shell_join quotes each argument and joins them with single spaces; an empty list gives an
  // empty string.
  EXPECT_EQ(shell_join({"ffprobe", "-i", "a b", ""}), "ffprobe -i 'a b' ''");
  EXPECT_EQ(shell_join({}), "");
}

// Adjacent quoted and bare pieces join into one word, and a backslash outside quotes keeps the
// next character, even a newline. Inside single quotes a backslash is literal; inside double
// quotes it escapes only a quote or a backslash. # and $ have no special meaning.
TEST(Text, ShellSplitMatchesPython) {
  using Words = std::vector<std::string>;
  const struct {
    const char* text;
    Words expected;
  } cases[] = {
      {"a \"b c\" 'd'", {"a", "b c", "d"}},
      {"-loglevel warning", {"-loglevel", "warning"}},
      {"", {}},
      {"  \t\r\n ", {}},
      {"''", {""}},
      {"'' \"\"", {"", ""}},
      {"a\"\"b", {"ab"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"x\\ y", {"x y"}},
      {"a\\\nb", {"a\nb"}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},
      {"# not $HOME ~", {"#", "not", "$HOME", "~"}},
      {"\xc3\xbc \"\xc3\xa4 \xc3\xb6\"", {"\xc3\xbc", "\xc3\xa4 \xc3\xb6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.text), c.expected) << c.text;

  // Quoting and splitting are inverse for any argument list.
  const Words arguments = {"", "it's", "a \"b\" \\c", "\n", "plain"};
  // The list holds an empty argument, a single quote, double quotes with a backslash, and a lone
  // newline, the cases where quoting matters.
  EXPECT_EQ(shell_split(shell_join(arguments)), arguments);
}

// An open quote or a backslash at the very end raises ValueError; inside double quotes, a trailing
// backslash is reported as the missing escape rather than the missing quote.
TEST(Text, ShellSplitRejectsUnfinishedText) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"\"abc", "No closing quotation"},
      {"a 'bc", "No closing quotation"},
      {"abc\\", "No escaped character"},
      {"\"abc\\", "No escaped character"},
  };
  for (const auto& c : cases) {
    try {
      shell_split(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

}  // namespace
