/*
 * Checks how the timing budget is derived from an optional override text: each table row gives the
 * values loaded, the assertion message raised or a parse failure. It then reruns this test binary
 * in a child process with a bad override in its environment, to see that first use of the
 * process-wide budget throws on every call while the child still exits normally.
 */
#include "quorvane_protocol/utils/constants.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The process environment, copied into the child's so that only the override variable differs.
extern char** environ;

namespace {

using quorvane_protocol::runtime::AssertionError;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::utils::compute_timing_budget;
using quorvane_protocol::utils::timing_budget;

// Fields of a budget that loads; the rows show the single wait is the larger of between plus 3 and
// 43, so 7 gives 43 and 41 gives 44.
struct Loads {
  int between;
  int single_wait;
};
struct FailsCheck {
  const char* message;
};
// Expects ValueError for blank, fractional, inner-spaced, sign-only or out-of-range text.
struct FailsParse {};

struct BudgetCase {
  // std::nullopt means no override at all, and the defaults load.
  std::optional<std::string> override_text;
  std::variant<Loads, FailsCheck, FailsParse> expected;
};

TEST(TimingBudget, OverridesTable) {
  const std::vector<BudgetCase> cases = {
      {std::nullopt, Loads{60, 63}},
      {" 90 ", Loads{90, 93}},
      {"\t+7\n", Loads{7, 43}},
      {"41", Loads{41, 44}},
      {"40", Loads{40, 43}},
      {"0", Loads{0, 43}},
      {"-100", Loads{-100, 43}},
      {"1796", Loads{1796, 1799}},
      {"1797", FailsCheck{"Buffer waits too long [4]"}},
      {"1836", FailsCheck{"Buffer waits too long [4]"}},
      {"1837", FailsCheck{"Buffer waiting too long [3]"}},
      {"2147483647", FailsCheck{"Buffer waiting too long [3]"}},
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
      EXPECT_THROW(compute_timing_budget(text), ValueError);
    }
  }
}

// Runs this test program again with only `test_name` selected and `env_value` as the override;
// returns the child's wait status and what it printed.
std::pair<int, std::string> run_child(const std::string& test_name, const char* env_value) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::vector<std::string> env_text;
  // Any inherited override is dropped so the child sees exactly one value.
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("QUORVANE_TIME_BETWEEN_STREAM_REQUESTS=", 0) != 0) env_text.push_back(*e);
  }
  env_text.push_back(std::string("QUORVANE_TIME_BETWEEN_STREAM_REQUESTS=") + env_value);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  std::array<char*, 4> argv = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams go to the pipe, so gtest failures and the child's printf lines land in the
  // returned text.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read never sees end-of-file and the loop below
  // blocks forever.
  close(fds[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Reaped only after the pipe drains, so a child that fills the pipe cannot block while the
  // parent waits in waitpid.
  waitpid(pid, &status, 0);
  return {status, output};
}

// Only run as a child of FirstUseFailsWithoutAbort: there the override is bad.
TEST(TimingBudgetChild, DISABLED_FirstUseOfBadOverride) {
  // Two calls: the second must throw too, not return a budget kept from the failed first.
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
  auto [status, output] = run_child("TimingBudgetChild.DISABLED_FirstUseOfBadOverride", "1837");
  // A normal exit with status 0 shows the bad override raised a catchable error instead of ending
  // the process.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  size_t first = output.find("caught: Buffer waiting too long [3]");
  ASSERT_NE(first, std::string::npos) << output;
  // Searching past the first match requires the message from both attempts.
  EXPECT_NE(output.find("caught: Buffer waiting too long [3]", first + 1), std::string::npos);
}

}  // namespace
