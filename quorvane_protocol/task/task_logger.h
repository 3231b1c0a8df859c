// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Log output of an auto-annotation task: the task's logger, which prefixes every line with the
// whole task id (and the frame time when one is given), and the frame logger, which summarises dropped and
// skipped frames and counts every frame event in the task's metrics.
#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/logging.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::task {

class MetricsCollector;

// The frame time a log line is about; absent for lines that concern no frame.
struct FrameTime {
  std::optional<Duration> value;
};

// The task's logger: an adapter over the shared logger that puts "[<task id>] " (or "[<task id>
// <frame time>] ") in front of every message. The id is shown whole, its control characters
// escaped: tasks whose ids begin alike ("camera01", "camera02") run side by side, and their lines
// must read apart. Being a quorvane::Logger it can be handed to the platform client, whose lines
// then carry the prefix too. Safe to use from several threads: it holds no state beyond what the
// constructor sets.
class Logger : public quorvane::Logger {
 public:
  // `logger` is the shared logger every line goes to (never null; shared, not owned alone).
  Logger(std::shared_ptr<quorvane::Logger> logger, std::string task_id);

  // The shared logger's answer for `level`.
  bool is_enabled_for(quorvane::LogLevel level) const noexcept override;
  // Writes "[prefix] message" to the shared logger. Never throws.
  void log(quorvane::LogLevel level, std::string_view message) noexcept override;

  // The level operations without a frame time (debug, info, warning, error, exception, fatal,
  // log_at) come from quorvane::Logger; these take the frame time first. Nothing is formatted when
  // the level is disabled. Never throw.
  using quorvane::Logger::debug;
  using quorvane::Logger::error;
  using quorvane::Logger::exception;
  using quorvane::Logger::info;
  using quorvane::Logger::warning;
  template <typename... Args>
  void debug(FrameTime frame_time, std::string_view format, const Args&... args) noexcept {
    emit_at(quorvane::LogLevel::kDebug, false, frame_time, format, args...);
  }
  template <typename... Args>
  void info(FrameTime frame_time, std::string_view format, const Args&... args) noexcept {
    emit_at(quorvane::LogLevel::kInfo, false, frame_time, format, args...);
  }
  template <typename... Args>
  void warning(FrameTime frame_time, std::string_view format, const Args&... args) noexcept {
    emit_at(quorvane::LogLevel::kWarning, false, frame_time, format, args...);
  }
  template <typename... Args>
  void error(FrameTime frame_time, std::string_view format, const Args&... args) noexcept {
    emit_at(quorvane::LogLevel::kError, false, frame_time, format, args...);
  }
  // Error level with the error in hand attached.
  template <typename... Args>
  void exception(FrameTime frame_time, std::string_view format, const Args&... args) noexcept {
    emit_at(quorvane::LogLevel::kError, true, frame_time, format, args...);
  }

  // "[a1b2c3d4e5] message", or "[a1b2c3d4e5 0:01:02.500000] message" with a frame time.
  std::string process(std::string_view message, std::optional<Duration> frame_time = {}) const;

  const std::string& task_id() const noexcept { return task_id_; }
  const std::shared_ptr<quorvane::Logger>& logger() const noexcept { return logger_; }

 private:
  template <typename... Args>
  void emit_at(quorvane::LogLevel level, bool with_trace, FrameTime frame_time,
               std::string_view format, const Args&... args) noexcept {
    if (!is_enabled_for(level)) return;
    std::string text;
    try {
      if constexpr (sizeof...(Args) == 0) {
        text.assign(format);
      } else {
        text = fmt::sprintf(format, args...);
      }
      text = process(text, frame_time.value);
    } catch (const std::exception& e) {
      report_logging_error(e.what(), format);
      return;
    }
    logger_->log_at(level, with_trace, "%s", text);
  }

  std::shared_ptr<quorvane::Logger> logger_;
  std::string task_id_;
  std::string shown_task_id_;  // the task id as every line shows it
};

// Summarises the frames that the frame reader drops and skips: a warning per kind at most once per
// `log_interval_seconds`, and at once when the frame drop chance moves by more than 0.01 between two
// events; every event also goes to the metrics collector when one is set. Not safe for concurrent
// use: it belongs to the task thread.
class FrameLogger {
 public:
  // `logger` must not be null. `metrics_collector` may be null. `clock` is the monotonic clock
  // that times the windows.
  explicit FrameLogger(std::shared_ptr<Logger> logger, double log_interval_seconds = 1.0,
                       std::shared_ptr<MetricsCollector> metrics_collector = nullptr,
                       MonotonicClock clock = monotonic_now);

  // A frame dropped at random because of the frame drop chance.
  void drop(Duration frame_time, double frame_drop_chance);
  // A frame skipped because the stream is late by `delay`.
  void skip(Duration frame_time, Duration delay, double frame_drop_chance);
  // A frame passed on to prediction.
  void process(Duration frame_time, Duration delay, double frame_drop_chance);

  // Logs the window's summaries (dropped first, then skipped) and opens a new window.
  void flush();

 private:
  bool flush_if_frame_drop_chance_changed(double frame_drop_chance);
  bool flush_if_time_passed();
  double now_seconds() const;

  std::shared_ptr<Logger> logger_;
  double log_interval_seconds_;
  std::shared_ptr<MetricsCollector> metrics_collector_;
  MonotonicClock clock_;
  int64_t dropped_count_ = 0;
  int64_t skipped_count_ = 0;
  int64_t processed_count_ = 0;
  Duration last_frame_time_{0};
  double last_drop_frame_chance_ = 0.0;
  double last_flush_time_ = 0.0;
  double last_drop_chance_ = 0.0;  // the chance passed with the most recent drop
  Duration last_skip_delay_{0};    // the delay passed with the most recent skip
};

}  // namespace quorvane_protocol::task
