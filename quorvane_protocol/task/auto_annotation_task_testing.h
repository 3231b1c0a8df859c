// What tests read of an AutoAnnotationTask's state: its request data, its helpers, its child and its
// signals. For tests only; the library never includes this. Each reader returns what the task holds
// at the moment of the call and is safe where the member it reads is (the helpers and the request
// data are set before the task is shared; the child and the live-stream set-up by start()).
#pragma once

#include <memory>
#include <string>

#include "quorvane_protocol/task/auto_annotation_task.h"

namespace quorvane_protocol {

struct AutoAnnotationTaskTesting {
  using Task = AutoAnnotationTask;

  static const std::string& task_id(const Task& t) noexcept { return t.task_id_; }
  static const std::string& video_url(const Task& t) noexcept { return t.video_url_; }
  static const std::string& video_crossorigin(const Task& t) noexcept { return t.video_crossorigin_; }
  static const std::string& input_id(const Task& t) noexcept { return t.input_id_; }
  static const std::string& model_version_id(const Task& t) noexcept { return t.model_version_id_; }
  static int64_t sample_ms(const Task& t) noexcept { return t.sample_ms_; }
  static const std::shared_ptr<utils::auto_annotation_task::Logger>& logger(const Task& t) noexcept {
    return t.logger_;
  }
  static const std::shared_ptr<quorvane::Inputs>& client(const Task& t) noexcept { return t.client_; }
  static const std::shared_ptr<utils::auto_annotation_task::ConceptFilter>& concept_filter(const Task& t) noexcept {
    return t.concept_filter_;
  }
  static const std::shared_ptr<Task::UploadExecutor>& executor(const Task& t) noexcept { return t.executor_; }
  static const std::shared_ptr<utils::auto_annotation_task::MetricsCollector>& metrics_collector(
      const Task& t) noexcept {
    return t.metrics_collector_;
  }
  // Null for a fixed-size video and before start().
  static const std::shared_ptr<utils::auto_annotation_task::FrameDropChanceController>&
  frame_drop_chance_controller(const Task& t) noexcept {
    return t.frame_drop_chance_controller_;
  }
  static utils::Watchdog& watchdog(const Task& t) noexcept { return *t.watchdog_; }
  static bool is_livestream(const Task& t) noexcept { return t.is_livestream_; }
  // The ffmpeg child, null before start() has launched it.
  static runtime::ChildProcess* ffmpeg(const Task& t) noexcept { return t.ffmpeg_.get(); }
  // Whether start() has created the task thread.
  static bool has_thread(const Task& t) noexcept { return t.thread_.started(); }
  static bool stop_requested(const Task& t) noexcept { return t.stop_.is_set(); }
  static bool at_least_one_prediction_uploaded(const Task& t) noexcept {
    return t.at_least_one_prediction_uploaded_.is_set();
  }
};

}  // namespace quorvane_protocol
