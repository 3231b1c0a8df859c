/*
 * Tests how a runner is built. RunnerSettings, constructor arguments and environment resolve into
 * the user id, batch size, semaphore permits, error interval and checked credentials. Construction
 * also sets the replica id and runner record, clears the health probe flags, makes the first stub,
 * starts the error bookkeeping and installs a SIGTERM handler. Most tests pass the environment as
 * a lookup function in config.environment. Tests that need a real signal, process exit or a bad
 * timing override run a DISABLED_ child test in a separate process through run_test_in_child, and
 * the parent checks the child's exit status and output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/health/health.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/runner/multi_acquire_semaphore_testing.h"
#include "quorvane_protocol/utils/setting_readers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"
#include "tests/support/signal_delivery.h"

namespace quorvane_protocol {
namespace {

using testing::FakeRunner;
using testing::map_environment;
using testing::test_config;
using health::HealthProbeRequestHandler;

// Constructs the runner in one call, so tests can expect it to throw.
std::shared_ptr<FakeRunner> make_runner(runner::RunnerConfig config) {
  return std::make_shared<FakeRunner>(std::move(config));
}

// read_flag turns on only for true, 1 or yes in any letter case. No blanks are trimmed (" true" is
// off), and other words such as "on" are off.
TEST(RunnerSettingsTest, BooleanSettingsAreOnOnlyForTrueOneOrYes) {
  struct Case {
    std::string text;
    bool on;
  };
  for (const Case& c : {Case{"TRUE", true}, Case{"Yes", true}, Case{"1", true}, Case{"true", true},
                        Case{"on", false}, Case{" true", false}, Case{"", false},
                        Case{"0", false}}) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(utils::read_flag(c.text), c.on);
    // All three variables get the same text, so each boolean setting is shown to follow read_flag.
    runner::RunnerSettings s = runner::compute_runner_settings(map_environment(
        {{"EXTRA_LOGS", c.text}, {"QUORVANE_CONTROL_CHANNEL_ENABLE", c.text},
         {"QUORVANE_ENABLE_PROCESS_CLEANUP", c.text}}));
    EXPECT_EQ(s.EXTRA_LOGS, c.on);
    EXPECT_EQ(s.QUORVANE_CONTROL_CHANNEL_ENABLE, c.on);
    EXPECT_EQ(s.QUORVANE_ENABLE_PROCESS_CLEANUP, c.on);
  }
  // With nothing set, only QUORVANE_CONTROL_CHANNEL_ENABLE defaults to on.
  runner::RunnerSettings defaults = runner::compute_runner_settings(map_environment({}));
  EXPECT_FALSE(defaults.EXTRA_LOGS);
  EXPECT_TRUE(defaults.QUORVANE_CONTROL_CHANNEL_ENABLE);
  EXPECT_FALSE(defaults.QUORVANE_ENABLE_PROCESS_CLEANUP);
}

// One construction: arguments and environment in, resolved configuration (or error text) out.
struct ConfigCase {
  std::string name = {};
  std::optional<std::string> user_id = std::nullopt;
  // nullopt means the argument was not given at all, as opposed to 0.
  std::optional<int> num_parallel_polls = std::nullopt;
  std::map<std::string, std::string> env = {};
  // Expected; `error` set means construction fails with a text containing it.
  std::string user = "test-user";
  std::optional<int> batch = std::nullopt;
  long permits = 0;  // 0: no semaphore
  // 1800 is what the runner uses when MAX_CONN_ERROR_INTERVAL_SEC is unset.
  int interval = 1800;
  std::string error = {};
};

TEST(RunnerConstructionTest, ConfigurationTable) {
  const std::string kNoUser(runner::kMissingUserIdText);
  // Batch size comes from QUORVANE_MAX_BATCH_SIZE when set and trims blanks (" 8 " gives 8);
  // unset, it falls back to num_parallel_polls (4 gives 4). An empty batch variable means no
  // batch, but an empty interval variable is an error. The batch range starts at 0, while the
  // interval takes any int.
  const std::vector<ConfigCase> cases = {
      {.name = "argument wins over variable", .user_id = "arg-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_USER_ID", "env-user"}}, .user = "arg-user", .batch = 4, .permits = 4},
      {.name = "variable when no argument", .user_id = std::nullopt, .num_parallel_polls = 4,
       .env = {{"QUORVANE_USER_ID", "env-user"}}, .user = "env-user", .batch = 4, .permits = 4},
      {.name = "empty argument, variable unset", .user_id = "", .num_parallel_polls = 4,
       .error = kNoUser},
      {.name = "empty argument, empty variable", .user_id = "", .num_parallel_polls = 4,
       .env = {{"QUORVANE_USER_ID", ""}}, .error = kNoUser},
      {.name = "batch from variable", .user_id = "test-user", .num_parallel_polls = 2,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", "16"}}, .batch = 16, .permits = 16},
      {.name = "batch with blanks", .user_id = "test-user", .num_parallel_polls = 2,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", " 8 "}}, .batch = 8, .permits = 8},
      {.name = "empty batch variable", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", ""}}, .batch = std::nullopt, .permits = 0},
      {.name = "batch variable zero", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", "0"}}, .batch = 0, .permits = 0},
      {.name = "zero polls", .user_id = "test-user", .num_parallel_polls = 0, .batch = 0,
       .permits = 0},
      {.name = "no polls", .user_id = "test-user", .num_parallel_polls = std::nullopt,
       .batch = std::nullopt, .permits = 0},
      {.name = "negative batch variable", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", "-1"}},
       .error = "Invalid value for QUORVANE_MAX_BATCH_SIZE: '-1' is not a whole number from 0 to 2147483647"},
      {.name = "negative polls", .user_id = "test-user", .num_parallel_polls = -2,
       .error = "num_parallel_polls"},
      {.name = "letters", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", "abc"}},
       .error = "Invalid value for QUORVANE_MAX_BATCH_SIZE: 'abc' is not a whole number from 0 to 2147483647"},
      {.name = "fraction", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", "2.5"}},
       .error = "Invalid value for QUORVANE_MAX_BATCH_SIZE: '2.5' is not a whole number"},
      {.name = "blanks only", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"QUORVANE_MAX_BATCH_SIZE", "  "}},
       .error = "Invalid value for QUORVANE_MAX_BATCH_SIZE: '  ' is not a whole number"},
      {.name = "interval from variable", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"MAX_CONN_ERROR_INTERVAL_SEC", "600"}}, .batch = 4, .permits = 4, .interval = 600},
      {.name = "empty interval", .user_id = "test-user", .num_parallel_polls = 4,
       .env = {{"MAX_CONN_ERROR_INTERVAL_SEC", ""}},
       .error = "Invalid value for MAX_CONN_ERROR_INTERVAL_SEC: '' is not a whole number from -2147483648 to 2147483647"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    runner::RunnerConfig config = test_config();
    config.user_id = c.user_id;
    config.num_parallel_polls = c.num_parallel_polls;
    config.environment = map_environment(c.env);
    // Error cases only need construction to throw a runtime::Error whose text contains the
    // expected part.
    if (!c.error.empty()) {
      try {
        make_runner(std::move(config));
        // Reached only if the constructor returned normally.
        ADD_FAILURE() << "construction did not fail";
      } catch (const runtime::Error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
        // A missing user id must be reported with exactly this text and as a UserError.
        if (c.error == kNoUser) {
          EXPECT_EQ(e.what(), kNoUser);
          EXPECT_NE(dynamic_cast<const UserError*>(&e), nullptr);
        }
      }
      continue;
    }
    auto runner = make_runner(std::move(config));
    EXPECT_EQ(runner->user_id(), c.user);
    EXPECT_EQ(runner->max_batch_inputs(), c.batch);
    // A batch of 0 or none means no semaphore; otherwise the semaphore starts with as many permits
    // as the batch size.
    if (c.permits == 0) {
      EXPECT_EQ(runner->input_semaphore(), nullptr);
    } else {
      ASSERT_NE(runner->input_semaphore(), nullptr);
      EXPECT_EQ(runner::MultiAcquireSemaphoreTesting::value(*runner->input_semaphore()), c.permits);
    }
    EXPECT_EQ(runner->max_conn_error_interval_sec(), c.interval);
  }
}

// The runner's own pat or session token goes with every work and control call: one that a
// platform's server or gRPC would refuse stops the runner at construction, without showing itself.
TEST(RunnerConstructionTest, OwnCredentialThatCallsCannotCarryIsRefused) {
  // The same limits apply to the pat and the session token: at most 4096 bytes, all of them
  // printable ASCII.
  const std::string kTooLong = "The credential for the platform API must be at most 4096 bytes long.";
  struct Case {
    const char* name;
    std::optional<std::string> pat, token;
    std::string error;  // empty: accepted
  };
  // 4096 bytes passes and 4097 fails. CR LF fails the printable-ASCII check, which has its own
  // message.
  const Case cases[] = {
      {"pat at the bound", std::string(4096, 'p'), std::nullopt, ""},
      {"pat one byte over", std::string(4097, 'p'), std::nullopt, kTooLong},
      {"pat of 9000", std::string(9000, 'p'), std::nullopt, kTooLong},
      {"token of 17000", std::nullopt, std::string(17000, 't'), kTooLong},
      {"pat with CR LF", "test-pat\r\nX-Injected: 1", std::nullopt,
       "The credential for the platform API must hold printable ASCII characters only (bytes 0x20 to 0x7E)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner::RunnerConfig config = test_config();
    config.pat = c.pat;
    config.token = c.token;
    if (c.error.empty()) {
      EXPECT_NO_THROW(make_runner(std::move(config)));
      continue;
    }
    try {
      make_runner(std::move(config));
      ADD_FAILURE() << "construction did not fail";
    } catch (const runtime::ValueError& e) {
      // Both limits must fail as ValueError with exactly their message.
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// A given user id argument means QUORVANE_USER_ID is never looked up, while other variables are
// still read once each.
TEST(RunnerConstructionTest, UserIdVariableIsNotReadWhenTheArgumentIsGiven) {
  std::set<std::string> looked_up;
  runner::RunnerConfig config = test_config();
  config.user_id = "arg-user";
  // Records every name looked up and answers unset for all of them.
  config.environment = [&looked_up](const std::string& name) -> std::optional<std::string> {
    looked_up.insert(name);
    return std::nullopt;
  };
  make_runner(std::move(config));
  EXPECT_EQ(looked_up.count("QUORVANE_USER_ID"), 0u);
  EXPECT_EQ(looked_up.count("QUORVANE_MAX_BATCH_SIZE"), 1u);
}

TEST(RunnerConstructionTest, ReplicaIdComesFromTheVariableOrIsFreshPerRunner) {
  // Checks for 32 lowercase hexadecimal characters.
  auto hex32 = [](const std::string& id) {
    return id.size() == 32 &&
           id.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  auto a = make_runner(test_config());
  auto b = make_runner(test_config());
  EXPECT_TRUE(hex32(a->runner_replica_id())) << a->runner_replica_id();
  EXPECT_TRUE(hex32(b->runner_replica_id())) << b->runner_replica_id();
  // Two runners built without the variable get different ids.
  EXPECT_NE(a->runner_replica_id(), b->runner_replica_id());

  // When the variable is set, its value is used unchanged, even when it is empty.
  for (std::string value : {"", "replica-7"}) {
    runner::RunnerConfig config = test_config();
    config.environment = map_environment({{"QUORVANE_RUNNER_REPLICA_ID", value}});
    EXPECT_EQ(make_runner(std::move(config))->runner_replica_id(), value);
  }
}

// runner_fields become the runner record. "id" is always the runner's own id, and a field name the
// record lacks throws ValueError.
TEST(RunnerConstructionTest, RunnerRecordTakesTheFurtherArgumentsWithIdForced) {
  runner::RunnerConfig config = test_config("r1");
  config.runner_fields = {{"id", std::string("other")}, {"description", std::string("d")}};
  auto runner = make_runner(std::move(config));
  EXPECT_EQ(runner->runner_info().id(), "r1");
  EXPECT_EQ(runner->runner_info().description(), "d");
  // "id" keeps the place the caller gave it.
  ASSERT_EQ(runner->kwargs().size(), 2u);
  EXPECT_EQ(runner->kwargs()[0].first, "id");
  EXPECT_EQ(std::get<std::string>(runner->kwargs()[0].second), "r1");

  runner::RunnerConfig unknown = test_config("r1");
  unknown.runner_fields = {{"no_such_field", std::string("x")}};
  EXPECT_THROW(make_runner(std::move(unknown)), runtime::ValueError);
}

// Only a construction that succeeds clears the probe flags; the missing-user failure throws first.
TEST(RunnerConstructionTest, ConstructionClearsTheProbeFlagsButAFailedOneLeavesThem) {
  HealthProbeRequestHandler::is_alive.store(true);
  HealthProbeRequestHandler::is_ready.store(true);
  HealthProbeRequestHandler::is_startup.store(true);

  runner::RunnerConfig no_user = test_config();
  no_user.user_id = "";
  EXPECT_THROW(make_runner(std::move(no_user)), UserError);
  // Still true after the failed construction.
  EXPECT_TRUE(HealthProbeRequestHandler::is_ready.load());

  auto runner = make_runner(test_config());
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive.load());
  EXPECT_FALSE(HealthProbeRequestHandler::is_ready.load());
  EXPECT_FALSE(HealthProbeRequestHandler::is_startup.load());
}

// Nothing in the library sets is_ready or is_startup again: a program that set them before its
// runner existed answers its probes 500 for the whole run, so the construction names each flag it
// clears and the order that works.
TEST(RunnerConstructionTest, FlagsSetBeforeConstructionAreClearedWithAWarningAndHoldWhenSetAfter) {
  struct Case {
    bool alive, ready, startup;
  };
  // The four cases cover all flags set, none set except one, and single flags, so every flag is
  // seen both set and clear.
  for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{false, false, true},
                        Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "alive " << c.alive << ", ready " << c.ready << ", startup " << c.startup);
    HealthProbeRequestHandler::is_alive.store(c.alive);
    HealthProbeRequestHandler::is_ready.store(c.ready);
    HealthProbeRequestHandler::is_startup.store(c.startup);
    quorvane::LogCapture capture;
    auto runner = make_runner(test_config());
    EXPECT_FALSE(HealthProbeRequestHandler::is_alive.load());
    EXPECT_FALSE(HealthProbeRequestHandler::is_ready.load());
    EXPECT_FALSE(HealthProbeRequestHandler::is_startup.load());
    const std::vector<std::string> warnings = capture.messages(quorvane::LogLevel::kWarning);
    // One warning per flag that was set, for example one for {false, true, false}.
    EXPECT_EQ(warnings.size(), size_t{c.alive} + c.ready + c.startup) << ::testing::PrintToString(warnings);
    for (const auto& [name, set] : {std::pair{"is_alive", c.alive}, std::pair{"is_ready", c.ready},
                                    std::pair{"is_startup", c.startup}}) {
      // Each flag that was set is named in exactly one warning; flags that were clear get none.
      EXPECT_EQ(capture.count("cleared the probe flag " + std::string(name) + ","), size_t{set}) << name;
    }
    for (const std::string& warning : warnings) {
      EXPECT_THAT(warning, ::testing::EndsWith("Set is_ready and is_startup after constructing the runner."));
    }
  }

  // The order that works: set after construction, the flags hold and their probes answer 200.
  quorvane::LogCapture capture;
  auto runner = make_runner(test_config());
  HealthProbeRequestHandler::is_ready.store(true);
  HealthProbeRequestHandler::is_startup.store(true);
  EXPECT_EQ(capture.messages(quorvane::LogLevel::kWarning), std::vector<std::string>{});
  // With the flags set after construction, both probes answer 200.
  for (const std::string path : {"/healthz/readiness", "/healthz/startup"}) {
    const std::string answer =
        health::answer_probe("GET " + path + " HTTP/1.1\r\n\r\n", health::ProbeHeadState::kComplete);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 200 ")) << path;
  }
  // The flags are process-wide, so they are cleared for the tests that follow.
  HealthProbeRequestHandler::is_ready.store(false);
  HealthProbeRequestHandler::is_startup.store(false);
}

// Construction builds the first stub, starts conn_error_count at 0 and records a success time far
// above zero.
TEST(RunnerConstructionTest, FirstStubIsBuiltAndBookkeepingStarts) {
  auto runner = make_runner(test_config());
  EXPECT_NE(runner::RunnerContext(*runner).stub().load(), nullptr);
  std::lock_guard lock(runner::RunnerContext(*runner).error_lock());
  EXPECT_EQ(runner::RunnerContext(*runner).conn_error_count(), 0);
  EXPECT_GT(runner::RunnerContext(*runner).last_successful_conn_time(), 1.7e9);
}

// Only a runner built on the main thread installs a SIGTERM handler, and that handler stops that
// runner only.
TEST(RunnerConstructionTest, MainThreadInstallsStopForSigtermOtherThreadsDoNot) {
  // Clears any handler an earlier test installed.
  runtime::set_signal_handler(SIGTERM, {});
  std::shared_ptr<FakeRunner> on_thread;
  std::thread([&on_thread] { on_thread = make_runner(test_config()); }).join();
  EXPECT_FALSE(runtime::get_signal_handler(SIGTERM));

  auto on_main = make_runner(test_config());
  auto handler = runtime::get_signal_handler(SIGTERM);
  ASSERT_TRUE(handler);
  // Calls the installed handler directly instead of raising a real signal.
  handler(SIGTERM);
  EXPECT_TRUE(runner::RunnerContext(*on_main).is_stop().load());
  EXPECT_FALSE(runner::RunnerContext(*on_thread).is_stop().load());
  // Leaves no handler behind for later tests.
  runtime::set_signal_handler(SIGTERM, {});
}

// The child builds a runner on another thread and calls std::exit. The exit hook must still log
// the runner stopping, and the child must exit cleanly.
TEST(RunnerConstructionTest, ExitHookStopsARunnerBuiltOnAnotherThread) {
  auto result = quorvane_test::run_test_in_child(
      "RunnerConstructionChildTest.DISABLED_ExitAfterConstructionOnAThread");
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("Stopping runner...")) << result.output;
}

// The child runs with the timing override set and passes only if construction fails with the
// expected check message.
TEST(RunnerConstructionTest, BadTimingOverrideStopsConstructionWithItsCheck) {
  auto result = quorvane_test::run_test_in_child(
      "RunnerConstructionChildTest.DISABLED_ConstructionFailsOnTheTimingCheck",
      {{"QUORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1837"}});
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

// The child prints "start returned" after all its cases, and the parent looks for that line.
TEST(RunnerConstructionTest, SigtermWhileTheRunnerIsBuiltStopsItOnceBuilt) {
  auto result = quorvane_test::run_test_in_child("RunnerConstructionChildTest.DISABLED_SigtermWhileTheRunnerIsBuilt");
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("start returned")) << result.output;
}

// A runner whose own constructor, after BaseRunner's, delivers a real SIGTERM and waits until the
// runner's handler has run.
class SignalledInConstructorRunner : public testing::ScriptedRunner {
 public:
  // Runs after BaseRunner's constructor, so the signal arrives before the caller owns the runner.
  explicit SignalledInConstructorRunner(runner::RunnerConfig config) : ScriptedRunner(std::move(config)) {
    EXPECT_TRUE(testing::deliver_signal_and_wait(SIGTERM));
  }
};

// In a process of its own: the SIGTERM handler is the runner's, built on the main thread. A real
// SIGTERM handled before anyone owns the runner stops it as soon as it can: at the end of the
// base construction when it came during the first stub build, at start when it came in a derived
// class's constructor. Either way start then returns at once, as after any SIGTERM, having served
// nothing.
TEST(RunnerConstructionChildTest, DISABLED_SigtermWhileTheRunnerIsBuilt) {
  // Covers a signal during the first stub build and one during a derived constructor, each with
  // one and with several polls.
  for (bool in_stub_build : {true, false}) {
    for (int polls : {1, 3}) {
      SCOPED_TRACE(std::string(in_stub_build ? "stub build" : "derived constructor") + ", polls " +
                   std::to_string(polls));
      quorvane::testing::FakePlatform platform;
      runner::RunnerConfig config = test_config();
      config.base_url = platform.base();
      config.num_parallel_polls = polls;
      quorvane::LogCapture capture;
      std::shared_ptr<runner::BaseRunner> runner;
      // The flag is exchanged on the first call, so only the constructor's first build delivers
      // the signal.
      if (in_stub_build) {
        config.stub_factory = [signalled = std::make_shared<std::atomic<bool>>(false)](
                                  const quorvane::ChannelSettings& settings) {
          if (!signalled->exchange(true)) {
            EXPECT_TRUE(testing::deliver_signal_and_wait(SIGTERM));
          }
          return quorvane::default_stub_factory(settings);
        };
        runner = std::make_shared<testing::ScriptedRunner>(std::move(config));
        // A signal during the stub build leaves the runner already stopped when construction ends,
        // with one stop line logged.
        EXPECT_TRUE(runner::RunnerContext(*runner).is_stop().load());
        EXPECT_EQ(capture.count("Stopping runner..."), 1u);
      } else {
        runner = std::make_shared<SignalledInConstructorRunner>(std::move(config));
      }

      // start runs on another task, so a start that keeps serving shows up as the 10 s timeout and
      // can then be stopped.
      auto started = std::async(std::launch::async, [runner] { runner->start(); });
      if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "start went on serving after the SIGTERM";
        runner->stop();
      }
      EXPECT_NO_THROW(started.get());
      // start must return without making any stream call to the fake platform.
      EXPECT_TRUE(platform.stream_calls().empty());
      EXPECT_EQ(capture.count("Stopping runner..."), 1u);
    }
  }
  std::printf("start returned\n");
}

TEST(RunnerConstructionChildTest, DISABLED_ExitAfterConstructionOnAThread) {
  // Static, so the runner stays owned after the thread ends and is still alive when std::exit
  // runs.
  static std::shared_ptr<FakeRunner> runner;
  std::thread([] { runner = make_runner(test_config()); }).join();
  std::exit(0);
}

TEST(RunnerConstructionChildTest, DISABLED_ConstructionFailsOnTheTimingCheck) {
  try {
    make_runner(test_config());
    ADD_FAILURE() << "construction did not fail";
  } catch (const runtime::Error& e) {
    // The whole message must match, including the check's text at the end.
    EXPECT_STREQ(e.what(),
                 "Invalid value for QUORVANE_TIME_BETWEEN_STREAM_REQUESTS: '1837' is not a whole number from "
                 "-2147483648 to 1796 (Buffer waiting too long [3])");
  }
}

}  // namespace
}  // namespace quorvane_protocol
