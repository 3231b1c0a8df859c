#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "quorvane_protocol/task/video_metadata.h"
#include "quorvane_protocol/task/watchdog.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/task_fixture.h"

using quorvane_protocol::task::AutoAnnotationTaskTesting;

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::task::AutoAnnotationTask;
using quorvane_protocol::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class UploadTest : public ::testing::Test {
 protected:
  std::shared_ptr<AutoAnnotationTask> make_task(qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings()) {
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = std::move(settings);
    options.client_options.base = platform.base();
    options.clock = clock;
    return AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(), model.runner(), options);
  }
  std::unique_ptr<AutoAnnotationTask::RunBatcher> make_batcher(int64_t batch_size = 128) {
    return std::make_unique<AutoAnnotationTask::RunBatcher>(batch_size, std::chrono::hours(1),
                                                            [c = clock] { return c->monotonic(); });
  }
  // A prediction annotation at `ms`.
  api::Annotation prediction(AutoAnnotationTask& task, int64_t ms) {
    api::Data data;
    data.add_concepts()->set_id("cat");
    return task._make_annotations(milliseconds(ms), &data)[0];
  }
  static std::string notice_of(const api::Annotation& a) {
    auto it = a.data().metadata().find("runner_notice");
    return it == a.data().metadata().end() ? "" : it->second;
  }
  std::vector<size_t> uploaded_batch_sizes() {
    std::vector<size_t> sizes;
    for (const auto& r : platform.annotation_requests()) sizes.push_back(r.request.annotations_size());
    return sizes;
  }

  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({}); }};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
};

}  // namespace

TEST_F(UploadTest, NoticesRepeatOnlyWhileTheSameNoticeIsLastPending) {
  auto task = make_task();
  auto b = make_batcher();
  const auto pending = [&] { return b->batcher.current_batch(); };

  task->_send_notice(seconds(1), "skipping-frames", *b);
  const qp::task::AnnotationMetadata details = {{"details", "other"}};
  task->_send_notice(seconds(2), "skipping-frames", *b, false, &details);
  ASSERT_EQ(pending().size(), 1u);  // a repeat, whatever its time and details
  EXPECT_EQ(pending()[0].data().frames(0).frame_info().time(), 1000);
  EXPECT_FALSE(pending()[0].data().metadata().contains("details"));

  {
    std::lock_guard lock(b->mu);
    b->batcher.add({prediction(*task, 2500)});
  }
  task->_send_notice(seconds(3), "skipping-frames", *b);  // after a prediction: added
  task->_send_notice(seconds(4), "empty-frames", *b);     // a different notice: added
  task->_send_notice(seconds(5), "skipping-frames", *b);  // after that one: added again
  std::vector<std::string> notices;
  for (const auto& a : pending()) notices.push_back(notice_of(a));
  EXPECT_EQ(notices, (std::vector<std::string>{"skipping-frames", "", "skipping-frames", "empty-frames",
                                               "skipping-frames"}));
  EXPECT_EQ(capture.count("sending notice 'skipping-frames'"), 3u);
  EXPECT_TRUE(platform.annotation_requests().empty());  // nothing forced, nothing due

  // A forced notice releases everything; the same notice afterwards is no repeat.
  task->_send_notice(std::nullopt, "skipping-frames", *b, true);
  EXPECT_TRUE(pending().empty());
  task->_send_notice(std::nullopt, "skipping-frames", *b, true);
  ASSERT_TRUE(platform.wait_for_annotation_requests(2));
  EXPECT_EQ(uploaded_batch_sizes(), (std::vector<size_t>{5, 1}));
  const api::Annotation notice = platform.annotation_requests()[1].request.annotations(0);
  EXPECT_EQ(notice.data().frames_size(), 0);
  EXPECT_EQ(notice.task_id(), "abc");
  EXPECT_EQ(notice.input_id(), "in-1");
}

TEST_F(UploadTest, ForcedReleasesGoOutInBatchesOfTheBatchSizeInOrder) {
  auto task = make_task();
  auto b = make_batcher();
  task->_async_upload_annotations(*b, true);  // nothing pending: nothing submitted
  {
    std::lock_guard lock(b->mu);
    for (int i = 0; i < 100; ++i) b->batcher.add({prediction(*task, i)});
  }
  task->_async_upload_annotations(*b);  // not forced, not a full batch, not due: nothing
  EXPECT_EQ(b->batcher.current_batch().size(), 100u);
  {
    std::lock_guard lock(b->mu);
    for (int i = 100; i < 300; ++i) b->batcher.add({prediction(*task, i)});
  }
  const qp::task::AnnotationMetadata details = {{"details", "d"}};
  task->_send_notice(std::nullopt, "task-failed", *b, true, &details);
  ASSERT_TRUE(platform.wait_for_annotation_requests(3));
  EXPECT_EQ(uploaded_batch_sizes(), (std::vector<size_t>{128, 128, 45}));
  const auto requests = platform.annotation_requests();
  EXPECT_EQ(requests[0].request.annotations(0).data().frames(0).frame_info().time(), 0);
  const api::Annotation& last = requests[2].request.annotations(44);
  EXPECT_EQ(notice_of(last), "task-failed");
  EXPECT_EQ(last.data().metadata().at("details"), "d");
  EXPECT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*task); }));
  EXPECT_TRUE(capture.contains("[abc 0:00:00.127000] uploading batch of 128 annotations"));
  EXPECT_TRUE(capture.contains("[abc 0:00:00.299000] uploading batch of 45 annotations"));
}

TEST_F(UploadTest, UploadJobCountsResultsAndSetsTheFlagOnlyForPredictions) {
  auto task = make_task();
  // A batch of notices alone: uploaded, counted, flag stays clear. The plural stays for one.
  const qp::task::AnnotationMetadata notice = {{"runner_notice", "task-active"}};
  task->_upload(task->_make_annotations(std::nullopt, nullptr, &notice));
  auto metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
  EXPECT_EQ(metrics.annotations_uploaded, 1);
  EXPECT_TRUE(metrics.last_upload_latency.has_value());
  EXPECT_TRUE(capture.contains("[abc] uploading batch of 1 annotations"));
  EXPECT_FALSE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*task));

  // The platform refuses 1 of 128: the other 127 arrived and count as uploaded, and the flag is set.
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, auto&) {
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.reply.mutable_status()->set_code(api::FAILURE);
    out.reply.add_failures()->set_index(5);
    return out;
  });
  AutoAnnotationTask::AnnotationBatch batch;
  for (int i = 0; i < 128; ++i) batch.push_back(prediction(*task, 62500));
  task->_upload(batch);
  metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
  EXPECT_EQ(metrics.annotations_failed, 1);
  EXPECT_EQ(metrics.annotations_uploaded, 127);
  EXPECT_EQ(metrics.batches_failed, 1);
  EXPECT_EQ(metrics.batches_uploaded, 0);
  EXPECT_TRUE(metrics.last_upload_latency.has_value());
  EXPECT_TRUE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*task));
  EXPECT_TRUE(capture.contains("[abc 0:01:02.500000] uploading batch of 128 annotations"));

  // Only a notice of the batch arrived: the flag stays clear.
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, auto&) {
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.reply.mutable_status()->set_code(api::FAILURE);
    out.reply.add_failures()->set_index(1);
    return out;
  });
  auto fresh = make_task();
  fresh->_upload({fresh->_make_annotations(std::nullopt, nullptr, &notice)[0], prediction(*fresh, 1)});
  metrics = AutoAnnotationTaskTesting::metrics_collector(*fresh)->pop();
  EXPECT_EQ(metrics.annotations_uploaded, 1);
  EXPECT_EQ(metrics.annotations_failed, 1);
  EXPECT_FALSE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*fresh));

  // The call itself fails: the whole batch is failed and the error logged with the frame time.
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, auto&) {
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.code = grpc::StatusCode::UNAVAILABLE;
    out.details = "down";
    return out;
  });
  fresh->_upload(batch);
  metrics = AutoAnnotationTaskTesting::metrics_collector(*fresh)->pop();
  EXPECT_EQ(metrics.annotations_failed, 128);
  EXPECT_EQ(metrics.annotations_uploaded, 0);
  EXPECT_EQ(capture.count("[abc 0:01:02.500000] failed to upload annotations"), 1u);
  EXPECT_FALSE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*fresh));

  // A whole batch with a prediction sets the flag.
  platform.set_annotations_handler(nullptr);
  fresh->_upload({prediction(*fresh, 1)});
  EXPECT_TRUE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*fresh));
}

TEST_F(UploadTest, WatchdogIsResetByReturnedUploadsOnly) {
  auto settings = quorvane_test::local_file_settings();
  settings.FRAME_DELAY_STOP = seconds(10);
  // Each watchdog waits for its first period (until t = 10 s); an upload comes at t = 6 s and the
  // clock then moves to t = 12 s.
  const auto upload_at_six_then_move_to_twelve = [&](AutoAnnotationTask& task) {
    AutoAnnotationTaskTesting::watchdog(task).start();
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(seconds(6));
    task._upload({prediction(task, 1)});
    clock->advance(seconds(6));
  };

  // An upload that raises does not reset: the first period runs out.
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, auto&) {
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.code = grpc::StatusCode::INTERNAL;
    return out;
  });
  auto failing = make_task(settings);
  upload_at_six_then_move_to_twelve(*failing);
  ASSERT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::stop_requested(*failing); }));
  EXPECT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::executor(*failing)->is_shutdown(); }));
  EXPECT_EQ(capture.count("[abc] stopping auto-annotation task due to not uploading a batch for 0:00:10"), 1u);

  // An upload that returns (even with failed annotations) restarts the period.
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, auto&) {
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.reply.mutable_status()->set_code(api::FAILURE);
    return out;
  });
  auto returning = make_task(settings);
  upload_at_six_then_move_to_twelve(*returning);
  EXPECT_TRUE(clock->wait_for_waiters(1, milliseconds(2000)));  // waiting again, not fired
  EXPECT_FALSE(AutoAnnotationTaskTesting::stop_requested(*returning));
  AutoAnnotationTaskTesting::watchdog(*returning).stop(true);
}

TEST_F(UploadTest, QueueFullCallbacksLogAndCountWithTheirReason) {
  auto task = make_task();
  const AutoAnnotationTask::AnnotationBatch batch = {prediction(*task, 1500), prediction(*task, 2500)};
  task->_on_upload_queue_full_block(batch);
  EXPECT_TRUE(capture.contains("[abc 0:00:02.500000] waiting to upload batch of 2 annotations due to full queue..."));

  task->_on_upload_queue_full_drop(batch);
  AutoAnnotationTaskTesting::executor(*task)->shutdown(false);
  task->_on_upload_queue_full_drop(batch);
  task->stop(false);
  task->_on_upload_queue_full_drop(batch);
  const auto warnings = capture.messages(quorvane::LogLevel::kWarning);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[abc 0:00:02.500000] dropping batch of 2 annotations due to overload",
                          "[abc 0:00:02.500000] dropping batch of 2 annotations due to shutdown",
                          "[abc 0:00:02.500000] dropping batch of 2 annotations due to stop signal",
                      }));
  const auto metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
  EXPECT_EQ(metrics.batches_dropped, 3);
  EXPECT_EQ(metrics.annotations_dropped, 6);
}

TEST_F(UploadTest, LiveStreamDropsTheOldestPendingBatchWhenTheQueueIsFull) {
  auto settings = quorvane_test::local_file_settings();
  settings.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 2;
  auto task = make_task(settings);
  qp::task::VideoMetadata metadata(quorvane::shared_logger());
  metadata.duration_seconds = -1.0;
  task->_setup_based_on_video_metadata(metadata);

  // Shared with the handler, which may still run when the test ends.
  auto release = std::make_shared<qp::runtime::Event>();
  struct Release {
    std::shared_ptr<qp::runtime::Event> event;
    ~Release() { event->set(); }
  } release_at_end{release};
  platform.set_annotations_handler([release](const api::PostAnnotationsRequest& request, auto&) {
    release->wait();
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.reply.mutable_status()->set_code(api::SUCCESS);
    (void)request;
    return out;
  });
  auto b = make_batcher(1);
  {
    std::lock_guard lock(b->mu);
    b->batcher.add({prediction(*task, 1000)});
  }
  task->_async_upload_annotations(*b, true);
  ASSERT_TRUE(platform.wait_for_annotation_requests(1));  // the worker is busy with batch 1
  {
    std::lock_guard lock(b->mu);
    b->batcher.add({prediction(*task, 2000), prediction(*task, 3000), prediction(*task, 4000)});
  }
  task->_async_upload_annotations(*b, true);
  EXPECT_TRUE(capture.contains("[abc 0:00:02] dropping batch of 1 annotations due to overload"));
  release->set();
  ASSERT_TRUE(platform.wait_for_annotation_requests(3));
  std::vector<int64_t> times;
  for (const auto& r : platform.annotation_requests()) {
    times.push_back(r.request.annotations(0).data().frames(0).frame_info().time());
  }
  EXPECT_EQ(times, (std::vector<int64_t>{1000, 3000, 4000}));
  EXPECT_EQ(AutoAnnotationTaskTesting::metrics_collector(*task)->pop().batches_dropped, 1);
}
