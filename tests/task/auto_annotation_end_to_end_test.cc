// An auto-annotation job end to end through the runner: the platform sends a work item that carries
// a task for a clip made by the real ffmpeg; the runner's default factory builds the library's video
// task, which probes and decodes the clip with the real ffprobe and ffmpeg, runs every frame through
// the runner's own predict, and uploads the annotations to the same platform with the task's
// credential. The runner's stop cleans the task up. Then the ways a running task is ended from the
// outside: a cancellation of its item on the control stream, the runner's stop while frames are
// being predicted, and the runner's stop while the task waits for its time of day.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/task_factory.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/probe_media.h"
#include "tests/support/runner_harness.h"
#include "tests/support/task_fixture.h"
#include "tests/support/video_http_server.h"

using quorvane_protocol::task::AutoAnnotationTaskTesting;

namespace {

namespace api = quorvane::api;
using quorvane_protocol::task::AutoAnnotationTask;
using quorvane_protocol::task::AutoAnnotationTaskInterface;
using quorvane_protocol::runner::BaseRunner;
using quorvane_protocol::testing::FakeClock;
using namespace std::chrono_literals;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::runner::RunnerContext;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::RunnerHarness;
using quorvane::testing::PlatformCall;

constexpr int kFrames = 8;

// Holds a call of the platform until the runner ends its side, cancels it or the platform stops.
// The runner answers a task's item once the task has probed its video and started ffmpeg, which
// takes as long as the machine makes it: the platform never ends the call first.
void hold_until_client_end(PlatformCall& call) {
  while (!call.wait_for_client_end() && !call.wait_for_cancel(0ms)) {
  }
}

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
      hold_until_client_end(call);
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
      std::lock_guard lock(RunnerContext(*h.runner).tasks_lock());
      task = std::dynamic_pointer_cast<AutoAnnotationTask>(RunnerContext(*h.runner).tasks().find("abc"));
    }
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(eventually([&] { return task->is_done(); }));
    EXPECT_EQ(h.stop(), nullptr);
    // The task cleaned itself up: its ffmpeg child is reaped, and it kept none of its parts.
    EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
    EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
    EXPECT_TRUE(capture.contains("[abc] Cleaning up auto-annotation task"));
  }
  // The credential never reaches the log.
  EXPECT_FALSE(capture.contains("secret-pat"));
}

}  // namespace

namespace {

// A work item id for task "abc" not used before in this process, by this or any other test
// (cancelled ids are remembered process-wide, and the work loop skips them).
std::string fresh_item_id() {
  static std::atomic<int> counter{0};
  return "task-abc-fresh" + std::to_string(++counter);
}

// The task's error-level lines (the runner's stop also ends the work call, which the work loop logs).
std::vector<std::string> task_errors(const quorvane::LogCapture& capture) {
  std::vector<std::string> errors;
  for (const std::string& line : capture.messages(quorvane::LogLevel::kError)) {
    if (line.rfind("[abc", 0) == 0) errors.push_back(line);
  }
  return errors;
}

// A runner on the fake platform whose one work item starts a real task on a generated clip. Tasks
// are built with local-file settings and `clock`; the runner's model is a gated FakeModel that
// finds a cat in every frame. The control call, when the runner opens one, is kept for the test.
class TaskOnRunner {
 public:
  explicit TaskOnRunner(bool control_connection, std::shared_ptr<quorvane_protocol::runtime::Clock> clock = nullptr,
                        std::optional<api::TimeOfDayRange> schedule = std::nullopt,
                        std::optional<std::chrono::milliseconds> call_timeout = std::nullopt)
      : h(options(control_connection)), item_id(fresh_item_id()) {
    h.runner->predict = model.runner().runner_item_predict;
    h.runner->set_auto_annotation_task_factory(
        [clock, call_timeout](const std::string& id, const api::AutoAnnotationRequest& request,
                              const std::shared_ptr<BaseRunner>& runner,
                              const std::string& base_url) -> std::shared_ptr<AutoAnnotationTaskInterface> {
          quorvane_protocol::task::AutoAnnotationTaskOptions task_options;
          task_options.settings = quorvane_test::local_file_settings();
          task_options.client_options.base = base_url;
          task_options.client_options.call_timeout = call_timeout;
          task_options.clock = clock;
          return AutoAnnotationTask::create(id, request, quorvane_protocol::runner::auto_annotation_task_runner_of(runner),
                                            task_options);
        });
    api::MultiRunnerItemResponse work;
    work.mutable_status()->set_code(api::SUCCESS);
    api::RunnerItem* item = work.add_runner_items();
    item->set_id(item_id);
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    *item->mutable_auto_annotation_request() = quorvane_test::valid_task_request("abc", quorvane_test::make_test_clip(kFrames, 10));
    if (schedule) {
      *item->mutable_auto_annotation_request()->mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()
           ->mutable_time_of_day_range() = *schedule;
    }
    h.platform.set_stream_handler([this, work](PlatformCall& call) {
      const auto start = call.read();
      if (start && start->runner_id() == "control-r1") {
        {
          std::lock_guard lock(mu_);
          control_ = h.platform.stream_calls()[call.index()];
        }
      } else if (!served_.exchange(true)) {
        call.write(work);
        hold_until_client_end(call);
        return;
      }
      call.hang();
    });
  }

  // The task once the runner has stored it, else null.
  std::shared_ptr<AutoAnnotationTask> task() {
    std::lock_guard lock(RunnerContext(*h.runner).tasks_lock());
    return std::dynamic_pointer_cast<AutoAnnotationTask>(RunnerContext(*h.runner).tasks().find("abc"));
  }
  std::shared_ptr<PlatformCall> control() {
    std::lock_guard lock(mu_);
    return control_;
  }
  std::vector<std::string> notices() {
    std::vector<api::Annotation> all;
    for (const auto& r : h.platform.annotation_requests()) {
      for (const auto& a : r.request.annotations()) all.push_back(a);
    }
    return notices_of(all);
  }
  // Starts the runner with the model held at its first frame, then cancels the item on the control
  // stream and waits until the task is asked to stop. Returns the task (null, with a failure
  // recorded, when a step did not happen).
  std::shared_ptr<AutoAnnotationTask> start_then_cancel_on_the_control_stream() {
    model.close_gate();
    h.start();
    if (!model.wait_for_calls(1)) {
      ADD_FAILURE() << "the model was never called";
      return nullptr;
    }
    std::shared_ptr<AutoAnnotationTask> started = task();
    if (!started || !eventually([&] { return control() != nullptr; }) ||
        !control()->write(quorvane::testing::cancellation_response(item_id)) ||
        !eventually([&] { return AutoAnnotationTaskTesting::stop_requested(*started); })) {
      ADD_FAILURE() << "the task did not start, or its cancellation did not reach it";
      return nullptr;
    }
    return started;
  }

  // Whether the map's lock can be taken now (it is never held while a task is waited for).
  bool tasks_lock_free() {
    std::unique_lock lock(RunnerContext(*h.runner).tasks_lock(), std::try_to_lock);
    return lock.owns_lock();
  }

  // Declared first: the runner's model refers to it until the runner is gone.
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
  RunnerHarness h;
  const std::string item_id;

 private:
  static RunnerHarness::Options options(bool control_connection) {
    RunnerHarness::Options o;
    o.control_connection = control_connection;
    return o;
  }

  std::atomic<bool> served_{false};
  std::mutex mu_;
  std::shared_ptr<PlatformCall> control_;
};

}  // namespace

// Tasks as the runner's default factory builds them, but allowed to read local files.
quorvane_protocol::task::AutoAnnotationTaskFactory local_file_task_factory() {
  return [](const std::string& id, const api::AutoAnnotationRequest& request, const std::shared_ptr<BaseRunner>& runner,
            const std::string& base_url) -> std::shared_ptr<AutoAnnotationTaskInterface> {
    quorvane_protocol::task::AutoAnnotationTaskOptions task_options;
    task_options.settings = quorvane_test::local_file_settings();
    task_options.client_options.base = base_url;
    return AutoAnnotationTask::create(id, request, quorvane_protocol::runner::auto_annotation_task_runner_of(runner),
                                      task_options);
  };
}

// A work message with one task item `id` on `clip` for task "abc", carrying `credential`.
api::MultiRunnerItemResponse task_work(const std::string& id, const std::string& clip, const std::string& credential) {
  api::MultiRunnerItemResponse work;
  work.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* item = work.add_runner_items();
  item->set_id(id);
  item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  *item->mutable_auto_annotation_request() = quorvane_test::valid_task_request("abc", clip);
  item->mutable_auto_annotation_request()->set_authorization_value(credential);
  return work;
}

// A work item whose credential no call could carry fails alone, with an error that does not show
// the credential, and the runner serves the next item. gRPC logs a metadata value holding a byte
// outside printable ASCII (a pasted no-break space, say) and aborts the whole process; a platform's
// server refuses a header block past its limit (8 KiB by default) and ends the connection it came
// on, with the runner's own calls on it.
TEST(AutoAnnotationEndToEnd, CredentialThatCallsCannotCarryFailsItsItemAndTheRunnerGoesOn) {
  quorvane::LogCapture capture;
  RunnerHarness h;
  h.runner->set_auto_annotation_task_factory(local_file_task_factory());
  // The credential is a text field: a byte that is not UTF-8 (a lone 0x80 or 0xff) already fails
  // the message's parse, which ends the work call; the other bytes reach the task.
  const std::string kNotPrintable = "printable ASCII";
  const std::string kTooLong = "must be at most 4096 bytes long";
  const struct {
    std::string credential;
    bool parses;
    std::string error;
  } cases[] = {
      {"secret-pat\xc2\xa0", true, kNotPrintable},
      {"secret-pat\xc2\x80", true, kNotPrintable},
      {"secret-pat\x7f", true, kNotPrintable},
      {"secret-pat\tX", true, kNotPrintable},
      {"secret-pat\x80", false, ""},
      {"secret-pat\xff", false, ""},
      {"secret-pat" + std::string(9000 - 10, 'k'), true, kTooLong},
      {"secret-pat" + std::string(12 * 1024 - 10, 'k'), true, kTooLong},
      {"secret-pat" + std::string(100000 - 10, 'k'), true, kTooLong},
  };
  const std::string clip = quorvane_test::make_test_clip(kFrames, 10);
  int n = 0;
  for (const auto& [credential, parses, error] : cases) {
    const api::MultiRunnerItemResponse work = task_work("task-abc-bad" + std::to_string(n++), clip, credential);
    h.platform.push_stream_handler([work](PlatformCall& call) {
      call.read();
      call.write(work);
      hold_until_client_end(call);
    });
  }
  h.platform.push_stream_handler([](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response("after", api::UNARY_UNARY));
    hold_until_client_end(call);
  });
  h.start();
  const size_t calls = std::size(cases) + 1;
  auto last = h.platform.wait_for_stream_call(calls);
  ASSERT_NE(last, nullptr);
  // Each call's server side takes in what came on it at its own pace: the next call may be through
  // before the answer on the one before is recorded.
  ASSERT_TRUE(h.platform.wait_until([&] {
    const auto streams = h.platform.stream_calls();
    for (size_t i = 0; i < calls; ++i) {
      if (!streams[i]->client_half_closed() && !streams[i]->done()) return false;
    }
    return true;
  }));
  const auto streams = h.platform.stream_calls();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::PrintToString(cases[i].credential.substr(0, 16)) + " of " +
                 std::to_string(cases[i].credential.size()) + " bytes");
    const auto posted = streams[i]->requests();
    if (!cases[i].parses) {
      EXPECT_EQ(posted.size(), 1u);  // the stream start only
      continue;
    }
    ASSERT_EQ(posted.size(), 2u);
    const api::Status& status = posted[1].runner_item_outputs(0).multi_output_response().status();
    EXPECT_NE(status.code(), api::SUCCESS);
    EXPECT_NE(status.DebugString().find(cases[i].error), std::string::npos) << status.DebugString();
    EXPECT_EQ(posted[1].SerializeAsString().find("secret-pat"), std::string::npos);
  }
  const auto after = last->requests();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].runner_item_id(), "after");
  EXPECT_EQ(after[1].runner_item_outputs(0).multi_output_response().status().code(), api::SUCCESS);
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_TRUE(h.platform.annotation_requests().empty());
  EXPECT_FALSE(capture.contains("secret-pat"));
}

// A task that cannot start tells the platform why, in its item's failure: the probe's own last
// lines (a server that answers 404), or that the input has no video stream (audio alone). No secret
// of the URL or the credential is in the failure or in the log.
TEST(AutoAnnotationEndToEnd, TaskThatCannotStartTellsThePlatformWhy) {
  quorvane_test::VideoHttpServer server(quorvane_test::probe_media_path(quorvane_test::ProbeMedia::kLiveFlv),
                                        [](int, const std::string&) {
                                          quorvane_test::VideoHttpServer::Plan plan;
                                          plan.answer = "HTTP/1.1 404 Not Found\r\n";
                                          return plan;
                                        });
  const struct {
    std::string url;
    std::string details;
  } cases[] = {
      {"http://viewer:S3CRET-PASS@127.0.0.1:" + std::to_string(server.port()) + "/v.flv?token=S3CRET-T0KEN",
       "ffprobe failed with non-zero exit code: 1\nffprobe stderr:\n[http @ 0x"},
      {quorvane_test::probe_media_path(quorvane_test::ProbeMedia::kAudioOnlyM4a), "Video input has no video stream."},
  };
  quorvane::LogCapture capture;
  RunnerHarness h;
  h.runner->set_auto_annotation_task_factory([](const std::string& id, const api::AutoAnnotationRequest& request,
                                                const std::shared_ptr<BaseRunner>& runner,
                                                const std::string& base_url) -> std::shared_ptr<AutoAnnotationTaskInterface> {
    quorvane_protocol::task::AutoAnnotationTaskOptions task_options;
    task_options.settings = quorvane_test::local_file_settings();
    task_options.settings->FFMPEG_PROTOCOL_WHITELIST = "file,pipe,http,tcp";
    task_options.client_options.base = base_url;
    return AutoAnnotationTask::create(id, request, quorvane_protocol::runner::auto_annotation_task_runner_of(runner),
                                      task_options);
  });
  int n = 0;
  for (const auto& c : cases) {
    api::MultiRunnerItemResponse work = task_work("task-abc-" + std::to_string(n++), c.url, "S3CRET-KEY");
    work.mutable_runner_items(0)->mutable_auto_annotation_request()->mutable_post_model_outputs_request()
        ->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()->set_crossorigin("use-credentials");
    h.platform.push_stream_handler([work](PlatformCall& call) {
      call.read();
      call.write(work);
      hold_until_client_end(call);
    });
  }
  h.start();
  auto last = h.platform.wait_for_stream_call(std::size(cases));
  ASSERT_NE(last, nullptr);
  // The runner asks for more work after them: only these calls are waited for.
  ASSERT_TRUE(h.platform.wait_until([&] {
    const auto streams = h.platform.stream_calls();
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (!streams[i]->client_half_closed() && !streams[i]->done()) return false;
    }
    return true;
  }));
  const auto streams = h.platform.stream_calls();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].details);
    const auto posted = streams[i]->requests();
    ASSERT_EQ(posted.size(), 2u);
    const api::Status& status = posted[1].runner_item_outputs(0).multi_output_response().status();
    EXPECT_EQ(status.code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_TRUE(status.details().starts_with(cases[i].details)) << status.details();
    EXPECT_EQ(posted[1].SerializeAsString().find("S3CRET"), std::string::npos) << posted[1].DebugString();
  }
  EXPECT_NE(streams[0]->requests()[1].runner_item_outputs(0).multi_output_response().status().details().find(
                "Server returned 404 Not Found"),
            std::string::npos);
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_FALSE(capture.contains("S3CRET"));
}

// A platform's server refuses a call whose header block passes its limit and ends the connection
// the call came on, with every call on it. A task's uploads carry the work item's credential, so
// they go over a connection of their own: refused there, they leave the runner's work and control
// calls untouched, and the runner serves on them.
TEST(AutoAnnotationEndToEnd, UploadsRefusedAtTheTransportLeaveTheRunnersCallsUntouched) {
  // Declared before the harness: the platform's handlers use them until it stops.
  std::mutex mu;
  std::shared_ptr<PlatformCall> control;
  std::shared_ptr<PlatformCall> other_work;
  quorvane::LogCapture capture;

  RunnerHarness::Options options = RunnerHarness::with_polls(2);
  options.control_connection = true;
  // The runner's own header blocks are far smaller; the task's credential, within the client's
  // bound, is not.
  options.max_metadata_bytes = 2048;
  RunnerHarness h(options);
  h.runner->predict = [](const RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); };
  h.runner->set_auto_annotation_task_factory(local_file_task_factory());
  const std::string credential = "secret-pat" + std::string(3000, 'k');
  const api::MultiRunnerItemResponse work =
      task_work(fresh_item_id(), quorvane_test::make_test_clip(kFrames, 10), credential);
  const auto both_open = [&] {
    std::lock_guard lock(mu);
    return control != nullptr && other_work != nullptr;
  };
  std::atomic<bool> served{false};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const auto start = call.read();
    const std::shared_ptr<PlatformCall> self = h.platform.stream_calls()[call.index()];
    const bool primary = call.metadata_value(quorvane_protocol::utils::REQ_ID_METADATA_REQUEST_KEY).ends_with("-p");
    if (start && start->runner_id() == "control-r1") {
      std::lock_guard lock(mu);
      control = self;
    } else if (primary && !served.exchange(true)) {
      // The task starts only once the control call and the other worker's call have come in, so
      // its uploads are refused while both stand on the runner's connection.
      if (!h.platform.wait_until([&] { return h.platform.stream_calls().size() >= 3; })) return;
      call.write(work);
      hold_until_client_end(call);
      return;
    } else if (!primary) {
      std::lock_guard lock(mu);
      if (!other_work) other_work = self;
    }
    call.hang();
  });
  h.start();
  ASSERT_TRUE(eventually(both_open));
  ASSERT_TRUE(quorvane_test::wait_until([&] { return capture.contains("failed to upload annotations"); }));
  EXPECT_TRUE(h.platform.annotation_requests().empty());

  // The other worker's call takes an item and answers it; the control call is still open.
  std::shared_ptr<PlatformCall> work_call;
  std::shared_ptr<PlatformCall> control_call;
  {
    std::lock_guard lock(mu);
    work_call = other_work;
    control_call = control;
  }
  ASSERT_TRUE(work_call->write(quorvane::testing::work_item_response("after", api::UNARY_UNARY)));
  ASSERT_TRUE(h.platform.wait_until([&] { return work_call->request_count() >= 2; }));
  const auto answered = work_call->requests();
  EXPECT_EQ(answered[1].runner_item_id(), "after");
  EXPECT_EQ(answered[1].runner_item_outputs(0).multi_output_response().status().code(), api::SUCCESS);
  EXPECT_FALSE(control_call->done());
  EXPECT_FALSE(h.start_returned());
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_FALSE(capture.contains("secret-pat"));
}

TEST(AutoAnnotationEndToEnd, CancellationOfTheItemOnTheControlStreamEndsTheTaskQuietly) {
  quorvane::LogCapture capture;
  TaskOnRunner t(/*control_connection=*/true);
  ::testing::internal::CaptureStderr();
  const std::shared_ptr<AutoAnnotationTask> task = t.start_then_cancel_on_the_control_stream();
  ASSERT_NE(task, nullptr);
  // The stop kills ffmpeg and reaps it without waiting for the task thread, which the model holds.
  EXPECT_TRUE(eventually([&] { return AutoAnnotationTaskTesting::ffmpeg(*task)->poll().has_value(); }));
  EXPECT_EQ(t.task(), nullptr);  // out of the runner's map
  t.model.open_gate();
  ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  EXPECT_EQ(t.h.stop(), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto notices = t.notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "task-failed"), 0) << ::testing::PrintToString(notices);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "task-completed"), 0);
  EXPECT_EQ(task_errors(capture), std::vector<std::string>{});
  EXPECT_TRUE(capture.contains("[abc] Auto-annotation task abc stopped."));
  EXPECT_EQ(err.find("Exception in thread"), std::string::npos) << err;
}

// A task stopped without waiting (its item cancelled) still makes its last metrics upload, on a
// thread of its own. Against a platform that holds that call, the upload ends by the task's call
// deadline, and the runner's stop returns only after it: no thread of the task outlives the
// runner, to post to a platform that is gone or log into a later test.
TEST(AutoAnnotationEndToEnd, RunnerStopWaitsForTheThreadsOfATaskStoppedWithoutWaiting) {
  quorvane::LogCapture capture;
  TaskOnRunner t(/*control_connection=*/true, nullptr, std::nullopt, std::chrono::milliseconds(1000));
  t.h.platform.set_metrics_handler([](const api::PostRunnerReplicaTaskMetricsRequest&, quorvane::testing::UnaryCall& call) {
    call.hang();
    return quorvane::testing::UnaryOutcome<api::BaseResponse>{};
  });
  const std::shared_ptr<AutoAnnotationTask> task = t.start_then_cancel_on_the_control_stream();
  ASSERT_NE(task, nullptr);
  t.model.open_gate();
  ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  // The last metrics upload is under way, and the platform holds it.
  ASSERT_TRUE(t.h.platform.wait_for_metrics_requests(1));
  EXPECT_EQ(t.h.stop(), nullptr);
  // The upload's end (by its deadline) was logged before the runner's stop returned.
  EXPECT_TRUE(capture.contains("[abc] Failed to upload task metrics"))
      << "the runner's stop returned while the task's upload was under way";
}

// A video whose server stops sending, right after the probe or in the middle of the body, leaves
// the task waiting for frames that never come, with no upload to reset its watchdog. The watchdog's
// stop is a failure of the run: the platform gets "task-failed" naming the time-out, once, although
// the stop has shut the task's upload executor down and a finisher thread cleans the task up
// meanwhile.
TEST(AutoAnnotationEndToEnd, WatchdogStopOfAStalledVideoIsReportedOnceAsAFailure) {
  const std::string clip = quorvane_test::make_test_clip(300, 10, "mkv");
  const struct {
    const char* name;
    size_t stall_at;  // bytes of the body ffmpeg gets before the server stalls
  } cases[] = {{"stalls after the probe", 0}, {"stalls in the middle of the body", 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane::LogCapture capture;
    quorvane_test::VideoHttpServer server(clip, [&c](int request, const std::string&) {
      quorvane_test::VideoHttpServer::Plan plan;
      if (request > 0) {
        plan.send_up_to = c.stall_at;
        plan.stall = true;
      }
      return plan;
    });
    // Time moves only when the test moves it: then the watchdog's period passes at once.
    auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
    quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
    RunnerHarness h;
    h.runner->predict = model.runner().runner_item_predict;
    h.runner->set_auto_annotation_task_factory(
        [clock](const std::string& id, const api::AutoAnnotationRequest& request, const std::shared_ptr<BaseRunner>& runner,
                const std::string& base_url) -> std::shared_ptr<AutoAnnotationTaskInterface> {
          quorvane_protocol::task::AutoAnnotationTaskOptions task_options;
          task_options.settings = quorvane_test::local_file_settings();
          task_options.settings->FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
          task_options.settings->FRAME_DELAY_STOP = 10s;
          task_options.client_options.base = base_url;
          task_options.clock = clock;
          return AutoAnnotationTask::create(id, request, quorvane_protocol::runner::auto_annotation_task_runner_of(runner),
                                            task_options);
        });
    const api::MultiRunnerItemResponse work = task_work(fresh_item_id(), server.url(".mkv"), "secret-pat");
    h.platform.push_stream_handler([work](PlatformCall& call) {
      call.read();
      call.write(work);
      hold_until_client_end(call);
    });
    h.start();
    const auto notices = [&] {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& r : h.platform.annotation_requests()) {
        for (const auto& a : r.request.annotations()) {
          const auto& metadata = a.data().metadata();
          if (!metadata.contains("runner_notice")) continue;
          out.emplace_back(metadata.at("runner_notice"), metadata.contains("details") ? metadata.at("details") : "");
        }
      }
      return out;
    };
    ASSERT_TRUE(quorvane_test::wait_until([&] { return !notices().empty(); }));  // "task-active"
    ASSERT_TRUE(quorvane_test::wait_until([&] { return server.requests() == 2; })) << "the probe, then ffmpeg";
    // What arrived before the stall is decoded and predicted: 10 KB hold about 90 frames.
    if (c.stall_at > 0) {
      ASSERT_TRUE(model.wait_for_calls(1));
    }
    std::shared_ptr<AutoAnnotationTask> task;
    {
      std::lock_guard lock(RunnerContext(*h.runner).tasks_lock());
      task = std::dynamic_pointer_cast<AutoAnnotationTask>(RunnerContext(*h.runner).tasks().find("abc"));
    }
    ASSERT_NE(task, nullptr);
    // A second of the task's time at a time, until a whole period passes without an upload.
    for (int second = 0; second < 600 && !AutoAnnotationTaskTesting::stop_requested(*task); ++second) {
      clock->advance(1s);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(AutoAnnotationTaskTesting::stop_requested(*task));
    ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    ASSERT_TRUE(quorvane_test::wait_until([&] { return !notices().empty() && notices().back().first == "task-failed"; }));
    EXPECT_EQ(h.stop(), nullptr);

    const auto all = notices();
    EXPECT_EQ(all.front().first, "task-active");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& n) { return n.first == "task-failed"; }), 1);
    EXPECT_EQ(all.back(), std::make_pair(std::string("task-failed"),
                                         std::string("Auto-annotation task stopped due to not uploading a batch for "
                                                     "0:00:10.")));
    EXPECT_EQ(capture.count("[abc] stopping auto-annotation task due to not uploading a batch for 0:00:10"), 1u);
    EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
  }
}

TEST(AutoAnnotationEndToEnd, RunnerStopWaitsForARunningTaskWithoutHoldingTheTaskMap) {
  quorvane::LogCapture capture;
  TaskOnRunner t(/*control_connection=*/false);
  t.model.close_gate();
  t.h.start();
  ASSERT_TRUE(t.model.wait_for_calls(1));
  const std::shared_ptr<AutoAnnotationTask> task = t.task();
  ASSERT_NE(task, nullptr);

  auto stopping = std::async(std::launch::async, [&] { t.h.runner->stop(); });
  ASSERT_TRUE(eventually([&] { return AutoAnnotationTaskTesting::stop_requested(*task); }));
  // While the stop waits for the task thread (held by the model), cancellations and hand-offs can
  // still use the task map.
  EXPECT_TRUE(eventually([&] { return t.tasks_lock_free(); }));
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  t.model.open_gate();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  stopping.get();

  EXPECT_TRUE(task->is_done());
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
  EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
  EXPECT_EQ(t.h.stop(), nullptr);
  const auto notices = t.notices();
  EXPECT_EQ(notices, std::vector<std::string>{"task-active"});
  EXPECT_EQ(task_errors(capture), std::vector<std::string>{});
}

TEST(AutoAnnotationEndToEnd, RunnerStopDuringTheActivationWaitReturnsPromptly) {
  // 7:50 UTC on a clock that never moves by itself; the task concept is active from 8:00, ten
  // minutes away, which is within the longest activation wait, so the task waits.
  auto clock = std::make_shared<FakeClock>(
      FakeClock::Mode::kBlock, quorvane_protocol::runtime::WallTime(std::chrono::days(19000) + 7h + 50min));
  api::TimeOfDayRange schedule;
  schedule.mutable_start()->set_hours(8);
  schedule.mutable_end()->set_hours(9);
  schedule.set_is_start_inclusive(true);
  quorvane::LogCapture capture;
  TaskOnRunner t(/*control_connection=*/false, clock, schedule);
  t.h.start();
  ASSERT_TRUE(t.h.platform.wait_for_annotation_requests(1));  // the first "task-inactive"
  const std::shared_ptr<AutoAnnotationTask> task = t.task();
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(capture.contains("[abc] Task is scheduled to start in 0:10:00."));

  // Only the stop can end the wait: the clock stands still.
  auto stopping = std::async(std::launch::async, [&] { t.h.runner->stop(); });
  if (stopping.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the runner's stop waited for the task's time of day";
    clock->advance(11min);
  }
  stopping.get();
  EXPECT_TRUE(task->is_done());
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
  EXPECT_EQ(t.model.calls(), 0u);
  EXPECT_EQ(t.h.stop(), nullptr);
  EXPECT_EQ(t.notices(), std::vector<std::string>{"task-inactive"});
  EXPECT_EQ(task_errors(capture), std::vector<std::string>{});
}

// The model's abort callbacks of plain items are slow and hold every abort thread, so the abort of
// the task's item, cancelled on the control stream, waits in the pool's queue when the runner
// stops. The stop ends the task itself and returns; the queued abort runs after it and must leave
// the task alone: no task thread may start or run once the runner's stop has returned.
TEST(AutoAnnotationEndToEnd, AbortQueuedBehindSlowCallbacksDoesNotTouchTheTaskAfterTheRunnerStopped) {
  quorvane::LogCapture capture;
  TaskOnRunner t(/*control_connection=*/true);
  // Shared with the abort threads, which may outlive a failed test.
  struct Callbacks {
    std::mutex mu;
    std::condition_variable cv;
    int slow_running = 0;
    bool release = false;
    std::vector<std::string> called;
  };
  auto callbacks = std::make_shared<Callbacks>();
  quorvane_protocol::cancellation::register_item_abort_callback([callbacks](const std::string& item_id) {
    std::unique_lock lock(callbacks->mu);
    callbacks->called.push_back(item_id);
    if (item_id.rfind("slow-", 0) == 0) {
      ++callbacks->slow_running;
      callbacks->cv.notify_all();
      callbacks->cv.wait(lock, [&] { return callbacks->release; });
    }
    callbacks->cv.notify_all();
  });
  struct Restore {
    std::shared_ptr<Callbacks> callbacks;
    ~Restore() {
      {
        std::lock_guard lock(callbacks->mu);
        callbacks->release = true;
      }
      callbacks->cv.notify_all();
      quorvane_protocol::cancellation::register_item_abort_callback(quorvane_protocol::cancellation::_default_abort_callback);
    }
  } restore{callbacks};

  t.model.close_gate();
  t.h.start();
  ASSERT_TRUE(t.model.wait_for_calls(1));
  ASSERT_NE(t.task(), nullptr);
  ASSERT_TRUE(eventually([&] { return t.control() != nullptr; }));
  // Cancelled ids are remembered process-wide: a repeated run needs fresh ones.
  static int run = 0;
  ++run;
  for (int i = 0; i < quorvane_protocol::cancellation::kAbortPoolWorkers; ++i) {
    ASSERT_TRUE(t.control()->write(
        quorvane::testing::cancellation_response("slow-" + std::to_string(run) + "-" + std::to_string(i))));
  }
  {
    std::unique_lock lock(callbacks->mu);
    ASSERT_TRUE(callbacks->cv.wait_for(lock, 10s, [&] {
      return callbacks->slow_running == quorvane_protocol::cancellation::kAbortPoolWorkers;
    }));
  }
  ASSERT_TRUE(t.control()->write(quorvane::testing::cancellation_response(t.item_id)));
  // The control connection hands cancellations on one at a time: once the next one is logged, the
  // task's abort is in the pool's queue.
  const std::string marker = "marker-" + std::to_string(run);
  ASSERT_TRUE(t.control()->write(quorvane::testing::cancellation_response(marker)));
  ASSERT_TRUE(eventually([&] { return capture.contains("Abort item id '" + marker + "'"); }));
  t.model.open_gate();

  t.h.runner->stop();
  const size_t lines_before_return = capture.lines().size();
  {
    std::lock_guard lock(callbacks->mu);
    callbacks->release = true;
  }
  callbacks->cv.notify_all();
  // The queued abort has run: its callback half follows its task half on the same thread.
  {
    std::unique_lock lock(callbacks->mu);
    ASSERT_TRUE(callbacks->cv.wait_for(lock, 10s, [&] {
      return std::find(callbacks->called.begin(), callbacks->called.end(), t.item_id) != callbacks->called.end();
    }));
  }
  std::vector<std::string> task_lines_after_return;
  const auto lines = capture.lines();
  for (size_t i = lines_before_return; i < lines.size(); ++i) {
    const std::string& message = lines[i].message;
    if (message.rfind("[abc", 0) == 0 || message.find("auto-annotation task 'abc'") != std::string::npos) {
      task_lines_after_return.push_back(message);
    }
  }
  EXPECT_EQ(task_lines_after_return, std::vector<std::string>{});
  EXPECT_EQ(t.h.stop(), nullptr);
}

namespace {

// The descriptors this process has open.
size_t open_fd_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The most descriptors this process holds over a short while: gRPC's threads open and close
// descriptors of their own at any time, so one reading is no baseline.
size_t settled_fd_count() {
  size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, open_fd_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return most;
}

// What the descriptor `fd` of this process refers to ("pipe:[1234]", "anon_inode:[pidfd]", ...);
// "" when it is not open.
std::string descriptor_target(int fd) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.string();
}

// The descriptors of this process that refer to `target`.
size_t descriptors_to(const std::string& target) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    count += descriptor_target(std::atoi(entry.path().filename().c_str())) == target;
  }
  return count;
}

// This process's connected sockets whose peer is 127.0.0.1:`port`: its connections to a server
// there (the server's own ends, whose peers are the clients, are not counted).
size_t connections_to(int port) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // gRPC's sockets may be IPv6 ones, reaching 127.0.0.1 as ::ffff:127.0.0.1.
    if (peer.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
      count += v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(v4.sin_port) == port;
    } else if (peer.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
      const auto* bytes = v6.sin6_addr.s6_addr;
      const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && bytes[12] == 127 && bytes[13] == 0 &&
                                   bytes[14] == 0 && bytes[15] == 1;
      count += mapped_loopback && ntohs(v6.sin6_port) == port;
    }
  }
  return count;
}

}  // namespace

// Every task, finished or not, stays in the runner's map under its task id. Tasks of distinct ids,
// each run to its end with the real ffprobe and ffmpeg, leave no descriptor behind: the child's
// pipes, its pidfd and the task's own connection to the platform are given back when the task has
// finished, with the rest of its parts, and the runner's stop gives back those of a task that still
// ran. Each task's own descriptors are told apart from gRPC's, which come and go on their own.
TEST(AutoAnnotationEndToEnd, FinishedTasksOfDistinctIdsKeepNoDescriptorOrConnection) {
  constexpr int kTasks = 10;
  constexpr int kWarmUp = 2;
  quorvane::LogCapture capture;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
  RunnerHarness h;
  h.runner->predict = model.runner().runner_item_predict;
  h.runner->set_auto_annotation_task_factory(local_file_task_factory());
  const std::string clip = quorvane_test::make_test_clip(3, 10);
  // Work item k goes out once the test lets it (released > k), so the tasks run one after another.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int released = 0;
    bool closed = false;  // the test is over: work items not yet released never go out
  };
  auto gate = std::make_shared<Gate>();
  // Before the harness ends the calls (whatever way the test ends), the calls still held are let go.
  struct CloseGate {
    std::shared_ptr<Gate> gate;
    ~CloseGate() {
      std::lock_guard lock(gate->mu);
      gate->closed = true;
      gate->cv.notify_all();
    }
  } close_gate{gate};
  const auto release_next = [&] {
    std::lock_guard lock(gate->mu);
    ++gate->released;
    gate->cv.notify_all();
  };
  for (int k = 0; k <= kTasks; ++k) {
    const std::string task_id = "fd" + std::to_string(k);
    api::MultiRunnerItemResponse work = task_work("task-" + task_id + "-1", clip, "secret-pat");
    *work.mutable_runner_items(0)->mutable_auto_annotation_request() = quorvane_test::valid_task_request(task_id, clip);
    h.platform.push_stream_handler([gate, work, k](PlatformCall& call) {
      call.read();
      {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->released > k || gate->closed; });
        if (gate->released <= k) return;
      }
      call.write(work);
      hold_until_client_end(call);
    });
  }
  const auto task_of = [&](int k) {
    std::lock_guard lock(RunnerContext(*h.runner).tasks_lock());
    return std::dynamic_pointer_cast<AutoAnnotationTask>(RunnerContext(*h.runner).tasks().find("fd" + std::to_string(k)));
  };
  h.start();
  size_t fds_warm = 0;
  size_t connections_warm = 0;
  // The pipe each task's child wrote its video to, seen while the task ran.
  std::vector<std::string> video_pipes;
  for (int k = 0; k < kTasks; ++k) {
    SCOPED_TRACE("task " + std::to_string(k));
    model.close_gate();
    const size_t calls = model.calls();
    release_next();
    // A first frame comes after a poll, the probe and ffmpeg's start; a task that ended without
    // one gives no more. The task is kept once seen: a cancellation of its item takes it out of
    // the map.
    std::shared_ptr<AutoAnnotationTask> started;
    ASSERT_TRUE(model.wait_for_calls(calls + 1, [&] {
      if (!started) started = task_of(k);
      return started != nullptr && started->is_done();
    }));
    std::shared_ptr<AutoAnnotationTask> task = task_of(k);
    ASSERT_NE(task, nullptr);
    video_pipes.push_back(descriptor_target(AutoAnnotationTaskTesting::ffmpeg(*task)->stdout_fd()));
    EXPECT_EQ(video_pipes.back().rfind("pipe:[", 0), 0u) << video_pipes.back();
    model.open_gate();
    ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
    if (k + 1 == kWarmUp) {
      // The connections the first tasks opened close in the background; the runner's own stays.
      ASSERT_TRUE(eventually([&] { return connections_to(h.platform.port()) <= 1; }))
          << connections_to(h.platform.port()) << " connections to the platform";
      fds_warm = settled_fd_count();
      connections_warm = connections_to(h.platform.port());
    }
  }
  for (const std::string& pipe : video_pipes) EXPECT_EQ(descriptors_to(pipe), 0u) << pipe;
  EXPECT_EQ(descriptors_to("anon_inode:[pidfd]"), 0u);
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_warm; }))
      << open_fd_count() << " descriptors after " << kTasks << " tasks, " << fds_warm << " after " << kWarmUp;
  EXPECT_TRUE(eventually([&] { return connections_to(h.platform.port()) <= connections_warm; }))
      << connections_to(h.platform.port()) << " connections to the platform";
  {
    std::lock_guard lock(RunnerContext(*h.runner).tasks_lock());
    EXPECT_EQ(RunnerContext(*h.runner).tasks().size(), static_cast<size_t>(kTasks));
  }
  for (int k = 0; k < kTasks; ++k) {
    const auto notices = [&] {
      std::vector<std::string> out;
      for (const auto& r : h.platform.annotation_requests()) {
        for (const auto& a : r.request.annotations()) {
          if (a.task_id() == "fd" + std::to_string(k) && a.data().metadata().contains("runner_notice")) {
            out.push_back(a.data().metadata().at("runner_notice"));
          }
        }
      }
      return out;
    }();
    EXPECT_EQ(notices, (std::vector<std::string>{"task-active", "task-completed"})) << "task " << k;
  }

  // One more task, held at its first frame when the runner stops.
  model.close_gate();
  const size_t calls = model.calls();
  release_next();
  ASSERT_TRUE(model.wait_for_calls(calls + 1));
  const std::shared_ptr<AutoAnnotationTask> running = task_of(kTasks);
  ASSERT_NE(running, nullptr);
  // The running task holds its own descriptors.
  const std::string running_pipe = descriptor_target(AutoAnnotationTaskTesting::ffmpeg(*running)->stdout_fd());
  EXPECT_EQ(descriptors_to(running_pipe), 1u) << running_pipe;
  EXPECT_EQ(descriptors_to("anon_inode:[pidfd]"), 1u);
  auto stopping = std::async(std::launch::async, [&] { return h.stop(); });
  ASSERT_TRUE(eventually([&] { return AutoAnnotationTaskTesting::stop_requested(*running); }));
  model.open_gate();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stopping.get(), nullptr);
  EXPECT_TRUE(running->is_done());
  EXPECT_EQ(descriptors_to(running_pipe), 0u) << running_pipe;
  EXPECT_EQ(descriptors_to("anon_inode:[pidfd]"), 0u);
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_warm; }))
      << open_fd_count() << " descriptors after the runner's stop, " << fds_warm << " before the last task";
  EXPECT_TRUE(eventually([&] { return connections_to(h.platform.port()) <= connections_warm; }));
}
