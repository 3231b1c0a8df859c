/*
 * Tests for the runner's stop, force_stop and start, mostly driven through a FakeRunner whose
 * tasks, streams and polling pool are planted through the testing accessors. stop sets the stop
 * flag and clears the liveness flag first. It then stops every task and waits for it, cancels
 * every registered stream, waits for the polling pool and shuts the abort executor down.
 * force_stop does the same without waiting and keeps the abort executor. A step that throws does
 * not keep the later steps from running. start logs process cleanup, sets up the control
 * connection and then runs the long-poll loop. The SIGTERM case runs in a child process so that
 * the runner's own signal handler is installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/health/health.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/cancellation/abort_path_testing.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"
#include "tests/support/signal_delivery.h"

namespace quorvane_protocol {
namespace {

using quorvane::LogCapture;
using quorvane::LogLevel;
using testing::FakeCall;
using testing::FakeRunner;
using testing::FakeTask;
using testing::test_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using health::HealthProbeRequestHandler;

// Each test gets a fresh FakeRunner. The abort executor is reached through free functions of
// cancellation rather than through the runner, so TearDown shuts it down to keep one test's
// executor from showing up in the next.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override { runner = std::make_shared<FakeRunner>(test_config()); }
  void TearDown() override { cancellation::shutdown_abort_executor(); }

  // Inserts under the runner's tasks lock, as the runner's own code would see it. insert_or_assign
  // replaces any task already stored under the same id. `running` decides whether the fake starts
  // with a live thread.
  std::shared_ptr<FakeTask> add_task(const std::string& task_id, bool running) {
    auto task = std::make_shared<FakeTask>("task-" + task_id + "-item", running);
    std::lock_guard lock(runner::RunnerContext(*runner).tasks_lock());
    runner::RunnerContext(*runner).tasks().insert_or_assign(task_id, task);
    return task;
  }

  std::shared_ptr<FakeRunner> runner;
};

// Even a runner whose start never ran goes through the flag step and the abort-executor shutdown,
// and logs only the single info line.
TEST_F(StopTest, StopOfANeverStartedRunnerClearsTheFlagsAndReturns) {
  HealthProbeRequestHandler::is_alive.store(true);
  LogCapture capture;
  runner->stop();
  EXPECT_TRUE(runner::RunnerContext(*runner).is_stop().load());
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive.load());
  EXPECT_THAT(capture.messages(LogLevel::kInfo), ElementsAre("Stopping runner..."));
  EXPECT_FALSE(cancellation::abort_path_testing::has_abort_executor());
}

// A mutex guards the step list because "worker ended" is appended from the polling pool's thread
// while the others come from the stopping thread.
TEST_F(StopTest, StepsRunInOrderAfterTheFlagsAreCleared) {
  std::vector<std::string> steps;
  std::mutex steps_mu;
  auto record = [&](std::string step) {
    std::lock_guard lock(steps_mu);
    steps.push_back(std::move(step));
  };
  HealthProbeRequestHandler::is_alive.store(true);
  auto task = add_task("a", true);
  // The checks inside on_stop prove the flags are already changed before the first task is
  // stopped.
  task->on_stop = [&](bool) {
    EXPECT_TRUE(runner::RunnerContext(*runner).is_stop().load());
    EXPECT_FALSE(HealthProbeRequestHandler::is_alive.load());
    record("task");
  };
  // A polling worker ends once its call is cancelled.
  std::promise<void> cancelled;
  auto call = std::make_shared<FakeCall>();
  call->on_cancel = [&] {
    record("cancel");
    cancelled.set_value();
  };
  runner::RunnerContext(*runner).register_stream(call);
  // A one-thread pool whose only job blocks until the stream is cancelled. stop must wait for that
  // job, so "worker ended" lands before stop returns, and only after "cancel".
  auto polling = std::make_shared<runtime::ThreadPool>(1);
  polling->submit([&, ended = cancelled.get_future()] {
    ended.wait();
    record("worker ended");
  });
  runner::BaseRunnerTesting::pool(*runner).store(polling);
  // Creates the abort executor so that its absence afterwards shows stop shut it down.
  cancellation::_get_abort_executor();

  runner->stop();
  EXPECT_THAT(steps, ElementsAre("task", "cancel", "worker ended"));
  EXPECT_FALSE(cancellation::abort_path_testing::has_abort_executor());
  // The call stays registered: its owner unregisters it.
  EXPECT_EQ(runner::BaseRunnerTesting::active_stream_count(*runner), 1u);
  // The map is left as it was.
  std::lock_guard lock(runner::RunnerContext(*runner).tasks_lock());
  EXPECT_EQ(runner::RunnerContext(*runner).tasks().size(), 1u);
}

// stop passes true to every task's stop, including one whose thread is no longer running, and
// waits out the 50 ms linger. force_stop passes false and returns while the held thread is still
// alive. let_go frees that thread before the fixture goes away.
TEST_F(StopTest, StopWaitsForTasksForceStopDoesNot) {
  auto finished = add_task("done", false);
  auto running = add_task("run", true);
  running->linger = std::chrono::milliseconds(50);
  runner->stop();
  EXPECT_FALSE(running->thread_alive());
  EXPECT_THAT(running->stop_calls(), ElementsAre(true));
  EXPECT_THAT(finished->stop_calls(), ElementsAre(true));

  auto held = add_task("held", true);
  held->hold();
  LogCapture capture;
  runner->force_stop();
  EXPECT_TRUE(held->thread_alive());
  EXPECT_THAT(held->stop_calls(), ElementsAre(false));
  EXPECT_THAT(capture.messages(LogLevel::kInfo), ElementsAre("Force stopping runner..."));
  held->let_go();
}

// Nothing in stop runs only once. A second call logs again, stops the same task again and cancels
// the same stream again.
TEST_F(StopTest, StopRepeatsEveryStepWhenCalledTwice) {
  auto task = add_task("a", true);
  auto call = std::make_shared<FakeCall>();
  runner::RunnerContext(*runner).register_stream(call);
  LogCapture capture;
  runner->stop();
  runner->stop();
  EXPECT_EQ(capture.count("Stopping runner..."), 2u);
  EXPECT_THAT(task->stop_calls(), ElementsAre(true, true));
  EXPECT_EQ(call->cancel_count(), 2);
}

// After force_stop the same executor is still installed and still runs work. Only stop removes it.
TEST_F(StopTest, AbortPoolIsGoneAfterStopAndKeptAfterForceStop) {
  auto pool = cancellation::_get_abort_executor();
  runner->force_stop();
  EXPECT_TRUE(cancellation::abort_path_testing::has_abort_executor());
  EXPECT_EQ(cancellation::_get_abort_executor(), pool);
  EXPECT_TRUE(pool->submit([] { return 1; }).get() == 1);
  runner->stop();
  EXPECT_FALSE(cancellation::abort_path_testing::has_abort_executor());
}

// started is awaited so that `busy` occupies the only thread before `pending` is submitted. That
// keeps `pending` in the queue, where force_stop cancels it, while `busy` is left running.
TEST_F(StopTest, ForceStopCancelsPendingPollingWorkWithoutWaiting) {
  auto polling = std::make_shared<runtime::ThreadPool>(1);
  std::promise<void> release;
  std::promise<void> started;
  auto busy = polling->submit([&started, gate = release.get_future().share()] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  auto pending = polling->submit([] {});
  runner::BaseRunnerTesting::pool(*runner).store(polling);
  runner->force_stop();
  EXPECT_TRUE(pending.cancelled());
  EXPECT_FALSE(busy.done());
  release.set_value();
  busy.wait();
}

// The first task's error is held back until the remaining steps have run: the second task is
// stopped, the stream is cancelled and the abort executor is removed. Then stop raises that error.
// on_stop throws for either argument, so force_stop raises as well, after cancelling the stream a
// second time.
TEST_F(StopTest, FailingStepDoesNotKeepTheLaterStepsFromRunning) {
  auto failing = add_task("a", true);
  failing->on_stop = [](bool) { throw runtime::RuntimeError("task stop failed"); };
  auto next = add_task("b", true);
  auto call = std::make_shared<FakeCall>();
  runner::RunnerContext(*runner).register_stream(call);
  cancellation::_get_abort_executor();

  try {
    runner->stop();
    ADD_FAILURE() << "stop did not raise";
  } catch (const runtime::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "task stop failed");
  }
  EXPECT_THAT(next->stop_calls(), ElementsAre(true));
  EXPECT_EQ(call->cancel_count(), 1);
  EXPECT_FALSE(cancellation::abort_path_testing::has_abort_executor());

  EXPECT_THROW(runner->force_stop(), runtime::RuntimeError);
  EXPECT_EQ(call->cancel_count(), 2);
}

// stop called on one of the pool's own threads must not wait for that thread to end, or it would
// wait on itself. The 10 s bound turns such a hang into a failure. The other worker's
// wait_for_stop returns once the stop flag is set.
TEST_F(StopTest, StopFromAPollingWorkerDoesNotJoinItself) {
  auto polling = std::make_shared<runtime::ThreadPool>(2);
  runner::BaseRunnerTesting::pool(*runner).store(polling);
  auto other = polling->submit([&] { runner->wait_for_stop(); });
  auto stopper = polling->submit([&] { runner->stop(); });
  ASSERT_TRUE(stopper.wait_for(std::chrono::seconds(10)));
  stopper.get();
  EXPECT_TRUE(other.done());
}

// stop restores whichever value the logging error switch had before it. The guard turns the switch
// off only for its own scope.
TEST_F(StopTest, StopLeavesTheLoggingErrorSwitchAsItWas) {
  for (bool before : {true, false}) {
    quorvane::set_raise_exceptions(before);
    runner->stop();
    EXPECT_EQ(quorvane::raise_exceptions(), before);
  }
  quorvane::set_raise_exceptions(true);
  {
    auto guard = runner::_suppress_logging_io_error();
    EXPECT_FALSE(quorvane::raise_exceptions());
  }
  EXPECT_TRUE(quorvane::raise_exceptions());
}

// The loop records the info messages logged so far, which shows that the cleanup line and the
// control-connection line both come before the loop starts. When enabled, the connection runs on a
// thread named "control-connection". When disabled, a zero-timeout wait shows that it was never
// called.
TEST(StartTest, RunsCleanupSetUpControlConnectionThenTheLoop) {
  struct Case {
    bool control_enabled;
    std::string line;
  };
  for (const Case& c : {Case{true, "Control connection thread started"},
                        Case{false, "Control connection thread disabled by QUORVANE_CONTROL_CHANNEL_ENABLE"}}) {
    SCOPED_TRACE(c.line);
    runner::RunnerConfig config = test_config();
    config.settings->QUORVANE_CONTROL_CHANNEL_ENABLE = c.control_enabled;
    auto runner = std::make_shared<FakeRunner>(std::move(config));
    std::promise<std::string> control_thread;
    auto control_name = control_thread.get_future();
    runner->control_connection = [&control_thread](FakeRunner&) {
      control_thread.set_value(runtime::current_thread_name());
    };
    std::vector<std::string> seen_by_loop;
    LogCapture capture;
    runner->long_poll_loop = [&](FakeRunner&) { seen_by_loop = capture.messages(LogLevel::kInfo); };
    runner->start();
    EXPECT_THAT(seen_by_loop, ElementsAre("process cleanup not enabled", c.line));
    if (c.control_enabled) {
      ASSERT_EQ(control_name.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(control_name.get(), "control-connection");
    } else {
      EXPECT_EQ(control_name.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
  }
}

// An exception thrown by the long-poll loop leaves start unchanged.
TEST(StartTest, RaisesTheErrorOfTheLoop) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  runner->long_poll_loop = [](FakeRunner&) { throw runtime::ValueError("worker failed"); };
  EXPECT_THROW(runner->start(), runtime::ValueError);
}

TEST(StartTest, StopFromAnotherThreadEndsStart) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  auto started = std::async(std::launch::async, [&] { runner->start(); });
  runner->stop();
  EXPECT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The real clock, except that its first pause of exactly `pause` runs `at_pause` in the pause's
// place, on the pausing thread. Set at_pause before the clock is used.
class PauseHookClock final : public runtime::Clock {
 public:
  explicit PauseHookClock(runtime::Duration pause) : pause_(pause) {}

  runtime::SteadyTime now() const override { return runtime::real_clock().now(); }
  runtime::WallTime wall_now() const override { return runtime::real_clock().wall_now(); }
  void sleep_for(runtime::Duration d) override {
    // exchange lets only the first matching pause, on any thread, run the hook. Every other
    // duration, and any later pause of the same length, sleeps for real.
    if (d == pause_ && !hooked_.exchange(true)) return at_pause();
    runtime::real_clock().sleep_for(d);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  runtime::SteadyTime deadline, const std::function<bool()>& pred) override {
    return runtime::real_clock().wait_until(lock, cv, deadline, pred);
  }

  // Runs in place of the first matching sleep. A std::function that was never set throws
  // std::bad_function_call when called.
  std::function<void()> at_pause;

 private:
  const runtime::Duration pause_;
  std::atomic<bool> hooked_{false};
};

// Runs `runner->start()` and waits for it to return; a start still serving after 10 s is stopped
// and counted as a failure. Returns start's error, if any.
std::exception_ptr start_and_wait(const std::shared_ptr<runner::BaseRunner>& runner) {
  // The lambda holds its own copy of the shared_ptr, so the runner outlives this function even if
  // start is still running. After a timeout, stop is called so that get() below can return.
  auto started = std::async(std::launch::async, [runner] { runner->start(); });
  if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "start went on serving after the SIGTERM";
    runner->stop();
  }
  try {
    started.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Runs the disabled child test in a separate process. It checks that the child exited cleanly,
// that it printed the marker line, and that no executor-shutdown error reached its output.
TEST(StartTest, SigtermWhileWorkersAreSubmittedEndsStartAsAnySigterm) {
  const auto child = quorvane_test::run_test_in_child("StartChildTest.DISABLED_SigtermWhileWorkersAreSubmitted");
  EXPECT_TRUE(child.exited_ok()) << child.output;
  EXPECT_THAT(child.output, HasSubstr("start returned")) << child.output;
  EXPECT_THAT(child.output, Not(HasSubstr(std::string(runner::RUNTIME_EXECUTOR_SHUTDOWN_ERROR)))) << child.output;
}

// In a process of its own: the SIGTERM handler is the runner's, built on the main thread.
TEST(StartChildTest, DISABLED_SigtermWhileWorkersAreSubmitted) {
  constexpr double kStagger = 0.0137;  // told apart from the work loop's other pauses
  quorvane::testing::FakePlatform platform;
  auto clock = std::make_shared<PauseHookClock>(runtime::from_seconds(kStagger));
  runner::RunnerConfig config = test_config();
  config.base_url = platform.base();
  // Three parallel polls make the loop submit several workers with a stagger pause between them.
  // The hook fires in the pause after the first submission.
  config.num_parallel_polls = 3;
  config.clock = clock;
  auto runner = std::make_shared<testing::ScriptedRunner>(std::move(config));
  runner->work_loop_timings.time_delay_between_thread_starts = kStagger;
  runner->work_loop_timings.time_before_retry = 0.01;
  // The pause after the first worker's submission: a real SIGTERM, whose stop shuts the polling
  // pool down and waits for that worker, all before the loop would submit the next one.
  clock->at_pause = [] { EXPECT_TRUE(testing::deliver_signal_and_wait(SIGTERM)); };
  quorvane::LogCapture capture;

  const std::exception_ptr error = start_and_wait(runner);
  EXPECT_EQ(error, nullptr) << runtime::describe_exception(error);
  // A single "before starting thread" shows that no further worker was submitted after the
  // SIGTERM. A single stop log shows that the signal's stop ran once.
  EXPECT_EQ(capture.count("before starting thread"), 1u);
  EXPECT_EQ(capture.count("Stopping runner..."), 1u);
  // Marker line that the parent test looks for in the child's output.
  std::printf("start returned\n");
}

}  // namespace
}  // namespace quorvane_protocol
