/*
 * Tests how a runner rebuilds its stub, keeps its connection-error bookkeeping and tracks its
 * active streams. The config's stub_factory hands every build to a ScriptedFactory, so each build
 * can succeed, throw or block until released. A FakeClock replaces the runner's clock, which makes
 * the recorded success time exact. RunnerContext reaches the runner's stub, error counters, locks
 * and stream registry, and BaseRunnerTesting sets the build time limit. Builds block and are
 * released across threads, so each test orders its steps through wait_blocked and release.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"

namespace quorvane_protocol {
namespace {

using quorvane::LogCapture;
using quorvane::LogLevel;
using testing::FakeCall;
using testing::FakeRunner;
using testing::test_config;

// A stub factory whose builds succeed, fail or hang as the test says, and that counts them.
struct ScriptedFactory {
  // kBlock holds a build until a later release(); the two throw modes differ only in error type,
  // and only the shutdown error leaves the runner stopped.
  enum class Mode { kSucceed, kBlock, kThrowOther, kThrowShutdown };

  // Guards mode and every counter; cv wakes both the blocked builds and wait_blocked.
  std::mutex mu;
  std::condition_variable cv;
  Mode mode = Mode::kSucceed;
  // Each release() frees the builds blocked before it.
  int releases = 0;
  // builds counts every call, including the constructor's first build.
  int builds = 0;
  // Never decremented, so wait_blocked(n) means n builds have entered kBlock so far, whether or
  // not they were released since.
  int blocked = 0;

  // Called through the stub_factory lambda, possibly from several runner threads at once, so each
  // branch reads mode under the lock.
  quorvane::StubAndChannel build() {
    std::unique_lock lock(mu);
    ++builds;
    switch (mode) {
      case Mode::kSucceed: return {};
      case Mode::kThrowOther: throw runtime::RuntimeError("factory broke");
      case Mode::kThrowShutdown: throw runtime::ExecutorShutdownError();
      case Mode::kBlock: {
        ++blocked;
        // Wakes wait_blocked, which shares this condition variable.
        cv.notify_all();
        // Only a release after entry frees this build. With releases at 2 on entry, it waits until
        // releases reaches 3, so an earlier release meant for another build does not let it
        // through.
        const int entered_at = releases;
        cv.wait(lock, [&] { return releases > entered_at; });
        return {};
      }
    }
    // Not reached for the four modes; it only gives the function a return after the switch.
    return {};
  }
  void set(Mode m) {
    std::lock_guard lock(mu);
    mode = m;
  }
  // Frees every build blocked before this call, not just one.
  void release() {
    std::lock_guard lock(mu);
    ++releases;
    cv.notify_all();
  }
  // Returns false after 10 s rather than hanging, so callers can ASSERT on it.
  bool wait_blocked(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocked >= n; });
  }
  int count() {
    std::lock_guard lock(mu);
    return builds;
  }
};

// Every test starts with one build already done, since the runner's constructor builds the first
// stub in kSucceed mode.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = std::make_shared<ScriptedFactory>();
    clock = std::make_shared<quorvane_protocol::testing::FakeClock>();
    runner::RunnerConfig config = test_config();
    // The lambda holds its own shared_ptr to the factory, so the factory lives as long as the
    // runner keeps the function.
    config.stub_factory = [f = factory](const quorvane::ChannelSettings&) { return f->build(); };
    config.clock = clock;
    runner = std::make_shared<FakeRunner>(std::move(config));
  }
  // One release lets a build still blocked at the end of a test finish, for example one given up
  // on after a timeout.
  void TearDown() override { factory->release(); }

  std::shared_ptr<ScriptedFactory> factory;
  std::shared_ptr<quorvane_protocol::testing::FakeClock> clock;
  std::shared_ptr<FakeRunner> runner;
};

// update_stub with no argument builds even though the current stub has not failed.
TEST_F(ConnectionTest, BuildWithoutArgumentAlwaysReplacesTheStub) {
  ASSERT_EQ(factory->count(), 1);  // the constructor's build
  auto first = runner::RunnerContext(*runner).stub().load();
  ASSERT_NE(first, nullptr);
  runner::RunnerContext(*runner).update_stub();
  EXPECT_EQ(factory->count(), 2);
  EXPECT_NE(runner::RunnerContext(*runner).stub().load(), first);
}

// A rebuild after a failure zeroes conn_error_count and records the clock's current time as the
// last success.
TEST_F(ConnectionTest, SuccessfulBuildResetsTheErrorBookkeeping) {
  LogCapture capture;
  {
    // The counters are only touched under error_lock, here and in the checks below.
    std::lock_guard lock(runner::RunnerContext(*runner).error_lock());
    runner::RunnerContext(*runner).conn_error_count() = 7;
    runner::RunnerContext(*runner).last_successful_conn_time() = 0;
  }
  // Moves the clock off the 0 written above, so the check shows a fresh time was stored.
  clock->advance(std::chrono::seconds(30));
  // Passing the current stub as the failed one makes this call build.
  runner::RunnerContext(*runner).update_stub(runner::RunnerContext(*runner).stub().load());
  std::lock_guard lock(runner::RunnerContext(*runner).error_lock());
  EXPECT_EQ(runner::RunnerContext(*runner).conn_error_count(), 0);
  EXPECT_DOUBLE_EQ(runner::RunnerContext(*runner).last_successful_conn_time(), clock->time());
  EXPECT_TRUE(capture.contains("Successfully created new gRPC channel."));
}

// Two threads report failure on the same stub. Whichever gets the lock second sees the stub
// already replaced and skips its own build.
TEST_F(ConnectionTest, ThreadsFailingOnOneStubBuildOnce) {
  auto failed_on = runner::RunnerContext(*runner).stub().load();
  factory->set(ScriptedFactory::Mode::kBlock);
  std::thread first([&] { runner::RunnerContext(*runner).update_stub(failed_on); });
  // Makes sure the first thread holds the build before the second one starts.
  ASSERT_TRUE(factory->wait_blocked(1));
  std::thread second([&] { runner::RunnerContext(*runner).update_stub(failed_on); });
  // Give the second caller time to queue behind the lock before the build completes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  factory->release();
  first.join();
  second.join();
  EXPECT_EQ(factory->count(), 2);  // the constructor's build and one rebuild
  EXPECT_NE(runner::RunnerContext(*runner).stub().load(), failed_on);
}

// A caller whose failed stub is no longer current returns without taking the lock that an ongoing
// build holds.
TEST_F(ConnectionTest, ReplacedStubReturnsAtOnceWithoutWaitingForABuild) {
  auto old_stub = runner::RunnerContext(*runner).stub().load();
  // After this rebuild, old_stub is no longer current.
  runner::RunnerContext(*runner).update_stub();
  factory->set(ScriptedFactory::Mode::kBlock);
  std::thread building([&] { runner::RunnerContext(*runner).update_stub(); });
  ASSERT_TRUE(factory->wait_blocked(1));
  // The build holds the update lock; a caller with a replaced stub must not wait for it.
  auto done = std::async(std::launch::async, [&] { runner::RunnerContext(*runner).update_stub(old_stub); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  factory->release();
  building.join();
  // The three builds are the constructor's, the one at the start of the test and the blocked one.
  EXPECT_EQ(factory->count(), 3);
}

// Whether a build times out or throws, the stub, conn_error_count and last_successful_conn_time
// stay as they were.
TEST_F(ConnectionTest, TimedOutOrFailedBuildChangesNothing) {
  {
    std::lock_guard lock(runner::RunnerContext(*runner).error_lock());
    runner::RunnerContext(*runner).conn_error_count() = 3;
    runner::RunnerContext(*runner).last_successful_conn_time() = 12.5;
  }
  auto before = runner::RunnerContext(*runner).stub().load();

  // The time limit is what ends the blocked build, however long it takes to run out. A failing
  // build must end by its error, however slowly its thread comes to run: its limit is one that no
  // test run reaches.
  struct Case {
    ScriptedFactory::Mode mode;
    std::chrono::milliseconds limit;
    LogLevel level;
    std::string line;
    // Whether is_stop must be true afterwards. is_stop stays set once stopped, so the shutdown
    // case comes last, after the cases that expect false.
    bool stops;
  };
  const Case cases[] = {
      {ScriptedFactory::Mode::kBlock, std::chrono::milliseconds(1), LogLevel::kWarning,
       "Timed out creating new gRPC channel after 0 seconds.", false},
      {ScriptedFactory::Mode::kThrowOther, std::chrono::hours(1), LogLevel::kError,
       "Failed to create new gRPC channel", false},
      {ScriptedFactory::Mode::kThrowShutdown, std::chrono::hours(1), LogLevel::kError,
       "Failed to create new gRPC channel due to interpreter shutdown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture capture;
    factory->set(c.mode);
    // Applies this case's build time limit.
    runner::BaseRunnerTesting::stub_build_timeout(*runner) = c.limit;
    // For kBlock this returns when the limit runs out; for the throw modes it returns when the
    // error arrives.
    runner::RunnerContext(*runner).update_stub(before);
    // A release frees only the builds already blocked: the one given up on may not have begun.
    if (c.mode == ScriptedFactory::Mode::kBlock) {
      ASSERT_TRUE(factory->wait_blocked(1));
    }
    // Frees the build given up on in the kBlock case; in the throw cases nothing is blocked and
    // only the counter moves.
    factory->release();
    // Exactly one line at the case's level: a warning for the timeout, an error for either
    // exception.
    auto lines = capture.messages(c.level);
    ASSERT_EQ(lines.size(), 1u);
    // Failures carry the error's trace after the message.
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\n')), c.line);
    if (c.level == LogLevel::kError) {
      EXPECT_THAT(lines[0], ::testing::HasSubstr(c.stops ? "cannot schedule new futures after"
                                                         : "RuntimeError: factory broke"));
    }
    EXPECT_EQ(runner::RunnerContext(*runner).is_stop().load(), c.stops);
    EXPECT_EQ(runner::RunnerContext(*runner).stub().load(), before);
    std::lock_guard lock(runner::RunnerContext(*runner).error_lock());
    EXPECT_EQ(runner::RunnerContext(*runner).conn_error_count(), 3);
    EXPECT_EQ(runner::RunnerContext(*runner).last_successful_conn_time(), 12.5);
  }
}

// A build given up on keeps running, and destroying the runner waits for it to finish.
TEST_F(ConnectionTest, RunnerOutlivesABuildItGaveUpOn) {
  auto before = runner::RunnerContext(*runner).stub().load();
  runner::BaseRunnerTesting::stub_build_timeout(*runner) = std::chrono::milliseconds(20);
  factory->set(ScriptedFactory::Mode::kBlock);
  // Returns after the 20 ms limit while the build is still blocked in the factory.
  runner::RunnerContext(*runner).update_stub(before);
  EXPECT_EQ(runner::RunnerContext(*runner).stub().load(), before);
  // The abandoned build still runs on the runner's client: destruction waits for it.
  auto destroyed = std::async(std::launch::async, [&] { runner.reset(); });
  // At 100 ms the reset is still waiting on the blocked build.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // A release frees only the builds already blocked: the one given up on may not have begun.
  ASSERT_TRUE(factory->wait_blocked(1));
  factory->release();
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The registry holds at most one entry per call: a second register adds nothing, unregistering an
// unknown call does nothing, and neither cancels the call.
TEST_F(ConnectionTest, RegistryKeepsOneEntryPerCall) {
  auto call = std::make_shared<FakeCall>();
  auto other = std::make_shared<FakeCall>();
  runner::RunnerContext(*runner).register_stream(call);
  runner::RunnerContext(*runner).register_stream(call);
  EXPECT_EQ(runner::BaseRunnerTesting::active_stream_count(*runner), 1u);
  runner::RunnerContext(*runner).unregister_stream(other);
  EXPECT_EQ(runner::BaseRunnerTesting::active_stream_count(*runner), 1u);
  runner::RunnerContext(*runner).unregister_stream(call);
  EXPECT_EQ(runner::BaseRunnerTesting::active_stream_count(*runner), 0u);
  EXPECT_EQ(call->cancel_count(), 0);
}

// Once stop has begun, a call registered afterwards is cancelled immediately, exactly once.
TEST_F(ConnectionTest, CallRegisteredAfterStopBeganIsCancelledAtOnce) {
  runner->stop();
  auto late = std::make_shared<FakeCall>();
  runner::RunnerContext(*runner).register_stream(late);
  EXPECT_EQ(late->cancel_count(), 1);
}

}  // namespace
}  // namespace quorvane_protocol
