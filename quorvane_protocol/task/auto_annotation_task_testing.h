// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of an AutoAnnotationTask's state: its request data, its helpers, its child and its
// signals. For tests only; the library never includes this. Each reader returns what the task holds
// at the moment of the call and is safe where the member it reads is (the helpers and the request
// data are set before the task is shared; the child and the live-stream set-up by start()). Once
// a finished task has given its parts back (parts_held() is empty), the readers of those parts find
// them null or empty.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quorvane_protocol/task/auto_annotation_task.h"

namespace quorvane_protocol::task {

struct AutoAnnotationTaskTesting {
  using Task = AutoAnnotationTask;

  static const std::string& task_id(const Task& t) noexcept { return t.task_id_; }
  static const std::string& video_url(const Task& t) noexcept { return t.video_url_; }
  static const std::string& video_crossorigin(const Task& t) noexcept { return t.video_crossorigin_; }
  static const std::string& input_id(const Task& t) noexcept { return t.input_id_; }
  static const std::string& model_version_id(const Task& t) noexcept { return t.model_version_id_; }
  static int64_t sample_ms(const Task& t) noexcept { return t.sample_ms_; }
  static const std::shared_ptr<task::Logger>& logger(const Task& t) noexcept {
    return t.logger_;
  }
  static const std::shared_ptr<quorvane::Inputs>& client(const Task& t) noexcept { return t.client_; }
  static const std::shared_ptr<task::ConceptFilter>& concept_filter(const Task& t) noexcept {
    return t.concept_filter_;
  }
  static const std::shared_ptr<Task::UploadExecutor>& executor(const Task& t) noexcept { return t.executor_; }
  static const std::shared_ptr<task::MetricsCollector>& metrics_collector(
      const Task& t) noexcept {
    return t.metrics_collector_;
  }
  // Null for a fixed-size video and before start().
  static const std::shared_ptr<task::FrameDropChanceController>&
  frame_drop_chance_controller(const Task& t) noexcept {
    return t.frame_drop_chance_controller_;
  }
  static task::Watchdog& watchdog(const Task& t) noexcept { return *t.watchdog_; }
  static bool is_livestream(const Task& t) noexcept { return t.is_livestream_; }
  // The ffmpeg child, null before start() has launched it.
  static runtime::ChildProcess* ffmpeg(const Task& t) noexcept { return t.ffmpeg_.get(); }
  // Whether start() has created the task thread.
  static bool has_thread(const Task& t) noexcept { return t.thread_.started(); }
  static bool stop_requested(const Task& t) noexcept { return t.stop_.is_set(); }
  static bool at_least_one_prediction_uploaded(const Task& t) noexcept {
    return t.at_least_one_prediction_uploaded_.is_set();
  }
  // The names of the parts that a finished task gives back and that `t` still holds; empty once it
  // has given them back. For a task that no thread stops meanwhile.
  static std::vector<std::string> parts_held(const Task& t) {
    std::vector<std::string> held;
    const auto note = [&held](bool holds, const char* name) {
      if (holds) held.emplace_back(name);
    };
    note(t.ffmpeg_ != nullptr, "ffmpeg child");
    note(t.client_ != nullptr, "client");
    note(t.child_output_redactor_ != nullptr, "redactor");
    note(t.concept_filter_ != nullptr, "concept filter");
    note(t.concept_filter_refresher_ != nullptr, "refresher");
    note(t.executor_ != nullptr, "upload executor");
    note(t.metrics_collector_ != nullptr, "metrics collector");
    note(t.metrics_uploader_ != nullptr, "metrics uploader");
    note(t.frame_logger_ != nullptr, "frame logger");
    note(t.watchdog_ != nullptr, "watchdog");
    note(t.frame_drop_chance_controller_ != nullptr, "frame-drop-chance controller");
    note(static_cast<bool>(t.random_), "drop-chance generator");
    note(t.thread_.joinable(), "task thread's stack");
    note(!t.video_url_.empty(), "video URL");
    note(!t.authorization_value_.empty(), "credential");
    return held;
  }
};

}  // namespace quorvane_protocol::task
