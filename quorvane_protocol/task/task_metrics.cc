#include "quorvane_protocol/task/task_metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "quorvane/api_stub.h"
#include "quorvane/client.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/stderr_capture.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/utf8.h"
#include "quorvane_protocol/task/task_logger.h"

namespace quorvane_protocol::task {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

// n / d rounded to the nearest integer, a half to the even one. d > 0.
int64_t divide_half_even(int64_t n, int64_t d) {
  int64_t q = n / d;
  int64_t r = n % d;
  if (r == 0) return q;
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
  if (!max) {
    max = sample;
    mean = sample;
    return;
  }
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
  message.set_nanos(static_cast<int32_t>((micros % kMicrosPerSecond) * 1000));
  return message;
}

std::optional<google::protobuf::Timestamp> TaskMetrics::timestamp_proto(
    std::optional<TimePoint> time) {
  if (!time) return std::nullopt;
  google::protobuf::Timestamp message;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*time);
  message.set_seconds(seconds.time_since_epoch().count());
  message.set_nanos(static_cast<int32_t>((*time - seconds).count() * 1000));
  return message;
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::frame_time_proto(
    std::optional<Duration> frame_time) {
  if (!frame_time) return std::nullopt;
  const double seconds = static_cast<double>(frame_time->count()) / kMicrosPerSecond;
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
  m_.start_time = clock_();
}

void MetricsCollector::update_frame_time(Duration frame_time) {
  if (!m_.start_frame_time) m_.start_frame_time = frame_time;
  m_.end_frame_time = frame_time;
}

void MetricsCollector::record_frame_processed(Duration frame_time, Duration delay) {
  std::lock_guard lock(lock_);
  ++m_.frames_processed;
  update_frame_time(frame_time);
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
  record_annotations_partly_uploaded(0, count, latency);
}

void MetricsCollector::record_annotations_partly_uploaded(int64_t uploaded, int64_t failed,
                                                          Duration latency) {
  std::lock_guard lock(lock_);
  m_.annotations_uploaded += uploaded;
  m_.annotations_failed += failed;
  ++m_.batches_failed;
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
    now = clock_();
    closed = m_;
    reset_cumulative_metrics(now);
  }
  // Asked outside the lock: the collector's lock stays a leaf.
  closed.upload_queue_size = pending_queue_size_ ? pending_queue_size_() : 0;
  closed.end_time = now;
  return closed;
}

// What the uploader thread touches; shared with it so it may outlive the uploader.
struct MetricsUploader::State {
  std::shared_ptr<MetricsCollector> metrics_collector;
  std::shared_ptr<quorvane::BaseClient> client;
  std::string task_id;
  Duration upload_interval;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<runtime::Clock> clock;
  runtime::Event stop_event;
  runtime::Event finished;
};

MetricsUploader::MetricsUploader(std::shared_ptr<MetricsCollector> metrics_collector,
                                 std::shared_ptr<quorvane::BaseClient> client, std::string input_id,
                                 std::string task_id, std::string model_version_id,
                                 Duration upload_interval, std::shared_ptr<Logger> logger,
                                 std::shared_ptr<runtime::Clock> clock)
    : state_(std::make_shared<State>()),
      input_id_(std::move(input_id)),
      model_version_id_(std::move(model_version_id)) {
  if (!metrics_collector) throw runtime::ValueError("metrics_collector must not be null");
  if (!client) throw runtime::ValueError("client must not be null");
  if (!logger) throw runtime::ValueError("logger must not be null");
  if (!clock) throw runtime::ValueError("clock must not be null");
  if (upload_interval <= Duration::zero()) {
    throw runtime::ValueError("upload_interval must be greater than 0");
  }
  state_->metrics_collector = std::move(metrics_collector);
  state_->client = std::move(client);
  state_->task_id = std::move(task_id);
  state_->upload_interval = upload_interval;
  state_->logger = std::move(logger);
  state_->clock = std::move(clock);
  thread_ = runtime::Thread("", [state = state_] { upload_loop(state); }, /*daemon=*/true);
}

MetricsUploader::~MetricsUploader() { state_->stop_event.set(); }

void MetricsUploader::start() {
  std::lock_guard lock(thread_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  try {
    thread_.start();
  } catch (...) {
    state_->finished.set();
    throw;
  }
}

void MetricsUploader::stop(bool wait, Duration timeout) {
  bool must_wait;
  {
    std::lock_guard lock(thread_mu_);
    stopped_ = true;
    must_wait = wait && started_ && !thread_.is_current();
  }
  state_->stop_event.set();
  if (must_wait) state_->finished.wait_for(to_clock_duration(timeout), *state_->clock);
}

bool MetricsUploader::is_alive() const noexcept {
  std::lock_guard lock(thread_mu_);
  return started_ && !state_->finished.is_set();
}

void MetricsUploader::upload_loop(const std::shared_ptr<State>& state) {
  struct MarkFinished {
    runtime::Event& finished;
    ~MarkFinished() { finished.set(); }
  } mark{state->finished};

  auto guarded_upload = [&state] {
    try {
      upload_metrics(*state);
    } catch (const std::exception&) {
      state->logger->exception("Failed to upload task metrics");
    }
  };
  while (!state->stop_event.wait_for(to_clock_duration(state->upload_interval), *state->clock)) {
    guarded_upload();
  }
  guarded_upload();
}

namespace {

// Sets a frame-time field, or leaves it unset with a warning when the frame time cannot be carried
// (below zero): the rest of the window still goes out.
template <typename Setter>
void set_frame_time(Logger& logger, FrameTime at, const char* field, std::optional<Duration> frame_time,
                    Setter setter) {
  try {
    if (auto message = TaskMetrics::frame_time_proto(frame_time)) setter(std::move(*message));
  } catch (const runtime::ValueError& e) {
    logger.warning(at, "Task metrics field %s left unset: %s", field, e.what());
  }
}

}  // namespace

void MetricsUploader::upload_metrics(State& state) {
  const TaskMetrics metrics = state.metrics_collector->pop();
  Logger& logger = *state.logger;
  const FrameTime at{metrics.end_frame_time};
  logger.debug(at,
               "task metrics: frames_processed=%d, frames_dropped=%d, frames_skipped=%d, "
               "annotations_uploaded=%d, annotations_failed=%d, annotations_dropped=%d, "
               "avg_upload_latency=%s, max_upload_latency=%s, last_upload_latency=%s, "
               "avg_stream_delay=%s, max_stream_delay=%s, last_stream_delay=%s, "
               "upload_queue_size=%d, current_frame_drop_chance=%s",
               metrics.frames_processed, metrics.frames_dropped, metrics.frames_skipped,
               metrics.annotations_uploaded, metrics.annotations_failed, metrics.annotations_dropped,
               metrics.avg_upload_latency_str(), metrics.max_upload_latency_str(),
               metrics.last_upload_latency_str(), metrics.avg_stream_delay_str(),
               metrics.max_stream_delay_str(), metrics.last_stream_delay_str(),
               metrics.upload_queue_size, metrics.current_frame_drop_chance_str());

  quorvane::api::PostRunnerReplicaTaskMetricsRequest request;
  // The texts come with the work item: a record holding one that is not UTF-8 would not serialize.
  request.mutable_user_app_id()->set_user_id(runtime::to_valid_utf8(state.client->user_app_id().user_id()));
  request.mutable_user_app_id()->set_app_id(runtime::to_valid_utf8(state.client->user_app_id().app_id()));
  quorvane::api::RunnerReplicaTaskMetrics* record = request.add_runner_replica_task_metrics();
  record->set_task_id(runtime::to_valid_utf8(state.task_id));
  if (auto m = metrics.start_time_proto()) *record->mutable_start_time() = std::move(*m);
  if (auto m = metrics.end_time_proto()) *record->mutable_end_time() = std::move(*m);
  set_frame_time(logger, at, "start_frame_time", metrics.start_frame_time,
                 [record](auto m) { *record->mutable_start_frame_time() = std::move(m); });
  set_frame_time(logger, at, "end_frame_time", metrics.end_frame_time,
                 [record](auto m) { *record->mutable_end_frame_time() = std::move(m); });
  record->set_frames_processed(static_cast<uint64_t>(metrics.frames_processed));
  record->set_frames_dropped(static_cast<uint64_t>(metrics.frames_dropped));
  record->set_frames_skipped(static_cast<uint64_t>(metrics.frames_skipped));
  record->set_annotations_uploaded(static_cast<uint64_t>(metrics.annotations_uploaded));
  // Annotations of batches dropped from the upload queue count as failed on the platform.
  record->set_annotations_failed(
      static_cast<uint64_t>(metrics.annotations_failed + metrics.annotations_dropped));
  if (auto m = metrics.avg_upload_latency_proto()) *record->mutable_avg_upload_latency() = std::move(*m);
  if (auto m = metrics.max_upload_latency_proto()) *record->mutable_max_upload_latency() = std::move(*m);
  if (auto m = metrics.last_upload_latency_proto()) *record->mutable_last_upload_latency() = std::move(*m);
  if (auto m = metrics.avg_stream_delay_proto()) *record->mutable_avg_stream_delay() = std::move(*m);
  if (auto m = metrics.max_stream_delay_proto()) *record->mutable_max_stream_delay() = std::move(*m);
  if (auto m = metrics.last_stream_delay_proto()) *record->mutable_last_stream_delay() = std::move(*m);
  record->set_upload_queue_size(static_cast<uint64_t>(metrics.upload_queue_size));
  record->set_current_frame_drop_chance(metrics.current_frame_drop_chance);

  const quorvane::api::BaseResponse reply = state.client->stub()->PostRunnerReplicaTaskMetrics(request);
  if (reply.status().code() != quorvane::api::SUCCESS) {
    // The platform's text, cut as a child's line is: its description may be of any length.
    logger.warning(at, "Failed to upload task metrics: %s",
                   runtime::valid_utf8_prefix(runtime::masked_text(reply.status()), runtime::kMaxCapturedLineBytes));
  }
}

}  // namespace quorvane_protocol::task
