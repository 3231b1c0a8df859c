// The task end to end: the real ffprobe and ffmpeg on a clip made by ffmpeg's test source, a
// model stand-in, and the fake platform receiving the uploads.
#include <fcntl.h>
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/media_shapes.h"
#include "tests/support/self_exec.h"
#include "tests/support/task_fixture.h"
#include "tests/support/video_http_server.h"

using quorvane_protocol::task::AutoAnnotationTaskTesting;

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::task::AutoAnnotationTask;
using quorvane_protocol::testing::FakeClock;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

constexpr int kClipFrames = 10;

api::TimeOfDayRange range(int start_hour, int end_hour) {
  api::TimeOfDayRange r;
  r.mutable_start()->set_hours(start_hour);
  r.mutable_end()->set_hours(end_hour);
  r.set_is_start_inclusive(true);
  r.set_is_end_inclusive(false);
  return r;
}

class RunTest : public ::testing::Test {
 protected:
  // A task on the test clip, or on `video_url`; `schedule` limits the task concept to a time-of-day
  // range.
  std::shared_ptr<AutoAnnotationTask> make_task(std::optional<api::TimeOfDayRange> schedule = std::nullopt,
                                                std::string video_url = "") {
    if (video_url.empty()) video_url = quorvane_test::make_test_clip(kClipFrames, 10);
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request("abc", video_url);
    if (schedule) {
      *request.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->mutable_time_of_day_range() =
          *schedule;
    }
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = settings;
    options.client_options.base = platform.base();
    options.clock = clock;
    return AutoAnnotationTask::create("task-abc", request, model.runner(), options);
  }

  std::vector<api::Annotation> uploaded() {
    std::vector<api::Annotation> all;
    for (const auto& r : platform.annotation_requests()) {
      for (const auto& a : r.request.annotations()) all.push_back(a);
    }
    return all;
  }
  // The notices uploaded, in order.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& a : uploaded()) {
      auto it = a.data().metadata().find("runner_notice");
      if (it != a.data().metadata().end()) out.push_back(it->second);
    }
    return out;
  }
  size_t predictions() {
    size_t n = 0;
    for (const auto& a : uploaded()) n += a.data().metadata().contains("runner_notice") ? 0 : 1;
    return n;
  }
  void run_to_end(AutoAnnotationTask& task) {
    task.start();
    ASSERT_TRUE(quorvane_test::wait_until([&] { return task.is_done(); }));
  }

  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
  // Time stands still unless a test moves it: no batch is released by time, no background
  // interval passes.
  std::shared_ptr<qp::runtime::Clock> clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
};

}  // namespace

TEST_F(RunTest, AnnotatesEveryFrameAndCompletes) {
  auto task = make_task();
  run_to_end(*task);
  EXPECT_EQ(model.calls(), static_cast<size_t>(kClipFrames));
  EXPECT_EQ(notices(), (std::vector<std::string>{"task-active", "task-completed"}));
  ASSERT_EQ(predictions(), static_cast<size_t>(kClipFrames));
  std::vector<int64_t> times;
  for (const auto& a : uploaded()) {
    if (a.data().metadata().contains("runner_notice")) continue;
    times.push_back(a.data().frames(0).frame_info().time());
    const auto& concept_ = a.data().frames(0).data().concepts(0);
    EXPECT_EQ(concept_.id(), "cat");
    EXPECT_EQ(concept_.value(), 1.0f);  // the task concept's value; the score goes to metadata
  }
  EXPECT_EQ(times, (std::vector<int64_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
  EXPECT_TRUE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*task));
  // Its final steps reaped the child and shut the helpers down, then gave them all back.
  EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
  EXPECT_FALSE(AutoAnnotationTaskTesting::stop_requested(*task));
  EXPECT_TRUE(capture.contains("[abc] Auto-annotation task abc done."));
  EXPECT_GE(platform.metrics_requests().size(), 1u);  // the uploader's last window
  task->stop(true);  // a later stop finds nothing left to do
}

// ffmpeg's own warnings about a run that goes well (a deprecated pixel format for every frame with
// the default options) are details for the debug level, not warnings of the runner.
TEST_F(RunTest, FfmpegChatterOfAGoodRunStaysAtDebugLevel) {
  settings.FFMPEG_GLOBAL_ARGS = qp::task::AutoAnnotationTaskSettings{}.FFMPEG_GLOBAL_ARGS;
  auto task = make_task();
  run_to_end(*task);
  EXPECT_EQ(notices(), (std::vector<std::string>{"task-active", "task-completed"}));
  size_t chatter = 0;
  for (const auto& line : capture.lines()) {
    if (line.message.find("ffmpeg stderr") == std::string::npos) continue;
    EXPECT_EQ(line.level, quorvane::LogLevel::kDebug) << line.message;
    ++chatter;
  }
  EXPECT_GE(chatter, 1u) << "ffmpeg said nothing: the test shows nothing";
  task->stop(true);
}

// A model that puts a NaN or infinite corner on a box, for a concept with a zone: the zone test
// cannot place such a box, so it is dropped before the filter, with one warning per run, and the
// rest of every frame is annotated as usual.
TEST_F(RunTest, BoxWithANonFiniteCornerIsDroppedNotTheRun) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double top, left, bottom, right;
    bool nested;  // the bad box inside the good region's data
  } cases[] = {
      {"NaN top row", nan, 0.1, 0.2, 0.2, false},
      {"infinite left column", 0.1, -inf, 0.2, 0.2, false},
      {"NaN right column in a nested region", 0.1, 0.1, 0.2, nan, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const size_t uploaded_before = uploaded().size();
    model.set_answer([&c](const api::RunnerItem&) {
      api::RunnerItemOutput output = quorvane_test::concepts_output({});
      api::Data* data = output.mutable_multi_output_response()->mutable_outputs(0)->mutable_data();
      const auto add = [](api::Data* to, double top, double left, double bottom, double right) {
        api::Region* region = to->add_regions();
        auto* box = region->mutable_region_info()->mutable_bounding_box();
        box->set_top_row(top);
        box->set_left_col(left);
        box->set_bottom_row(bottom);
        box->set_right_col(right);
        api::Concept* concept_ = region->mutable_data()->add_concepts();
        concept_->set_id("cat");
        concept_->set_value(0.9f);
        return region;
      };
      api::Region* good = add(data, 0.1, 0.1, 0.2, 0.2);
      add(c.nested ? good->mutable_data() : data, c.top, c.left, c.bottom, c.right);
      return output;
    });
    api::AutoAnnotationRequest request =
        quorvane_test::valid_task_request("abc", quorvane_test::make_test_clip(kClipFrames, 10));
    auto* polygon = request.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->mutable_polygon();
    for (auto [row, col] : std::vector<std::pair<float, float>>{{0.0f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.0f}}) {
      api::Point* point = polygon->add_points();
      point->set_row(row);
      point->set_col(col);
    }
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = settings;
    options.client_options.base = platform.base();
    options.clock = clock;
    auto task = AutoAnnotationTask::create("task-abc", request, model.runner(), options);
    run_to_end(*task);
    EXPECT_EQ(notices().back(), "task-completed");
    // One annotation per frame: the good box, and never the bad one.
    std::vector<api::Annotation> annotations;
    const auto all = uploaded();
    for (size_t i = uploaded_before; i < all.size(); ++i) {
      if (!all[i].data().metadata().contains("runner_notice")) annotations.push_back(all[i]);
    }
    ASSERT_EQ(annotations.size(), static_cast<size_t>(kClipFrames));
    for (const auto& a : annotations) {
      const api::Region& region = a.data().frames(0).data().regions(0);
      EXPECT_EQ(region.region_info().bounding_box().top_row(), 0.1);
      EXPECT_EQ(region.data().regions_size(), 0);
    }
    EXPECT_EQ(capture.count("dropping bounding box with a coordinate that is not a finite number"), 1u);
    task->stop(true);
  }
}

TEST_F(RunTest, EveryPredictionFailing) {
  model.set_answer([](const api::RunnerItem&) { return quorvane_test::failure_output("model broke"); });
  auto task = make_task();
  run_to_end(*task);
  EXPECT_EQ(notices(), (std::vector<std::string>{"task-active", "predict-failure", "task-failed"}));
  EXPECT_EQ(uploaded().back().data().metadata().at("details"), "All predictions failed.");
  EXPECT_TRUE(capture.contains("failed to predict frame: code: FAILURE"));
  EXPECT_TRUE(capture.contains("[abc] Auto-annotation task abc failed."));
}

TEST_F(RunTest, NothingAdmittedStillCompletes) {
  model.set_answer([](const api::RunnerItem& item) {
    static std::atomic<int> n{0};
    // Alternate an unknown concept with an output without entries.
    if (n++ % 2 == 0) return quorvane_test::concepts_output({{"dog", 0.9f}});
    api::RunnerItemOutput empty = quorvane_test::concepts_output({});
    empty.mutable_multi_output_response()->clear_outputs();
    (void)item;
    return empty;
  });
  auto task = make_task();
  run_to_end(*task);
  EXPECT_EQ(notices(), (std::vector<std::string>{"task-active", "empty-frames", "task-completed"}));
  EXPECT_EQ(predictions(), 0u);
}

TEST_F(RunTest, EveryPredictionRefusedFailsTheRun) {
  using Outcome = quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse>;
  struct Case {
    const char* name;
    std::function<Outcome(const api::PostAnnotationsRequest&)> reply;
  };
  const Case cases[] = {
      {"the call fails",
       [](const api::PostAnnotationsRequest&) {
         Outcome out;
         out.code = grpc::StatusCode::UNAVAILABLE;
         return out;
       }},
      {"every annotation is refused by index",
       [](const api::PostAnnotationsRequest& request) {
         Outcome out;
         out.reply.mutable_status()->set_code(api::FAILURE);
         for (int i = 0; i < request.annotations_size(); ++i) {
           out.reply.add_failures()->set_index(static_cast<uint32_t>(i));
         }
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    platform.set_annotations_handler([&c](const api::PostAnnotationsRequest& request, auto&) { return c.reply(request); });
    auto task = make_task();
    run_to_end(*task);
    EXPECT_TRUE(capture.contains("[abc] Auto-annotation task abc failed."));
    EXPECT_TRUE(capture.contains("sending notice 'task-failed'"));
    EXPECT_FALSE(capture.contains("sending notice 'task-completed'"));
    EXPECT_FALSE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*task));
  }
  // The notice itself is refused too; the last one the platform saw says why.
  EXPECT_EQ(uploaded().back().data().metadata().at("details"), "All predicted annotations failed.");
}

TEST_F(RunTest, PartlyRefusedBatchesCountWhatArrivedAndTheRunCompletes) {
  // 13 boxes a frame: 130 predictions, released as one full batch of 128 and a last batch of 2.
  model.set_answer([](const api::RunnerItem&) {
    api::RunnerItemOutput output = quorvane_test::concepts_output({});
    api::Data* data = output.mutable_multi_output_response()->mutable_outputs(0)->mutable_data();
    for (int i = 0; i < 13; ++i) {
      api::Region* region = data->add_regions();
      auto* box = region->mutable_region_info()->mutable_bounding_box();
      box->set_top_row(0.1f);
      box->set_left_col(0.1f);
      box->set_bottom_row(0.5f);
      box->set_right_col(0.5f);
      api::Concept* concept_ = region->mutable_data()->add_concepts();
      concept_->set_id("cat");
      concept_->set_value(0.9f);
    }
    return output;
  });
  // The platform refuses the first annotation of every batch that holds a prediction.
  platform.set_annotations_handler([](const api::PostAnnotationsRequest& request, auto&) {
    quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
    out.reply.mutable_status()->set_code(api::SUCCESS);
    if (!request.annotations(0).data().metadata().contains("runner_notice")) {
      out.reply.mutable_status()->set_code(api::FAILURE);
      out.reply.add_failures()->set_index(0);
    }
    return out;
  });
  auto task = make_task();
  run_to_end(*task);
  EXPECT_EQ(notices(), (std::vector<std::string>{"task-active", "task-completed"}));
  std::vector<int> sizes;
  for (const auto& r : platform.annotation_requests()) sizes.push_back(r.request.annotations_size());
  EXPECT_EQ(sizes, (std::vector<int>{1, 128, 2, 1}));
  uint64_t uploaded_count = 0, failed_count = 0;
  for (const auto& r : platform.metrics_requests()) {
    for (const auto& window : r.request.runner_replica_task_metrics()) {
      uploaded_count += window.annotations_uploaded();
      failed_count += window.annotations_failed();
    }
  }
  EXPECT_EQ(uploaded_count, 1u + 127u + 1u + 1u);
  EXPECT_EQ(failed_count, 2u);
}

TEST_F(RunTest, ActivationWaitSendsOneInactiveNoticePerInterval) {
  auto fake = std::make_shared<FakeClock>(FakeClock::Mode::kBlock,
                                          qp::runtime::WallTime(std::chrono::days(19000) + hours(7) + minutes(59) +
                                                                seconds(50)));
  clock = fake;
  auto task = make_task(range(8, 9));
  task->start();
  // Waiting: the watchdog, the metrics uploader and the activation wait's sleep.
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(platform.wait_for_annotation_requests(n));
    ASSERT_TRUE(fake->wait_for_waiters(3));
    fake->advance(seconds(5));
  }
  ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  const auto all = notices();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{"task-inactive", "task-inactive", "task-active"}));
  EXPECT_EQ(all.back(), "task-completed");
  EXPECT_EQ(uploaded()[0].data().metadata().at("details"),
            "Task is inactive due to time_of_day_range. The task is scheduled to start at the next active time of "
            "day: 8:00 UTC.");
  EXPECT_TRUE(capture.contains("Task is scheduled to start in 0:00:10."));
  EXPECT_EQ(predictions(), static_cast<size_t>(kClipFrames));
}

TEST_F(RunTest, NextActivationBeyondTheMaximumWaitEndsWithoutNotice) {
  clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock,
                                      qp::runtime::WallTime(std::chrono::days(19000) + hours(7)));
  auto task = make_task(range(8, 9));  // an hour away; the maximum wait is ten minutes
  run_to_end(*task);
  EXPECT_TRUE(platform.annotation_requests().empty());
  EXPECT_EQ(model.calls(), 0u);
  EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
}

TEST_F(RunTest, StopWithoutWaitingDuringTheFrameLoop) {
  model.close_gate();
  auto task = make_task();
  task->start();
  ASSERT_TRUE(model.wait_for_calls(1));
  ASSERT_TRUE(platform.wait_for_annotation_requests(1));  // "task-active" has gone out
  task->stop(false);  // returns at once although the task thread is held by the model
  EXPECT_TRUE(AutoAnnotationTaskTesting::ffmpeg(*task)->poll().has_value());
  EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*task)->is_shutdown());
  EXPECT_FALSE(task->is_done());
  model.open_gate();
  ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  EXPECT_EQ(notices(), (std::vector<std::string>{"task-active"}));
  EXPECT_FALSE(capture.contains("task-completed"));
  task->stop(true);  // lets the metrics uploader's last upload finish before the platform goes
}

TEST_F(RunTest, WaitingStopReturnsAfterTheTaskThreadEnded) {
  model.close_gate();
  auto task = make_task();
  task->start();
  ASSERT_TRUE(model.wait_for_calls(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    task->stop(true);
    stopped = true;
  });
  ASSERT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::stop_requested(*task); }));
  EXPECT_FALSE(stopped.load());
  model.open_gate();
  stopper.join();
  EXPECT_TRUE(task->is_done());
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
  EXPECT_FALSE(capture.contains("task-completed"));
  EXPECT_EQ(notices().front(), "task-active");
}

TEST_F(RunTest, TurningInactiveDuringTheFrameLoopNoticesAndStops) {
  auto fake = std::make_shared<FakeClock>(FakeClock::Mode::kBlock,
                                          qp::runtime::WallTime(std::chrono::days(19000) + hours(8) + minutes(59) +
                                                                seconds(58)));
  clock = fake;
  model.close_gate();
  auto task = make_task(range(8, 9));
  task->start();
  ASSERT_TRUE(model.wait_for_calls(1));
  // The watchdog, the metrics uploader and the refresher wait on the clock.
  ASSERT_TRUE(fake->wait_for_waiters(3));
  fake->advance(seconds(5));
  ASSERT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::stop_requested(*task); }));
  EXPECT_FALSE(task->is_done());
  model.open_gate();
  ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  EXPECT_TRUE(capture.contains("[abc] Task became inactive due to time_of_day_range."));
  // The task thread is done once the refresher's stop has ended the child; that stop's clean-up then
  // waits for the uploads, the notice's among them. This stop returns once the refresher thread's
  // own stop has finished.
  task->stop(true);
  const auto all = notices();
  ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(all);
  EXPECT_EQ(all[1], "task-inactive");
  EXPECT_EQ(uploaded().back().data().metadata().at("details"),
            "Task is inactive due to time_of_day_range. The task is scheduled to start at the next active time of "
            "day: 8:00 UTC.");
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
  EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
}

// However a task ends, once its final steps and a waiting clean-up are over it gives back all that
// a finished task no longer needs (a runner keeps every finished task in its map): its child, the
// client, the helpers, the redactor, the request's texts. What remains answers as a finished task
// does, and a later stop has nothing to do.
TEST_F(RunTest, FinishedTaskGivesBackItsPartsHoweverItEnded) {
  const struct {
    const char* name;
    std::function<void(AutoAnnotationTask&)> end;
    bool ran;
  } cases[] = {
      {"run to its end", [&](AutoAnnotationTask& task) { run_to_end(task); }, true},
      {"waiting stop during the frame loop",
       [&](AutoAnnotationTask& task) {
         model.close_gate();
         task.start();
         ASSERT_TRUE(model.wait_for_calls(model.calls() + 1));
         std::thread stopper([&] { task.stop(true); });
         ASSERT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::stop_requested(task); }));
         model.open_gate();
         stopper.join();
       },
       true},
      {"stop without waiting, then the waiting stop a runner's finisher makes",
       [&](AutoAnnotationTask& task) {
         model.close_gate();
         task.start();
         ASSERT_TRUE(model.wait_for_calls(model.calls() + 1));
         task.stop(false);
         EXPECT_NE(AutoAnnotationTaskTesting::parts_held(task), std::vector<std::string>{})
             << "nothing is given back before a waiting clean-up";
         model.open_gate();
         ASSERT_TRUE(quorvane_test::wait_until([&] { return task.is_done(); }));
         task.stop(true);
       },
       true},
      {"waiting stop before the start", [](AutoAnnotationTask& task) { task.stop(true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = make_task();
    c.end(*task);
    EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
    EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
    EXPECT_EQ(task->is_done(), c.ran);
    EXPECT_EQ(task->item_id(), "task-abc");
    task->stop(false);
    task->stop(true);
    EXPECT_THROW(task->start(), std::exception);
  }
}

// Stops from two threads, one waiting and one not, racing the run's own end at every point of it:
// the parts are given back once, after the last stop has left, and no stop touches them after
// that (ASan reports a use after free).
TEST_F(RunTest, StopsRacingTheEndOfTheRunLeaveTheTaskGivenBack) {
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto task = make_task(std::nullopt, quorvane_test::make_test_clip(3, 10));
    task->start();
    const auto delay = std::chrono::milliseconds(round * 5);
    std::thread waiting([&] {
      std::this_thread::sleep_for(delay);
      task->stop(true);
    });
    std::thread not_waiting([&] {
      std::this_thread::sleep_for(delay);
      task->stop(false);
    });
    waiting.join();
    not_waiting.join();
    ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    task->stop(true);
    EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
  }
  EXPECT_EQ(quorvane_test::child_pids(), std::vector<pid_t>{});
}

// A server that closes the body early: ffmpeg reads the end of what arrived as the end of the video
// and exits with 0. A video of known duration whose frames end well short of it fails the run with
// the span that never arrived; a video served whole completes without a warning, and so does one
// whose stream the operator's own options end early.
TEST_F(RunTest, VideoCutShortByItsServerFailsTheRunWithTheMissingSpan) {
  const std::string clip = quorvane_test::make_test_clip(300, 10, "mkv");  // 30 s
  const std::vector<std::string> default_output_args = settings.FFMPEG_OUTPUT_ARGS;
  const struct {
    const char* name;
    bool cut;  // the server closes ffmpeg's body after half of it (the probe reads it whole)
    std::vector<std::string> output_args;
    bool fails;
  } cases[] = {
      {"closed after half of the body", true, default_output_args, true},
      {"served whole", false, default_output_args, false},
      {"served whole, the options end the stream at 5 s", false, {"-write_index", "0", "-t", "5"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const size_t half = std::filesystem::file_size(clip) / 2;
    quorvane_test::VideoHttpServer server(clip, [&c, half](int request, const std::string&) {
      quorvane_test::VideoHttpServer::Plan plan;
      if (request > 0 && c.cut) plan.send_up_to = half;
      return plan;
    });
    settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
    settings.FFMPEG_OUTPUT_ARGS = c.output_args;
    const size_t calls_before = model.calls();
    auto task = make_task(std::nullopt, server.url(".mkv"));
    run_to_end(*task);
    // The probe, then ffmpeg, then for a cut the question about the video's end.
    ASSERT_EQ(server.requests() >= 2, true);
    EXPECT_GT(model.calls(), calls_before) << "what arrived was annotated";
    const api::Annotation last = uploaded().back();
    const std::string notice = last.data().metadata().at("runner_notice");
    if (!c.fails) {
      EXPECT_EQ(notice, "task-completed");
      EXPECT_EQ(capture.messages(quorvane::LogLevel::kWarning), std::vector<std::string>{});
      EXPECT_EQ(capture.messages(quorvane::LogLevel::kError), std::vector<std::string>{});
      continue;
    }
    EXPECT_LT(model.calls() - calls_before, 250u);
    ASSERT_EQ(notice, "task-failed");
    const std::string details = last.data().metadata().at("details");
    EXPECT_EQ(details.rfind("The video stream ended at 0:00:", 0), 0u) << details;
    EXPECT_TRUE(details.ends_with(" before its probed duration of 0:00:30: its source ended it early.")) << details;
    size_t reported = 0;
    for (const std::string& line : capture.messages(quorvane::LogLevel::kError)) {
      reported += line.find("[abc] Auto-annotation task abc failed.") != std::string::npos &&
                  line.find(details) != std::string::npos;
    }
    EXPECT_EQ(reported, 1u);
  }
}

// A platform that refuses the task's uploads in prose quoting the task's credential, in a reply's
// description or in a call's status: every line the run prints (the client's warning, the upload's
// error, the run's failure, the metrics' error) shows the text with the credential hidden.
TEST_F(RunTest, PlatformTextsQuotingTheCredentialNeverShowIt) {
  const std::string refusal = "API key secret-pat may not post annotations";
  for (const bool as_status : {false, true}) {
    SCOPED_TRACE(as_status ? "a call's status" : "a reply's description");
    capture.clear();
    platform.set_annotations_handler([&](const api::PostAnnotationsRequest&, auto&) {
      quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> out;
      if (as_status) {
        out.code = grpc::StatusCode::PERMISSION_DENIED;
        out.details = refusal;
      } else {
        out.reply.mutable_status()->set_code(api::FAILURE);
        out.reply.mutable_status()->set_description(refusal);
      }
      return out;
    });
    platform.set_metrics_handler([&](const api::PostRunnerReplicaTaskMetricsRequest&, auto&) {
      quorvane::testing::UnaryOutcome<api::BaseResponse> out;
      out.code = grpc::StatusCode::PERMISSION_DENIED;
      out.details = refusal;
      return out;
    });
    auto task = make_task();
    run_to_end(*task);
    EXPECT_TRUE(capture.contains("API key *** may not post annotations"));
    EXPECT_TRUE(capture.contains("All predicted annotations failed."));
    for (const std::string& line : capture.messages()) EXPECT_EQ(line.find("secret-pat"), std::string::npos) << line;
  }
}

// The media shapes (tests/support/media_shapes.h) with the real ffprobe and ffmpeg, as the task
// reaches them.
class MediaShapeRunTest : public RunTest {
 protected:
  MediaShapeRunTest() {
    settings.FFMPEG_PROTOCOL_WHITELIST = "file,http,tcp";
    settings.FFMPEG_INPUT_ARGS = quorvane_test::ffmpeg_marking_args();
  }

  // What was uploaded since the last reset().
  std::vector<api::Annotation> fresh() {
    std::vector<api::Annotation> all = uploaded();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())));
    return all;
  }
  std::vector<std::string> fresh_notices() {
    std::vector<std::string> out;
    for (const auto& a : fresh()) {
      if (a.data().metadata().contains("runner_notice")) out.push_back(a.data().metadata().at("runner_notice"));
    }
    return out;
  }
  // The frame times uploaded, in milliseconds, in order.
  std::vector<int64_t> frame_times() {
    std::vector<int64_t> times;
    for (const auto& a : fresh()) {
      if (!a.data().metadata().contains("runner_notice")) times.push_back(a.data().frames(0).frame_info().time());
    }
    return times;
  }
  // The last notice uploaded and its details.
  std::pair<std::string, std::string> last_notice() {
    const std::vector<api::Annotation> all = fresh();
    if (all.empty()) return {};
    const auto& metadata = all.back().data().metadata();
    return {metadata.contains("runner_notice") ? metadata.at("runner_notice") : "",
            metadata.contains("details") ? metadata.at("details") : ""};
  }
  void reset() {
    capture.clear();
    seen_ = uploaded().size();
  }

 private:
  size_t seen_ = 0;
};

// Every whole video completes with every frame of its picture: an audio track that outlasts the
// picture, cover art and timestamps that start late are no cut. Each input without a duration
// runs as a live stream.
TEST_F(MediaShapeRunTest, WholeVideosCompleteWithEveryFrameAndLiveInputsRunAsLive) {
  for (const quorvane_test::MediaShape& shape : quorvane_test::media_shapes()) {
    // A live playlist never ends: the next test runs it. A playlist with segments missing, or
    // one that ffmpeg reads only in part, is not whole.
    if (shape.name == "hls live" || !shape.missing.empty() || shape.loses_picture) continue;
    SCOPED_TRACE(shape.name);
    reset();
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(shape);
    const size_t calls_before = model.calls();
    auto task = make_task(std::nullopt, media.url);
    run_to_end(*task);
    EXPECT_EQ(AutoAnnotationTaskTesting::is_livestream(*task), shape.live);
    EXPECT_TRUE(capture.contains(shape.live ? "[abc] Livestream video detected" : "[abc] Fixed-size video detected"));
    EXPECT_EQ(model.calls() - calls_before, static_cast<size_t>(shape.frames));
    EXPECT_EQ(fresh_notices(), (std::vector<std::string>{"task-active", "task-completed"}));
    EXPECT_EQ(capture.messages(quorvane::LogLevel::kError), std::vector<std::string>{});
  }
}

// A live playlist (no #EXT-X-ENDLIST) runs as a live stream: frames dropped or skipped when the
// model lags, uploads dropped rather than waited for.
TEST_F(MediaShapeRunTest, LivePlaylistRunsAsALiveStream) {
  const quorvane_test::ServedMedia media = quorvane_test::serve_media(quorvane_test::media_shape("hls live"));
  auto task = make_task(std::nullopt, media.url);
  task->start();
  EXPECT_TRUE(AutoAnnotationTaskTesting::is_livestream(*task));
  EXPECT_NE(AutoAnnotationTaskTesting::frame_drop_chance_controller(*task), nullptr);
  EXPECT_EQ(AutoAnnotationTaskTesting::executor(*task)->queue_full_behavior(), qp::task::QueueFullBehavior::DROP);
  EXPECT_TRUE(capture.contains("[abc] Livestream video detected"));
  EXPECT_TRUE(model.wait_for_calls(1, [&] { return task->is_done(); }));
  task->stop(true);
  EXPECT_FALSE(capture.contains("Invalid duration value"));
}

// A body cut short (ffmpeg takes what arrived for the whole video and exits with 0) fails the run,
// naming the span that never arrived, counted from the picture's own start: an MP4, an MPEG-TS
// whose timestamps start at an hour, one sent in chunks, an HLS playlist whose later segments
// never come, and an MP4 whose last frame would be shown for 8 s.
TEST_F(MediaShapeRunTest, CutVideosFailWithTheSpanThatNeverArrived) {
  for (const char* name :
       {"mp4", "ts starting at 3600 s", "chunked ts with its size", "hls vod", "mp4 with its last frame held"}) {
    const quorvane_test::MediaShape& shape = quorvane_test::media_shape(name);
    SCOPED_TRACE(shape.name);
    reset();
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(shape, quorvane_test::ServerFault::kCutForFfmpeg);
    const size_t calls_before = model.calls();
    auto task = make_task(std::nullopt, media.url);
    run_to_end(*task);
    const size_t annotated = model.calls() - calls_before;
    EXPECT_GT(annotated, 5u) << "what arrived was annotated";
    EXPECT_LT(annotated, 40u);
    const auto [notice, details] = last_notice();
    ASSERT_EQ(notice, "task-failed");
    // "The video stream ended at 0:00:05, 0:00:05 before its probed duration of 0:00:10: ...".
    constexpr std::string_view kHead = "The video stream ended at ";
    ASSERT_EQ(details.rfind(kHead, 0), 0u) << details;
    const std::string probed = qp::runtime::format_timedelta(std::chrono::microseconds(
        std::llround(shape.picture_duration * 1e6)));
    EXPECT_TRUE(details.ends_with(" before its probed duration of " + probed + ": its source ended it early."))
        << details;
    const size_t comma = details.find(',', kHead.size());
    const std::string ended_at = details.substr(kHead.size(), comma - kHead.size());
    // The frames annotated, 0.2 s each, from the picture's start; one cut short may be dropped.
    ASSERT_EQ(ended_at.rfind("0:00:", 0), 0u) << details;
    const double ended = std::stod(ended_at.substr(5));
    EXPECT_NEAR(ended, static_cast<double>(annotated) * 0.2, 0.5) << details;
  }
}

// The operator's own options that end the picture early or shift its times: the run completes,
// and the frames keep the video's own times.
TEST_F(MediaShapeRunTest, OptionsThatEndOrShiftThePictureCompleteTheRun) {
  const quorvane_test::ServedMedia media =
      quorvane_test::serve_media(quorvane_test::media_shape("mp4 with audio outlasting the picture"));
  const std::vector<std::string> marking = quorvane_test::ffmpeg_marking_args();
  const std::vector<std::string> output = settings.FFMPEG_OUTPUT_ARGS;
  const auto plus = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    const char* name;
    std::vector<std::string> global_args, input_args, output_args;
    // The first and last frame times uploaded; the operator's shift decides them for -itsoffset.
    std::optional<std::pair<int64_t, int64_t>> times_ms;
  } cases[] = {
      {"-t 4 before the input", plus(settings.FFMPEG_GLOBAL_ARGS, {"-t", "4"}), marking, output, {{0, 3800}}},
      {"-ss 4 as an output option", settings.FFMPEG_GLOBAL_ARGS, marking, plus(output, {"-ss", "4"}), {{4000, 9800}}},
      {"-ss 4 as an input option", settings.FFMPEG_GLOBAL_ARGS, plus(marking, {"-ss", "4"}), output, {{4000, 9800}}},
      {"-itsoffset -2", settings.FFMPEG_GLOBAL_ARGS, plus(marking, {"-itsoffset", "-2"}), output, std::nullopt},
      {"-vf trim=end=4", settings.FFMPEG_GLOBAL_ARGS, marking, plus(output, {"-vf", "trim=end=4"}), {{0, 3800}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    settings.FFMPEG_GLOBAL_ARGS = c.global_args;
    settings.FFMPEG_INPUT_ARGS = c.input_args;
    settings.FFMPEG_OUTPUT_ARGS = c.output_args;
    auto task = make_task(std::nullopt, media.url);
    run_to_end(*task);
    EXPECT_EQ(last_notice().first, "task-completed") << last_notice().second;
    const std::vector<int64_t> times = frame_times();
    ASSERT_FALSE(times.empty());
    if (c.times_ms) {
      EXPECT_EQ(std::make_pair(times.front(), times.back()), *c.times_ms);
    }
  }
}

// A platform that takes the uploads and never answers, a short call deadline and thirty batches
// waiting behind the upload in progress: a waiting stop gives the platform one call deadline for
// everything (the batches and the last metrics), drops what is still pending then, counting it as
// failed, and returns; it does not pay one deadline per batch.
TEST(RunOnAMutePlatform, WaitingStopWaitsAboutOneCallDeadlineForAllPendingBatches) {
  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, quorvane::testing::UnaryCall& call) {
    call.hang();
    return quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse>{};
  });
  platform.set_metrics_handler([](const api::PostRunnerReplicaTaskMetricsRequest&, quorvane::testing::UnaryCall& call) {
    call.hang();
    return quorvane::testing::UnaryOutcome<api::BaseResponse>{};
  });
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
  qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
  settings.ANNOTATIONS_UPLOAD_BATCH_SIZE = 1;  // a batch per frame
  qp::task::AutoAnnotationTaskOptions options;
  options.settings = settings;
  options.client_options.base = platform.base();
  options.client_options.call_timeout = std::chrono::milliseconds(500);
  auto task = AutoAnnotationTask::create(
      "task-abc", quorvane_test::valid_task_request("abc", quorvane_test::make_test_clip(60, 30)), model.runner(),
      options);
  task->start();
  ASSERT_TRUE(quorvane_test::wait_until([&] { return AutoAnnotationTaskTesting::executor(*task)->get_pending_queue_size() >= 30; }));
  const auto stopping = std::chrono::steady_clock::now();
  task->stop(true);
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "one deadline is 0.5 s";
  EXPECT_TRUE(task->is_done());
  EXPECT_GE(capture.count("annotations due to stop signal"), 25u);
  EXPECT_LT(platform.annotation_requests().size(), 10u);
}

// Started from an interactive shell, the runner's standard input is a terminal. A child in a
// process group of its own that reads it (ffmpeg reads its standard input for commands) is stopped
// by the terminal and the task never gets a frame. The parent test gives a child process of this
// program a pseudo-terminal as its controlling terminal and standard input; the child runs a task
// on a clip with the real ffprobe and ffmpeg and the default ffmpeg options.
TEST(RunUnderATerminal, VideoTaskCompletesWithATerminalOnStandardInput) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // The master stays open while the child runs: its end would hang the terminal up.
  const quorvane_test::ChildResult result = quorvane_test::run_test_in_child(
      "RunUnderATerminalChild.DISABLED_RunsATask", {{"QUORVANE_TEST_TERMINAL", terminal}});
  ::close(master);
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(RunUnderATerminalChild, DISABLED_RunsATask) {
  const char* terminal = std::getenv("QUORVANE_TEST_TERMINAL");
  ASSERT_NE(terminal, nullptr);
  // A session of its own whose controlling terminal, and standard input, is the pseudo-terminal.
  ASSERT_GE(::setsid(), 0);
  const int fd = ::open(terminal, O_RDWR);
  ASSERT_GE(fd, 0);
  ::ioctl(fd, TIOCSCTTY, 0);
  ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
  ASSERT_TRUE(::isatty(STDIN_FILENO));
  ASSERT_EQ(::tcgetpgrp(STDIN_FILENO), ::getpgrp()) << "this process is the terminal's foreground";

  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
  qp::task::AutoAnnotationTaskSettings settings;  // ffmpeg's default options
  settings.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
  qp::task::AutoAnnotationTaskOptions options;
  options.settings = settings;
  options.client_options.base = platform.base();
  auto task = AutoAnnotationTask::create(
      "task-abc", quorvane_test::valid_task_request("abc", quorvane_test::make_test_clip(kClipFrames, 10)), model.runner(),
      options);
  task->start();
  // The run ends, or the terminal stops ffmpeg (state "T" in /proc/PID/stat) and it never would.
  const pid_t ffmpeg = AutoAnnotationTaskTesting::ffmpeg(*task)->pid();
  // Read with plain system calls: a process that ends and is reaped meanwhile makes the read fail
  // (ESRCH), which an ifstream's iterator throws as an exception.
  const auto stopped_by_terminal = [ffmpeg] {
    const int fd = ::open(("/proc/" + std::to_string(ffmpeg) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return false;
    const std::string text(buffer, static_cast<size_t>(got));
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end, 4, ") T ") == 0;
  };
  quorvane_test::wait_until([&] { return task->is_done() || stopped_by_terminal(); });
  const bool done = task->is_done();
  task->stop(true);
  ASSERT_TRUE(done) << "the task made no progress: the terminal stopped ffmpeg";
  EXPECT_EQ(model.calls(), static_cast<size_t>(kClipFrames));
}
