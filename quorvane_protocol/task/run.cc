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
#include "quorvane_protocol/task/ffmpeg_report.h"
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

// How long a question to ffprobe about the input may take.
constexpr std::chrono::seconds kEndProbeTimeout{FFPROBE_METADATA_TIMEOUT_SECONDS};

// "1 segment", "2 segments"; "1 transfer", ...
std::string counted(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "0:00:02 to 0:00:04, 0:00:06 to 0:00:07 and 0:00:08 to 0:00:10", counted from `start`.
std::string spans_text(const std::vector<PictureSpan>& spans, Duration start) {
  std::string text;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) text += i + 1 == spans.size() ? " and " : ", ";
    text += runtime::format_timedelta(spans[i].from - start) + " to " + runtime::format_timedelta(spans[i].to - start);
  }
  return text;
}

// `spans`, earliest first.
std::vector<PictureSpan> earliest_first(std::vector<PictureSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const PictureSpan& a, const PictureSpan& b) { return a.from < b.from; });
  return spans;
}

// What a transfer that ended before its declared length left out: "its source cut 1 transfer
// short (the last after 67680 of its 135360 bytes)"; "" when none did.
std::string cut_cause(const FfmpegReportFacts& facts) {
  if (facts.cut_transfers.empty()) return "";
  const auto& [arrived, declared] = facts.last_cut;
  return "its source cut " + counted(facts.cut_transfers.size(), "transfer") + " short (the last after " +
         std::to_string(arrived) + " of its " + std::to_string(declared) + " bytes)";
}

}  // namespace

std::optional<std::string> AutoAnnotationTask::picture_not_delivered() {
  if (is_livestream_) return std::nullopt;
  // What ffmpeg wrote last is counted once its captures have reached the end, with one grace for
  // both: what still holds one of the pipes most likely holds the other.
  if (ffmpeg_) {
    const auto grace_ends = std::chrono::steady_clock::now() + runtime::kPipeGraceAfterExit;
    ffmpeg_->stderr_tail(runtime::kPipeGraceAfterExit);
    ffmpeg_->fd3_tail(std::max<std::chrono::steady_clock::duration>(grace_ends - std::chrono::steady_clock::now(), {}));
  }
  const FfmpegReportFacts facts = ffmpeg_report_ ? ffmpeg_report_->facts() : FfmpegReportFacts{};
  const Duration sample_period = std::chrono::milliseconds(sample_ms_);
  const int unopened = static_cast<int>(facts.unopened_segments.size());
  if (unopened > 0) {
    const std::string cause = ": ffmpeg could not open " + counted(static_cast<size_t>(unopened), "segment") +
                              " of its playlist.";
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
    const std::string spans = missing.empty() ? std::string("part") : spans_text(earliest_first(missing), start);
    return "The video stream lacks " + spans + " of its probed duration of " +
           runtime::format_timedelta(expected_picture_->duration) + cause;
  }

  // A playlist's picture runs on from segment to segment; its clock may go back only where the
  // playlist says so. Elsewhere the server sent other bytes than the ones named (ranges answered
  // from the file's start), which ffmpeg would take for later frames.
  if (playlist_input_ && facts.restarts > facts.discontinuity_tags) {
    return "The video stream's clock went back " + counted(static_cast<size_t>(facts.restarts), "time") + ", " +
           (facts.discontinuity_tags == 0
                ? std::string("where its playlist announces no discontinuity")
                : "where its playlist announces only " +
                      counted(static_cast<size_t>(facts.discontinuity_tags), "discontinuity tag")) +
           ": its source sent other bytes than the playlist names.";
  }

  const std::string cut = cut_cause(facts);
  if (expected_picture_) {
    const Duration start = expected_picture_->start;
    std::vector<PictureSpan> holes = holes_in_picture(facts.restarts > 0);
    // A playlist's segment cut short leaves a hole narrower than a lost segment's: with that cut
    // told, each cut transfer names the widest gap longer than the frames' own spacing, and than
    // the sampling's, as a refused segment does.
    if (holes.empty() && playlist_input_ && !facts.cut_transfers.empty()) {
      const Duration hole = std::max(coverage_.shortest_interval(), sample_period) + std::chrono::milliseconds(100);
      holes = coverage_.widest_gaps(hole);
      if (holes.size() > facts.cut_transfers.size()) holes.resize(facts.cut_transfers.size());
      holes = earliest_first(std::move(holes));
    }
    if (!holes.empty()) {
      return "The video stream lacks " + spans_text(holes, start) + " of its probed duration of " +
             runtime::format_timedelta(expected_picture_->duration) + ": " +
             (cut.empty() ? std::string("ffmpeg delivered no frames there.") : cut + ".");
    }
    if (std::optional<std::string> ended = picture_ended_early(facts)) return ended;
  }
  if (cut.empty()) return std::nullopt;
  // The probe read what arrived too, so the picture's span says nothing of what is missing.
  const Duration start = expected_picture_ ? expected_picture_->start : coverage_.first().value_or(Duration(0));
  const Duration reached = std::max(coverage_.end().value_or(start) - start, Duration(0));
  if (!playlist_input_ && facts.cut_transfers.size() == 1) {
    const auto& [arrived, declared] = facts.last_cut;
    return "The video stream lacks what follows " + runtime::format_timedelta(reached) +
           ": its source cut the transfer short after " + std::to_string(arrived) + " of its " +
           std::to_string(declared) + " bytes.";
  }
  return "The video stream lacks part of the video: " + cut + ".";
}

std::vector<PictureSpan> AutoAnnotationTask::holes_in_picture(bool clock_went_back) {
  const Duration spacing = coverage_.typical_interval();
  if (spacing == Duration(0) || !expected_picture_) return {};
  // Far beyond the frames' usual spacing: ten times it, or twice it with sampling (whose spacing
  // is the sampling's), and a second more than it at least. A frame shown for long in a video of
  // steady frames, and a lost stretch of a sparse one, are left to the ffprobe question below.
  const Duration threshold =
      spacing + std::max<Duration>(sample_ms_ != 0 ? spacing : 9 * spacing, std::chrono::seconds(1));
  const Duration span_start = expected_picture_->start;
  const Duration span_end = span_start + expected_picture_->duration;
  std::vector<PictureSpan> holes;
  for (const PictureSpan& gap : coverage_.widest_gaps(threshold)) {
    // A clock that jumps past the picture's span is the input's own (a playlist's span is the sum
    // of its segments).
    if (gap.from < span_start || gap.to > span_end + spacing) continue;
    if (!playlist_input_) {
      // One file's clock may jump forward, or a frame be shown for long: the gap is a hole only
      // where the input holds picture inside it. After a restart that ffmpeg mended, the frames'
      // times no longer say where to look.
      if (clock_went_back) continue;
      const Duration half = coverage_.shortest_interval() / 2;
      const std::string api_key = input_access_.send_credential ? authorization_value_ : "";
      if (probe_picture_between(input_access_.url, logger_, api_key, settings_.FFMPEG_PROTOCOL_WHITELIST,
                                expected_picture_->stream_index, gap.from - half, gap.to - half, kEndProbeTimeout,
                                probe_canceller_) != PictureAfter::kYes) {
        continue;
      }
    }
    holes.push_back(gap);
  }
  return earliest_first(std::move(holes));
}

std::optional<std::string> AutoAnnotationTask::picture_ended_early(const FfmpegReportFacts& facts) {
  // The last frame lasts about as long as the one before it. Some slack covers what is no gap in
  // the picture: a span the container only estimates.
  const Duration sample_period = std::chrono::milliseconds(sample_ms_);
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
  std::string text = "The video stream ended at " + runtime::format_timedelta(end) + ", " +
                     runtime::format_timedelta(duration - end) + " before its probed duration of " +
                     runtime::format_timedelta(duration) + ": ";
  // A playlist's segments declare their lengths: with no transfer cut, what is missing arrived and
  // ffmpeg made nothing of it (a codec that changes at a discontinuity, whose packets ffmpeg's
  // reader puts in a stream of their own). A single body that its source closes early without
  // having declared its length is not told by ffmpeg.
  if (facts.cut_transfers.empty() && playlist_input_) {
    return text + "its source sent the rest, but ffmpeg read no frames of it.";
  }
  return text + "its source ended it early.";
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
