/*
 * Tests of BaseRunner's default behaviour through FakeRunner. They cover which model method a
 * subclass must provide, the errors raised by the base method bodies, and admission tied to a
 * health-probe server. They also cover the report of running tasks and the text form with extra
 * fields. The probe-server test reruns a disabled test in a child process, because a started
 * server stays for the rest of the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "quorvane_protocol/base_runner.h"
#include "quorvane_protocol/utils/health.h"
#include "tests/support/fake_runner.h"
#include "tests/support/self_exec.h"

namespace quorvane_protocol {
namespace {

using testing::FakeRunner;
using testing::FakeTask;
using testing::test_config;
using utils::HealthProbeRequestHandler;

// A runner that leaves the stream method unimplemented cannot be instantiated.
class WithoutStream : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  RunnerItemOutput get_runner_item_output_for_status(const Status&) override { return {}; }
  RunnerItemOutput runner_item_predict(const RunnerItem&) override { return {}; }
  // A co_return with no value makes this a generator that yields nothing.
  runtime::Generator<RunnerItemOutput> runner_item_generate(const RunnerItem&) override {
    co_return;
  }
};
// Overriding every other model method still leaves the class abstract. FakeRunner, which also
// provides the stream method, is concrete.
static_assert(std::is_abstract_v<WithoutStream>);
static_assert(!std::is_abstract_v<FakeRunner>);

TEST(HooksTest, BaseBodiesOfTheModelMethodsRaiseNotImplemented) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  // Returns the NotImplementedError text, or "no error" when nothing is thrown, so a missing throw
  // fails the comparison. Any other exception type escapes and fails the test.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const runtime::NotImplementedError& e) {
      return e.what();
    }
    return "no error";
  };
  RunnerItem item;
  // The qualified BaseRunner:: calls skip FakeRunner's overrides and reach the base bodies.
  EXPECT_EQ(message([&] { runner->BaseRunner::runner_item_predict(item); }),
            "runner_item_predict() not implemented");
  EXPECT_EQ(message([&] { runner->BaseRunner::runner_item_generate(item); }),
            "runner_item_generate() not implemented");
  EXPECT_EQ(message([&] { runner->BaseRunner::runner_item_stream(runtime::Generator<RunnerItem>()); }),
            "runner_item_stream() not implemented");
  EXPECT_EQ(message([&] { runner->BaseRunner::get_runner_item_output_for_status(Status()); }),
            "set_runner_item_output_status() not implemented in base class.");
}

TEST(HooksTest, AdmissionFollowsReadinessOnceAProbeServerRuns) {
  // A started probe server stays for the rest of the process: run this in a fresh one.
  auto result =
      quorvane_test::run_test_in_child("HooksChildTest.DISABLED_AdmissionFollowsReadiness");
  // The child passes only if it exits cleanly and gtest reports exactly one passed test. The
  // DISABLED_ prefix keeps that test out of ordinary runs.
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

TEST(HooksChildTest, DISABLED_AdmissionFollowsReadiness) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  EXPECT_DOUBLE_EQ(runner->admission_control_backoff(), 1.0);

  // Before any probe server: always admitted.
  ASSERT_FALSE(utils::is_server_running());
  // Without a probe server, check_admission ignores is_ready in both states.
  for (bool ready : {false, true}) {
    HealthProbeRequestHandler::is_ready.store(ready);
    EXPECT_TRUE(runner->check_admission()) << "ready=" << ready;
  }

  utils::start_health_server_thread(0, "127.0.0.1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server starts on its own thread, so this polls for up to 10 s in 5 ms steps.
  while (!utils::is_server_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(utils::is_server_running());
  // Once a server runs, admission follows is_ready exactly.
  for (bool ready : {false, true}) {
    HealthProbeRequestHandler::is_ready.store(ready);
    EXPECT_EQ(runner->check_admission(), ready) << "ready=" << ready;
  }
}

TEST(HooksTest, TaskReportNamesTheRunningTasksInOrder) {
  auto runner = std::make_shared<FakeRunner>(test_config());
  EXPECT_EQ(runner->_task_runner_item_ids(), "");
  auto a = std::make_shared<FakeTask>("task-a-1", true);
  auto b = std::make_shared<FakeTask>("task-b-1", false);
  auto c = std::make_shared<FakeTask>("task-c-1", true);
  {
    std::lock_guard lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.insert_or_assign("a", a);
    runner->auto_annotation_tasks.insert_or_assign("b", b);
    runner->auto_annotation_tasks.insert_or_assign("c", c);
  }
  // Only tasks created with true are listed, so b is left out. The ids follow the order a, b, c in
  // which the entries were inserted.
  EXPECT_EQ(runner->_task_runner_item_ids(), "task runner item ids: task-a-1, task-c-1");
}

TEST(HooksTest, TextFormListsTheFurtherArgumentsInOrder) {
  // With no further fields, only the id follows the header.
  EXPECT_EQ(std::make_shared<FakeRunner>(test_config("r1"))->to_string(), "Runner Details: \nid=r1\n");

  RunnerConfig config = test_config("r1");
  config.runner_fields = {{"description", std::string("d")},
                          {"labels", std::vector<std::string>{"x", "y"}}};
  EXPECT_EQ(std::make_shared<FakeRunner>(std::move(config))->to_string(),
            "Runner Details: \ndescription=d, labels=[\"x\", \"y\"], id=r1\n");
}

}  // namespace
}  // namespace quorvane_protocol
