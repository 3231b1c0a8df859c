/*
 * Gathers a streaming annotation task's metrics over windows. Each record_* call takes the
 * collector's lock and updates counters in m_, the window's frame-time span, and running
 * last/max/mean statistics. pop() copies the window under the lock and resets it, using one clock
 * reading as both the closed window's end and the next window's start. TaskMetrics' static helpers
 * turn optional durations and times into display strings or protobuf messages; an absent value
 * gives "N/A" or no message.
 */
#include "quorvane_protocol/utils/auto_annotation_task/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol::utils::auto_annotation_task {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

// n / d rounded to the nearest integer, a half to the even one. d > 0.
int64_t divide_half_even(int64_t n, int64_t d) {
  // Example: n = 7, d = 2 gives q = 3, r = 1; twice = 2 equals d and q is odd, so q becomes 4.
  // With n = -7, q = -3, r = -1, and the tie moves q to -4. With n = -5, q = -2 is even and stays.
  int64_t q = n / d;
  int64_t r = n % d;
  if (r == 0) return q;
  // Because d > 0, a negative r means n was negative, so rounding up in magnitude moves q away
  // from zero in r's direction.
  const int64_t twice = 2 * std::llabs(r);
  const bool negative = r < 0;
  if (twice > d || (twice == d && (q % 2 != 0))) q += negative ? -1 : 1;
  return q;
}

// One running statistic (last, max, mean over `count` samples) of a metrics window.
void add_sample(Duration sample, int64_t& count, std::optional<Duration>& last,
                std::optional<Duration>& max, std::optional<Duration>& mean) {
  last = sample;
  ++count;
  // The window's first sample seeds both max and mean, with count now 1; reset clears all three
  // together, so mean is present whenever max is.
  if (!max) {
    max = sample;
    mean = sample;
    return;
  }
  // The mean is updated incrementally as mean += (sample - mean) / count, rounded half-even at
  // each step. Example: mean 10, sample 13, count 2 gives 3 / 2 = 1.5, rounded to 2, so the mean
  // becomes 12.
  if (sample > *max) max = sample;
  *mean += Duration(divide_half_even((sample - *mean).count(), count));
}

}  // namespace

std::string TaskMetrics::current_frame_drop_chance_str() const {
  return runtime::format_percent(current_frame_drop_chance);
}

std::string TaskMetrics::seconds_str(std::optional<Duration> duration) {
  if (!duration) return "N/A";
  return runtime::format_seconds(*duration);
}

std::optional<google::protobuf::Duration> TaskMetrics::duration_proto(
    std::optional<Duration> duration) {
  if (!duration) return std::nullopt;
  google::protobuf::Duration message;
  const int64_t micros = duration->count();
  // C++ division truncates toward zero, so seconds and nanos share the duration's sign.
  message.set_seconds(micros / kMicrosPerSecond);
  // The remainder keeps the sign of micros. Example: -1,500,000 µs gives seconds -1 and nanos
  // -500,000,000.
  message.set_nanos(static_cast<int32_t>((micros % kMicrosPerSecond) * 1000));
  return message;
}

std::optional<google::protobuf::Timestamp> TaskMetrics::timestamp_proto(
    std::optional<TimePoint> time) {
  if (!time) return std::nullopt;
  google::protobuf::Timestamp message;
  // Flooring keeps nanos nonnegative for times before the epoch. Example: -0.25 s gives seconds -1
  // and nanos 750,000,000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*time);
  message.set_seconds(seconds.time_since_epoch().count());
  message.set_nanos(static_cast<int32_t>((*time - seconds).count() * 1000));
  return message;
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::frame_time_proto(
    std::optional<Duration> frame_time) {
  if (!frame_time) return std::nullopt;
  const double seconds = static_cast<double>(frame_time->count()) / kMicrosPerSecond;
  // Truncation toward zero makes 1,999 µs give 1 ms, and -500 µs give 0. Only frame times of -1 ms
  // or less throw.
  const double millis = std::trunc(seconds * 1000.0);
  if (millis < 0) {
    throw runtime::ValueError(fmt::format("Value out of range: {}", static_cast<int64_t>(millis)));
  }
  google::protobuf::UInt64Value message;
  message.set_value(static_cast<uint64_t>(millis));
  return message;
}

MetricsCollector::MetricsCollector(PendingQueueSizeFn pending_queue_size, WallClock clock)
    : pending_queue_size_(std::move(pending_queue_size)), clock_(std::move(clock)) {
  // The first window runs from construction until the first pop().
  m_.start_time = clock_();
}

// Callers hold the lock. start_frame_time keeps the window's first frame time, and end_frame_time
// keeps the latest.
void MetricsCollector::update_frame_time(Duration frame_time) {
  if (!m_.start_frame_time) m_.start_frame_time = frame_time;
  m_.end_frame_time = frame_time;
}

void MetricsCollector::record_frame_processed(Duration frame_time, Duration delay) {
  std::lock_guard lock(lock_);
  ++m_.frames_processed;
  update_frame_time(frame_time);
  // Processed and skipped frames share the stream-delay statistics; dropped frames do not add a
  // delay.
  add_sample(delay, stream_delay_count_, m_.last_stream_delay, m_.max_stream_delay,
             m_.avg_stream_delay);
}

void MetricsCollector::record_frame_skipped(Duration frame_time, Duration delay) {
  std::lock_guard lock(lock_);
  ++m_.frames_skipped;
  update_frame_time(frame_time);
  add_sample(delay, stream_delay_count_, m_.last_stream_delay, m_.max_stream_delay,
             m_.avg_stream_delay);
}

void MetricsCollector::record_frame_dropped(Duration frame_time) {
  std::lock_guard lock(lock_);
  ++m_.frames_dropped;
  update_frame_time(frame_time);
}

void MetricsCollector::record_annotations_uploaded(int64_t count, Duration latency) {
  std::lock_guard lock(lock_);
  m_.annotations_uploaded += count;
  ++m_.batches_uploaded;
  add_sample(latency, upload_latency_count_, m_.last_upload_latency, m_.max_upload_latency,
             m_.avg_upload_latency);
}

void MetricsCollector::record_annotations_failed(int64_t count, Duration latency) {
  std::lock_guard lock(lock_);
  m_.annotations_failed += count;
  ++m_.batches_failed;
  // Failed uploads feed the same latency statistics as successful ones.
  add_sample(latency, upload_latency_count_, m_.last_upload_latency, m_.max_upload_latency,
             m_.avg_upload_latency);
}

void MetricsCollector::record_batch_dropped(int64_t count) {
  std::lock_guard lock(lock_);
  m_.annotations_dropped += count;
  ++m_.batches_dropped;
}

void MetricsCollector::update_frame_drop_chance(double frame_drop_chance) {
  std::lock_guard lock(lock_);
  m_.current_frame_drop_chance = frame_drop_chance;
}

// Called with the lock held. current_frame_drop_chance is not reset, so it carries into the next
// window.
void MetricsCollector::reset_cumulative_metrics(TimePoint new_start_time) {
  m_.frames_processed = m_.frames_dropped = m_.frames_skipped = 0;
  m_.annotations_uploaded = m_.annotations_failed = m_.annotations_dropped = 0;
  m_.batches_uploaded = m_.batches_failed = m_.batches_dropped = 0;
  upload_latency_count_ = 0;
  m_.avg_upload_latency.reset();
  m_.max_upload_latency.reset();
  m_.last_upload_latency.reset();
  stream_delay_count_ = 0;
  m_.avg_stream_delay.reset();
  m_.max_stream_delay.reset();
  m_.last_stream_delay.reset();
  m_.start_frame_time.reset();
  m_.end_frame_time.reset();
  m_.start_time = new_start_time;
}

TaskMetrics MetricsCollector::pop() {
  TaskMetrics closed;
  TimePoint now;
  {
    std::lock_guard lock(lock_);
    // The clock is read under the lock, so the next window starts exactly where the closed one
    // ends.
    now = clock_();
    closed = m_;
    reset_cumulative_metrics(now);
  }
  // Asked outside the lock: the collector's lock stays a leaf.
  closed.upload_queue_size = pending_queue_size_ ? pending_queue_size_() : 0;
  closed.end_time = now;
  return closed;
}

}  // namespace quorvane_protocol::utils::auto_annotation_task
