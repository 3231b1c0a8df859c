#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/utf8.h"
#include "quorvane_protocol/task/frame_drop_chance.h"
#include "quorvane_protocol/task/nut_demuxer.h"
#include "quorvane_protocol/task/picture_coverage.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "quorvane_protocol/task/video_metadata.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_ffprobe.h"
#include "tests/support/fake_platform.h"
#include "tests/support/media_shapes.h"
#include "tests/support/task_fixture.h"
#include "tests/support/video_http_server.h"

using quorvane_protocol::task::AutoAnnotationTaskTesting;

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::task::AutoAnnotationTask;
using quorvane_protocol::testing::FakeClock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A packet of the scripted stream: the clock moves by `advance` before it is read.
struct ScriptedPacket {
  std::optional<int64_t> pts_ms;
  size_t size = 3;
  microseconds advance{0};
  bool corrupt = false;
};

// Hands out scripted packets with a 1/1000 time base, moving the fake clock first.
class ScriptedSource : public qp::task::VideoPacketSource {
 public:
  ScriptedSource(std::vector<ScriptedPacket> packets, FakeClock& clock)
      : packets_(packets.begin(), packets.end()), clock_(clock) {}
  std::optional<qp::task::VideoPacket> read_packet() override {
    if (packets_.empty()) return std::nullopt;
    const ScriptedPacket p = packets_.front();
    packets_.pop_front();
    clock_.advance(p.advance);
    payload_.assign(p.size, 'j');
    qp::task::VideoPacket packet;
    packet.pts = p.pts_ms;
    packet.time_base_num = 1;
    packet.time_base_den = 1000;
    packet.data = payload_;
    packet.corrupt = p.corrupt;
    return packet;
  }

 private:
  std::deque<ScriptedPacket> packets_;
  FakeClock& clock_;
  std::string payload_;
};

class FramesTest : public ::testing::Test {
 protected:
  std::shared_ptr<AutoAnnotationTask> make_task(bool live) {
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = quorvane_test::local_file_settings();
    options.client_options.base = platform.base();
    options.clock = clock;
    options.random = [this] {
      ++random_draws;
      if (randoms.empty()) return 0.5;
      const double value = randoms.front();
      randoms.pop_front();
      return value;
    };
    auto task = AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(), model.runner(),
                                           options);
    qp::task::VideoMetadata metadata(quorvane::shared_logger());
    metadata.duration_seconds = live ? -1.0 : 12.0;
    task->_setup_based_on_video_metadata(metadata);
    return task;
  }

  // Every frame of the sequence: (milliseconds, bytes handed out).
  std::vector<std::pair<int64_t, size_t>> read_all(AutoAnnotationTask& task,
                                                   std::vector<ScriptedPacket> packets) {
    ScriptedSource source(std::move(packets), *clock);
    std::vector<std::pair<int64_t, size_t>> frames;
    for (const auto& frame : task._read_frames(source)) {
      frames.emplace_back(std::chrono::duration_cast<milliseconds>(frame.frame_time).count(), frame.data.size());
    }
    return frames;
  }

  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({}); }};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
  int random_draws = 0;
  std::deque<double> randoms;
};

using Frames = std::vector<std::pair<int64_t, size_t>>;

}  // namespace

TEST_F(FramesTest, FixedSizeVideoHandsOutEveryFrameWithoutPacing) {
  auto task = make_task(false);
  EXPECT_EQ(read_all(*task, {{0}, {1000, 3, seconds(400)}, {2000, 0}, {2000, 5, seconds(1)}}),
            (Frames{{0, 3}, {1000, 3}, {2000, 5}}));
  EXPECT_EQ(random_draws, 0);
  const auto metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
  EXPECT_EQ(metrics.frames_processed, 3);
  EXPECT_FALSE(AutoAnnotationTaskTesting::stop_requested(*task));
}

TEST_F(FramesTest, LivePacingSkipsLateFramesAndStopsBeyondTheLimit) {
  auto task = make_task(true);
  // Lags of 0, exactly 30 s (processed), 30.001 s (skipped), exactly 300 s at a new anchor
  // (skipped), then just over 300 s: the task stops and the packet after it is never handed out.
  const Frames frames = read_all(*task, {
                                            {0},
                                            {1000, 3, seconds(31)},
                                            {2000, 3, milliseconds(1001)},
                                            {3000, 3, milliseconds(270999)},
                                            {4000, 3, microseconds(1000001)},
                                            {5000, 3, seconds(0)},
                                        });
  EXPECT_EQ(frames, (Frames{{0, 3}, {1000, 3}, {2000, 0}, {3000, 0}}));
  EXPECT_TRUE(AutoAnnotationTaskTesting::stop_requested(*task));
  EXPECT_EQ(capture.count("[abc 0:00:04] stopping auto-annotation task abc due to excessive delay of "
                          "0:05:00.000001"),
            1u);
  const auto metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
  EXPECT_EQ(metrics.frames_processed, 2);
  EXPECT_EQ(metrics.frames_skipped, 2);
}

TEST_F(FramesTest, AnchorMovesAfterTheSyncIntervalCarryingTheLag) {
  auto task = make_task(true);
  // Frame 10 s comes 70 s after the anchor: lag 60 s, and it becomes the anchor. Frame 20 s comes
  // 10 s later: lag 60 s carried over (skipped). Frame 90 s comes 60 s after the anchor, exactly
  // the interval: no new anchor, lag 60 - 80 + 60 = 40 s. A negative lag is processed.
  const Frames frames = read_all(*task, {
                                            {0},
                                            {10000, 3, seconds(70)},
                                            {20000, 3, seconds(10)},
                                            {90000, 3, seconds(50)},
                                            {200000, 3, seconds(1)},
                                        });
  EXPECT_EQ(frames, (Frames{{0, 3}, {10000, 0}, {20000, 0}, {90000, 0}, {200000, 3}}));
  EXPECT_FALSE(AutoAnnotationTaskTesting::stop_requested(*task));
}

TEST_F(FramesTest, EmptyPacketsAreInvisible) {
  auto task = make_task(true);
  // Had the empty packet become the anchor, the next packet would lag 40 s and be skipped.
  EXPECT_EQ(read_all(*task, {{0, 0}, {0, 3, seconds(40)}}), (Frames{{0, 3}}));
  EXPECT_EQ(AutoAnnotationTaskTesting::metrics_collector(*task)->pop().frames_processed, 1);
}

TEST_F(FramesTest, LiveFramesAreDroppedWithTheControllersChance) {
  auto task = make_task(true);
  EXPECT_EQ(read_all(*task, {{0}, {1000}}), (Frames{{0, 3}, {1000, 3}}));
  EXPECT_EQ(random_draws, 0);  // chance 0.0: nothing is drawn
  AutoAnnotationTaskTesting::metrics_collector(*task)->pop();

  // Fill the upload queue behind a busy worker so that the controller raises the chance.
  // Shared with the job, which may still run when the test ends.
  auto release = std::make_shared<qp::runtime::Event>();
  struct Release {
    std::shared_ptr<qp::runtime::Event> event;
    ~Release() { event->set(); }
  } release_at_end{release};
  auto& executor = *AutoAnnotationTaskTesting::executor(*task);
  executor.submit([release](AutoAnnotationTask::AnnotationBatch) { release->wait(); }, {});
  ASSERT_TRUE(quorvane_test::wait_until([&] { return executor.get_pending_queue_size() == 0; }));
  for (int i = 0; i < 400; ++i) executor.submit([](AutoAnnotationTask::AnnotationBatch) {}, {});
  clock->advance(seconds(6));
  ASSERT_TRUE(AutoAnnotationTaskTesting::frame_drop_chance_controller(*task)->adjust().has_value());
  const double chance = AutoAnnotationTaskTesting::frame_drop_chance_controller(*task)->get();
  ASSERT_GT(chance, 0.0);

  // A draw below the chance drops the frame, which then neither anchors nor moves the lag (the
  // next frame would lag 40 s otherwise); a draw at the chance keeps it (strict comparison).
  randoms = {0.0, chance};
  EXPECT_EQ(read_all(*task, {{0}, {0, 3, seconds(40)}}), (Frames{{0, 3}}));
  EXPECT_EQ(random_draws, 2);
  const auto metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
  EXPECT_EQ(metrics.frames_dropped, 1);
  EXPECT_EQ(metrics.frames_processed, 1);
}

// A writer that cuts the stream inside a frame: the demuxer hands out what arrived of the last
// image. Such a packet never reaches the model; it counts as a dropped frame, with one warning for
// the whole run.
TEST_F(FramesTest, PacketCutShortIsDroppedNotHandedOut) {
  const std::string clip = quorvane_test::make_test_clip(5, 5);
  auto ffmpeg = qp::runtime::ChildProcess::spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip,
                                                  "-write_index", "0", "-map", "0:0", "-copyts", "-codec", "mjpeg",
                                                  "-f", "nut", "pipe:1"});
  const std::string stream = ffmpeg->communicate(seconds(60)).stdout_data;
  ASSERT_GT(stream.size(), 2000u);
  auto task = make_task(false);
  const struct {
    const char* name;
    size_t cut;  // bytes missing at the end
  } cases[] = {{"last image missing its end marker", 2}, {"last image cut in half", 1000}, {"one byte missing", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string cut = stream.substr(0, stream.size() - c.cut);
    ASSERT_EQ(::write(fds[1], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
    ::close(fds[1]);
    std::vector<std::string> images;
    {
      auto demuxer = qp::task::open_nut_demuxer(fds[0]);
      for (const auto& frame : task->_read_frames(*demuxer)) images.push_back(frame.data);
    }
    ::close(fds[0]);
    ASSERT_EQ(images.size(), 4u);
    for (const std::string& image : images) {
      EXPECT_EQ(image.substr(0, 2), "\xff\xd8");
      EXPECT_EQ(image.substr(image.size() - 2), "\xff\xd9");
    }
    const auto metrics = AutoAnnotationTaskTesting::metrics_collector(*task)->pop();
    EXPECT_EQ(metrics.frames_processed, 4);
    EXPECT_EQ(metrics.frames_dropped, 1);
  }
  // A packet the demuxer itself flags corrupt goes the same way.
  EXPECT_EQ(read_all(*task, {{0}, {1000, 3, seconds(0), true}, {2000}}), (Frames{{0, 3}, {2000, 3}}));
  EXPECT_EQ(AutoAnnotationTaskTesting::metrics_collector(*task)->pop().frames_dropped, 1);
  EXPECT_EQ(capture.count("that is corrupt or cut short; later ones are dropped without a warning"), 1u);
}

TEST_F(FramesTest, PacketWithoutTimestampFailsTheSequence) {
  auto task = make_task(false);
  EXPECT_THROW(read_all(*task, {{std::nullopt}}), qp::runtime::RuntimeError);
}

TEST_F(FramesTest, FrameTimesFollowTheTimeBase) {
  auto task = make_task(false);
  struct Source : qp::task::VideoPacketSource {
    int left = 2;
    std::string payload = "x";
    std::optional<qp::task::VideoPacket> read_packet() override {
      if (left-- == 0) return std::nullopt;
      qp::task::VideoPacket p;
      p.pts = left == 1 ? 81920 : 5120001;
      p.time_base_num = 1;
      p.time_base_den = 81920;
      p.data = payload;
      return p;
    }
  } source;
  std::vector<microseconds> times;
  for (const auto& frame : task->_read_frames(source)) times.push_back(frame.frame_time);
  EXPECT_EQ(times, (std::vector<microseconds>{seconds(1), microseconds(62500012)}));
}

TEST_F(FramesTest, PredictFrameSendsOneImageAndReturnsTheModelsOutput) {
  quorvane_test::FakeModel failing([](const api::RunnerItem&) { return quorvane_test::failure_output("nope"); });
  qp::task::AutoAnnotationTaskOptions options;
  options.settings = quorvane_test::local_file_settings();
  options.client_options.base = platform.base();
  auto task = AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(), failing.runner(), options);
  const std::string jpeg("\xff\xd8\x00\x01jpeg", 8);
  const api::RunnerItemOutput output = task->_predict_frame(jpeg);
  EXPECT_EQ(output.SerializeAsString(), quorvane_test::failure_output("nope").SerializeAsString());
  api::RunnerItem expected;
  expected.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(jpeg);
  ASSERT_EQ(failing.items().size(), 1u);
  EXPECT_EQ(failing.items()[0].SerializeAsString(), expected.SerializeAsString());
}

// The demuxer against the real ffmpeg's NUT output.
TEST(NutDemuxer, ReadsOneJpegPerPacketFromFfmpeg) {
  const std::string clip = quorvane_test::make_test_clip(5, 5);
  auto child = qp::runtime::ChildProcess::spawn(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip, "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f",
       "nut", "pipe:1"},
      {qp::runtime::StdinMode::kDevNull, true, false});
  auto demuxer = qp::task::open_nut_demuxer(child->stdout_fd());
  std::vector<double> seconds_seen;
  while (auto packet = demuxer->read_packet()) {
    ASSERT_GE(packet->data.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packet->data[0]), 0xff);
    EXPECT_EQ(static_cast<unsigned char>(packet->data[1]), 0xd8);
    ASSERT_TRUE(packet->pts.has_value());
    seconds_seen.push_back(static_cast<double>(*packet->pts) * packet->time_base_num / packet->time_base_den);
  }
  EXPECT_EQ(child->wait(), 0);
  ASSERT_EQ(seconds_seen.size(), 5u);
  for (size_t i = 0; i < seconds_seen.size(); ++i) EXPECT_NEAR(seconds_seen[i], 0.2 * i, 1e-6);
}

TEST(NutDemuxer, RefusesStreamsThatAreNotNut) {
  for (const std::string& bytes : {std::string(), std::string("this is not a video stream at all")}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    EXPECT_THROW(qp::task::open_nut_demuxer(fds[0]), qp::runtime::RuntimeError);
    ::close(fds[0]);
  }
}

namespace {

// The task with a real ffprobe report and an ffmpeg whose end each test chooses.
class FfmpegOutcomeTest : public ::testing::Test {
 protected:
  FfmpegOutcomeTest() {
    ffprobe.set_stdout(R"({"format": {"format_name": "mp4", "duration": "1.0"},
                           "streams": [{"index": 0, "width": 64, "height": 48}]})");
  }

  std::shared_ptr<AutoAnnotationTask> make_task(const std::string& video_url,
                                                qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings()) {
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request("abc", video_url);
    request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()
        ->set_crossorigin("use-credentials");
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = std::move(settings);
    options.client_options.base = platform.base();
    options.clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
    return AutoAnnotationTask::create("task-abc", request, model.runner(), options);
  }

  // An ffmpeg first on PATH that runs `beginning`, then `real_ffmpeg` on the clip for `frames`
  // frames, and then `ending`.
  void fake_ffmpeg(int frames, const std::string& ending, const std::string& beginning = "") {
    ffmpeg.write_program("ffmpeg", beginning + "\nfor a; do [ \"$prev\" = -i ] && input=\"$a\"; prev=\"$a\"; done\n" +
                                       real_ffmpeg + " -nostdin -loglevel error -i \"$input\" -frames:v " +
                                       std::to_string(frames) +
                                       " -map 0:0 -copyts -codec mjpeg -f nut pipe:1\n" + ending + "\n");
  }

  // Settings for a video over plain HTTP, with ffmpeg at its debug level.
  static qp::task::AutoAnnotationTaskSettings http_at_debug_level() {
    qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
    settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
    settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", "debug"};
    return settings;
  }

  // What the process printed while the real programs ran.
  struct Printed {
    std::string out;
    std::string err;
  };

  // The real ffprobe (run as `ffprobe_command`, which gets the task's arguments as "$@") over
  // `url`, whose failure fails the start, then, with the fake probe answering, the real ffmpeg
  // over it until the task is done. Returns what stdout and stderr took meanwhile.
  Printed run_real_probe_then_ffmpeg(const std::string& url, const qp::task::AutoAnnotationTaskSettings& settings,
                                     const std::string& ffprobe_command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      quorvane_test::FakeProgramDir real;
      real.write_program("ffprobe", ffprobe_command + "\n");
      auto probed = make_task(url, settings);
      EXPECT_THROW(probed->start(), qp::runtime::RuntimeError);
      probed->stop(true);
    }
    ffmpeg.write_program("ffmpeg", "exec " + real_ffmpeg + " \"$@\"\n");
    auto task = make_task(url, settings);
    task->start();
    EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    task->stop(true);
    Printed printed;
    printed.out = testing::internal::GetCapturedStdout();
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
  }

  // The notices uploaded, in order, each with its details.
  std::vector<std::pair<std::string, std::string>> notices() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& recorded : platform.annotation_requests()) {
      for (const auto& a : recorded.request.annotations()) {
        const auto& metadata = a.data().metadata();
        if (!metadata.contains("runner_notice")) continue;
        out.emplace_back(metadata.at("runner_notice"), metadata.contains("details") ? metadata.at("details") : "");
      }
    }
    return out;
  }

  // Found before the fakes take their place on PATH.
  const std::string real_ffmpeg = quorvane_test::find_program("ffmpeg");
  const std::string real_ffprobe = quorvane_test::find_program("ffprobe");
  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
  quorvane_test::FakeFfprobe ffprobe;
  quorvane_test::FakeProgramDir ffmpeg;
};

}  // namespace

TEST_F(FfmpegOutcomeTest, FfmpegThatFailsFailsTheRunWithItsStatusAndLastErrorLines) {
  const std::string clip = quorvane_test::make_test_clip(10, 10);
  const struct {
    const char* name;
    int frames;
    std::string ending;
    std::string details;  // empty: the run completes
  } cases[] = {
      {"exits with 1 halfway", 5, "echo 'Error while decoding stream #0:0' >&2; echo 'Conversion failed!' >&2; exit 1",
       "ffmpeg failed with non-zero exit code: 1\nffmpeg stderr:\nError while decoding stream #0:0\nConversion failed!"},
      {"killed by a signal halfway", 5, "kill -KILL $$", "ffmpeg failed with non-zero exit code: -9"},
      {"exits with 0", 10, "exit 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ffmpeg(c.frames, c.ending);
    const size_t model_calls = model.calls();
    const size_t notices_before = notices().size();
    auto task = make_task(clip);
    task->start();
    ASSERT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    // Every frame that ffmpeg delivered was still annotated.
    EXPECT_EQ(model.calls() - model_calls, static_cast<size_t>(c.frames));
    const auto all = notices();
    ASSERT_GT(all.size(), notices_before);
    if (c.details.empty()) {
      EXPECT_EQ(all.back(), std::make_pair(std::string("task-completed"), std::string()));
    } else {
      EXPECT_EQ(all.back(), std::make_pair(std::string("task-failed"), c.details));
      EXPECT_TRUE(capture.contains("[abc] Auto-annotation task abc failed."));
    }
    task->stop(true);
  }
  // ffmpeg's error output reached the log line by line at debug level, and its last lines at error
  // level with the failure.
  EXPECT_EQ(capture.count("[abc] ffmpeg stderr: Conversion failed!"), 1u);
  size_t reported = 0;
  for (const auto& line : capture.messages(quorvane::LogLevel::kError)) {
    if (line.find("Auto-annotation task abc failed.") != std::string::npos &&
        line.find("Error while decoding stream #0:0\nConversion failed!") != std::string::npos) {
      ++reported;
    }
  }
  EXPECT_EQ(reported, 1u);
}

// What a wrapper ffmpeg may leave holding its output after the frames: a child in its process
// group, or one that left the group (a session of its own). The child writes its pid into
// "grandchild" in the fake's directory.
const struct GrandchildShape {
  const char* name;
  const char* script;
} kGrandchildShapes[] = {
    {"child in the group", "sleep 3600 & echo $! > \"$d/grandchild\""},
    {"child that left the group",
     "setsid sh -c 'echo $$ > \"$1/grandchild\"; exec sleep 3600' sh \"$d\" &\n"
     "while [ ! -s \"$d/grandchild\" ]; do sleep 0.01; done"},
};

// A wrapper whose child keeps ffmpeg's output open after the frames (and may ignore SIGTERM) holds
// neither a stop nor the task: the stop ends the whole group, killing it when SIGTERM is not enough,
// and once the wrapper has ended its pipe is read for a short grace only.
TEST_F(FfmpegOutcomeTest, WrapperChildHoldingTheOutputCannotHoldTheStop) {
  const std::string clip = quorvane_test::make_test_clip(10, 10);
  const struct {
    const char* name;
    std::string beginning;
    bool wait;
    std::chrono::milliseconds bound;
  } stops[] = {
      {"stop without waiting", "", false, std::chrono::seconds(2)},
      {"waiting stop", "", true, std::chrono::seconds(2)},
      // SIGTERM has 3 s before the group is killed.
      {"waiting stop, SIGTERM ignored", "trap '' TERM", true, std::chrono::seconds(5)},
  };
  for (const auto& shape : kGrandchildShapes) {
    for (const auto& c : stops) {
      SCOPED_TRACE(std::string(shape.name) + ", " + c.name);
      std::filesystem::remove(ffmpeg.dir() + "/grandchild");
      fake_ffmpeg(5, std::string(shape.script) + "\nwait", "d=" + ffmpeg.dir() + "\n" + c.beginning);
      const size_t model_calls = model.calls();
      auto task = make_task(clip);
      task->start();
      ASSERT_TRUE(model.wait_for_calls(model_calls + 5));
      ASSERT_TRUE(quorvane_test::wait_until([&] { return ffmpeg.read_pid("grandchild") != 0; }));
      const pid_t grandchild = ffmpeg.read_pid("grandchild");
      const auto stopping = std::chrono::steady_clock::now();
      task->stop(c.wait);
      if (c.wait) {
        EXPECT_TRUE(task->is_done());
      }
      EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }, c.bound));
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, c.bound);
      for (const auto& [notice, details] : notices()) EXPECT_NE(notice, "task-completed");
      // A child in the group goes with it; one that left it is this test's to end.
      if (std::string(shape.name) == "child in the group") {
        EXPECT_TRUE(quorvane_test::wait_until([&] { return !quorvane_test::process_alive(grandchild); }));
      } else {
        ::kill(grandchild, SIGKILL);
      }
      task->stop(true);
    }
  }
}

// Without a stop, a wrapper that exits 1 after the frames while what it left holds the output:
// the run ends with "task-failed" and ffmpeg's status promptly, not at the watchdog's time-out.
TEST_F(FfmpegOutcomeTest, FailedWrapperIsReportedAlthoughItsChildHoldsTheOutput) {
  const std::string clip = quorvane_test::make_test_clip(10, 10);
  for (const auto& shape : kGrandchildShapes) {
    SCOPED_TRACE(shape.name);
    std::filesystem::remove(ffmpeg.dir() + "/grandchild");
    std::filesystem::remove(ffmpeg.dir() + "/wrapper");
    fake_ffmpeg(5, std::string(shape.script) + "\necho 'Conversion failed!' >&2\nexit 1",
                "d=" + ffmpeg.dir() + "\necho $$ > \"$d/wrapper\"");
    auto task = make_task(clip);
    task->start();
    ASSERT_TRUE(quorvane_test::wait_until([&] { return ffmpeg.read_pid("grandchild") != 0; }));
    const pid_t wrapper = ffmpeg.read_pid("wrapper");
    ASSERT_NE(wrapper, 0);
    ASSERT_TRUE(quorvane_test::wait_until([&] { return !quorvane_test::process_alive(wrapper); }));
    const auto exited = std::chrono::steady_clock::now();
    EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }, std::chrono::seconds(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - exited, std::chrono::seconds(2));
    const auto all = notices();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), std::make_pair(std::string("task-failed"),
                                         std::string("ffmpeg failed with non-zero exit code: 1\nffmpeg stderr:\n"
                                                     "Conversion failed!")));
    if (std::string(shape.name) != "child in the group") ::kill(ffmpeg.read_pid("grandchild"), SIGKILL);
    task->stop(true);
  }
}

// The real ffprobe and ffmpeg against a refused connection with a password and a token in the URL
// and the credential in a header: the secrets appear in no log line, output or notice.
TEST_F(FfmpegOutcomeTest, RealFfmpegOnARefusedConnectionShowsNoSecret) {
  const std::string url =
      "https://user:S3CRET@127.0.0.1:" + std::to_string(quorvane_test::closed_loopback_port()) + "/v.mp4?token=S3CRET";
  qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "https,tcp,tls,crypto";
  // The real ffprobe fails the start; with a probe that answers, the real ffmpeg meets the refused
  // connection and fails the run.
  const auto [out, err] = run_real_probe_then_ffmpeg(url, settings, "exec " + real_ffprobe + " \"$@\"");
  EXPECT_TRUE(capture.contains("[abc] ffprobe stderr: ")) << "the probe's own words are logged";

  const auto all = notices();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "task-failed");
  const std::string& details = all.back().second;
  EXPECT_EQ(details.rfind("ffmpeg failed with non-zero exit code: 1\nffmpeg stderr:\n", 0), 0u) << details;
  EXPECT_NE(details.find("/v.mp4?token=***: Connection refused"), std::string::npos) << details;
  for (const std::string secret : {"S3CRET", "secret-pat"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    for (const auto& line : capture.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& recorded : platform.annotation_requests()) {
      EXPECT_EQ(recorded.request.DebugString().find(secret), std::string::npos);
    }
  }
}

// ffprobe and ffmpeg at their debug level against a server that refuses the video (403): they echo
// the credential header, print each request line with its query and the headers they send, and
// name the input in every error. None of the task's secrets reaches a log line, stdout, stderr or
// a notice, whatever shape the URL gives them; and the header goes out with its CRLF, so neither
// program warns about it.
TEST_F(FfmpegOutcomeTest, RealFfmpegAndFfprobeAtDebugLevelShowNoSecret) {
  // The runner's own look at where the video leads (no range asked) is answered; the programs'
  // reading (from a range) is refused.
  quorvane_test::LocalHttpServer server([](const std::string& head) {
    return head.find("\r\nRange: ") != std::string::npos ? "403 Forbidden" : "200 OK";
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> secrets;
  } cases[] = {
      {"password and query values", "http://user:PWSECRET@" + host + "/v.mp4?token=TOKSECRET&sig=SIGSECRET",
       {"PWSECRET", "TOKSECRET", "SIGSECRET"}},
      {"escaped password, bare query item, fragment value",
       "http://user:PW%2FSECRET@" + host + "/v.mp4?BARESECRET#key=FRAGSECRET",
       {"PW%2FSECRET", "PW/SECRET", "BARESECRET", "FRAGSECRET"}},
  };
  const qp::task::AutoAnnotationTaskSettings settings = http_at_debug_level();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const size_t requests_before = server.requests().size();
    // The real ffprobe, at its debug level (a later "-v" wins): the refusal fails the start. With
    // a probe that answers, the real ffmpeg meets the refusal and fails the run.
    const auto [out, err] = run_real_probe_then_ffmpeg(c.url, settings, "exec " + real_ffprobe + " \"$@\" -v debug");

    // Both programs reached the server with the credential and the query, and talked about it,
    // after the runner's look before each start.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), requests_before + 4);
    for (size_t i = requests_before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].find("\r\nAuthorization: Key secret-pat"), std::string::npos) << requests[i];
    }
    EXPECT_TRUE(capture.contains("[abc] ffprobe stderr: ")) << "the probe's own words are logged";
    // In the absolute form that the task's credential gate takes.
    EXPECT_TRUE(capture.contains("request: GET http://" + host + "/v.mp4?")) << "ffmpeg's request line is logged";
    const auto all = notices();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, "task-failed");
    EXPECT_NE(all.back().second.find("403 Forbidden"), std::string::npos) << all.back().second;

    std::vector<std::string> secrets = c.secrets;
    secrets.push_back("secret-pat");
    for (const std::string& secret : secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
      for (const auto& line : capture.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      for (const auto& [notice, details] : all) EXPECT_EQ(details.find(secret), std::string::npos) << details;
    }
    EXPECT_FALSE(capture.contains("No trailing CRLF")) << "the header line is sent with its CRLF";
  }
}

// ffmpeg and ffprobe at their debug level follow a redirect whose target carries secrets the task
// never knew, to a refusal: a relative redirect's request line is among ffmpeg's last lines, so it
// reaches the "task-failed" notice; an absolute one brings a password that ffmpeg sends as a Basic
// token. The input's query holds one-byte values (":", "@"), and its password and a token are 3 KB
// long, longer than a captured line. No secret, nor any part of a long one, reaches a log line,
// stdout, stderr or a notice, and the lines around them stay readable.
TEST_F(FfmpegOutcomeTest, RealFfmpegAtDebugLevelHidesRedirectTargetsAndLongSecrets) {
  quorvane_test::LocalHttpServer server([](const std::string& head) -> std::string {
    const size_t host_at = head.find("\r\nHost: ");
    const std::string host = head.substr(host_at + 8, head.find("\r\n", host_at + 8) - host_at - 8);
    if (head.rfind("GET /start", 0) == 0) return "302 Found\r\nLocation: /next?sig=RELSECRET&x=Q";
    if (head.rfind("GET /abs", 0) == 0) {
      return "302 Found\r\nLocation: http://ruser:REDIRPASS@" + host + "/auth?tok=ABSSECRET";
    }
    if (head.rfind("GET /auth", 0) == 0) return "401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"v\"";
    return "404 Not Found";
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string password;
  std::string token;
  for (int i = 0; i < 500; ++i) {
    password += "LoNgPw";
    token += "LoNgTk";
  }
  const struct {
    const char* name;
    std::string path;
    std::string redirected;  // the start of the request that the redirect makes
  } cases[] = {
      {"relative redirect to a 404", "/start", "GET /next?sig=RELSECRET&x=Q HTTP/1.1"},
      {"absolute redirect with a password to a 401", "/abs", "GET /auth?tok=ABSSECRET HTTP/1.1"},
  };
  const qp::task::AutoAnnotationTaskSettings settings = http_at_debug_level();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const std::string url = "http://user:" + password + "@" + host + c.path + "?sep=:&p=@&tok=" + token;
    const size_t requests_before = server.requests().size();
    const auto [out, err] = run_real_probe_then_ffmpeg(url, settings, "exec " + real_ffprobe + " \"$@\" -v debug");

    // Both programs followed the redirect, and talked about it.
    size_t redirected = 0;
    const auto requests = server.requests();
    for (size_t i = requests_before; i < requests.size(); ++i) redirected += requests[i].rfind(c.redirected, 0) == 0;
    EXPECT_GE(redirected, 2u);
    EXPECT_TRUE(capture.contains("request: GET /next?sig=***&x=*** HTTP/1.1") ||
                capture.contains("request: GET /auth?tok=*** HTTP/1.1"));
    // The one-byte values took nothing else of a line apart.
    EXPECT_TRUE(capture.contains("http://" + host + c.path + "?sep=***&p=***&tok=***"));
    EXPECT_TRUE(capture.contains("Successfully connected to 127.0.0.1 port " + std::to_string(server.port())));
    const auto all = notices();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, "task-failed");

    // "cnVzZXI6UkVESVJQQVNT" is the Basic token of the redirect's user info; "dXNlcjpMb05n" begins
    // that of the input's.
    for (const std::string secret : {"RELSECRET", "REDIRPASS", "ABSSECRET", "cnVzZXI6UkVESVJQQVNT", "LoNgPw",
                                     "LoNgTk", "dXNlcjpMb05n", "secret-pat"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
      for (const auto& line : capture.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      for (const auto& [notice, details] : all) EXPECT_EQ(details.find(secret), std::string::npos) << details;
    }
  }
}

// A video server whose reason phrase is not UTF-8 (Latin-1, as some servers send), or is so long
// that the captured line is cut, at either parity, inside a two-byte character: ffmpeg prints the
// reason at its default level, and its last lines go into the "task-failed" notice. The notice
// still reaches the platform, its details valid UTF-8 (invalid bytes replaced).
TEST_F(FfmpegOutcomeTest, ReasonPhraseThatIsNotUtf8StillReachesThePlatformAsAFailure) {
  std::string long_reason;
  for (int i = 0; i < 1500; ++i) long_reason += "\xC3\xA9";
  const struct {
    const char* name;
    std::string reason;
    std::string shown;  // what the details must hold
  } cases[] = {
      {"Latin-1 reason", "Nicht gefunden caf\xE9", "HTTP error 404 Nicht gefunden caf\xEF\xBF\xBD"},
      {"long reason, even", long_reason, "HTTP error 404 \xC3\xA9\xC3\xA9"},
      {"long reason, odd", "x" + long_reason, "HTTP error 404 x\xC3\xA9\xC3\xA9"},
  };
  qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
  settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", "warning"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane_test::LocalHttpServer server("404 " + c.reason);
    const size_t notices_before = notices().size();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v.mp4";
    run_real_probe_then_ffmpeg(url, settings, "exec " + real_ffprobe + " \"$@\"");
    ASSERT_GE(server.requests().size(), 2u) << "both programs asked the server";
    const auto all = notices();
    ASSERT_GT(all.size(), notices_before);
    EXPECT_EQ(all.back().first, "task-failed");
    const std::string& details = all.back().second;
    EXPECT_TRUE(qp::runtime::is_valid_utf8(details));
    EXPECT_EQ(details.rfind("ffmpeg failed with non-zero exit code: ", 0), 0u) << details;
    EXPECT_NE(details.find(c.shown), std::string::npos) << details;
  }
}

namespace {

// What `line` must not hold for any of `secrets`, reported with the line.
void expect_none_of(const std::vector<std::string>& secrets, const std::string& text, const std::string& where) {
  for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << text;
}

}  // namespace

// ffmpeg and ffprobe at their debug and trace levels follow redirects whose targets begin with what
// the task knows as a secret: a relative target that is a query value of the input ("/v.mp4"), an
// absolute one whose scheme is ("http"), with a password that ffmpeg sends as a Basic token after a
// header name that is one too ("Authorization"), and a password holding a quote. Each target is
// still read as a URL, a request target or a header, and its own secrets never reach a log line,
// stdout, stderr or a notice.
TEST_F(FfmpegOutcomeTest, RealFfmpegHidesRedirectTargetsThatStartWithKnownSecrets) {
  quorvane_test::LocalHttpServer server([](const std::string& head) -> std::string {
    const size_t host_at = head.find("\r\nHost: ");
    const std::string host = head.substr(host_at + 8, head.find("\r\n", host_at + 8) - host_at - 8);
    if (head.rfind("GET /r/rel", 0) == 0) return "302 Found\r\nLocation: /v.mp4?rsig=RELSIG99";
    if (head.rfind("GET /r/abs", 0) == 0) return "302 Found\r\nLocation: http://ruser:REDIRPW99@" + host + "/v.mp4?rtok=RTOK99";
    if (head.rfind("GET /r/quote", 0) == 0) return "302 Found\r\nLocation: http://ruser:RE\"QPW99@" + host + "/v.mp4";
    return "404 Not Found";
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // "cnVzZXI6UkVESVJQVzk5" and "cnVzZXI6UkUiUVBXOTk=" are the Basic tokens of the redirects' user info.
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> secrets;
  } cases[] = {
      {"relative target that is a query value", "http://" + host + "/r/rel?next=/v.mp4", {"RELSIG99"}},
      {"absolute target whose scheme is a query value", "http://" + host + "/r/abs?proto=http",
       {"REDIRPW99", "RTOK99", "cnVzZXI6UkVESVJQVzk5"}},
      {"header name that is a query value", "http://" + host + "/r/abs?h=Authorization",
       {"REDIRPW99", "RTOK99", "cnVzZXI6UkVESVJQVzk5"}},
      {"password holding a quote", "http://" + host + "/r/quote", {"QPW99", "cnVzZXI6UkUiUVBXOTk"}},
  };
  for (const char* level : {"debug", "trace"}) {
    qp::task::AutoAnnotationTaskSettings settings = http_at_debug_level();
    settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", level};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(level) + ": " + c.name);
      capture.clear();
      const size_t requests_before = server.requests().size();
      const auto [out, err] =
          run_real_probe_then_ffmpeg(c.url, settings, "exec " + real_ffprobe + " \"$@\" -v " + std::string(level));
      // Both programs followed the redirect, and said so.
      size_t followed = 0;
      const auto requests = server.requests();
      for (size_t i = requests_before; i < requests.size(); ++i) followed += requests[i].rfind("GET /v.mp4", 0) == 0;
      EXPECT_GE(followed, 2u);
      EXPECT_TRUE(capture.contains("request: GET ")) << "the request lines are logged";
      const auto all = notices();
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back().first, "task-failed");

      std::vector<std::string> secrets = c.secrets;
      secrets.push_back("secret-pat");
      expect_none_of(secrets, out, "stdout");
      expect_none_of(secrets, err, "stderr");
      for (const auto& line : capture.messages()) expect_none_of(secrets, line, "log");
      for (const auto& [notice, details] : all) expect_none_of(secrets, details, "notice");
    }
  }
}

// A task input with user info and no scheme, at the programs' default level: the task's own
// "Starting auto-annotation task on video from" line and ffprobe's warning about it show neither its
// password nor its token.
TEST_F(FfmpegOutcomeTest, InputWithUserInfoAndNoSchemeShowsNoSecret) {
  const std::string url =
      "user:PASSWORD@127.0.0.1:" + std::to_string(quorvane_test::closed_loopback_port()) + "/v.mp4?tok=TOKEN";
  qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
  settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", "warning"};
  const auto [out, err] = run_real_probe_then_ffmpeg(url, settings, "exec " + real_ffprobe + " \"$@\"");
  EXPECT_TRUE(capture.contains("[abc] Starting auto-annotation task on video from ***@127.0.0.1:"));
  EXPECT_TRUE(capture.contains("[abc] ffprobe stderr: ")) << "the probe's own words are logged";
  const auto all = notices();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "task-failed");
  const std::vector<std::string> secrets = {"PASSWORD", "TOKEN", "secret-pat"};
  expect_none_of(secrets, out, "stdout");
  expect_none_of(secrets, err, "stderr");
  for (const auto& line : capture.messages()) expect_none_of(secrets, line, "log");
  for (const auto& [notice, details] : all) expect_none_of(secrets, details, "notice");
}

// ffprobe and ffmpeg at their debug and trace levels meet the task's input as the start of other
// URLs, whose secrets the task never knew: a redirect to a segment named after the input with a
// token of its own, a redirect that goes on past the input's query, a relative redirect whose query
// holds the input before more secrets, and a server whose reason phrase holds a credential key. The
// lines are read whole around the input, and none of those secrets reaches a log line, stdout,
// stderr or a notice.
TEST_F(FfmpegOutcomeTest, RealFfmpegHidesSecretsOfUrlsThatGoOnPastTheInput) {
  quorvane_test::LocalHttpServer server([](const std::string& head) -> std::string {
    const size_t host_at = head.find("\r\nHost: ");
    const std::string host = head.substr(host_at + 8, head.find("\r\n", host_at + 8) - host_at - 8);
    if (head.rfind("GET /c/v.m3u8 ", 0) == 0) return "302 Found\r\nLocation: http://" + host + "/c/v.m3u8.seg0.ts?t=SEGTOK99";
    if (head.rfind("GET /c/more?a=1 ", 0) == 0) return "302 Found\r\nLocation: http://" + host + "/c/more?a=1&hash=HASH99";
    if (head.rfind("GET /c/login ", 0) == 0) {
      return "302 Found\r\nLocation: /login?return_to=http://" + host + "/c/login&state=STATE99&code=CODE99";
    }
    if (head.rfind("GET /c/reason ", 0) == 0) return "403 Forbidden: token=REASON99 expired";
    return "404 Not Found";
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char* name;
    std::string url;
    std::string asked;  // the start of a request the programs must make
    std::vector<std::string> secrets;
  } cases[] = {
      {"segment named after the input", "http://" + host + "/c/v.m3u8", "GET /c/v.m3u8.seg0.ts?t=", {"SEGTOK99"}},
      {"query that goes on past the input's", "http://" + host + "/c/more?a=1", "GET /c/more?a=1&hash=", {"HASH99"}},
      {"input inside a redirect's query", "http://" + host + "/c/login", "GET /login?return_to=", {"STATE99", "CODE99"}},
      {"reason phrase with a credential key", "http://" + host + "/c/reason", "GET /c/reason ", {"REASON99"}},
  };
  for (const char* level : {"debug", "trace"}) {
    qp::task::AutoAnnotationTaskSettings settings = http_at_debug_level();
    settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", level};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(level) + ": " + c.name);
      capture.clear();
      const size_t requests_before = server.requests().size();
      const auto [out, err] =
          run_real_probe_then_ffmpeg(c.url, settings, "exec " + real_ffprobe + " \"$@\" -v " + std::string(level));
      size_t asked = 0;
      const auto requests = server.requests();
      for (size_t i = requests_before; i < requests.size(); ++i) asked += requests[i].rfind(c.asked, 0) == 0;
      EXPECT_GE(asked, 2u) << "both programs made the request";
      const auto all = notices();
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back().first, "task-failed");

      std::vector<std::string> secrets = c.secrets;
      secrets.push_back("secret-pat");
      expect_none_of(secrets, out, "stdout");
      expect_none_of(secrets, err, "stderr");
      for (const auto& line : capture.messages()) expect_none_of(secrets, line, "log");
      for (const auto& [notice, details] : all) expect_none_of(secrets, details, "notice");
    }
  }
  // The reason phrase itself still reaches the notice, its value hidden.
  EXPECT_TRUE(capture.contains("Forbidden: token=*** expired"));
}

namespace {

// The task on real media over HTTP (tests/support/media_shapes.h), with the real ffprobe and ffmpeg
// at their default log level: what it annotates against what the input holds.
class RealInputTest : public ::testing::Test {
 protected:
  struct Outcome {
    size_t frames = 0;              // frames given to the model
    std::vector<int64_t> times_ms;  // the frame times uploaded, in order
    std::string notice;             // the last notice
    std::string details;            // ... and its details
  };

  // `input_args`: the operator's QUORVANE_FFMPEG_INPUT_ARGS; `log_level`: the operator's "-loglevel"
  // for ffmpeg (QUORVANE_FFMPEG_GLOBAL_ARGS), when not the default.
  Outcome run(const std::string& url, int64_t sample_ms = 0, std::vector<std::string> input_args = {},
              const std::string& log_level = "") {
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request("abc", url);
    request.mutable_task()->set_sample_ms(static_cast<uint32_t>(sample_ms));
    qp::task::AutoAnnotationTaskSettings settings;
    settings.FFMPEG_PROTOCOL_WHITELIST = "file,http,tcp";
    settings.FFMPEG_INPUT_ARGS = std::move(input_args);
    if (!log_level.empty()) settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", log_level};
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = settings;
    options.client_options.base = platform.base();
    options.clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
    const size_t calls_before = model.calls();
    const size_t requests_before = platform.annotation_requests().size();
    auto task = AutoAnnotationTask::create("task-abc", request, model.runner(), options);
    task->start();
    EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    task->stop(true);
    Outcome outcome;
    outcome.frames = model.calls() - calls_before;
    const auto requests = platform.annotation_requests();
    for (size_t i = requests_before; i < requests.size(); ++i) {
      for (const auto& a : requests[i].request.annotations()) {
        const auto& metadata = a.data().metadata();
        if (!metadata.contains("runner_notice")) {
          outcome.times_ms.push_back(a.data().frames(0).frame_info().time());
          continue;
        }
        outcome.notice = metadata.at("runner_notice");
        outcome.details = metadata.contains("details") ? metadata.at("details") : "";
      }
    }
    return outcome;
  }

  // What ffprobe reads of the picture's stream: its frame count and each packet's time in ms, in
  // the order the packets are decoded.
  struct Held {
    size_t frames = 0;
    std::vector<int64_t> times_ms;
  };
  static Held held_by(const std::string& url, int stream) {
    auto child = qp::runtime::ChildProcess::spawn(
        {"ffprobe", "-v", "error", "-protocol_whitelist", "file,http,tcp", "-select_streams", std::to_string(stream),
         "-show_entries", "packet=pts_time", "-of", "csv=p=0", url},
        {qp::runtime::StdinMode::kDevNull, true, false});
    const std::string out = child->communicate().stdout_data;
    Held held;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line == ",") continue;
      held.times_ms.push_back(std::llround(std::stod(line) * 1000));
    }
    held.frames = held.times_ms.size();
    return held;
  }

  // The time in ms of each frame that ffprobe decodes from `path`, in the order they are shown.
  static std::vector<int64_t> frame_times_of(const std::string& path) {
    auto child = qp::runtime::ChildProcess::spawn(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
         "-of", "csv=p=0", path},
        {qp::runtime::StdinMode::kDevNull, true, false});
    std::vector<int64_t> times;
    std::istringstream lines(child->communicate().stdout_data);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line != ",") times.push_back(std::llround(std::stod(line) * 1000));
    }
    return times;
  }

  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
};

// `bytes` written to a fresh file in the temporary directory; returns its path.
std::string written_file(const std::string& name, const std::string& bytes) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            (name + "-" + std::to_string(::getpid()) + ".ts")).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool strictly_increasing(const std::vector<int64_t>& times) {
  return std::adjacent_find(times.begin(), times.end(), std::greater_equal<int64_t>()) == times.end();
}

}  // namespace

// Whole inputs whose times restart (two parts of a playlist joined with a discontinuity, two TS
// recordings joined byte for byte), jump forward, or wrap (a TS clock that wraps 5 s after its
// start), and one whose last frame is shown for 8 s: every frame the input holds is annotated
// once, the run completes, the times uploaded go up frame by frame, and they are the input's own
// where they run forward.
TEST_F(RealInputTest, EveryFrameOfAWholeInputWithTimesThatRestartJumpOrWrap) {
  const struct {
    const char* shape;
    // The frames whose own times the upload keeps: the first n.
    size_t own_times;
  } cases[] = {
      {"hls vod with a discontinuity", 25},
      {"ts joined from two", 25},
      {"ts joined from two, the clock jumping forward", 50},
      {"ts whose clock wraps", 50},
      {"mp4 with its last frame held", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const quorvane_test::MediaShape& shape = quorvane_test::media_shape(c.shape);
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(shape);
    const Held held = held_by(media.url, shape.video_index);
    ASSERT_EQ(held.frames, static_cast<size_t>(shape.frames));
    const Outcome outcome = run(media.url);
    EXPECT_EQ(outcome.notice, "task-completed") << outcome.details;
    EXPECT_EQ(outcome.frames, held.frames);
    EXPECT_EQ(outcome.times_ms.size(), held.frames);
    EXPECT_TRUE(strictly_increasing(outcome.times_ms)) << ::testing::PrintToString(outcome.times_ms);
    // The first packets, in the order they are shown.
    const auto first = [](const std::vector<int64_t>& times, size_t n) {
      const auto count = static_cast<std::ptrdiff_t>(std::min(n, times.size()));
      return std::vector<int64_t>(times.begin(), times.begin() + count);
    };
    std::vector<int64_t> own = first(held.times_ms, c.own_times);
    std::sort(own.begin(), own.end());
    EXPECT_EQ(first(outcome.times_ms, c.own_times), own);
  }
}

// A whole video whose server declares no length and ends the body with the connection: ffmpeg
// says the transfer ended before a length it gives as 2^64-1 (none), which is no cut. Every frame
// that ffprobe counts is annotated, and the run completes.
TEST_F(RealInputTest, AWholeVideoWithoutADeclaredLengthCompletes) {
  for (const char* format : {"ts", "mp4"}) {
    SCOPED_TRACE(format);
    const std::string path = quorvane_test::make_test_clip(20, 10, format);
    quorvane_test::VideoHttpServer server(path, [](int, const std::string&) {
      quorvane_test::VideoHttpServer::Plan plan;
      plan.no_length = true;
      plan.unseekable = true;
      return plan;
    });
    const Outcome outcome = run(server.url(std::string(".") + format), 0, {});
    EXPECT_EQ(outcome.notice, "task-completed") << outcome.details;
    EXPECT_EQ(outcome.times_ms, frame_times_of(path));
  }
}

// Live inputs that ffmpeg joins later than the probe did: an MPEG-TS sent at its own pace (ten
// times its real time, with no length and no ranges) that ffmpeg joins in its middle, where it
// stands when ffmpeg asks, and a live playlist whose window has moved on by a segment when ffmpeg
// loads it. Every frame is labelled with the time ffprobe gives it in the very bytes ffmpeg read.
TEST_F(RealInputTest, LiveInputsKeepTheTimesOfTheFramesFfmpegReads) {
  const std::vector<std::string> marking = quorvane_test::ffmpeg_marking_args();
  const auto from_ffmpeg = [](const std::string& head) { return head.find(quorvane_test::kFfmpegMark) != std::string::npos; };
  {
    SCOPED_TRACE("mpeg-ts sent in real time");
    const std::string path = quorvane_test::make_test_clip(200, 10, "ts");
    const std::string bytes = file_bytes(path);
    // Where ffmpeg joins, at the start of an MPEG-TS packet: ten seconds in.
    const size_t joined_at = bytes.size() / 2 / 188 * 188;
    quorvane_test::VideoHttpServer server(path, [&](int, const std::string& head) {
      quorvane_test::VideoHttpServer::Plan plan;
      plan.chunked = true;
      plan.unseekable = true;
      plan.bytes_per_second = bytes.size() * 10 / 20;
      if (from_ffmpeg(head)) plan.join_at = joined_at;
      return plan;
    });
    const Outcome outcome = run(server.url(".ts"), 0, marking);
    const std::vector<int64_t> read = frame_times_of(written_file("joined", bytes.substr(joined_at)));
    ASSERT_GE(read.size(), 20u);
    EXPECT_EQ(outcome.notice, "task-completed") << outcome.details;
    EXPECT_EQ(outcome.times_ms, read);
  }
  {
    SCOPED_TRACE("live playlist whose window moved");
    const std::string playlist = quorvane_test::media_path(quorvane_test::media_shape("hls vod"));
    const std::string dir = std::filesystem::path(playlist).parent_path().string();
    // The segments `from` to `to` from media sequence `from`, ended when `ended`.
    const auto window = [](int from, int to, bool ended) {
      std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                         std::to_string(from) + "\n";
      for (int i = from; i <= to; ++i) text += "#EXTINF:2.000000,\nseg" + std::to_string(i) + ".ts\n";
      return text + (ended ? "#EXT-X-ENDLIST\n" : "");
    };
    std::mutex mu;
    int ffmpeg_loads = 0;
    quorvane_test::VideoHttpServer server(dir, [&](int, const std::string& head) {
      quorvane_test::VideoHttpServer::Plan plan;
      if (head.find("/live.m3u8 ") == std::string::npos) return plan;
      std::lock_guard lock(mu);
      // The probe sees segments 0 to 2; ffmpeg first 1 to 3, then the stream's end at 4.
      plan.body = !from_ffmpeg(head) ? window(0, 2, false) : ffmpeg_loads++ == 0 ? window(1, 3, false) : window(1, 4, true);
      return plan;
    });
    const Outcome outcome = run(server.file_url("live.m3u8"), 0, marking);
    std::string read_bytes;
    for (int i = 1; i <= 4; ++i) read_bytes += file_bytes(dir + "/seg" + std::to_string(i) + ".ts");
    const std::vector<int64_t> read = frame_times_of(written_file("window", read_bytes));
    ASSERT_EQ(read.size(), 40u);
    EXPECT_EQ(outcome.notice, "task-completed") << outcome.details;
    EXPECT_EQ(outcome.times_ms, read);
  }
}

// A playlist whose segments answer 404 (ffmpeg leaves them out and ends well) fails, naming the
// spans of the picture that never arrived, counted from its start; what arrived is annotated. With
// a sample every second, no sample is labelled inside the hole.
TEST_F(RealInputTest, PlaylistSegmentsThatNeverArriveFailTheRunNamingTheirSpans) {
  const struct {
    const char* shape;
    int64_t sample_ms;
    size_t frames;
    std::string details;
  } cases[] = {
      {"hls vod missing its second segment", 0, 40,
       "The video stream lacks 0:00:02 to 0:00:04 of its probed duration of 0:00:10: ffmpeg could not open 1 "
       "segment of its playlist."},
      {"hls vod missing its second segment", 1000, 8,
       "The video stream lacks 0:00:02 to 0:00:04 of its probed duration of 0:00:10: ffmpeg could not open 1 "
       "segment of its playlist."},
      {"hls vod with audio missing its last two segments", 0, 30,
       "The video stream lacks 0:00:06 to 0:00:10 of its probed duration of 0:00:10: ffmpeg could not open 2 "
       "segments of its playlist."},
      {"hls master playlist missing the last segment of each variant", 0, 40,
       "The video stream lacks 0:00:08 to 0:00:10 of its probed duration of 0:00:10: ffmpeg could not open 1 "
       "segment of its playlist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + ", sample_ms " + std::to_string(c.sample_ms));
    const quorvane_test::MediaShape& shape = quorvane_test::media_shape(c.shape);
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(shape);
    const Outcome outcome = run(media.url, c.sample_ms);
    EXPECT_EQ(outcome.notice, "task-failed");
    EXPECT_EQ(outcome.details, c.details);
    EXPECT_EQ(outcome.frames, c.frames);
    const int64_t start_ms = std::llround(shape.picture_start * 1000);
    for (const int64_t time : outcome.times_ms) {
      EXPECT_FALSE(time >= start_ms + 2000 && time < start_ms + 4000 && c.shape == std::string_view(cases[0].shape))
          << time << " lies in the hole";
    }
  }
}

// Inputs of known span that lose part of their picture, whatever ffmpeg logs, fail naming what is
// missing, after what arrived is annotated: a body cut short under its full Content-Length (for the
// probe too, so the probed span is what arrived: MPEG-TS, MPEG-PS, a playlist's segment), fMP4
// parts joined with a discontinuity and a second init (ffmpeg drops the segment after it: a hole
// in the frames), and a playlist in byte ranges whose server answers each range with the file's
// first bytes (the clock goes back where the playlist announces no discontinuity), and a playlist
// whose codec changes at a discontinuity (every byte arrives: ffmpeg cannot decode the rest). Each
// also with sampling, and with the operator's "-loglevel error" or "quiet".
TEST_F(RealInputTest, InputsThatLosePartOfTheirPictureFailNamingIt) {
  using quorvane_test::ServerFault;
  const struct {
    const char* shape;
    ServerFault fault;
    int64_t sample_ms;
    std::string log_level;
    std::string details;  // its start ...
    std::string ending;   // ... and its end
  } cases[] = {
      {"ts", ServerFault::kCutForEveryReader, 0, "", "The video stream lacks what follows 0:00:04.800000: its source cut "
       "the transfer short after ", " bytes."},
      {"ts", ServerFault::kCutForEveryReader, 1000, "error", "The video stream lacks what follows 0:00:05: its source "
       "cut the transfer short after ", " bytes."},
      {"mpeg-ps", ServerFault::kCutForEveryReader, 0, "quiet", "The video stream lacks what follows 0:00:04.920000: its "
       "source cut the transfer short after 25600 of its 51200 bytes.", ""},
      {"hls vod", ServerFault::kCutForEveryReader, 0, "error",
       "The video stream lacks 0:00:04.600000 to 0:00:06 of its probed duration of 0:00:10: its source cut 1 transfer "
       "short (the last after ", " bytes)."},
      {"fmp4 hls vod with a discontinuity and a second init", ServerFault::kNone, 0, "",
       "The video stream lacks 0:00:05 to 0:00:07 of its probed duration of 0:00:10: ffmpeg delivered no frames "
       "there.",
       ""},
      {"fmp4 hls vod with a discontinuity and a second init", ServerFault::kNone, 1000, "quiet",
       "The video stream lacks 0:00:05 to 0:00:07 of its probed duration of 0:00:10: ffmpeg delivered no frames "
       "there.",
       ""},
      {"hls vod whose codec changes at a discontinuity", ServerFault::kNone, 0, "error",
       "The video stream ended at 0:00:05, 0:00:05 before its probed duration of 0:00:10: its source sent the rest, "
       "but ffmpeg read no frames of it.",
       ""},
      {"hls vod in byte ranges", ServerFault::kRangesFromStart, 0, "error",
       "The video stream's clock went back 4 times, where its playlist announces no discontinuity: its source sent "
       "other bytes than the playlist names.",
       ""},
      {"hls vod in byte ranges", ServerFault::kRangesFromStart, 1000, "",
       "The video stream's clock went back 4 times, where its playlist announces no discontinuity: its source sent "
       "other bytes than the playlist names.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + ", sample_ms " + std::to_string(c.sample_ms) + ", -loglevel " + c.log_level);
    const quorvane_test::MediaShape& shape = quorvane_test::media_shape(c.shape);
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(shape, c.fault);
    const Outcome outcome = run(media.url, c.sample_ms, {}, c.log_level);
    EXPECT_EQ(outcome.notice, "task-failed");
    EXPECT_EQ(outcome.details.rfind(c.details, 0), 0u) << outcome.details;
    EXPECT_TRUE(outcome.details.ends_with(c.ending)) << outcome.details;
    EXPECT_GT(outcome.frames, 0u) << "what arrived was annotated";
    EXPECT_LE(outcome.frames, static_cast<size_t>(shape.frames));
  }
}

// Samples of one frame a second are labelled with the time of the frame they show, counted from
// the first frame: a clip of one frame at 1.4 s gives 1400 ms; a picture of 3 frames a second from
// 1.733 s gives 1733, 2733, ... ms, never a whole second at which the picture shows another frame.
TEST_F(RealInputTest, SamplesAreLabelledWithTheTimesOfTheFramesTheyShow) {
  const struct {
    std::string file;
    std::vector<int64_t> times_ms;
  } cases[] = {
      {quorvane_test::make_test_clip(1, 5, "ts"), {1400}},
      {quorvane_test::make_test_clip(12, 3, "ts"), {1733, 2733, 3733, 4733}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome outcome = run(c.file, 1000);
    EXPECT_EQ(outcome.notice, "task-completed") << outcome.details;
    EXPECT_EQ(outcome.times_ms, c.times_ms);
    const Held held = held_by(c.file, 0);
    for (const int64_t time : outcome.times_ms) {
      EXPECT_NE(std::find(held.times_ms.begin(), held.times_ms.end(), time), held.times_ms.end()) << time;
    }
  }
}

// The widest gaps between frames are kept whatever comes after them, and only those wider than
// asked for are told, each from the end of the frame before it (its time plus the shortest
// interval) to the frame after it; the frames' usual spacing is their median interval.
TEST(PictureCoverage, KeepsTheWidestGapsBetweenFramesThatGoForward) {
  qp::task::PictureCoverage coverage;
  using std::chrono::milliseconds;
  // Frames every 100 ms, a 2 s hole after the third, then twelve gaps of 300 ms, one frame that
  // goes back and one that repeats a time.
  std::vector<int64_t> times_ms = {1000, 1100, 1200, 3200, 3300};
  for (int i = 1; i <= 12; ++i) times_ms.push_back(3300 + 300 * i);
  times_ms.insert(times_ms.end(), {5000, 6900, 6900, 7000});
  for (const int64_t t : times_ms) coverage.note(milliseconds(t));
  EXPECT_EQ(coverage.first(), milliseconds(1000));
  EXPECT_EQ(coverage.last(), milliseconds(7000));
  EXPECT_EQ(coverage.shortest_interval(), milliseconds(100));
  EXPECT_EQ(coverage.end(), milliseconds(7100));
  // The median of 100 ms (four times), 300 ms (twelve) and 2 s, to within a fifth below: the long
  // gap does not move it.
  EXPECT_GT(coverage.typical_interval(), milliseconds(240));
  EXPECT_LE(coverage.typical_interval(), milliseconds(300));
  const std::vector<qp::task::PictureSpan> gaps = coverage.widest_gaps(milliseconds(250));
  ASSERT_EQ(gaps.size(), qp::task::PictureCoverage::kKeptGaps);
  EXPECT_EQ(gaps[0].from, milliseconds(1300));
  EXPECT_EQ(gaps[0].to, milliseconds(3200));
  for (size_t i = 1; i < gaps.size(); ++i) EXPECT_EQ(gaps[i].to - gaps[i].from, milliseconds(200));
  EXPECT_EQ(coverage.widest_gaps(milliseconds(300)).size(), 1u);
}
