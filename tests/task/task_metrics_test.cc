/*
 * Tests the per-window task metrics in three layers. TaskMetrics renders its fields as text and as
 * protocol messages. MetricsCollector gathers counts and running statistics from any number of
 * recording threads and hands them out one window at a time through pop(), reading the queue size
 * and wall time through functions given to its constructor. MetricsUploader pops a window on each
 * interval of an injected clock and posts it to a fake platform. The uploader tests advance the
 * fake clock only once the uploader is seen waiting, so each step of time causes exactly one
 * request.
 */
#include "quorvane_protocol/task/task_metrics.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "quorvane/inputs.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/stderr_capture.h"
#include "quorvane_protocol/task/task_logger.h"
#include "quorvane_protocol/task/thread_pool_executor_limited_deque.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/held_executor.h"

namespace aat = quorvane_protocol::task;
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
struct MetricsWallClock {
  // The reading sits in a shared atomic, so the function returned by fn() and the test's own copy
  // see the same value from any thread. advance adds the raw count of the Duration, so the counter
  // stays in Duration's ticks.
  std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(1'000'000);
  void advance(Duration d) { micros->fetch_add(d.count()); }
  TimePoint now() const { return TimePoint(Duration(micros->load())); }
  aat::WallClock fn() const {
    // Captures the shared pointer rather than this, so the clock function stays valid after the
    // MetricsWallClock is gone.
    return [m = micros] { return TimePoint(Duration(m->load())); };
  }
};

}  // namespace

// --- the record ------------------------------------------------------------------------------

TEST(TaskMetricsTest, DefaultsRenderAsAbsent) {
  // A default record holds no optional value. Durations render as N/A and their message forms are
  // empty, while the drop chance starts at zero.
  const TaskMetrics m;
  EXPECT_EQ(m.avg_upload_latency_str(), "N/A");
  EXPECT_EQ(m.last_stream_delay_str(), "N/A");
  EXPECT_EQ(m.current_frame_drop_chance_str(), "0.00%");
  EXPECT_FALSE(m.max_upload_latency_proto());
  EXPECT_FALSE(m.start_time_proto());
  EXPECT_FALSE(m.end_frame_time_proto());
}

TEST(TaskMetricsTest, TextRenderers) {
  // Seconds get three decimals, rounded at the millisecond with halves going up: 500 us shows
  // 0.001s, but 499 us shows 0.000s. A negative value keeps its sign even when it rounds to zero,
  // as -1 us shows.
  const std::pair<Duration, const char*> seconds_cases[] = {
      {milliseconds(250), "0.250s"},   {Duration(0), "0.000s"},
      {microseconds(500), "0.001s"},   {microseconds(499), "0.000s"},
      {-microseconds(1'500'000), "-1.500s"}, {-microseconds(1), "-0.000s"},
  };
  for (auto [d, text] : seconds_cases) EXPECT_EQ(TaskMetrics::seconds_str(d), text);

  // The chance is a fraction printed as a percentage with two decimals. For example, 0.00005 is
  // 0.005% and shows as 0.01%.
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
  // Duration messages give seconds and nanos the same sign, as protobuf's Duration requires. So
  // -1.5 s becomes -1 s and -500000000 ns, and -0.5 s has zero seconds.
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
  // A Timestamp keeps its nanos non-negative instead, so one microsecond before the epoch is -1 s
  // plus 999999000 ns.
  auto before_epoch = TaskMetrics::timestamp_proto(TimePoint(-microseconds(1)));
  EXPECT_EQ(before_epoch->seconds(), -1);
  EXPECT_EQ(before_epoch->nanos(), 999'999'000);

  // Frame times become whole milliseconds by truncation. A negative value above -1 ms therefore
  // truncates to 0 and is accepted, as -500 us shows.
  const std::pair<Duration, uint64_t> frame_cases[] = {
      {milliseconds(2500), 2500}, {milliseconds(1001), 1000},  // the double product, not 1001
      {Duration(0), 0},           {-microseconds(500), 0}};
  for (auto [d, ms] : frame_cases) {
    auto message = TaskMetrics::frame_time_proto(d);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->value(), ms);
  }
  // Only a value that is still negative after truncation is refused, and the error text carries
  // that millisecond value: -2 ms is reported as -2.
  try {
    TaskMetrics::frame_time_proto(-milliseconds(2));
    ADD_FAILURE() << "negative milliseconds accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Value out of range: -2");
  }
  // At -1 ms the truncated value is already negative, unlike -500 us, which truncated to 0.
  EXPECT_THROW(TaskMetrics::frame_time_proto(-milliseconds(1)), ValueError);
}

// --- the collector ---------------------------------------------------------------------------

TEST(MetricsCollectorTest, RunningStatisticsAndFrameTimes) {
  // The constructor's function supplies upload_queue_size, which is read when pop() builds the
  // record.
  MetricsCollector mc([] { return int64_t{7}; });
  // Frame times arrive out of order. start_frame_time keeps the first one seen (10 s) and
  // end_frame_time the last one recorded (11 s). The processed delays 1 and 4 and the skipped
  // delay 2 all enter the stream-delay statistics, giving a mean of 7/3 s, or 2333333 us. The
  // dropped frame adds no delay sample.
  mc.record_frame_processed(seconds(10), seconds(1));
  mc.record_frame_skipped(seconds(12), seconds(2));
  mc.record_frame_dropped(seconds(13));
  mc.record_frame_processed(seconds(11), seconds(4));
  // Each annotations call also counts one batch, uploaded or failed. Both latencies enter one set
  // of upload-latency statistics, so the max here is 1 us.
  mc.record_annotations_uploaded(4, microseconds(0));
  mc.record_annotations_failed(3, microseconds(1));  // mean of 0 and 1 us rounds to even: 0
  // record_batch_dropped counts one dropped batch and adds its argument to annotations_dropped.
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

// The expected means fit a running mean updated per sample, mean += (sample - mean) / n, with each
// step rounded half to even at the microsecond. For 1 and 2, the step 0.5 rounds to 0 and leaves
// 1, where the plain mean 1.5 would give 2. For -3, -4 and -8, the steps are 0 and then -5/3,
// which rounds to -2 and gives -5. The max starts from the first sample, so all-negative samples
// keep a negative max.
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

// pop() closes the current window at the clock's reading and opens the next at the same instant,
// so consecutive windows share a boundary. Counts and optional statistics reset, while the drop
// chance and the queue-size function carry over.
TEST(MetricsCollectorTest, WindowsMeetAndResetButChanceCarriesOver) {
  MetricsWallClock clock;
  const TimePoint opened = clock.now();
  // The second argument is the wall clock. The first window opens at its reading during
  // construction, which equals opened because the clock has not moved.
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

// Four writers record while one thread pops without pause. The sums over all windows must equal
// the totals, so no record may be lost between a pop's read and its reset.
TEST(MetricsCollectorTest, ConcurrentRecordingLosesNothingAcrossWindows) {
  MetricsCollector mc([] { return int64_t{0}; });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  // Only the popper thread writes sum, and the test reads it after join, so no lock is needed.
  TaskMetrics sum;
  std::thread popper([&] {
    auto add = [&](const TaskMetrics& m) {
      sum.frames_processed += m.frames_processed;
      sum.frames_dropped += m.frames_dropped;
      sum.annotations_uploaded += m.annotations_uploaded;
      // One batch is counted per record_annotations_uploaded call, so the total is one per
      // iteration, not two.
      sum.batches_uploaded += m.batches_uploaded;
      sum.annotations_dropped += m.annotations_dropped;
    };
    while (!done.load()) add(mc.pop());
    // The writers have all joined before done is set, so this last pop collects everything left
    // after the loop's final pop.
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
  quorvane_test::HeldExecutor held(4);
  // Given an executor, the collector reads its pending-queue size at each pop, so the value
  // follows the executor from window to window.
  MetricsCollector mc(held.executor);
  EXPECT_EQ(mc.pop().upload_queue_size, 4);  // the running task is not counted
  held.release();
  EXPECT_EQ(mc.pop().upload_queue_size, 0);
}

// --- the uploader ----------------------------------------------------------------------------

namespace {

namespace api = quorvane::api;
namespace rt = quorvane_protocol::runtime;
using quorvane::LogCapture;
using quorvane::LogLevel;
using quorvane::testing::FakePlatform;
using quorvane::testing::UnaryCall;
using quorvane::testing::UnaryOutcome;
using testing::HasSubstr;

// An uploader on a fake clock (waits block until the test moves time) posting to a fake platform.
struct UploaderFixture {
  FakePlatform platform;
  // In kBlock mode, the uploader's timed waits return only when the test advances this clock.
  // wait_for_waiters and waiters() let the test see those waits.
  std::shared_ptr<quorvane_protocol::testing::FakeClock> clock = std::make_shared<quorvane_protocol::testing::FakeClock>(quorvane_protocol::testing::FakeClock::Mode::kBlock);
  std::shared_ptr<MetricsCollector> collector =
      std::make_shared<MetricsCollector>([] { return int64_t{2}; }, [c = clock] { return c->wall_now(); });
  std::shared_ptr<quorvane::Inputs> client;
  // The uploader is held alone here, so the hanging-upload test can destroy it while its thread
  // still runs.
  std::unique_ptr<aat::MetricsUploader> uploader;

  explicit UploaderFixture(Duration interval = seconds(5)) {
    quorvane::ClientOptions options;
    options.user_id = "user";
    options.app_id = "app";
    options.base = platform.base();
    options.pat = "secret-pat";
    client = std::make_shared<quorvane::Inputs>(std::move(options));
    // The task id also tags the logger, and it reappears in each record's task_id and in every log
    // prefix.
    uploader = std::make_unique<aat::MetricsUploader>(
        collector, client, "input-1", "a1b2c3d4e5", "mv-1", interval,
        std::make_shared<aat::Logger>(quorvane::shared_logger(), "a1b2c3d4e5"), clock);
  }
  // Lets one interval pass once the uploader waits, and waits for the upload it causes.
  bool next_interval(size_t uploads_so_far) {
    // The advance comes only after one waiter is seen, and it then waits for the request count to
    // reach uploads_so_far + 1. The step is 5 s whatever interval the fixture was built with.
    return clock->wait_for_waiters(1) && (clock->advance(seconds(5)), true) &&
           platform.wait_for_metrics_requests(uploads_so_far + 1);
  }
  api::RunnerReplicaTaskMetrics record(size_t i) const {
    // Each request carries exactly one record, so the i-th request's record is element 0.
    return platform.metrics_requests().at(i).request.runner_replica_task_metrics(0);
  }
};

}  // namespace

TEST(MetricsUploaderTest, PeriodicWindowsThenOneLastUploadOnStop) {
  LogCapture capture;
  UploaderFixture f;
  const rt::WallTime opened = f.clock->wall_now();
  f.uploader->start();
  // The second start neither adds a thread nor a waiter, so later intervals still see exactly one
  // waiter.
  f.uploader->start();  // one thread only
  f.collector->record_frame_processed(milliseconds(2500), milliseconds(100));
  f.collector->record_annotations_failed(3, milliseconds(250));
  f.collector->record_batch_dropped(2);
  f.collector->update_frame_drop_chance(0.125);
  ASSERT_TRUE(f.next_interval(0));
  f.collector->record_frame_dropped(seconds(4));
  ASSERT_TRUE(f.next_interval(1));
  // stop(true) posts the still-open window as a last upload and then ends the thread, which makes
  // three requests in all.
  f.uploader->stop(true);
  EXPECT_FALSE(f.uploader->is_alive());
  ASSERT_EQ(f.platform.metrics_requests().size(), 3u);

  const auto request = f.platform.metrics_requests()[0].request;
  EXPECT_EQ(request.user_app_id().user_id(), "user");
  EXPECT_EQ(request.user_app_id().app_id(), "app");
  ASSERT_EQ(request.runner_replica_task_metrics_size(), 1);
  const auto first = f.record(0);
  EXPECT_EQ(first.task_id(), "a1b2c3d4e5");
  EXPECT_EQ(first.frames_processed(), 1u);
  EXPECT_EQ(first.start_frame_time().value(), 2500u);
  // The message's annotations_failed adds failed (3) and dropped (2) annotations, while the debug
  // line below reports them apart.
  EXPECT_EQ(first.annotations_failed(), 5u);  // failed plus dropped
  EXPECT_EQ(first.avg_upload_latency().nanos(), 250'000'000);
  EXPECT_EQ(first.avg_stream_delay().nanos(), 100'000'000);
  EXPECT_EQ(first.upload_queue_size(), 2u);
  EXPECT_DOUBLE_EQ(first.current_frame_drop_chance(), 0.125);
  // The window starts at the fake clock's wall reading from when the collector was built. The
  // first window ends one 5 s advance later.
  EXPECT_EQ(first.start_time().seconds(), std::chrono::duration_cast<seconds>(opened.time_since_epoch()).count());
  EXPECT_EQ(first.end_time().seconds() - first.start_time().seconds(), 5);

  const auto second = f.record(1);
  EXPECT_EQ(second.frames_processed(), 0u);
  EXPECT_EQ(second.frames_dropped(), 1u);
  // A window with no delay or latency samples leaves those fields unset rather than sending zero.
  EXPECT_FALSE(second.has_avg_stream_delay());
  EXPECT_FALSE(second.has_avg_upload_latency());
  EXPECT_EQ(second.start_time().seconds(), first.end_time().seconds());
  const auto last = f.record(2);
  EXPECT_FALSE(last.has_start_frame_time());
  EXPECT_FALSE(last.has_end_frame_time());
  // The last window recorded nothing, yet the drop chance of 0.125 carries over from the first.
  EXPECT_DOUBLE_EQ(last.current_frame_drop_chance(), 0.125);

  // Each posted window is logged at debug level, prefixed here with the task id and the window's
  // frame time of 2.5 s, and lists every count and statistic in text form.
  EXPECT_EQ(capture.messages(LogLevel::kDebug).at(0),
            "[a1b2c3d4e5 0:00:02.500000] task metrics: frames_processed=1, frames_dropped=0, "
            "frames_skipped=0, annotations_uploaded=0, annotations_failed=3, annotations_dropped=2, "
            "avg_upload_latency=0.250s, max_upload_latency=0.250s, last_upload_latency=0.250s, "
            "avg_stream_delay=0.100s, max_stream_delay=0.100s, last_stream_delay=0.100s, "
            "upload_queue_size=2, current_frame_drop_chance=12.50%");

  // After stop, the uploader stays down and no wait is left pending on the clock.
  f.uploader->start();  // a stopped uploader never starts again
  EXPECT_FALSE(f.uploader->is_alive());
  EXPECT_EQ(f.clock->waiters(), 0u);
}

TEST(MetricsUploaderTest, StopBeforeFirstIntervalMakesExactlyOneUpload) {
  UploaderFixture f;
  f.collector->record_frame_processed(seconds(1), Duration(0));
  f.uploader->start();
  // Stopping before any interval passes still makes the thread post the open window once.
  f.uploader->stop(false);  // returns at once; the thread still uploads
  ASSERT_TRUE(f.platform.wait_for_metrics_requests(1));
  f.uploader->stop(true);
  EXPECT_FALSE(f.uploader->is_alive());
  EXPECT_EQ(f.platform.metrics_requests().size(), 1u);
  EXPECT_EQ(f.record(0).frames_processed(), 1u);

  // An uploader stopped before it ever started makes no upload, and a later start is refused.
  UploaderFixture never_started;
  never_started.uploader->stop(true);
  never_started.uploader->start();
  EXPECT_FALSE(never_started.uploader->is_alive());
  EXPECT_TRUE(never_started.platform.metrics_requests().empty());
}

// The handler fails the first call at the transport level, answers the second with a FAILURE
// status, and accepts the rest. Each outcome must lose only the window it carried.
TEST(MetricsUploaderTest, FailuresLoseOnlyTheirWindow) {
  LogCapture capture;
  UploaderFixture f;
  std::atomic<int> calls{0};
  f.platform.set_metrics_handler([&](const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall&) {
    UnaryOutcome<api::BaseResponse> outcome;
    const int n = calls++;
    if (n == 0) {
      outcome.code = grpc::StatusCode::UNAVAILABLE;
      outcome.details = "down";
    } else if (n == 1) {
      outcome.reply.mutable_status()->set_code(api::FAILURE);
      // The platform's text of any length reaches the log cut as a child's line is.
      outcome.reply.mutable_status()->set_description("nope" + std::string(1 << 20, 'x'));
    } else {
      outcome.reply.mutable_status()->set_code(api::SUCCESS);
    }
    return outcome;
  });
  f.uploader->start();
  f.collector->record_frame_processed(seconds(1), Duration(0));
  ASSERT_TRUE(f.next_interval(0));
  f.collector->record_frame_skipped(seconds(2), Duration(0));
  ASSERT_TRUE(f.next_interval(1));
  f.collector->record_frame_dropped(seconds(3));
  ASSERT_TRUE(f.next_interval(2));
  f.uploader->stop(true);

  // The second request holds only the second window's skipped frame, so the first window's
  // processed frame was discarded with its failed upload.
  EXPECT_EQ(f.record(1).frames_processed(), 0u);  // the failed window is not sent again
  EXPECT_EQ(f.record(1).frames_skipped(), 1u);
  EXPECT_EQ(f.record(2).frames_dropped(), 1u);
  // The transport failure is logged at error level, while the platform's refusal is logged as a
  // warning.
  const auto errors = capture.messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], testing::StartsWith("[a1b2c3d4e5] Failed to upload task metrics"));
  EXPECT_THAT(errors[0], HasSubstr("UNAVAILABLE"));
  const auto warnings = capture.messages(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning carries the status in protobuf text form, and the whole line, prefix included, is
  // cut at kMaxCapturedLineBytes.
  const std::string head = "[a1b2c3d4e5 0:00:02] Failed to upload task metrics: ";
  EXPECT_EQ(warnings[0], head + ("code: FAILURE\ndescription: \"nope" + std::string(1 << 20, 'x'))
                                    .substr(0, quorvane_protocol::runtime::kMaxCapturedLineBytes));
  // The access token given in the client options never appears in any captured log line.
  EXPECT_FALSE(capture.contains("secret-pat"));
}

// A frame time that cannot become a message leaves only its own field unset. The record is still
// posted with its other fields, and one warning names the field and the error.
TEST(MetricsUploaderTest, NegativeFrameTimeLeavesOnlyThatFieldUnset) {
  LogCapture capture;
  UploaderFixture f;
  f.collector->record_frame_dropped(-milliseconds(2));
  f.collector->record_frame_dropped(milliseconds(40));
  f.uploader->start();
  f.uploader->stop(true);
  ASSERT_EQ(f.platform.metrics_requests().size(), 1u);
  const auto record = f.record(0);
  EXPECT_FALSE(record.has_start_frame_time());
  EXPECT_EQ(record.end_frame_time().value(), 40u);
  EXPECT_EQ(record.frames_dropped(), 2u);
  EXPECT_THAT(capture.messages(LogLevel::kWarning),
              testing::ElementsAre("[a1b2c3d4e5 0:00:00.040000] Task metrics field start_frame_time left "
                                   "unset: Value out of range: -2"));
}

// stop(true) waits for the last upload only up to a limit on the uploader's clock. If that limit
// passes, it returns and leaves the thread running.
TEST(MetricsUploaderTest, TimedStopLeavesAHangingUploadSafelyBehind) {
  LogCapture capture;
  auto f = std::make_unique<UploaderFixture>();
  f->platform.set_metrics_handler([](const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall& call) {
    call.hang();
    return UnaryOutcome<api::BaseResponse>{};
  });
  f->uploader->start();
  ASSERT_TRUE(f->clock->wait_for_waiters(1));
  // The thread waits for the hanging request and for the stop's wait on the clock, then moves the
  // clock 10 s so the stop's limit expires.
  std::jthread timer([&platform = f->platform, clock = f->clock] {
    // Once the last upload hangs, the only wait on the fake clock is the stop's: let its limit pass.
    if (platform.wait_for_metrics_requests(1) && clock->wait_for_waiters(1)) clock->advance(seconds(10));
  });
  f->uploader->stop(true);  // returns after the 10 s limit although the upload hangs
  timer.join();
  ASSERT_EQ(f->platform.metrics_requests().size(), 1u);
  // The thread is still inside the hanging upload, so is_alive stays true after stop returns.
  EXPECT_TRUE(f->uploader->is_alive());

  // Drop every reference the test holds; the thread keeps what it uses alive.
  f->uploader.reset();
  f->collector.reset();
  f->client.reset();
  // Stopping the platform ends the hanging call. The thread then logs the failed upload using
  // objects the test no longer references.
  f->platform.stop();  // ends the hanging call: the upload fails and the thread ends
  // Polls for up to about ten seconds of real time for the thread's failure log line.
  for (int i = 0; i < 10000 && !capture.contains("Failed to upload task metrics"); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(capture.contains("Failed to upload task metrics"));
}

// A zero interval is refused at construction. The clock argument is left out here, so it is
// optional.
TEST(MetricsUploaderTest, RefusesAnIntervalWithoutPause) {
  UploaderFixture f;
  EXPECT_THROW(aat::MetricsUploader(f.collector, f.client, "i", "t", "m", Duration(0),
                                    std::make_shared<aat::Logger>(quorvane::shared_logger(), "t")),
               ValueError);
}

TEST(MetricsUploaderTest, HugeIntervalWaitsInsteadOfSpinning) {
  // Beyond what the waiting clock's nanoseconds can hold: a wait that wrapped around would return at
  // once and post windows without pause.
  UploaderFixture f(Duration::max());
  f.uploader->start();
  // Waits 500 ms of real time for any upload. Seeing none means the first interval's wait has not
  // returned.
  EXPECT_FALSE(f.platform.wait_for_metrics_requests(1, milliseconds(500)));
  f.uploader->stop(true);
  // Stop still makes the single last upload of the open window.
  EXPECT_EQ(f.platform.metrics_requests().size(), 1u);
}
