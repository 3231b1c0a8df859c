#include "quorvane_protocol/utils/setting_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/fake_platform.h"

extern char** environ;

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

}

TEST(SettingReaders, FlagsAreOnOnlyForTrueOneOrYes) {
  for (const char* on : {"true", "TRUE", "True", "1", "yes", "YeS"}) EXPECT_TRUE(read_flag(on)) << on;
  for (const char* off : {"false", "0", "no", "on", "", " true", "true ", "yes!", "11", "t"}) {
    EXPECT_FALSE(read_flag(off)) << off;
  }
  // Unset reads the default text; a set variable, even empty, reads its own text.
  const FlagSetting on_by_default{EnvironmentVariable{"SOME_FLAG"}, "true"};
  EXPECT_TRUE(read_flag(on_by_default, std::nullopt));
  EXPECT_FALSE(read_flag(on_by_default, ""));
  EXPECT_FALSE(read_flag(kExtraLogs, std::nullopt));
  EXPECT_TRUE(read_flag(kExtraLogs, "Yes"));
}

// What a refused value says: the setting, the value (its control characters escaped, so that it
// stays on its line) and what the setting takes.
TEST(SettingReaders, RefusedValuesNameTheSettingTheValueAndWhatItTakes) {
  struct Case {
    std::string text;
    std::function<void(std::string_view)> read;
    std::string message;
  };
  constexpr EnvironmentVariable kBatch{"BATCH"}, kWait{"WAIT"}, kDelay{"DELAY"}, kArgs{"ARGS"};
  const auto batch = [&](std::string_view text) { read_integer_setting(kBatch, text, 0, INT_MAX); };
  const auto seconds = [&](std::string_view text) { read_seconds_setting(kWait, text); };
  const auto seconds_from_zero = [&](std::string_view text) { read_seconds_setting(kWait, text, SecondsFloor::kZero); };
  const auto seconds_above_zero = [&](std::string_view text) {
    read_seconds_setting(kWait, text, SecondsFloor::kAboveZero);
  };
  const auto whole_seconds = [&](std::string_view text) { read_whole_seconds_setting(kDelay, text); };
  const auto whole_seconds_from_one = [&](std::string_view text) { read_whole_seconds_setting(kDelay, text, 1); };
  const auto arguments = [&](std::string_view text) { read_argument_list_setting(kArgs, text); };
  const std::string kBatchTakes = "' is not a whole number from 0 to 2147483647";
  const std::string kSeconds = "' is not a number of seconds from -9223372036854 to 9223372036854";
  const std::string kSecondsFromZero = "' is not a number of seconds from 0 to 9223372036854";
  const std::string kSecondsAboveZero = "' is not a number of seconds above 0, up to 9223372036854";
  const std::string kWholeSeconds = "' is not a whole number of seconds from -9223372036854 to 9223372036854";
  const std::string kWholeSecondsFromOne = "' is not a whole number of seconds from 1 to 9223372036854";
  const Case cases[] = {
      {"abc", batch, "Invalid value for BATCH: 'abc" + kBatchTakes},
      {"1e3", batch, "Invalid value for BATCH: '1e3" + kBatchTakes},
      {"-3", batch, "Invalid value for BATCH: '-3" + kBatchTakes},
      {"2147483648", batch, "Invalid value for BATCH: '2147483648" + kBatchTakes},
      // Valid digits too large for any integer type: refused as out of range like the rest.
      {"99999999999999999999", batch, "Invalid value for BATCH: '99999999999999999999" + kBatchTakes},
      {"", batch, "Invalid value for BATCH: '" + kBatchTakes},
      // A line break or a byte that is no UTF-8 is shown escaped.
      {"4\n[error] forged", batch, "Invalid value for BATCH: '4\\n[error] forged" + kBatchTakes},
      {"4\xff", batch, "Invalid value for BATCH: '4\\xff" + kBatchTakes},
      {"five", seconds, "Invalid value for WAIT: 'five" + kSeconds},
      {"1e300", seconds, "Invalid value for WAIT: '1e300" + kSeconds},
      {"-9223372036855", seconds, "Invalid value for WAIT: '-9223372036855" + kSeconds},
      {"-1", seconds_from_zero, "Invalid value for WAIT: '-1" + kSecondsFromZero},
      {"0", seconds_above_zero, "Invalid value for WAIT: '0" + kSecondsAboveZero},
      // Above 0 as written, 0 once rounded to microseconds.
      {"4e-7", seconds_above_zero, "Invalid value for WAIT: '4e-7" + kSecondsAboveZero},
      {"-5", seconds_above_zero, "Invalid value for WAIT: '-5" + kSecondsAboveZero},
      {"0.25", whole_seconds, "Invalid value for DELAY: '0.25" + kWholeSeconds},
      {"9223372036855", whole_seconds, "Invalid value for DELAY: '9223372036855" + kWholeSeconds},
      {"0", whole_seconds_from_one, "Invalid value for DELAY: '0" + kWholeSecondsFromOne},
      // An argument list may carry a credential: the fault is named, the text is not repeated.
      {"-headers 'Authorization: Key secret", arguments,
       "Invalid value for ARGS: the text is not an argument list by shell quoting rules (No closing quotation)"},
      {"trailing\\", arguments,
       "Invalid value for ARGS: the text is not an argument list by shell quoting rules (No escaped character)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    try {
      c.read(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const runtime::ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The ends of every range named above are taken.
  EXPECT_EQ(read_integer_setting(kBatch, " 2147483647 ", 0, INT_MAX), INT_MAX);
  EXPECT_EQ(read_integer_setting(kBatch, "0", 0, INT_MAX), 0);
  EXPECT_NO_THROW(read_seconds_setting(kWait, "-9223372036854"));
  EXPECT_NO_THROW(read_seconds_setting(kWait, "9223372036854"));
  EXPECT_EQ(read_seconds_setting(kWait, "0", SecondsFloor::kZero), microseconds(0));
  EXPECT_EQ(read_seconds_setting(kWait, "0.000001", SecondsFloor::kAboveZero), microseconds(1));
  EXPECT_EQ(read_whole_seconds_setting(kDelay, "9223372036854"), microseconds(9223372036854000000));
  EXPECT_EQ(read_whole_seconds_setting(kDelay, "1", 1), microseconds(1000000));
  EXPECT_EQ(read_argument_list_setting(kArgs, "a 'b c'"), (std::vector<std::string>{"a", "b c"}));
}

// A flag that reads as off without being plainly off is said once per setting; plain values,
// unset ones and the ones that read as on are not.
TEST(SettingReaders, AFlagReadAsOffWithoutSayingSoIsWarnedOnce) {
  quorvane::LogCapture capture(quorvane::LogLevel::kDebug);
  const std::string kTakes = "' is not a boolean (true, 1 or yes for on; false, 0, no or empty for off); taken as off";
  const FlagSetting on_by_default{EnvironmentVariable{"TEST_FLAG_UNCLEAR"}, "true"};
  EXPECT_FALSE(read_flag_setting(on_by_default, "maybe"));
  EXPECT_FALSE(read_flag_setting(on_by_default, " true"));
  EXPECT_FALSE(read_flag_setting(on_by_default, "maybe"));
  EXPECT_EQ(capture.messages(quorvane::LogLevel::kWarning),
            std::vector<std::string>{"Invalid value for TEST_FLAG_UNCLEAR: 'maybe" + kTakes});
  // The value is shown with its control characters escaped: it never starts a line of its own.
  EXPECT_FALSE(read_flag_setting(FlagSetting{EnvironmentVariable{"TEST_FLAG_ESCAPED"}, "true"}, "on\n[error] x"));
  EXPECT_EQ(capture.count("Invalid value for TEST_FLAG_ESCAPED: 'on\\n[error] x" + kTakes), 1u);

  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case plain[] = {{std::nullopt, true}, {"", false},   {"false", false}, {"FALSE", false}, {"0", false},
                        {"No", false},        {"yes", true}, {"TRUE", true},   {"1", true}};
  int n = 0;
  for (const Case& c : plain) {
    // A variable of its own for each value, so that no earlier warning hides one.
    const std::string variable = "TEST_FLAG_PLAIN_" + std::to_string(n++);
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(read_flag_setting(FlagSetting{EnvironmentVariable{variable}, "true"}, c.value), c.on);
    EXPECT_EQ(capture.count(variable), 0u);
  }
}

// The example runner, started with one mistyped setting at a time: the first line it prints names
// the setting and its value. A value it cannot use stops it (status 1, before it serves); a value
// it reads as something else is said once and the runner serves (it polls the platform, then ends
// on SIGTERM with status 0).
TEST(MistypedSettings, TheExampleRunnerNamesTheSettingInItsFirstLine) {
  struct Case {
    std::string variable;
    std::string value;
    int status;
    std::string first_line;  // "": no line may name the setting
  };
  const std::string kBatchTakes = "' is not a whole number from 0 to 2147483647";
  const std::string kIntTakes = "' is not a whole number from -2147483648 to 2147483647";
  const std::string kGapTakes = "' is not a whole number from -2147483648 to 1796";
  const std::string kOff = "' is not a boolean (true, 1 or yes for on; false, 0, no or empty for off); taken as off";
  const Case cases[] = {
      {"QUORVANE_TIME_BETWEEN_STREAM_REQUESTS", "abc", 1,
       "example_runner: Invalid value for QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: 'abc" + kGapTakes},
      {"QUORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1797", 1,
       "example_runner: Invalid value for QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: '1797" + kGapTakes +
           " (Buffer waits too long [4])"},
      {"QUORVANE_MAX_BATCH_SIZE", "abc", 1, "example_runner: Invalid value for QUORVANE_MAX_BATCH_SIZE: 'abc" + kBatchTakes},
      {"QUORVANE_MAX_BATCH_SIZE", "1e3", 1, "example_runner: Invalid value for QUORVANE_MAX_BATCH_SIZE: '1e3" + kBatchTakes},
      {"QUORVANE_MAX_BATCH_SIZE", "99999999999999999999", 1,
       "example_runner: Invalid value for QUORVANE_MAX_BATCH_SIZE: '99999999999999999999" + kBatchTakes},
      {"QUORVANE_MAX_BATCH_SIZE", "-3", 1, "example_runner: Invalid value for QUORVANE_MAX_BATCH_SIZE: '-3" + kBatchTakes},
      {"MAX_CONN_ERROR_INTERVAL_SEC", "abc", 1,
       "example_runner: Invalid value for MAX_CONN_ERROR_INTERVAL_SEC: 'abc" + kIntTakes},
      {"LOG_LEVEL", "LOUD", 0,
       "Invalid value for LOG_LEVEL: 'LOUD' is not a log level (DEBUG, INFO, WARNING or WARN, ERROR, CRITICAL or "
       "FATAL); taken as INFO"},
      {"QUORVANE_CONTROL_CHANNEL_ENABLE", "maybe", 0, "Invalid value for QUORVANE_CONTROL_CHANNEL_ENABLE: 'maybe" + kOff},
      {"EXTRA_LOGS", "on", 0, "Invalid value for EXTRA_LOGS: 'on" + kOff},
      {"QUORVANE_ENABLE_PROCESS_CLEANUP", "ture", 0, "Invalid value for QUORVANE_ENABLE_PROCESS_CLEANUP: 'ture" + kOff},
      // Values read as meant say nothing.
      {"LOG_LEVEL", "warning", 0, ""},
      {"QUORVANE_CONTROL_CHANNEL_ENABLE", "No", 0, ""},
  };
  const std::string program =
      (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "example_runner").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    quorvane::testing::FakePlatform platform;
    std::vector<std::string> words = {program,       "--base-url",     platform.base(), "--runner-id",
                                      "r1",          "--nodepool-id",  "np",            "--compute-cluster-id",
                                      "cc",          "--user-id",      "u",             "--pat",
                                      "p",           "--num-parallel-polls", "1"};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      const bool a_setting = name == "LOG_LEVEL" || name == "EXTRA_LOGS" || name == "MAX_CONN_ERROR_INTERVAL_SEC" ||
                             name.rfind("QUORVANE_", 0) == 0;
      if (!a_setting) environment.push_back(entry);
    }
    environment.push_back(c.variable + "=" + c.value);
    std::vector<char*> argv, envp;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_EQ(spawned, 0) << "cannot run " << program;
    std::string output;
    // Set once the program's output ends: it has exited.
    std::atomic<bool> ended{false};
    std::thread reader([&output, &ended, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
      close(fd);
      ended = true;
    });
    if (c.status == 0) {
      // Serving: its work stream reached the platform, so every setting of construction and start
      // has been read. The wait ends with that event or with the program (which then failed); its
      // bound only ends a run where neither ever comes.
      const bool polled = platform.wait_until(
          [&platform, &ended] {
            for (const auto& call : platform.stream_calls()) {
              const auto requests = call->requests();
              if (!requests.empty() && requests.front().runner_id() == "r1") return true;
            }
            return ended.load();
          },
          std::chrono::minutes(4));
      EXPECT_TRUE(polled && !ended.load()) << "the runner never polled";
      kill(pid, SIGTERM);
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    reader.join();
    ASSERT_TRUE(WIFEXITED(wait_status)) << output;
    EXPECT_EQ(WEXITSTATUS(wait_status), c.status) << output;

    std::istringstream lines(output);
    std::string first_line;
    std::getline(lines, first_line);
    const std::string mention = "Invalid value for " + c.variable + ":";
    size_t mentions = 0;
    for (size_t at = output.find(mention); at != std::string::npos; at = output.find(mention, at + 1)) ++mentions;
    if (c.first_line.empty()) {
      EXPECT_EQ(mentions, 0u) << output;
      continue;
    }
    // Log lines carry a prefix (time, level, thread); the runner's own refusal line starts with its name.
    EXPECT_NE(first_line.find(c.first_line), std::string::npos) << output;
    if (c.status == 0) {
      EXPECT_NE(first_line.find("[warning]"), std::string::npos) << output;
    }
    EXPECT_EQ(mentions, 1u) << output;
  }
}

}  // namespace
}  // namespace quorvane_protocol::utils
