// An auto-annotation job end to end through the runner: the platform sends a work item that carries
// a task for a clip made by the real ffmpeg; the runner's default factory builds the library's video
// task, which probes and decodes the clip with the real ffprobe and ffmpeg, runs every frame through
// the runner's own predict, and uploads the annotations to the same platform with the task's
// credential. The runner's stop cleans the task up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/runner_harness.h"
#include "tests/support/task_fixture.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::AutoAnnotationTask;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::RunnerHarness;
using PlatformCall = quorvane::testing::StreamCall;

constexpr int kFrames = 8;

std::vector<std::string> notices_of(const std::vector<api::Annotation>& annotations) {
  std::vector<std::string> out;
  for (const auto& a : annotations) {
    auto it = a.data().metadata().find("runner_notice");
    if (it != a.data().metadata().end()) out.push_back(it->second);
  }
  return out;
}

TEST(AutoAnnotationEndToEnd, WorkItemStartsATaskThatAnnotatesTheClipWithTheRunnersModel) {
  // The process's task settings are read once, on first use: let the task read local files.
  ASSERT_EQ(setenv("QUORVANE_FFMPEG_PROTOCOL_WHITELIST", "file,pipe", 1), 0);
  const std::string clip = quorvane_test::make_test_clip(kFrames, 10);

  quorvane::LogCapture capture;
  {
    RunnerHarness h;
    std::atomic<int> predicted{0};
    h.runner->predict = [&predicted](const RunnerItem& item) -> RunnerItemOutput {
      const auto& inputs = item.post_model_outputs_request().inputs();
      EXPECT_EQ(inputs.size(), 1);
      if (!inputs.empty()) {
        EXPECT_FALSE(inputs[0].data().image().base64().empty());
      }
      ++predicted;
      return quorvane_test::concepts_output({{"cat", 0.9f}});
    };

    api::MultiRunnerItemResponse work;
    work.mutable_status()->set_code(api::SUCCESS);
    api::RunnerItem* item = work.add_runner_items();
    item->set_id("task-abc-1");
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    *item->mutable_auto_annotation_request() = quorvane_test::valid_task_request("abc", clip);
    h.platform.push_stream_handler([work](PlatformCall& call) {
      call.read();
      call.write(work);
      call.wait_for_client_end();
    });
    h.start();

    // The work item is answered with the task's start output.
    auto first = h.platform.wait_for_stream_call(1);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(h.platform.wait_until([&] { return first->client_half_closed(); }));
    const auto posted = first->requests();
    ASSERT_EQ(posted.size(), 2u);  // stream start, then the item's answer
    EXPECT_EQ(posted[1].runner_item_id(), "task-abc-1");
    EXPECT_EQ(posted[1].runner_item_outputs(0).multi_output_response().status().description(),
              "Auto-annotation task started.");

    // The task runs to its end on its own threads and uploads every frame's annotation.
    auto done = [&] {
      std::vector<api::Annotation> all;
      for (const auto& r : h.platform.annotation_requests()) {
        for (const auto& a : r.request.annotations()) all.push_back(a);
      }
      const auto notices = notices_of(all);
      return !notices.empty() && notices.back() == "task-completed";
    };
    ASSERT_TRUE(eventually(done, std::chrono::seconds(30)));

    std::vector<api::Annotation> annotations;
    for (const auto& r : h.platform.annotation_requests()) {
      EXPECT_EQ(r.call->metadata_value("authorization"), "Key secret-pat");
      EXPECT_EQ(r.request.user_app_id().app_id(), "app1");
      for (const auto& a : r.request.annotations()) annotations.push_back(a);
    }
    EXPECT_EQ(notices_of(annotations), (std::vector<std::string>{"task-active", "task-completed"}));
    EXPECT_EQ(annotations.size(), static_cast<size_t>(kFrames) + 2);
    EXPECT_EQ(predicted.load(), kFrames);
    for (const auto& a : annotations) {
      if (a.data().metadata().contains("runner_notice")) continue;
      EXPECT_EQ(a.input_id(), "in-1");
      EXPECT_EQ(a.data().frames(0).data().concepts(0).id(), "cat");
    }
    std::shared_ptr<AutoAnnotationTask> task;
    {
      std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
      task = std::dynamic_pointer_cast<AutoAnnotationTask>(h.runner->auto_annotation_tasks.find("abc"));
    }
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(eventually([&] { return task->is_done(); }));
    EXPECT_EQ(h.stop(), nullptr);
    // The runner's stop cleaned the task up: its ffmpeg child is reaped, its upload pool shut down.
    ASSERT_NE(task->ffmpeg(), nullptr);
    EXPECT_TRUE(task->ffmpeg()->poll().has_value());
    EXPECT_TRUE(task->executor()->is_shutdown());
    EXPECT_TRUE(capture.contains("[abc] Cleaning up auto-annotation task"));
  }
  // The credential never reaches the log.
  EXPECT_FALSE(capture.contains("secret-pat"));
}

}  // namespace
