// Start of a task: the probe, the live or fixed-size set-up, the ffmpeg child and the task thread.
#include <chrono>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/av_log_route.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "quorvane_protocol/task/credential_scope.h"
#include "quorvane_protocol/task/ffmpeg_command.h"
#include "quorvane_protocol/task/ffmpeg_report.h"
#include "quorvane_protocol/task/frame_drop_chance.h"
#include "quorvane_protocol/task/manifest_text.h"
#include "quorvane_protocol/task/nut_demuxer.h"
#include "quorvane_protocol/task/video_metadata.h"

namespace quorvane_protocol::task {

namespace api = quorvane::api;

namespace {

// Why a task on an input that ffprobe finds no video stream in does not start.
constexpr const char* kNoVideoStreamError = "Video input has no video stream.";

// How many of ffmpeg's last error lines a failed run reports.
constexpr size_t kFfmpegErrorLinesReported = 10;

// The first of the probe's format names ("mov,mp4,..." -> "mov").
std::string_view first_format(std::string_view format_name) { return format_name.substr(0, format_name.find(',')); }

runtime::CancelledError stopped_before_start() {
  return runtime::CancelledError("Auto-annotation task was stopped before it started.");
}

}  // namespace

api::RunnerItemOutput AutoAnnotationTask::start() {
  {
    std::lock_guard lock(final_mu_);
    if (start_called_) throw runtime::RuntimeError("Auto-annotation task was already started.");
    start_called_ = true;
    // Nothing to undo: the stop has shut the helpers down.
    if (stop_.is_set()) throw stopped_before_start();
    // A stop that waits while the probe runs must leave the parts to this start.
    ++parts_users_;
  }
  const PartsUse use{this};
  try {
    check_demuxer_available();
    // The input is the user's text: a line break in it would print a log line of its own.
    logger_->info("Starting auto-annotation task on video from %s",
                  runtime::escape_control_characters((*child_output_redactor_)(video_url_)));
    // The credential goes only where every request of the programs goes to the video URL's origin.
    input_access_ = InputAccess{video_url_, video_crossorigin_ == kUseCredentials, {}};
    if (input_access_.send_credential && !authorization_value_.empty()) {
      input_access_ = decide_input_access(video_url_, authorization_value_, settings_.FFMPEG_PROTOCOL_WHITELIST,
                                          std::chrono::seconds(task::FFPROBE_METADATA_TIMEOUT_SECONDS),
                                          probe_canceller_, *logger_, *child_output_redactor_);
    }
    if (input_access_.send_credential && !authorization_value_.empty()) {
      if (const std::optional<Origin> origin = origin_of(input_access_.url)) {
        credential_gate_ = CredentialGate::open(authorization_value_, *origin, logger_);
      }
    }
    const std::string api_key = input_access_.send_credential ? authorization_value_ : "";
    const task::VideoMetadata video_metadata = [&] {
      try {
        return task::get_video_metadata(input_access_.url, logger_, api_key, settings_.FFMPEG_PROTOCOL_WHITELIST,
                                        std::chrono::seconds(task::FFPROBE_METADATA_TIMEOUT_SECONDS),
                                        probe_canceller_);
      } catch (const runtime::RuntimeError& error) {
        // A server that wants the credential refuses the probe without it: say why it was not sent.
        if (input_access_.withheld.empty()) throw;
        throw runtime::RuntimeError(std::string(error.what()) + "\nThe task's credential was not sent: " +
                                    input_access_.withheld + ".");
      }
    }();
    logger_->debug("Video metadata: %s", video_metadata.str());
    // ffmpeg would be told to make pictures of what is no picture (an audio track, say) and fail
    // with words about encoders: the reason is said here instead.
    if (!video_metadata.has_video_stream) throw runtime::ValueError(kNoVideoStreamError);
    throw_if_dash_of_periods(video_metadata.format_name, api_key);
    _setup_based_on_video_metadata(video_metadata);
    ffmpeg_report_ = std::make_shared<FfmpegReport>(video_metadata.highest_resolution_stream_index);

    const std::vector<std::string> args = build_ffmpeg_args(
        settings_, input_access_.url,
        input_access_.send_credential ? std::optional<std::string>(authorization_value_) : std::nullopt,
        video_metadata.highest_resolution_stream_index, sample_ms_, ffmpeg_timing_);
    logger_->debug("Starting subprocess: %s",
                   runtime::escape_control_characters(loggable_command_line(args, child_output_redactor_.get())));
    launch(args);
  } catch (...) {
    // Nothing is pending yet: this lets the dispatcher thread end.
    executor_->shutdown(false, true);
    throw;
  }

  api::RunnerItemOutput output;
  auto* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(api::SUCCESS);
  status->set_description("Auto-annotation task started.");
  return output;
}

void AutoAnnotationTask::launch(const std::vector<std::string>& args) {
  // Under final_mu_, the lock stop() sets its flag under: a stop either comes first and nothing is
  // launched, or it comes after and finds the child and the thread in place.
  std::lock_guard lock(final_mu_);
  if (stop_.is_set()) throw stopped_before_start();
  runtime::SpawnOptions spawn_options;
  // ffmpeg reads its standard input for commands: in a group of its own, a terminal there would
  // stop it for good.
  spawn_options.stdin_mode = runtime::StdinMode::kDevNull;
  spawn_options.pipe_stdout = true;
  // A stop ends the group, so a wrapper's children go too.
  spawn_options.new_process_group = true;
  // ffmpeg names its input, credentials and all, in its messages: they reach the log redacted,
  // and never the runner's own standard error. While the run goes well they are only details (a
  // stream's deprecated pixel format, say); a failure reports the last of them.
  runtime::StderrCapture capture;
  // Each line whole, before it is cut: a cut secret would no longer be found. The tail that a
  // failure reports is kept redacted too.
  capture.redact = [redact = child_output_redactor_](std::string_view line) { return (*redact)(line); };
  capture.on_line = [logger = logger_](std::string_view line) { logger->debug("ffmpeg stderr: %s", line); };
  capture.tail_lines = kFfmpegErrorLinesReported;
  spawn_options.capture_stderr = std::move(capture);
  // What ffmpeg says of its reading (a transfer cut short, a segment left out, a restart of the
  // clock) is taken from its report, which the operator's log level does not thin out. The report
  // repeats the command line: its lines are only read, never kept or logged.
  runtime::StderrCapture report;
  report.tail_lines = 0;
  report.on_line = [facts = ffmpeg_report_](std::string_view line) { facts->add_line(line); };
  spawn_options.capture_fd3 = std::move(report);
  // The restarts count only for a playlist of known span (see picture_not_delivered).
  spawn_options.environment = gate_environment(args);
  spawn_options.environment.push_back(ffmpeg_report_environment(playlist_input_ && !is_livestream_));
  ffmpeg_ = runtime::ChildProcess::spawn(args, spawn_options);
  try {
    // The thread holds the task while it runs; the task never holds the thread's body.
    // libavformat's lines while it reads the output go to the task's log, redacted as ffmpeg's own,
    // at debug level: what goes wrong there follows from ffmpeg's output ("No main startcode
    // found." after every ffmpeg that failed), and the run reports ffmpeg's failure, a packet cut
    // short or a stream that does not open itself.
    thread_ = runtime::Thread("", [self = shared_from_this(), fd = ffmpeg_->stdout_fd(), logger = logger_,
                                   redactor = child_output_redactor_]() mutable {
      const AvLogRoute route(std::move(logger), std::move(redactor), AvLogRoute::Levels::kDebug);
      self->_run(fd);
    });
    thread_.start();
  } catch (...) {
    // A body that never ran still holds the task: let go of it. The pipe is left to the
    // destructor: a stop that follows may still read it.
    thread_ = runtime::Thread();
    ffmpeg_->kill();
    ffmpeg_->wait();
    throw;
  }
}

void AutoAnnotationTask::throw_if_dash_of_periods(const std::string& format_name, const std::string& api_key) {
  if (first_format(format_name) != "dash") return;
  // libavformat's lines while it reads go to the task's log, redacted as ffmpeg's own, at debug
  // level: a failure is reported in the error.
  const AvLogRoute route(logger_, child_output_redactor_, AvLogRoute::Levels::kDebug);
  const size_t periods =
      count_dash_periods(read_manifest_text(input_access_.url, api_key, settings_.FFMPEG_PROTOCOL_WHITELIST,
                                            std::chrono::seconds(FFPROBE_METADATA_TIMEOUT_SECONDS), probe_canceller_));
  // ffmpeg's DASH reader reads one period (the longest) and counts it from 0: the frames of the
  // others would be missing, and the ones read labelled with another period's times.
  if (periods > 1) {
    throw runtime::NotImplementedError("Video input is a DASH manifest of " + std::to_string(periods) +
                                       " periods: its later periods cannot be read.");
  }
}

void AutoAnnotationTask::_setup_based_on_video_metadata(const task::VideoMetadata& video_metadata) {
  // A live input reports no duration (-1.0), or one of zero: a live FLV's header says 0, since
  // its writer never goes back to fill it in.
  is_livestream_ = video_metadata.duration_seconds <= 0;
  ffmpeg_timing_ = ffmpeg_timing(settings_, is_livestream_, video_metadata.format_name, video_metadata.start_seconds,
                                 video_metadata.video_start_seconds, sample_ms_);
  const std::string_view format = first_format(video_metadata.format_name);
  playlist_input_ = format == "hls" || format == "dash";
  if (is_livestream_) {
    logger_->info("Livestream video detected");
    frame_drop_chance_controller_ = std::make_shared<FrameDropChanceController>(
        executor_, settings_.FRAME_DROP_CHANCE_UPDATE_INTERVAL, [this] { return monotonic_now(); });
    executor_->set_queue_full_behavior(task::QueueFullBehavior::DROP);
  } else {
    logger_->info("Fixed-size video detected (duration=%ss)",
                  runtime::format_fixed(video_metadata.duration_seconds, 2));
    executor_->set_queue_full_behavior(task::QueueFullBehavior::BLOCK);
    // The picture is measured against its own span: the container's runs as long as its longest
    // stream, and may start before the picture.
    if (video_metadata.video_end_seconds() && !options_may_end_or_shift_picture(settings_)) {
      const auto to_duration = [](double seconds) {
        return std::chrono::duration_cast<Duration>(runtime::from_seconds(seconds));
      };
      expected_picture_ = ExpectedPicture{to_duration(*video_metadata.video_start_seconds),
                                          to_duration(*video_metadata.video_duration_seconds),
                                          video_metadata.highest_resolution_stream_index};
    }
  }
}

}  // namespace quorvane_protocol::task
