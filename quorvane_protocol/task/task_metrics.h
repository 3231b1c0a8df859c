// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Metrics of one auto-annotation task: the window record, the collector that fills it from the
// task's threads, and the uploader that posts each closed window to the platform.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane {
class BaseClient;
}

namespace quorvane_protocol::task {

// The plain record of one metrics window. A value type: copies share nothing. Not synchronised;
// the collector guards its working copy and hands out copies that belong to one thread.
struct TaskMetrics {
  int64_t frames_processed = 0;
  int64_t frames_dropped = 0;
  int64_t frames_skipped = 0;
  int64_t annotations_uploaded = 0;
  int64_t annotations_failed = 0;
  int64_t annotations_dropped = 0;
  int64_t batches_uploaded = 0;
  int64_t batches_failed = 0;
  int64_t batches_dropped = 0;
  std::optional<Duration> avg_upload_latency;
  std::optional<Duration> max_upload_latency;
  std::optional<Duration> last_upload_latency;
  std::optional<Duration> avg_stream_delay;
  std::optional<Duration> max_stream_delay;
  std::optional<Duration> last_stream_delay;
  int64_t upload_queue_size = 0;
  double current_frame_drop_chance = 0.0;
  std::optional<Duration> start_frame_time;
  std::optional<Duration> end_frame_time;
  std::optional<TimePoint> start_time;
  std::optional<TimePoint> end_time;

  // Seconds texts ("0.250s", "N/A" when absent) of the six latency and delay statistics.
  std::string avg_upload_latency_str() const { return seconds_str(avg_upload_latency); }
  std::string max_upload_latency_str() const { return seconds_str(max_upload_latency); }
  std::string last_upload_latency_str() const { return seconds_str(last_upload_latency); }
  std::string avg_stream_delay_str() const { return seconds_str(avg_stream_delay); }
  std::string max_stream_delay_str() const { return seconds_str(max_stream_delay); }
  std::string last_stream_delay_str() const { return seconds_str(last_stream_delay); }
  // The drop chance as a percentage with two decimals ("12.50%").
  std::string current_frame_drop_chance_str() const;

  // New messages for the platform record; nullopt when the field is absent.
  std::optional<google::protobuf::Duration> avg_upload_latency_proto() const {
    return duration_proto(avg_upload_latency);
  }
  std::optional<google::protobuf::Duration> max_upload_latency_proto() const {
    return duration_proto(max_upload_latency);
  }
  std::optional<google::protobuf::Duration> last_upload_latency_proto() const {
    return duration_proto(last_upload_latency);
  }
  std::optional<google::protobuf::Duration> avg_stream_delay_proto() const {
    return duration_proto(avg_stream_delay);
  }
  std::optional<google::protobuf::Duration> max_stream_delay_proto() const {
    return duration_proto(max_stream_delay);
  }
  std::optional<google::protobuf::Duration> last_stream_delay_proto() const {
    return duration_proto(last_stream_delay);
  }
  std::optional<google::protobuf::Timestamp> start_time_proto() const {
    return timestamp_proto(start_time);
  }
  std::optional<google::protobuf::Timestamp> end_time_proto() const {
    return timestamp_proto(end_time);
  }
  // Whole milliseconds of the frame time; nullopt when absent. Throws ValueError ("Value out of
  // range: -2") when the milliseconds come out below zero, which the unsigned field cannot carry.
  std::optional<google::protobuf::UInt64Value> end_frame_time_proto() const {
    return frame_time_proto(end_frame_time);
  }

  // "N/A" for an absent duration, else its seconds with three decimals and "s" ("-0.000s" keeps
  // the sign of a tiny negative duration).
  static std::string seconds_str(std::optional<Duration> duration);
  // Seconds truncated toward zero and the rest as nanos, both with the duration's sign.
  static std::optional<google::protobuf::Duration> duration_proto(std::optional<Duration> duration);
  // Seconds since the Unix epoch (floored) and non-negative nanos.
  static std::optional<google::protobuf::Timestamp> timestamp_proto(std::optional<TimePoint> time);
  // Seconds as a double times 1000, truncated toward zero (so 1.001 s gives 1000).
  static std::optional<google::protobuf::UInt64Value> frame_time_proto(
      std::optional<Duration> frame_time);
};

// Accumulates a task's metrics in windows. Safe to use from several threads: every operation
// takes the collector's own lock, a leaf lock under which no other lock is taken.
class MetricsCollector {
 public:
  // Reads the number of batches waiting in the upload queue. Called without the collector's lock.
  using PendingQueueSizeFn = std::function<int64_t()>;

  // Opens the first window at clock(). The collector keeps what `pending_queue_size` captures
  // alive for as long as it lives.
  explicit MetricsCollector(PendingQueueSizeFn pending_queue_size, WallClock clock = utc_now);

  // Builds the pending-size reader from an upload executor that offers get_pending_queue_size();
  // the collector shares ownership of the executor.
  template <typename Executor>
  explicit MetricsCollector(std::shared_ptr<Executor> upload_executor, WallClock clock = utc_now)
      : MetricsCollector(
            [executor = std::move(upload_executor)] {
              return static_cast<int64_t>(executor->get_pending_queue_size());
            },
            std::move(clock)) {}

  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  void record_frame_processed(Duration frame_time, Duration delay);
  void record_frame_skipped(Duration frame_time, Duration delay);
  void record_frame_dropped(Duration frame_time);
  void record_annotations_uploaded(int64_t count, Duration latency);
  void record_annotations_failed(int64_t count, Duration latency);
  // A batch of which the platform refused `failed` annotations and took the other `uploaded`: both
  // counts, one latency sample, and the batch counted as failed.
  void record_annotations_partly_uploaded(int64_t uploaded, int64_t failed, Duration latency);
  void record_batch_dropped(int64_t count);
  void update_frame_drop_chance(double frame_drop_chance);

  // Closes the current window and opens the next one at the same instant. Returns the closed
  // window as an independent copy owned by the caller, with upload_queue_size read after the lock
  // was released and end_time set. An error of the pending-size reader propagates (the window is
  // closed all the same).
  TaskMetrics pop();

 private:
  void update_frame_time(Duration frame_time);
  void reset_cumulative_metrics(TimePoint new_start_time);

  PendingQueueSizeFn pending_queue_size_;
  WallClock clock_;
  std::mutex lock_;
  TaskMetrics m_;
  int64_t stream_delay_count_ = 0;
  int64_t upload_latency_count_ = 0;
};

class Logger;

// Posts a task's metrics windows to the platform: one window per upload interval from a daemon
// thread, and one last window when stopped. Safe to use from several threads. The thread shares
// ownership of the collector, the client, the logger and the clock, so a stop whose wait runs out
// never leaves it on freed memory. Once stopped, an uploader never starts again.
class MetricsUploader {
 public:
  // Stores everything and starts nothing. Throws ValueError "upload_interval must be greater than
  // 0" for an interval of zero or less (the thread would post without pausing); the pointers must
  // not be null. `input_id` and `model_version_id` are kept for the record only.
  MetricsUploader(std::shared_ptr<MetricsCollector> metrics_collector,
                  std::shared_ptr<quorvane::BaseClient> client, std::string input_id,
                  std::string task_id, std::string model_version_id, Duration upload_interval,
                  std::shared_ptr<Logger> logger,
                  std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock());
  // Asks the thread to end (it still makes its last upload) without waiting.
  ~MetricsUploader();
  MetricsUploader(const MetricsUploader&) = delete;
  MetricsUploader& operator=(const MetricsUploader&) = delete;

  // Starts the thread: its first upload comes one interval later. Does nothing while the thread
  // runs and nothing after stop(). Throws std::system_error when no thread can be created.
  void start();

  // Asks the thread to end after one last upload; with `wait`, waits for it at most `timeout`
  // (measured on the uploader's clock) and returns after that even when the upload hangs. Safe
  // from any thread, more than once, and before start().
  void stop(bool wait = true, Duration timeout = std::chrono::seconds(10));

  // True from start() until the thread has made its last upload (what stop(true) waits for).
  bool is_alive() const noexcept;

  const std::string& input_id() const noexcept { return input_id_; }
  const std::string& model_version_id() const noexcept { return model_version_id_; }

 private:
  struct State;
  static void upload_loop(const std::shared_ptr<State>& state);
  static void upload_metrics(State& state);

  std::shared_ptr<State> state_;
  std::string input_id_;
  std::string model_version_id_;
  mutable std::mutex thread_mu_;  // serialises start() with stop() and is_alive()
  bool started_ = false;
  bool stopped_ = false;
  runtime::Thread thread_;
};

}  // namespace quorvane_protocol::task
