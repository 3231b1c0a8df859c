// The task thread's run: activation wait, frame loop with the prediction of each frame through the
// runner's model, end of stream, error path and final steps, and the reaction to an inactive
// time-of-day schedule.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/concept_filter.h"
#include "quorvane_protocol/task/concept_filter_refresher.h"
#include "quorvane_protocol/task/nut_demuxer.h"
#include "quorvane_protocol/task/picture_end_probe.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "quorvane_protocol/task/video_metadata.h"
#include "quorvane_protocol/task/time_of_day.h"
#include "quorvane_protocol/task/watchdog.h"

namespace quorvane_protocol::task {

namespace api = quorvane::api;

void AutoAnnotationTask::_run(int fd) {
  // Marks the body's end for waiting stops, however it ends.
  struct RunEnded {
    AutoAnnotationTask& task;
    ~RunEnded() {
      std::lock_guard lock(task.final_mu_);
      task.final_steps_begun_ = true;
      task.run_ended_ = true;
      task.final_cv_.notify_all();
    }
  } run_ended{*this};

  std::exception_ptr unhandled;
  std::shared_ptr<RunBatcher> batcher;
  try {
    batcher = std::make_shared<RunBatcher>(settings_.ANNOTATIONS_UPLOAD_BATCH_SIZE,
                                           settings_.ANNOTATIONS_UPLOAD_BATCH_INTERVAL,
                                           [clock = clock_] { return clock->monotonic(); });
    run_active(fd, batcher);
  } catch (const std::exception& error) {
    // A stop is no failure, whatever it cut short.
    if (!stopped_quietly(error)) {
      try {
        logger_->exception("Auto-annotation task %s failed.", task_id_);
        if (batcher && claim_outcome()) {
          const AnnotationMetadata details = {{"details", error.what()}};
          send_notice(std::nullopt, "task-failed", *batcher, true, &details, /*unless_stopped=*/true);
        }
      } catch (const std::exception& notice_error) {
        if (!stopped_quietly(notice_error)) unhandled = std::current_exception();
      } catch (...) {
        unhandled = std::current_exception();
      }
    }
  } catch (...) {
    // Interrupts and exit requests are not failures of the run; they still get the final steps.
    unhandled = std::current_exception();
  }

  try {
    final_steps();
  } catch (...) {
    if (!unhandled) unhandled = std::current_exception();
  }
  release_when_finished(/*cleanup_waited=*/false, /*task_thread_done=*/true);
  // Said before it is so: whoever sees the task done finds the line logged.
  logger_->info("Auto-annotation task %s done.", task_id_);
  done_.set();
  if (unhandled) std::rethrow_exception(unhandled);
}

void AutoAnnotationTask::run_active(int fd, const std::shared_ptr<RunBatcher>& batcher) {
  // A stop that came first has already cleaned up; a restarted uploader would post empty windows.
  if (!stop_.is_set()) metrics_uploader_->start();
  watchdog_->start();

  const bool active = concept_filter_refresher_->wait_for_task_activation(
      settings_.TIME_OF_DAY_INACTIVE_MAX_WAIT, settings_.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL,
      [this, batcher] { _on_task_inactive(*batcher, false); });
  if (!active) return;

  if (!send_notice(std::nullopt, "task-active", *batcher, true, nullptr, /*unless_stopped=*/true)) return;
  const std::weak_ptr<AutoAnnotationTask> weak = weak_from_this();
  concept_filter_refresher_->set_inactive_callback([weak, batcher] {
    auto task = weak.lock();
    if (!task) return;
    try {
      task->_on_task_inactive(*batcher, true);
    } catch (const std::exception& error) {
      if (!task->stopped_quietly(error)) throw;
    }
  });
  concept_filter_refresher_->start();
  bool attempted = false;
  bool succeeded = false;
  bool submitted = false;

  try {
    // Read with a wait that also watches ffmpeg's end: whatever it leaves holding the pipe (a
    // wrapper's child that left its group) cannot hold the run, or a stop, after it has ended.
    const std::unique_ptr<VideoPacketSource> container =
        ffmpeg_ && ffmpeg_->stdout_fd() == fd ? open_nut_demuxer(*ffmpeg_) : open_nut_demuxer(fd);
    for (const Frame& frame : _read_frames(*container)) {
      frame_step(frame, *batcher, attempted, succeeded, submitted);
    }
  } catch (const std::exception&) {
    // A stream that a failing ffmpeg cut short reads as corrupt: the failure to report is ffmpeg's.
    throw_if_ffmpeg_failed(fd);
    throw;
  }

  if (stop_.is_set()) return;
  throw_if_ffmpeg_failed(fd);
  // ffmpeg takes a body that its server cut short for the end of the video.
  if (std::optional<std::string> missing = picture_not_delivered()) throw runtime::RuntimeError(*missing);
  if (attempted && !succeeded) throw runtime::RuntimeError("All predictions failed.");
  _async_upload_annotations(*batcher, true);
  logger_->debug("waiting for all annotation uploads to finish...");
  executor_->wait_until_idle(&stop_);
  if (stop_.is_set() || executor_->is_shutdown()) return;
  if (submitted && !at_least_one_prediction_uploaded_.is_set()) {
    throw runtime::RuntimeError("All predicted annotations failed.");
  }
  if (!claim_outcome()) return;
  _send_notice(std::nullopt, "task-completed", *batcher, true);
}

bool AutoAnnotationTask::claim_outcome() {
  std::lock_guard lock(final_mu_);
  if (stop_.is_set()) return false;
  outcome_claimed_ = true;
  return true;
}

namespace {

// How long the question to ffprobe about the input's end may take.
constexpr std::chrono::seconds kEndProbeTimeout{FFPROBE_METADATA_TIMEOUT_SECONDS};

// "1 segment", "2 segments".
std::string segments_text(int count) {
  return std::to_string(count) + (count == 1 ? " segment" : " segments");
}

}  // namespace

std::optional<std::string> AutoAnnotationTask::picture_not_delivered() {
  if (is_livestream_) return std::nullopt;
  // What ffmpeg wrote last is counted once its capture has reached the end.
  if (ffmpeg_) ffmpeg_->stderr_tail(runtime::kPipeGraceAfterExit);
  const Duration sample_period = std::chrono::milliseconds(sample_ms_);
  const int unopened = [this] {
    std::lock_guard lock(unopened_segments_->mu);
    return static_cast<int>(unopened_segments_->segments.size());
  }();
  if (unopened > 0) {
    const std::string cause = ": ffmpeg could not open " + segments_text(unopened) + " of its playlist.";
    if (!expected_picture_) return "The video stream lacks part of the video" + cause;
    const Duration start = expected_picture_->start;
    const Duration end = start + expected_picture_->duration;
    // A stretch longer than the frames' own spacing, and than the sampling's, is a hole.
    const Duration hole = std::max(coverage_.shortest_interval(), sample_period) + std::chrono::milliseconds(100);
    std::vector<PictureSpan> missing;
    if (!coverage_.first()) {
      missing.push_back({start, end});
    } else {
      if (*coverage_.first() - start > hole) missing.push_back({start, *coverage_.first()});
      if (end - *coverage_.end() > hole) missing.push_back({*coverage_.end(), end});
      // Each segment that never came leaves one hole at most.
      const size_t holes_left = static_cast<size_t>(std::max<int>(unopened - static_cast<int>(missing.size()), 0));
      std::vector<PictureSpan> gaps = coverage_.widest_gaps(hole);
      if (gaps.size() > holes_left) gaps.resize(holes_left);
      missing.insert(missing.end(), gaps.begin(), gaps.end());
    }
    std::sort(missing.begin(), missing.end(),
              [](const PictureSpan& a, const PictureSpan& b) { return a.from < b.from; });
    std::string spans;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) spans += i + 1 == missing.size() ? " and " : ", ";
      spans += runtime::format_timedelta(missing[i].from - start) + " to " +
               runtime::format_timedelta(missing[i].to - start);
    }
    return "The video stream lacks " + (spans.empty() ? std::string("part") : spans) + " of its probed duration of " +
           runtime::format_timedelta(expected_picture_->duration) + cause;
  }

  if (!expected_picture_) return std::nullopt;
  // The last frame lasts about as long as the one before it. Some slack covers what is no gap in
  // the picture: a span the container only estimates.
  const Duration duration = expected_picture_->duration;
  const Duration frames_end = coverage_.end().value_or(expected_picture_->start);
  const Duration end = std::max(frames_end - expected_picture_->start, Duration(0));
  const Duration slack = std::max<Duration>(std::chrono::seconds(2), duration / 50);
  if (duration - end <= slack) return std::nullopt;
  // The probed span counts the last frame's own duration, which ffmpeg's output does not tell: a
  // last frame shown for long is no cut. ffprobe tells whether the picture goes on past the last
  // frame received (by more than a frame's, or a sample's, spacing).
  const Duration last = coverage_.last().value_or(expected_picture_->start - Duration(1));
  const Duration spacing = std::max(coverage_.last_interval(), sample_period) + std::chrono::milliseconds(1);
  const std::string api_key = input_access_.send_credential ? authorization_value_ : "";
  const PictureAfter after = probe_picture_after(input_access_.url, logger_, api_key, settings_.FFMPEG_PROTOCOL_WHITELIST,
                                                 expected_picture_->stream_index, last + spacing,
                                                 expected_picture_->start + duration,
                                                 std::max<Duration>(spacing, std::chrono::milliseconds(100)),
                                                 kEndProbeTimeout, probe_canceller_);
  if (after == PictureAfter::kNo) {
    logger_->debug("The video stream ended at %s with the picture's last frame, shown to its probed duration of %s",
                   runtime::format_timedelta(end), runtime::format_timedelta(duration));
    return std::nullopt;
  }
  return "The video stream ended at " + runtime::format_timedelta(end) + ", " +
         runtime::format_timedelta(duration - end) + " before its probed duration of " +
         runtime::format_timedelta(duration) + ": its source ended it early.";
}

void AutoAnnotationTask::frame_step(const Frame& frame, RunBatcher& batcher, bool& attempted,
                                    bool& succeeded, bool& submitted) {
  if (frame.data.empty()) {
    _send_notice(frame.frame_time, "skipping-frames", batcher);
    return;
  }
  attempted = true;
  api::RunnerItemOutput runner_item_output = _predict_frame(frame.data);
  const api::Status& output_status = runner_item_output.multi_output_response().status();
  if (output_status.code() != api::SUCCESS) {
    logger_->error(FrameTime{frame.frame_time}, "failed to predict frame: %s",
                   runtime::masked_text(output_status));
    _send_notice(frame.frame_time, "predict-failure", batcher);
    return;
  }
  succeeded = true;
  bool has_data = false;
  for (api::Output& entry : *runner_item_output.mutable_multi_output_response()->mutable_outputs()) {
    // A box with a NaN or infinite corner has no place in the frame or in a zone: it is dropped
    // before the filter tests it, so one bad box never fails the run.
    if (std::optional<api::BoundingBox> dropped = drop_non_finite_boxes(*entry.mutable_data());
        dropped && !non_finite_box_warned_) {
      non_finite_box_warned_ = true;
      logger_->warning(FrameTime{frame.frame_time},
                       "dropping bounding box with a coordinate that is not a finite number (top row %s, left "
                       "column %s, bottom row %s, right column %s); later ones are dropped without a warning",
                       runtime::format_float(dropped->top_row()), runtime::format_float(dropped->left_col()),
                       runtime::format_float(dropped->bottom_row()), runtime::format_float(dropped->right_col()));
    }
    if (concept_filter_->filter(*entry.mutable_data())) {
      submitted = true;
      AnnotationBatch annotations = _make_annotations(frame.frame_time, entry.mutable_data());
      std::lock_guard lock(batcher.mu);
      batcher.batcher.add(std::move(annotations));
      has_data = true;
    }
  }
  if (!has_data) {
    _send_notice(frame.frame_time, "empty-frames", batcher);
  } else {
    _async_upload_annotations(batcher);
  }
}

api::RunnerItemOutput AutoAnnotationTask::_predict_frame(const std::string& image_data) {
  api::RunnerItem item;
  item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(image_data);
  return runner_.runner_item_predict(item);
}

void AutoAnnotationTask::final_steps() {
  bool stop_requested;
  {
    std::lock_guard lock(final_mu_);
    final_steps_begun_ = true;
    stop_requested = stop_.is_set();
    child_ended_by_task_ = !stop_requested;
    final_cv_.notify_all();
  }
  // With a stop requested, the stopper ends the child and cleans up.
  if (stop_requested) {
    logger_->debug("Auto-annotation task %s stopped.", task_id_);
    return;
  }
  std::exception_ptr error;
  try {
    end_child_from_task_thread();
  } catch (...) {
    error = std::current_exception();
  }
  _cleanup(true);
  if (error) std::rethrow_exception(error);
}

bool AutoAnnotationTask::stopped_quietly(const std::exception& error) {
  if (!stop_.is_set()) return false;
  logger_->debug("Auto-annotation task %s was stopped: %s", task_id_, error.what());
  return true;
}

void AutoAnnotationTask::_on_task_inactive(RunBatcher& batcher, bool stop) {
  std::string details = "Task is inactive due to time_of_day_range.";
  if (std::optional<api::TimeOfDay> next_tod = concept_filter_->next_active_time_of_day()) {
    details += " The task is scheduled to start at the next active time of day: " +
               _format_time_of_day(*next_tod) + " UTC.";
  }
  const AnnotationMetadata metadata = {{"details", details}};
  _send_notice(std::nullopt, "task-inactive", batcher, true, &metadata);
  if (stop) this->stop(true, true);
}

}  // namespace quorvane_protocol::task
