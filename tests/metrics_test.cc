#include "quorvane_protocol/utils/auto_annotation_task/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/utils/thread_pool_executor_limited_deque.h"

namespace aat = quorvane_protocol::utils::auto_annotation_task;
using aat::Duration;
using aat::MetricsCollector;
using aat::TaskMetrics;
using aat::TimePoint;
using quorvane_protocol::runtime::ValueError;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A wall clock that moves only when told to; copies share the reading.
struct ManualWallClock {
  std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(1'000'000);
  void advance(Duration d) { micros->fetch_add(d.count()); }
  TimePoint now() const { return TimePoint(Duration(micros->load())); }
  aat::WallClock fn() const {
    return [m = micros] { return TimePoint(Duration(m->load())); };
  }
};

}  // namespace

// --- the record ------------------------------------------------------------------------------

TEST(TaskMetricsTest, DefaultsRenderAsAbsent) {
  const TaskMetrics m;
  EXPECT_EQ(m.avg_upload_latency_str(), "N/A");
  EXPECT_EQ(m.last_stream_delay_str(), "N/A");
  EXPECT_EQ(m.current_frame_drop_chance_str(), "0.00%");
  EXPECT_FALSE(m.max_upload_latency_proto());
  EXPECT_FALSE(m.start_time_proto());
  EXPECT_FALSE(m.end_frame_time_proto());
}

TEST(TaskMetricsTest, TextRenderers) {
  const std::pair<Duration, const char*> seconds_cases[] = {
      {milliseconds(250), "0.250s"},   {Duration(0), "0.000s"},
      {microseconds(500), "0.001s"},   {microseconds(499), "0.000s"},
      {-microseconds(1'500'000), "-1.500s"}, {-microseconds(1), "-0.000s"},
  };
  for (auto [d, text] : seconds_cases) EXPECT_EQ(TaskMetrics::seconds_str(d), text);

  const std::pair<double, const char*> percent_cases[] = {
      {0.0, "0.00%"}, {0.125, "12.50%"}, {0.9, "90.00%"}, {0.00005, "0.01%"}};
  for (auto [chance, text] : percent_cases) {
    TaskMetrics m;
    m.current_frame_drop_chance = chance;
    EXPECT_EQ(m.current_frame_drop_chance_str(), text);
  }
}

TEST(TaskMetricsTest, MessageRenderers) {
  struct DurationCase {
    Duration d;
    int64_t seconds;
    int32_t nanos;
  };
  for (auto c : {DurationCase{microseconds(1'500'000), 1, 500'000'000},
                 DurationCase{-microseconds(1'500'000), -1, -500'000'000},
                 DurationCase{-microseconds(500'000), 0, -500'000'000},
                 DurationCase{Duration(0), 0, 0}}) {
    auto message = TaskMetrics::duration_proto(c.d);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->seconds(), c.seconds);
    EXPECT_EQ(message->nanos(), c.nanos);
  }

  auto ts = TaskMetrics::timestamp_proto(TimePoint(seconds(3600) + milliseconds(250)));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->seconds(), 3600);
  EXPECT_EQ(ts->nanos(), 250'000'000);
  auto before_epoch = TaskMetrics::timestamp_proto(TimePoint(-microseconds(1)));
  EXPECT_EQ(before_epoch->seconds(), -1);
  EXPECT_EQ(before_epoch->nanos(), 999'999'000);

  const std::pair<Duration, uint64_t> frame_cases[] = {
      {milliseconds(2500), 2500}, {milliseconds(1001), 1000},  // the double product, not 1001
      {Duration(0), 0},           {-microseconds(500), 0}};
  for (auto [d, ms] : frame_cases) {
    auto message = TaskMetrics::frame_time_proto(d);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->value(), ms);
  }
  try {
    TaskMetrics::frame_time_proto(-milliseconds(2));
    ADD_FAILURE() << "negative milliseconds accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Value out of range: -2");
  }
  EXPECT_THROW(TaskMetrics::frame_time_proto(-milliseconds(1)), ValueError);
}

// --- the collector ---------------------------------------------------------------------------

TEST(MetricsCollectorTest, RunningStatisticsAndFrameTimes) {
  MetricsCollector mc([] { return int64_t{7}; });
  mc.record_frame_processed(seconds(10), seconds(1));
  mc.record_frame_skipped(seconds(12), seconds(2));
  mc.record_frame_dropped(seconds(13));
  mc.record_frame_processed(seconds(11), seconds(4));
  mc.record_annotations_uploaded(4, microseconds(0));
  mc.record_annotations_failed(3, microseconds(1));  // mean of 0 and 1 us rounds to even: 0
  mc.record_batch_dropped(5);
  mc.update_frame_drop_chance(0.25);

  TaskMetrics m = mc.pop();
  EXPECT_EQ(m.frames_processed, 2);
  EXPECT_EQ(m.frames_skipped, 1);
  EXPECT_EQ(m.frames_dropped, 1);
  EXPECT_EQ(m.start_frame_time, seconds(10));
  EXPECT_EQ(m.end_frame_time, seconds(11));  // the latest, not the largest
  EXPECT_EQ(m.last_stream_delay, seconds(4));
  EXPECT_EQ(m.max_stream_delay, seconds(4));
  EXPECT_EQ(m.avg_stream_delay, microseconds(2'333'333));
  EXPECT_EQ(m.annotations_uploaded, 4);
  EXPECT_EQ(m.annotations_failed, 3);
  EXPECT_EQ(m.annotations_dropped, 5);
  EXPECT_EQ(m.batches_uploaded, 1);
  EXPECT_EQ(m.batches_failed, 1);
  EXPECT_EQ(m.batches_dropped, 1);
  EXPECT_EQ(m.avg_upload_latency, Duration(0));
  EXPECT_EQ(m.max_upload_latency, microseconds(1));
  EXPECT_EQ(m.upload_queue_size, 7);
  EXPECT_DOUBLE_EQ(m.current_frame_drop_chance, 0.25);
}

TEST(MetricsCollectorTest, MeanRoundsHalfToEvenAndKeepsNegatives) {
  struct Case {
    std::vector<int64_t> samples_us;
    int64_t mean_us;
    int64_t max_us;
  };
  for (const auto& c : {Case{{0, 1}, 0, 1}, Case{{0, 3}, 2, 3}, Case{{1, 2}, 1, 2},
                        Case{{-1, -2}, -1, -1}, Case{{-3, -4, -8}, -5, -3}}) {
    MetricsCollector mc([] { return int64_t{0}; });
    for (auto s : c.samples_us) mc.record_frame_processed(Duration(0), microseconds(s));
    TaskMetrics m = mc.pop();
    EXPECT_EQ(m.avg_stream_delay, microseconds(c.mean_us));
    EXPECT_EQ(m.max_stream_delay, microseconds(c.max_us));
  }
}

TEST(MetricsCollectorTest, WindowsMeetAndResetButChanceCarriesOver) {
  ManualWallClock clock;
  const TimePoint opened = clock.now();
  MetricsCollector mc([] { return int64_t{3}; }, clock.fn());
  mc.update_frame_drop_chance(0.5);
  mc.record_frame_dropped(seconds(1));
  clock.advance(seconds(5));
  TaskMetrics first = mc.pop();
  clock.advance(seconds(5));
  TaskMetrics second = mc.pop();

  EXPECT_EQ(first.start_time, opened);
  EXPECT_EQ(first.end_time, opened + seconds(5));
  EXPECT_EQ(second.start_time, first.end_time);
  EXPECT_EQ(second.end_time, opened + seconds(10));
  EXPECT_EQ(second.frames_dropped, 0);
  EXPECT_FALSE(second.start_frame_time);
  EXPECT_FALSE(second.end_frame_time);
  EXPECT_FALSE(second.avg_stream_delay);
  EXPECT_FALSE(second.last_upload_latency);
  EXPECT_DOUBLE_EQ(second.current_frame_drop_chance, 0.5);
  EXPECT_EQ(second.upload_queue_size, 3);
}

TEST(MetricsCollectorTest, ConcurrentRecordingLosesNothingAcrossWindows) {
  MetricsCollector mc([] { return int64_t{0}; });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  TaskMetrics sum;
  std::thread popper([&] {
    auto add = [&](const TaskMetrics& m) {
      sum.frames_processed += m.frames_processed;
      sum.frames_dropped += m.frames_dropped;
      sum.annotations_uploaded += m.annotations_uploaded;
      sum.batches_uploaded += m.batches_uploaded;
      sum.annotations_dropped += m.annotations_dropped;
    };
    while (!done.load()) add(mc.pop());
    add(mc.pop());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        mc.record_frame_processed(milliseconds(i), milliseconds(1));
        mc.record_frame_dropped(milliseconds(i));
        mc.record_annotations_uploaded(2, milliseconds(3));
        mc.record_batch_dropped(3);
      }
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  popper.join();
  EXPECT_EQ(sum.frames_processed, kThreads * kPerThread);
  EXPECT_EQ(sum.frames_dropped, kThreads * kPerThread);
  EXPECT_EQ(sum.annotations_uploaded, 2 * kThreads * kPerThread);
  EXPECT_EQ(sum.batches_uploaded, kThreads * kPerThread);
  EXPECT_EQ(sum.annotations_dropped, 3 * kThreads * kPerThread);
}

TEST(MetricsCollectorTest, ReadsTheUploadExecutorQueueOnPop) {
  using Executor = quorvane_protocol::utils::ThreadPoolExecutorLimitedDeque<int>;
  Executor::Options options;
  options.max_workers = 1;
  options.max_queue_size = 10;
  auto executor = std::make_shared<Executor>(std::move(options));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  executor->submit([&, released](int) { running = true; released.wait(); }, 0);
  for (int i = 0; i < 200 && !running; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(running);
  for (int i = 0; i < 4; ++i) executor->submit([](int) {}, i);

  MetricsCollector mc(executor);
  EXPECT_EQ(mc.pop().upload_queue_size, 4);  // the running task is not counted
  release.set_value();
  executor->shutdown(true);
  EXPECT_EQ(mc.pop().upload_queue_size, 0);
}
