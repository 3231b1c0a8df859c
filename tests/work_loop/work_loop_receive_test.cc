// The receive side of the work loop end to end against the fake platform (real gRPC on 127.0.0.1):
// the stream-start message and request metadata of each call, the status table of the platform's
// first message, the gap allowed between the messages of a streamed item, and the records that
// reach the logs and stdout only with their credentials masked.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"
#include "quorvane_protocol/runner/runner_context.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::FakeTask;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::texts_of;
using quorvane_protocol::testing::texts_output;
using quorvane_protocol::testing::with_status;
using runtime::Generator;

// "runner-" + 32 lower-case hex digits, with "-p" on the primary worker.
bool is_request_id(const std::string& id) {
  std::string digits = id.substr(0, 7) == "runner-" ? id.substr(7) : "";
  if (digits.size() == 34 && digits.substr(32) == "-p") digits.resize(32);
  return digits.size() == 32 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WorkLoopReceive, StreamStartMessageAndRequestMetadata) {
  RunnerHarness h({.polls = 2, .batch_size = "4"});
  auto task = std::make_shared<FakeTask>("task-ghi-1", /*running=*/true);
  {
    std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
    runner::RunnerContext(*h.runner).tasks().insert_or_assign("ghi", task);
  }
  h.start();
  ASSERT_NE(h.platform.wait_for_stream_call(2), nullptr);
  ASSERT_TRUE(h.platform.wait_until([&] {
    for (const auto& call : h.platform.stream_calls()) {
      if (call->request_count() == 0) return false;
    }
    return true;
  }));
  int primaries = 0;
  for (const auto& call : h.platform.stream_calls()) {
    const std::string id = call->metadata_value("x-request-id");
    EXPECT_TRUE(is_request_id(id)) << id;
    EXPECT_EQ(call->metadata_value("authorization"), "Key test-pat");
    const api::PostRunnerItemOutputsRequest start = call->requests().at(0);
    EXPECT_EQ(start.user_app_id().user_id(), "test-user");
    EXPECT_EQ(start.runner_id(), "r1");
    EXPECT_EQ(start.runner_replica_id(), h.runner->runner_replica_id());
    EXPECT_EQ(start.nodepool_id(), "nodepool-1");
    EXPECT_EQ(start.compute_cluster_id(), "cluster-1");
    EXPECT_EQ(start.status().code(), api::RUNNER_STREAM_START);
    EXPECT_EQ(start.status().description(), "Success");
    EXPECT_EQ(start.runner_item_id(), "");
    EXPECT_EQ(start.runner_item_outputs_size(), 0);
    const bool primary = id.size() == 41 && id.substr(39) == "-p";
    primaries += primary;
    EXPECT_EQ(start.status().internal_details(), primary ? "task runner item ids: task-ghi-1" : "");
  }
  EXPECT_EQ(primaries, 1);
  h.stop();
  task->stop(true);
}

TEST(WorkLoopReceive, ReceiveSideStatusTable) {
  struct Case {
    const char* name;
    api::MultiRunnerItemResponse first;
    bool client_cancels;
    const char* log_line;
  };
  api::MultiRunnerItemResponse no_items;
  no_items.mutable_status()->set_code(api::SUCCESS);
  const std::vector<Case> cases = {
      {"retry", with_status(quorvane::testing::work_item_response("a", api::UNARY_UNARY), api::RUNNER_NEEDS_RETRY),
       true, "Signalled to retry. Starting a new request..."},
      {"connection gone", with_status(quorvane::testing::work_item_response("b", api::UNARY_UNARY), api::CONN_DOES_NOT_EXIST),
       true, "Runner got a CONN_DOES_NOT_EXIST status: "},
      {"other code", with_status(quorvane::testing::work_item_response("c", api::UNARY_UNARY), api::FAILURE), true,
       "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: "},
      {"no items", no_items, true, "No work to do. Waiting then starting a new request..."},
      {"stream end", with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END), false,
       "Signalled the end of request from the client. Breaking out of loop..."},
  };
  RunnerHarness h({.batch_size = "4"});
  int predicts = 0;
  h.runner->predict = [&](const RunnerItem&) {
    ++predicts;
    return texts_output({});
  };
  for (const Case& c : cases) {
    h.platform.push_stream_handler([first = c.first](PlatformCall& call) {
      call.read();
      call.write(first);
      call.wait_for_client_end();
    });
  }
  quorvane::LogCapture capture;
  h.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto call = h.finished_call(i + 1);
    ASSERT_NE(call, nullptr) << cases[i].name;
    EXPECT_TRUE(h.platform.wait_until([&] { return call->done(); })) << cases[i].name;
    EXPECT_EQ(call->client_cancelled(), cases[i].client_cancels) << cases[i].name;
    EXPECT_EQ(call->request_count(), 1u) << cases[i].name;
    EXPECT_TRUE(capture.contains(cases[i].log_line)) << cases[i].name;
  }
  h.stop();
  EXPECT_EQ(predicts, 0);
}

TEST(WorkLoopReceive, GapBetweenTwoMessagesEndsTheItemWithUserTooSlow) {
  // The gap is measured on the runner's clock, whose wall time stands still except when the
  // platform moves it between the two messages: after the runner has answered the first one, so
  // the runner took the first message's time before the move and takes the second's after it.
  struct Case {
    double gap;
    bool too_slow;
  };
  for (const Case& c : {Case{0.3, true}, Case{0.0, false}}) {
    SCOPED_TRACE("gap " + std::to_string(c.gap));
    constexpr double kStart = 1'700'000'000.0;
    RunnerHarness h({.batch_size = "4", .frozen_wall = kStart});
    const auto clock = h.clock;
    h.runner->work_loop_timings.time_between_stream_requests = 0.1;
    h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      while (auto item = items.next()) co_yield one_text("got one");
    };
    const std::string item_id = fresh_id("slow");
    h.platform.push_stream_handler([clock, c, item_id](PlatformCall& call) {
      call.read();
      api::MultiRunnerItemResponse item = quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING);
      call.write(item);
      call.read();  // the answer to the first message
      clock->freeze_wall(kStart + c.gap);
      call.write(item);
      if (!c.too_slow) {
        call.read();
        call.write(with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END));
      }
      call.wait_for_client_end();
    });
    h.start();
    auto call = h.finished_call(1);
    ASSERT_NE(call, nullptr);
    h.stop();
    const auto results = results_of(*call);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(texts_of(results[0].runner_item_outputs(0)), std::vector<std::string>{"got one"});
    const api::Status& status = results[1].status();
    EXPECT_EQ(results[1].runner_item_id(), item_id);
    if (!c.too_slow) {
      EXPECT_EQ(status.code(), api::SUCCESS);
      EXPECT_EQ(texts_of(results[1].runner_item_outputs(0)), std::vector<std::string>{"got one"});
      continue;
    }
    EXPECT_EQ(status.code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(status.description(),
              "Receive queue in runner timed out waiting on a request from customer. Please send requests faster "
              "to the API.");
    EXPECT_EQ(status.details(),
              "Timeout waiting for runner item after 0.1 seconds. This could indicate the user is sending a "
              "request stream too slowly between chunks.");
  }
}

// The platform sends a stream's inputs at once and reads its outputs late: the model, whose second
// output waits for room, takes the later inputs only once the platform reads, after the runner's
// clock has passed the longest gap. The gap runs from when each input arrived: the platform sent
// them in time, and every input is answered.
TEST(WorkLoopReceive, AGapRunsFromEachInputsArrivalNotFromWhenTheModelTookIt) {
  constexpr double kStart = 1'700'000'000.0;
  constexpr int kInputs = 4;
  quorvane::LogCapture log(quorvane::LogLevel::kDebug);
  RunnerHarness h({.batch_size = "4", .frozen_wall = kStart});
  const auto clock = h.clock;
  h.runner->work_loop_timings.time_between_stream_requests = 0.1;
  h.runner->work_loop_timings.max_queued_send_bytes = 256 << 10;
  h.runner->work_loop_timings.per_message_timeout = 0.05;
  std::atomic<int> produced{0};
  // Each output is larger than the bound: the next one waits until the platform has taken it.
  h.runner->stream = [&](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) {
      ++produced;
      co_yield one_text(quorvane_protocol::testing::input_texts(*item)[0] + std::string(512 << 10, '.'));
    }
  };
  const std::string item_id = fresh_id("arrived");
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    for (int m = 0; m < kInputs; ++m) {
      api::MultiRunnerItemResponse input = quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING);
      input.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()
          ->mutable_text()->set_raw("m" + std::to_string(m));
      call.write(input);
    }
    call.write(with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END));
    // The later inputs have arrived (held for the model, which waits for room) before the clock
    // passes the gap.
    if (!quorvane_protocol::testing::eventually([&] {
          return produced.load() == 2 && quorvane_protocol::testing::most_responses_held(*h.runner) >= 2;
        })) {
      return;
    }
    clock->freeze_wall(kStart + 0.3);
    call.resume_reading();
    call.wait_for_client_end();
  });
  h.start();
  const auto call = h.finished_call(1);
  ASSERT_NE(call, nullptr);
  h.stop();
  const auto results = results_of(*call);
  ASSERT_EQ(results.size(), static_cast<size_t>(kInputs));
  for (int m = 0; m < kInputs; ++m) {
    EXPECT_EQ(results[m].status().code(), api::SUCCESS) << results[m].status().details();
    ASSERT_EQ(texts_of(results[m].runner_item_outputs(0)).size(), 1u);
    EXPECT_EQ(texts_of(results[m].runner_item_outputs(0))[0].substr(0, 2), "m" + std::to_string(m));
  }
  EXPECT_FALSE(log.contains("Time between messages is too long"));
}

TEST(WorkLoopReceive, RecordsReachLogsAndStdoutOnlyWithCredentialsMasked) {
  RunnerHarness h({.batch_size = "4", .extra_logs = true});
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("echo");
  };
  // A stream whose second message holds two items, one of them carrying a credential.
  api::MultiRunnerItemResponse first = quorvane::testing::work_item_response("masked-1", api::STREAMING_STREAMING);
  first.mutable_runner_items(0)->mutable_processing_info()->set_runner_method_type(api::STREAMING_STREAMING);
  api::MultiRunnerItemResponse second = first;
  api::RunnerItem* secret = second.add_runner_items();
  secret->set_id("masked-2");
  secret->mutable_auto_annotation_request()->set_authorization_value("secret-key");
  first.mutable_runner_items(0)->mutable_auto_annotation_request()->set_authorization_value("secret-key");
  first.mutable_runner_items(0)->mutable_processing_info()->set_runner_method_type(api::STREAMING_STREAMING);
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(first);
    call.read();
    call.write(second);
    call.wait_for_client_end();
  });
  quorvane::LogCapture capture;
  ::testing::internal::CaptureStdout();
  h.start();
  auto call = h.finished_call(1);
  h.stop();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(call, nullptr);
  const auto results = results_of(*call);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].status().details(), "Expected one item. Please contact " + std::string(work_loop::kSupportContact));
  EXPECT_NE(printed.find("masked-2"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret-key"), std::string::npos) << printed;
  EXPECT_TRUE(capture.contains("Got multi_runner_item_response: "));
  EXPECT_TRUE(capture.contains("send_iterator got item: "));
  EXPECT_TRUE(capture.contains("Posting result for item masked-1 "));
  EXPECT_FALSE(capture.contains("secret-key"));
}

}  // namespace
