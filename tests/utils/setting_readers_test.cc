#include "quorvane_protocol/utils/setting_readers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane_protocol::utils {
namespace {

using std::chrono::microseconds;

TEST(SettingReaders, IntegerTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"42", 42},
      {" \t-7\n\v\f\r", -7},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"ten", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a digit outside ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(read_integer(c.text), c.value);
  }
}

TEST(SettingReaders, IntegerBoundsRefuseWhatLiesOutside) {
  EXPECT_EQ(read_integer("2147483647", INT_MIN, INT_MAX), INT_MAX);
  EXPECT_EQ(read_integer("-2147483648", INT_MIN, INT_MAX), INT_MIN);
  EXPECT_EQ(read_integer("2147483648", INT_MIN, INT_MAX), std::nullopt);
  EXPECT_EQ(read_integer("-2147483649", INT_MIN, INT_MAX), std::nullopt);
}

TEST(SettingReaders, DecimalTexts) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},   {" .5 ", 0.5},  {"5.", 5.0},          {"-2e3", -2000.0},
      {"1E+2", 100.0}, {"+0.25e-2", 0.0025}, {"3", 3.0},
      {"", std::nullopt},   {".", std::nullopt},   {"1e", std::nullopt},  {"e5", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1.5s", std::nullopt}, {"0x1p3", std::nullopt},
      {"1..2", std::nullopt}, {"- 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(read_decimal(c.text), c.value);
  }
  // A number too large for a double reads as infinite; the conversion to a duration refuses it.
  ASSERT_TRUE(read_decimal("1e999"));
  EXPECT_TRUE(std::isinf(*read_decimal("1e999")));
}

TEST(SettingReaders, SecondsBecomeMicrosecondsWithinTheirRange) {
  EXPECT_EQ(seconds_to_microseconds(1.5), microseconds(1500000));
  EXPECT_EQ(seconds_to_microseconds(-0.25), microseconds(-250000));
  // A half microsecond rounds to the even neighbour.
  EXPECT_EQ(seconds_to_microseconds(0.0000005), microseconds(0));
  EXPECT_EQ(seconds_to_microseconds(0.0000015), microseconds(2));
  EXPECT_EQ(seconds_to_microseconds(9.2e12), microseconds(9200000000000000000));
  EXPECT_EQ(seconds_to_microseconds(9.3e12), std::nullopt);
  EXPECT_EQ(seconds_to_microseconds(-9.3e12), std::nullopt);
  EXPECT_EQ(seconds_to_microseconds(INFINITY), std::nullopt);
  EXPECT_EQ(seconds_to_microseconds(NAN), std::nullopt);

  EXPECT_EQ(whole_seconds_to_microseconds(7), microseconds(7000000));
  EXPECT_EQ(whole_seconds_to_microseconds(9223372036854), microseconds(9223372036854000000));
  EXPECT_EQ(whole_seconds_to_microseconds(-9223372036854), microseconds(-9223372036854000000));
  EXPECT_EQ(whole_seconds_to_microseconds(9223372036855), std::nullopt);
  EXPECT_EQ(whole_seconds_to_microseconds(-9223372036855), std::nullopt);
}

TEST(SettingReaders, FlagsAreOnOnlyForTrueOneOrYes) {
  for (const char* on : {"true", "TRUE", "True", "1", "yes", "YeS"}) EXPECT_TRUE(read_flag(on)) << on;
  for (const char* off : {"false", "0", "no", "on", "", " true", "true ", "yes!", "11", "t"}) {
    EXPECT_FALSE(read_flag(off)) << off;
  }
  // Unset reads the default text; a set variable, even empty, reads its own text.
  const FlagSetting on_by_default{"SOME_FLAG", "true"};
  EXPECT_TRUE(read_flag(on_by_default, std::nullopt));
  EXPECT_FALSE(read_flag(on_by_default, ""));
  EXPECT_FALSE(read_flag(kExtraLogs, std::nullopt));
  EXPECT_TRUE(read_flag(kExtraLogs, "Yes"));
}

}  // namespace
}  // namespace quorvane_protocol::utils
