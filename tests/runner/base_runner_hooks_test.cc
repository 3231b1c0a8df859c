/*
 * Tests the parts of BaseRunner that derived runners fill in or rely on. A compile-time check
 * shows the stream method must be overridden, and calls to the base bodies show they throw
 * NotImplementedError. Admission follows is_ready only once a probe server runs, which needs a
 * separate child process. The task report lists running tasks, and the text form lists the runner
 * fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/health/health.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "tests/support/fake_runner.h"
#include "tests/support/self_exec.h"

namespace quorvane_protocol {
namespace {

using testing::FakeRunner;
using testing::FakeTask;
using testing::test_config;
using health::HealthProbeRequestHandler;

// A runner that leaves the stream method unimplemented cannot be instantiated.
class WithoutStream : public runner::BaseRunner {
 public:
  using runner::BaseRunner::BaseRunner;
  RunnerItemOutput get_runner_item_output_for_status(const Status&) override { return {}; }
  RunnerItemOutput runner_item_predict(const RunnerItem&) override { return {}; }
  runtime::Generator<RunnerItemOutput> runner_item_generate(const RunnerItem&) override {
    co_return;
  }
};
// WithoutStream overrides everything except runner_item_stream and is still abstract; FakeRunner
// is concrete.
static_assert(std::is_abstract_v<WithoutStream>);
static_assert(!std::is_abstract_v<FakeRunner>);

TEST(HooksTest, BaseBodiesOfTheModelMethodsRaiseNotImplemented) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  // Returns the NotImplementedError message, or "no error" if the call does not throw.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const runtime::NotImplementedError& e) {
      return e.what();
    }
    return "no error";
  };
  RunnerItem item;
  // The BaseRunner:: prefix calls the base bodies and skips FakeRunner's overrides.
  EXPECT_EQ(message([&] { runner->BaseRunner::runner_item_predict(item); }),
            "runner_item_predict() not implemented");
  EXPECT_EQ(message([&] { runner->BaseRunner::runner_item_generate(item); }),
            "runner_item_generate() not implemented");
  EXPECT_EQ(message([&] { runner->BaseRunner::runner_item_stream(runtime::Generator<RunnerItem>()); }),
            "runner_item_stream() not implemented");
  // The message for this method names set_runner_item_output_status, not the method itself.
  EXPECT_EQ(message([&] { runner->BaseRunner::get_runner_item_output_for_status(Status()); }),
            "set_runner_item_output_status() not implemented in base class.");
}

TEST(HooksTest, AdmissionFollowsReadinessOnceAProbeServerRuns) {
  // A started probe server stays for the rest of the process: run this in a fresh one.
  auto result =
      quorvane_test::run_test_in_child("HooksChildTest.DISABLED_AdmissionFollowsReadiness");
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

// Admission uses a backoff of 1.0 and admits every call until a probe server runs; after that it
// admits only while is_ready is true.
TEST(HooksChildTest, DISABLED_AdmissionFollowsReadiness) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  EXPECT_DOUBLE_EQ(runner->admission_control_backoff(), 1.0);

  // Before any probe server: always admitted.
  ASSERT_FALSE(health::is_server_running());
  for (bool ready : {false, true}) {
    HealthProbeRequestHandler::is_ready.store(ready);
    EXPECT_TRUE(runner->check_admission()) << "ready=" << ready;
  }

  // Port 0 lets the server take a free port; the loop below polls up to 10 s for it to start.
  health::start_health_server_thread(0, "127.0.0.1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!health::is_server_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(health::is_server_running());
  for (bool ready : {false, true}) {
    HealthProbeRequestHandler::is_ready.store(ready);
    EXPECT_EQ(runner->check_admission(), ready) << "ready=" << ready;
  }
}

// Only running tasks appear, in the order they were inserted, as the last case shows with "e"
// before "c". No running task gives an empty report.
TEST(HooksTest, TaskReportNamesTheRunningTasksInOrder) {
  struct Task {
    std::string key;
    std::string item_id;
    bool running;
  };
  struct Case {
    std::vector<Task> tasks;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a", "task-a-1", true}, {"b", "task-b-1", false}, {"c", "task-c-1", true}},
       "task runner item ids: task-a-1, task-c-1"},
      {{{"b", "task-b-1", false}}, ""},
      // A running task is reported even when its item id is empty.
      {{{"e", "", true}}, "task runner item ids: "},
      {{{"e", "", true}, {"c", "task-c-1", true}}, "task runner item ids: , task-c-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    auto runner = std::make_shared<FakeRunner>(test_config());
    std::vector<std::shared_ptr<FakeTask>> made;
    for (const Task& task : c.tasks) {
      made.push_back(std::make_shared<FakeTask>(task.item_id, task.running));
      std::lock_guard lock(runner::RunnerContext(*runner).tasks_lock());
      // Tasks are inserted under tasks_lock, which the report also depends on.
      runner::RunnerContext(*runner).tasks().insert_or_assign(task.key, made.back());
    }
    EXPECT_EQ(runner::RunnerContext(*runner).task_runner_item_ids(), c.report);
  }
}

// The text form puts the caller's fields first, separated by ", ", adds id=r1 after them when it
// is not given, and writes lists in quotes inside brackets.
TEST(HooksTest, TextFormListsTheFurtherArgumentsInOrder) {
  EXPECT_EQ(std::make_shared<FakeRunner>(test_config("r1"))->to_string(), "Runner Details: \nid=r1\n");

  runner::RunnerConfig config = test_config("r1");
  config.runner_fields = {{"description", std::string("d")},
                          {"labels", std::vector<std::string>{"x", "y"}}};
  EXPECT_EQ(std::make_shared<FakeRunner>(std::move(config))->to_string(),
            "Runner Details: \ndescription=d, labels=[\"x\", \"y\"], id=r1\n");
}

}  // namespace
}  // namespace quorvane_protocol
