/*
 * Tests compute_timing_budget, which turns the optional text of
 * QUORVANE_TIME_BETWEEN_STREAM_REQUESTS into the allowed gap between stream requests and the wait
 * for a single buffer item, and timing_budget, which loads that budget from the environment. A
 * table drives each input to one of three outcomes: loaded values, an AssertionError from a range
 * check, or a ValueError from parsing. The one test that needs a bad value in the real environment
 * runs in a child process.
 */
#include "quorvane_protocol/utils/constants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/self_exec.h"

namespace {

using quorvane_protocol::runtime::AssertionError;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::utils::compute_timing_budget;
using quorvane_protocol::utils::timing_budget;

// The values expected when the text loads; FailsCheck holds the full AssertionError text, and
// FailsParse expects a ValueError whose text is built from the input.
struct Loads {
  int between;
  int single_wait;
};
struct FailsCheck {
  const char* message;
};
struct FailsParse {};

struct BudgetCase {
  std::optional<std::string> override_text;
  std::variant<Loads, FailsCheck, FailsParse> expected;
};

// The override takes any whole number up to 1796, the largest that the checks let through; one
// above fails the check it breaks, in words that name the setting, its value and its range.
TEST(TimingBudget, OverridesTable) {
  // A check failure's text is the parse-failure text plus the name of the failing check in
  // parentheses.
  const auto refused = [](const std::string& value, const char* check) {
    return "Invalid value for QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: '" + value +
           "' is not a whole number from -2147483648 to 1796 (" + check + ")";
  };
  const std::string kBetween = refused("1797", "Buffer waits too long [4]");
  const std::string kBetweenLast = refused("1836", "Buffer waits too long [4]");
  const std::string kWaiting = refused("1837", "Buffer waiting too long [3]");
  const std::string kWaitingMax = refused("2147483647", "Buffer waiting too long [3]");
  // Unset loads 60 and 63. The single wait is the gap plus 3 but never below 43, so 41 gives 44
  // while 40, 7, 0 and -100 give 43. Surrounding whitespace and a leading + are accepted, while
  // empty, blank, fractional, split, sign-only and out-of-int text fail to parse.
  const std::vector<BudgetCase> cases = {
      {std::nullopt, Loads{60, 63}},
      {" 90 ", Loads{90, 93}},
      {"\t+7\n", Loads{7, 43}},
      {"41", Loads{41, 44}},
      {"40", Loads{40, 43}},
      {"0", Loads{0, 43}},
      {"-100", Loads{-100, 43}},
      {"1796", Loads{1796, 1799}},
      {"1797", FailsCheck{kBetween.c_str()}},
      {"1836", FailsCheck{kBetweenLast.c_str()}},
      {"1837", FailsCheck{kWaiting.c_str()}},
      {"2147483647", FailsCheck{kWaitingMax.c_str()}},
      {"", FailsParse{}},
      {"   ", FailsParse{}},
      {"60.5", FailsParse{}},
      {"abc", FailsParse{}},
      {"6 0", FailsParse{}},
      {"+", FailsParse{}},
      {"99999999999999999999", FailsParse{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_text ? "'" + *c.override_text + "'" : std::string("unset"));
    std::optional<std::string_view> text;
    // An unset override is passed as nullopt, which is different from the empty string that fails
    // to parse.
    if (c.override_text) text = *c.override_text;
    if (const auto* loads = std::get_if<Loads>(&c.expected)) {
      auto budget = compute_timing_budget(text);
      EXPECT_EQ(budget.TIME_BETWEEN_STREAM_REQUESTS, loads->between);
      EXPECT_EQ(budget.SINGLE_BUFFER_WAIT_SECONDS, loads->single_wait);
    } else if (const auto* fails = std::get_if<FailsCheck>(&c.expected)) {
      try {
        compute_timing_budget(text);
        ADD_FAILURE() << "loaded";
      } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), fails->message);
      }
    } else {
      try {
        compute_timing_budget(text);
        ADD_FAILURE() << "loaded";
      } catch (const ValueError& e) {
        // A parse failure gives the same text as a check failure, but without the check name in
        // parentheses.
        EXPECT_EQ(e.what(), "Invalid value for QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: '" + *c.override_text +
                                "' is not a whole number from -2147483648 to 1796");
      }
    }
  }
}

// Only run as a child of FirstUseFailsWithoutAbort: there the override is bad.
TEST(TimingBudgetChild, DISABLED_FirstUseOfBadOverride) {
  // Two calls show that a failed first load is not kept as a result: the second call must throw
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      timing_budget();
      ADD_FAILURE() << "budget loaded";
    } catch (const AssertionError& e) {
      std::printf("caught: %s\n", e.what());
    }
  }
}

TEST(TimingBudget, FirstUseFailsWithoutAbort) {
  // In a child the bad override cannot affect other tests; the child must exit normally, not
  // abort, and print the caught line once for each attempt.
  auto child = quorvane_test::run_test_in_child("TimingBudgetChild.DISABLED_FirstUseOfBadOverride",
                                                {{"QUORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1837"}});
  const std::string& output = child.output;
  ASSERT_TRUE(child.exited_ok()) << output;
  const std::string caught =
      "caught: Invalid value for QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: '1837' is not a whole number from "
      "-2147483648 to 1796 (Buffer waiting too long [3])";
  size_t first = output.find(caught);
  ASSERT_NE(first, std::string::npos) << output;
  // Searching from one past the first match requires a second, separate occurrence.
  EXPECT_NE(output.find(caught, first + 1), std::string::npos);
}

}  // namespace
