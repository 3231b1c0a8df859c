#include "quorvane_protocol/task/task_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "quorvane_protocol/task/task_metrics.h"

namespace aat = quorvane_protocol::task;
using aat::Duration;
using aat::FrameLogger;
using aat::FrameTime;
using quorvane::LogCapture;
using quorvane::LogLevel;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;

namespace {

// A monotonic clock that moves only when told to.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(0);
  void advance(Duration d) { micros->fetch_add(d.count()); }
  aat::MonotonicClock fn() const {
    return [m = micros] { return Duration(m->load()); };
  }
};

std::shared_ptr<aat::Logger> task_logger(std::string id = "a1b2c3d4e5") {
  return std::make_shared<aat::Logger>(quorvane::shared_logger(), std::move(id));
}

}  // namespace

TEST(TaskLoggerTest, PrefixTable) {
  struct Case {
    const char* task_id;
    std::optional<Duration> frame_time;
    const char* expected;
  };
  const Case cases[] = {
      {"a1b2c3d4e5", std::nullopt, "[a1b2c3d4e5] Cleaning up auto-annotation task"},
      {"a1b2c3d4e5", milliseconds(62500), "[a1b2c3d4e5 0:01:02.500000] Cleaning up auto-annotation task"},
      {"abc", std::nullopt, "[abc] Cleaning up auto-annotation task"},
      {"", std::nullopt, "[] Cleaning up auto-annotation task"},
      {"", seconds(5), "[ 0:00:05] Cleaning up auto-annotation task"},
      {"a1b2c3", microseconds(33333), "[a1b2c3 0:00:00.033333] Cleaning up auto-annotation task"},
      {"a1b2c3", -milliseconds(500), "[a1b2c3 -1 day, 23:59:59.500000] Cleaning up auto-annotation task"},
      // Ids that begin alike read apart; a line break in an id never starts a line of its own.
      {"camera01", std::nullopt, "[camera01] Cleaning up auto-annotation task"},
      {"camera02", seconds(1), "[camera02 0:00:01] Cleaning up auto-annotation task"},
      {"cam\nera", std::nullopt, "[cam\\nera] Cleaning up auto-annotation task"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_logger(c.task_id)->process("Cleaning up auto-annotation task", c.frame_time),
              c.expected);
  }
}

TEST(TaskLoggerTest, LevelsReachTheSharedLoggerWithPrefix) {
  LogCapture capture(LogLevel::kInfo);
  auto logger = task_logger();
  logger->debug(FrameTime{seconds(1)}, "hidden %d", 1);
  logger->debug("hidden too");
  logger->info("uploading batch of %d annotations", 128);
  logger->warning(FrameTime{milliseconds(62500)}, "uploading batch of %d annotations", 1);
  logger->error(FrameTime{std::nullopt}, "100%% sure %s", "yes");
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
    logger->exception(FrameTime{seconds(5)}, "Auto-annotation task %s failed.", "a1b2c3d4e5");
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, LogLevel::kInfo);
  EXPECT_EQ(lines[0].message, "[a1b2c3d4e5] uploading batch of 128 annotations");
  EXPECT_EQ(lines[1].level, LogLevel::kWarning);
  EXPECT_EQ(lines[1].message, "[a1b2c3d4e5 0:01:02.500000] uploading batch of 1 annotations");
  EXPECT_EQ(lines[2].message, "[a1b2c3d4e5] 100% sure yes");
  EXPECT_EQ(lines[3].level, LogLevel::kError);
  EXPECT_THAT(lines[3].message, testing::StartsWith("[a1b2c3d4e5 0:00:05] Auto-annotation task a1b2c3d4e5 failed."));
  EXPECT_THAT(lines[3].message, testing::HasSubstr("boom"));
}

TEST(TaskLoggerTest, WorksAsTheClientsLogger) {
  LogCapture capture;
  std::shared_ptr<quorvane::Logger> as_client_logger = task_logger("xyz");
  as_client_logger->warning("upload of %d annotations failed", 2);
  EXPECT_THAT(capture.messages(), ElementsAre("[xyz] upload of 2 annotations failed"));
}

TEST(FrameLoggerTest, WindowSummaryLines) {
  LogCapture capture;
  ManualClock clock;
  FrameLogger frames(task_logger(), 1.0, nullptr, clock.fn());
  frames.drop(seconds(60), 0.25);  // new chance: flushes the empty window before counting
  frames.process(seconds(61), Duration(0), 0.25);
  frames.process(seconds(61), Duration(0), 0.25);
  frames.drop(seconds(62), 0.25);
  frames.process(seconds(62), Duration(0), 0.25);
  EXPECT_TRUE(capture.messages().empty());
  clock.advance(seconds(1));  // exactly the interval: the next event flushes
  frames.skip(milliseconds(62500), milliseconds(31500), 0.25);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::kWarning);
  EXPECT_EQ(lines[0].message,
            "[a1b2c3d4e5 0:01:02.500000] dropped 2 out of 6 packets due to frame drop chance of 25.00%");
  EXPECT_EQ(lines[1].level, LogLevel::kWarning);
  EXPECT_EQ(lines[1].message,
            "[a1b2c3d4e5 0:01:02.500000] skipped 1 out of 6 packets due to excessive delay of 31.500s");
}

TEST(FrameLoggerTest, ChanceHysteresis) {
  struct Case {
    std::vector<double> chances;  // one skip per chance, after a first skip at 0.10
    size_t flushes;               // summary lines after the first one
  };
  const Case cases[] = {
      {{0.105}, 0},
      {{0.12}, 1},
      {{0.105, 0.11, 0.115, 0.12, 0.125}, 0},  // creeping in small steps never flushes
      {{0.08}, 1},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    ManualClock clock;
    FrameLogger frames(task_logger(), 1.0, nullptr, clock.fn());
    frames.skip(seconds(1), seconds(2), 0.10);  // first chance above 0.01: skipped 1 out of 1
    ASSERT_THAT(capture.messages(),
                ElementsAre("[a1b2c3d4e5 0:00:01] skipped 1 out of 1 packets due to excessive delay of 2.000s"));
    for (double chance : c.chances) frames.skip(seconds(3), seconds(4), chance);
    EXPECT_EQ(capture.messages().size() - 1, c.flushes);
  }
}

TEST(FrameLoggerTest, NewDropChanceClosesWindowWithPreviousDrop) {
  LogCapture capture;
  ManualClock clock;
  FrameLogger frames(task_logger(), 1.0, nullptr, clock.fn());
  frames.drop(seconds(1), 0.5);  // flushes nothing before being counted
  frames.drop(seconds(2), 0.5);
  frames.drop(seconds(3), 0.2);  // counted in the next window
  EXPECT_THAT(capture.messages(),
              ElementsAre("[a1b2c3d4e5 0:00:02] dropped 2 out of 2 packets due to frame drop chance of 50.00%"));
  clock.advance(seconds(1));
  frames.process(seconds(4), Duration(0), 0.2);
  EXPECT_EQ(capture.messages().back(),
            "[a1b2c3d4e5 0:00:04] dropped 1 out of 2 packets due to frame drop chance of 20.00%");
}

TEST(FrameLoggerTest, ProcessedOnlyWindowsLogNothingAndEventsReachTheCollector) {
  LogCapture capture;
  ManualClock clock;
  auto collector = std::make_shared<aat::MetricsCollector>([] { return int64_t{0}; });
  FrameLogger frames(task_logger(), 1.0, collector, clock.fn());
  frames.process(seconds(1), milliseconds(10), 0.0);
  clock.advance(seconds(2));
  frames.process(seconds(2), milliseconds(30), 0.0);  // flushes a processed-only window
  frames.skip(seconds(3), milliseconds(50), 0.0);
  frames.drop(seconds(4), 0.0);
  EXPECT_TRUE(capture.messages().empty());
  clock.advance(milliseconds(999));
  frames.process(seconds(5), milliseconds(10), 0.0);  // 0.999 s after the last flush: no flush
  EXPECT_TRUE(capture.messages().empty());

  const aat::TaskMetrics m = collector->pop();
  EXPECT_EQ(m.frames_processed, 3);
  EXPECT_EQ(m.frames_skipped, 1);
  EXPECT_EQ(m.frames_dropped, 1);
  EXPECT_EQ(m.start_frame_time, seconds(1));
  EXPECT_EQ(m.end_frame_time, seconds(5));
  EXPECT_EQ(m.avg_stream_delay, milliseconds(25));
}
