#include "quorvane_protocol/task/task_logger.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/task_metrics.h"

namespace quorvane_protocol::task {

Logger::Logger(std::shared_ptr<quorvane::Logger> logger, std::string task_id)
    : logger_(std::move(logger)),
      task_id_(std::move(task_id)),
      shown_task_id_(runtime::escape_control_characters(task_id_)) {
  if (!logger_) throw runtime::ValueError("logger must not be null");
}

bool Logger::is_enabled_for(quorvane::LogLevel level) const noexcept {
  return logger_->is_enabled_for(level);
}

void Logger::log(quorvane::LogLevel level, std::string_view message) noexcept {
  std::string text;
  try {
    text = process(message);
  } catch (const std::exception& e) {
    report_logging_error(e.what(), message);
    return;
  }
  logger_->log(level, text);
}

std::string Logger::process(std::string_view message, std::optional<Duration> frame_time) const {
  std::string text = "[";
  text += shown_task_id_;
  if (frame_time) {
    text += ' ';
    text += runtime::format_timedelta(*frame_time);
  }
  text += "] ";
  text += message;
  return text;
}

FrameLogger::FrameLogger(std::shared_ptr<Logger> logger, double log_interval_seconds,
                         std::shared_ptr<MetricsCollector> metrics_collector, MonotonicClock clock)
    : logger_(std::move(logger)),
      log_interval_seconds_(log_interval_seconds),
      metrics_collector_(std::move(metrics_collector)),
      clock_(std::move(clock)) {
  if (!logger_) throw runtime::ValueError("logger must not be null");
  last_flush_time_ = now_seconds();
}

double FrameLogger::now_seconds() const {
  return static_cast<double>(clock_().count()) / 1e6;
}

void FrameLogger::drop(Duration frame_time, double frame_drop_chance) {
  // Checked before counting: a flush here closes the window that ends with the previous event.
  flush_if_frame_drop_chance_changed(frame_drop_chance);
  last_frame_time_ = frame_time;
  last_drop_chance_ = frame_drop_chance;
  ++dropped_count_;
  flush_if_time_passed();
  if (metrics_collector_) metrics_collector_->record_frame_dropped(frame_time);
}

void FrameLogger::skip(Duration frame_time, Duration delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  last_skip_delay_ = delay;
  ++skipped_count_;
  if (!flush_if_frame_drop_chance_changed(frame_drop_chance)) flush_if_time_passed();
  if (metrics_collector_) metrics_collector_->record_frame_skipped(frame_time, delay);
}

void FrameLogger::process(Duration frame_time, Duration delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  ++processed_count_;
  if (!flush_if_frame_drop_chance_changed(frame_drop_chance)) flush_if_time_passed();
  if (metrics_collector_) metrics_collector_->record_frame_processed(frame_time, delay);
}

bool FrameLogger::flush_if_frame_drop_chance_changed(double frame_drop_chance) {
  const double old = last_drop_frame_chance_;
  last_drop_frame_chance_ = frame_drop_chance;
  const double tolerance = std::max(1e-9 * std::max(std::fabs(old), std::fabs(frame_drop_chance)), 0.01);
  if (old == frame_drop_chance || std::fabs(old - frame_drop_chance) <= tolerance) return false;
  flush();
  return true;
}

bool FrameLogger::flush_if_time_passed() {
  if (now_seconds() - last_flush_time_ < log_interval_seconds_) return false;
  flush();
  return true;
}

void FrameLogger::flush() {
  const int64_t total = processed_count_ + dropped_count_ + skipped_count_;
  const FrameTime at{last_frame_time_};
  if (dropped_count_ > 0) {
    logger_->warning(at, "dropped %d out of %d packets due to frame drop chance of %s",
                     dropped_count_, total, runtime::format_percent(last_drop_chance_));
    dropped_count_ = 0;
  }
  if (skipped_count_ > 0) {
    logger_->warning(at, "skipped %d out of %d packets due to excessive delay of %s",
                     skipped_count_, total, runtime::format_seconds(last_skip_delay_));
    skipped_count_ = 0;
  }
  processed_count_ = 0;
  last_flush_time_ = now_seconds();
}

}  // namespace quorvane_protocol::task
