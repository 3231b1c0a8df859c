/*
 * Tests of how the auto-annotation task turns a stream of video packets into frames, and of the
 * NUT demuxer against the real ffmpeg. Each task gets a fake clock and a scripted random source.
 * ScriptedSource moves that clock as it hands out packets, so a test controls how late each frame
 * arrives. A video with a length is handed out whole. A live video (duration -1) is paced against
 * an anchor frame: late frames are skipped, frames are dropped by the controller's chance, and the
 * task stops when the lag grows too large.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "quorvane_protocol/utils/auto_annotation_task/metrics.h"
#include "quorvane_protocol/utils/video_metadata.h"
#include "tests/support/fake_platform.h"
#include "tests/support/task_fixture.h"

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::AutoAnnotationTask;
using qp::runtime::FakeClock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A packet of the scripted stream: the clock moves by `advance` before it is read.
struct ScriptedPacket {
  // A missing timestamp makes _read_frames throw, as PacketWithoutTimestampFailsTheSequence
  // checks.
  std::optional<int64_t> pts_ms;
  // A size of 0 makes an empty packet, which is never handed out as a frame and never becomes the
  // anchor.
  size_t size = 3;
  microseconds advance{0};
};

// Hands out scripted packets with a 1/1000 time base, moving the fake clock first.
class ScriptedSource : public qp::VideoPacketSource {
 public:
  ScriptedSource(std::vector<ScriptedPacket> packets, FakeClock& clock)
      : packets_(packets.begin(), packets.end()), clock_(clock) {}
  // Packets come out in script order, and each one moves the clock before it is built. The task
  // therefore sees the delay as the time between this packet and the one before.
  std::optional<qp::VideoPacket> read_packet() override {
    if (packets_.empty()) return std::nullopt;
    const ScriptedPacket p = packets_.front();
    packets_.pop_front();
    clock_.advance(p.advance);
    payload_.assign(p.size, 'j');
    qp::VideoPacket packet;
    packet.pts = p.pts_ms;
    packet.time_base_num = 1;
    packet.time_base_den = 1000;
    packet.data = payload_;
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
    qp::AutoAnnotationTaskOptions options;
    options.settings = quorvane_test::local_file_settings();
    options.client_options.base = platform.base();
    options.clock = clock;
    // Each draw is counted so tests can prove that no draw happened. Once the scripted values run
    // out, every further draw returns 0.5.
    options.random = [this] {
      ++random_draws;
      if (randoms.empty()) return 0.5;
      const double value = randoms.front();
      randoms.pop_front();
      return value;
    };
    auto task = AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(), model.runner(),
                                           options);
    qp::utils::VideoMetadata metadata(quorvane::shared_logger());
    // A negative duration selects live pacing. A positive one hands out every frame without pacing
    // or drop draws.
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
  // The 400 s delay does not matter when the video has a length. The zero-size packet at 2000 ms
  // is left out, and the second 2000 ms packet comes out with its 5 bytes.
  EXPECT_EQ(read_all(*task, {{0}, {1000, 3, seconds(400)}, {2000, 0}, {2000, 5, seconds(1)}}),
            (Frames{{0, 3}, {1000, 3}, {2000, 5}}));
  EXPECT_EQ(random_draws, 0);
  const auto metrics = task->metrics_collector()->pop();
  EXPECT_EQ(metrics.frames_processed, 3);
  EXPECT_FALSE(task->stop_requested());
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
  // The frame at 4000 ms is never yielded because the lag there reaches 300 s + 1.000001 s - 1 s.
  // The 5000 ms packet is never read. Processed counts 0 ms and 1000 ms; skipped counts 2000 ms
  // and 3000 ms.
  EXPECT_EQ(frames, (Frames{{0, 3}, {1000, 3}, {2000, 0}, {3000, 0}}));
  EXPECT_TRUE(task->stop_requested());
  EXPECT_EQ(capture.count("[abc 0:00:04] stopping auto-annotation task abc due to excessive delay of "
                          "0:05:00.000001"),
            1u);
  const auto metrics = task->metrics_collector()->pop();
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
  // The last frame comes 61 s after the anchor but 190 s later in video time, so its lag is 60 +
  // 61 - 190 = -69 s. It keeps its 3 bytes.
  EXPECT_EQ(frames, (Frames{{0, 3}, {10000, 0}, {20000, 0}, {90000, 0}, {200000, 3}}));
  EXPECT_FALSE(task->stop_requested());
}

TEST_F(FramesTest, EmptyPacketsAreInvisible) {
  auto task = make_task(true);
  // Had the empty packet become the anchor, the next packet would lag 40 s and be skipped.
  EXPECT_EQ(read_all(*task, {{0, 0}, {0, 3, seconds(40)}}), (Frames{{0, 3}}));
  EXPECT_EQ(task->metrics_collector()->pop().frames_processed, 1);
}

TEST_F(FramesTest, LiveFramesAreDroppedWithTheControllersChance) {
  auto task = make_task(true);
  EXPECT_EQ(read_all(*task, {{0}, {1000}}), (Frames{{0, 3}, {1000, 3}}));
  // With no queue pressure the controller's chance is zero, so _read_frames must not draw at all.
  EXPECT_EQ(random_draws, 0);  // chance 0.0: nothing is drawn
  task->metrics_collector()->pop();

  // Fill the upload queue behind a busy worker so that the controller raises the chance.
  // Shared with the job, which may still run when the test ends.
  auto release = std::make_shared<qp::runtime::Event>();
  // Release sets the event when the test's scope ends. The blocked job then finishes even if an
  // assertion below returns early, and the pool can shut down.
  struct Release {
    std::shared_ptr<qp::runtime::Event> event;
    ~Release() { event->set(); }
  } release_at_end{release};
  auto& executor = *task->executor();
  executor.submit([release](AutoAnnotationTask::AnnotationBatch) { release->wait(); }, {});
  // The blocking job must first leave the queue for a worker. After that, the 400 submitted jobs
  // stay pending behind it and fill the queue the controller measures.
  ASSERT_TRUE(quorvane_test::wait_until([&] { return executor.get_pending_queue_size() == 0; }));
  for (int i = 0; i < 400; ++i) executor.submit([](AutoAnnotationTask::AnnotationBatch) {}, {});
  clock->advance(seconds(6));
  ASSERT_TRUE(task->frame_drop_chance_controller()->adjust().has_value());
  const double chance = task->frame_drop_chance_controller()->get();
  ASSERT_GT(chance, 0.0);

  // A draw below the chance drops the frame, which then neither anchors nor moves the lag (the
  // next frame would lag 40 s otherwise); a draw at the chance keeps it (strict comparison).
  randoms = {0.0, chance};
  // The first frame draws 0.0, below the chance, and is dropped. The second draws exactly the
  // chance and is kept. It becomes the anchor despite its 40 s delay, so it is processed.
  EXPECT_EQ(read_all(*task, {{0}, {0, 3, seconds(40)}}), (Frames{{0, 3}}));
  EXPECT_EQ(random_draws, 2);
  const auto metrics = task->metrics_collector()->pop();
  EXPECT_EQ(metrics.frames_dropped, 1);
  EXPECT_EQ(metrics.frames_processed, 1);
}

TEST_F(FramesTest, PacketWithoutTimestampFailsTheSequence) {
  auto task = make_task(false);
  // The exception comes out of the range loop inside read_all on the first packet.
  EXPECT_THROW(read_all(*task, {{std::nullopt}}), qp::runtime::RuntimeError);
}

TEST_F(FramesTest, FrameTimesFollowTheTimeBase) {
  auto task = make_task(false);
  struct Source : qp::VideoPacketSource {
    int left = 2;
    std::string payload = "x";
    // The first call turns left from 2 to 1 and returns pts 81920. The second turns it to 0 and
    // returns 5120001. The third finds 0 and ends the source.
    std::optional<qp::VideoPacket> read_packet() override {
      if (left-- == 0) return std::nullopt;
      qp::VideoPacket p;
      p.pts = left == 1 ? 81920 : 5120001;
      p.time_base_num = 1;
      p.time_base_den = 81920;
      p.data = payload;
      return p;
    }
  } source;
  std::vector<microseconds> times;
  for (const auto& frame : task->_read_frames(source)) times.push_back(frame.frame_time);
  // With a time base of 1/81920, pts 81920 is exactly 1 s. Pts 5120001 is 62.5000122 s, which
  // becomes 62500012 whole microseconds.
  EXPECT_EQ(times, (std::vector<microseconds>{seconds(1), microseconds(62500012)}));
}

// This task gets no clock, random source or video metadata, because only _predict_frame is used.
TEST_F(FramesTest, PredictFrameSendsOneImageAndReturnsTheModelsOutput) {
  quorvane_test::FakeModel failing([](const api::RunnerItem&) { return quorvane_test::failure_output("nope"); });
  qp::AutoAnnotationTaskOptions options;
  options.settings = quorvane_test::local_file_settings();
  options.client_options.base = platform.base();
  auto task = AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(), failing.runner(), options);
  // The explicit length 8 keeps the embedded zero byte, which a plain C-string constructor would
  // stop at.
  const std::string jpeg("\xff\xd8\x00\x01jpeg", 8);
  const api::RunnerItemOutput output = task->_predict_frame(jpeg);
  // A failure output from the model is returned as it is, compared byte for byte through
  // serialization, and does not throw.
  EXPECT_EQ(output.SerializeAsString(), quorvane_test::failure_output("nope").SerializeAsString());
  api::RunnerItem expected;
  expected.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(jpeg);
  ASSERT_EQ(failing.items().size(), 1u);
  // The model must see exactly one item with a single input whose image base64 field holds the
  // frame's raw bytes.
  EXPECT_EQ(failing.items()[0].SerializeAsString(), expected.SerializeAsString());
}

// The demuxer against the real ffmpeg's NUT output.
TEST(NutDemuxer, ReadsOneJpegPerPacketFromFfmpeg) {
  const std::string clip = quorvane_test::make_test_clip(5, 5);
  auto child = qp::runtime::ChildProcess::spawn(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip, "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f",
       "nut", "pipe:1"},
      {qp::runtime::StdinMode::kDevNull, true, false});
  // The demuxer reads straight from the child's stdout pipe. ffmpeg re-encodes stream 0 as MJPEG
  // in NUT and keeps the source timestamps with -copyts.
  auto demuxer = qp::open_nut_demuxer(child->stdout_fd());
  std::vector<double> seconds_seen;
  while (auto packet = demuxer->read_packet()) {
    ASSERT_GE(packet->data.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packet->data[0]), 0xff);
    EXPECT_EQ(static_cast<unsigned char>(packet->data[1]), 0xd8);
    ASSERT_TRUE(packet->pts.has_value());
    // Frame time in seconds is pts * time_base_num / time_base_den.
    seconds_seen.push_back(static_cast<double>(*packet->pts) * packet->time_base_num / packet->time_base_den);
  }
  // The child must exit with 0 once the demuxer reaches the end of its output.
  EXPECT_EQ(child->wait(), 0);
  ASSERT_EQ(seconds_seen.size(), 5u);
  for (size_t i = 0; i < seconds_seen.size(); ++i) EXPECT_NEAR(seconds_seen[i], 0.2 * i, 1e-6);
}

TEST(NutDemuxer, RefusesStreamsThatAreNotNut) {
  // Both an empty stream and plain text must be refused when the demuxer is opened, not on the
  // first read.
  for (const std::string& bytes : {std::string(), std::string("this is not a video stream at all")}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    EXPECT_THROW(qp::open_nut_demuxer(fds[0]), qp::runtime::RuntimeError);
    ::close(fds[0]);
  }
}
