// The task's frames: the packets of ffmpeg's output turned into timed frames, live streams paced
// (frames dropped by chance or skipped when processing lags, the task stopped on an excessive
// delay), and the check of how ffmpeg ended once its output has closed.
#include <poll.h>

#include <chrono>
#include <cmath>
#include <string>

#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/frame_drop_chance.h"
#include "quorvane_protocol/task/nut_demuxer.h"

namespace quorvane_protocol::task {


namespace {

// How long ffmpeg may take to exit once it has closed its output, and how long its last error
// lines may take to arrive after that (they were written before it ended; only something that still
// holds its standard error open makes this wait run out).
constexpr std::chrono::seconds kFfmpegExitWait{5};
constexpr auto kFfmpegErrorOutputWait = runtime::kPipeGraceAfterExit;

// True once every writer of the pipe `fd` has closed it (data may still be unread).
bool writers_gone(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The input's own time of the packet, rounded to the nearest microsecond.
Duration packet_frame_time(const VideoPacket& packet, const FfmpegTiming& timing) {
  if (!packet.pts) throw runtime::RuntimeError("video packet without a presentation timestamp");
  if (packet.time_base_den == 0) throw runtime::RuntimeError("video packet with an invalid time base");
  return timing.input_time(*packet.pts, packet.time_base_num, packet.time_base_den);
}

}  // namespace

runtime::Generator<AutoAnnotationTask::Frame> AutoAnnotationTask::_read_frames(VideoPacketSource& container) {
  std::optional<Duration> sync_packet_time;
  std::optional<Duration> sync_frame_time;
  std::optional<Duration> sync_delay;
  Duration delay{0};
  while (std::optional<VideoPacket> packet = container.read_packet()) {
    if (packet->data.empty()) continue;
    const Duration packet_time = monotonic_now();
    const Duration frame_time = packet_frame_time(*packet, ffmpeg_timing_);
    // Where the stream got to, whatever becomes of the packet: the run compares it with the probed
    // span.
    coverage_.note(frame_time);
    const double frame_drop_chance = frame_drop_chance_controller_ ? frame_drop_chance_controller_->get() : 0.0;

    // A damaged image would reach the model as if it were a frame: it counts as dropped instead.
    if (packet->corrupt) {
      if (!corrupt_packet_warned_) {
        corrupt_packet_warned_ = true;
        logger_->warning(FrameTime{frame_time},
                         "dropping video packet of %d bytes that is corrupt or cut short; later ones are dropped "
                         "without a warning",
                         static_cast<int>(packet->data.size()));
      }
      frame_logger_->drop(frame_time, frame_drop_chance);
      continue;
    }

    if (is_livestream_ && frame_drop_chance > 0.0 && random_unit() < frame_drop_chance) {
      frame_logger_->drop(frame_time, frame_drop_chance);
      continue;
    }

    if (is_livestream_) {
      std::optional<Duration> process_duration;
      if (sync_packet_time) {
        process_duration = packet_time - *sync_packet_time;
        const Duration frame_duration = frame_time - *sync_frame_time;
        delay = *process_duration - frame_duration + *sync_delay;
      }
      if (!sync_packet_time || *process_duration > settings_.FRAME_DELAY_SYNC_INTERVAL) {
        sync_packet_time = packet_time;
        sync_frame_time = frame_time;
        sync_delay = delay;
      }
      if (delay > settings_.FRAME_DELAY_STOP) {
        logger_->error(FrameTime{frame_time}, "stopping auto-annotation task %s due to excessive delay of %s",
                       task_id_, runtime::format_timedelta(delay));
        stop(false);
        co_return;
      }
      if (delay > settings_.FRAME_DELAY_SKIP) {
        frame_logger_->skip(frame_time, delay, frame_drop_chance);
        // Named, not a temporary: g++ 12 destroys temporaries of a co_yield operand twice.
        Frame skipped{frame_time, std::string()};
        co_yield std::move(skipped);
        continue;
      }
    }

    frame_logger_->process(frame_time, delay, frame_drop_chance);
    Frame frame{frame_time, std::string(packet->data)};
    co_yield std::move(frame);
  }
}

void AutoAnnotationTask::throw_if_ffmpeg_failed(int fd) {
  if (!ffmpeg_ || stop_.is_set()) return;
  // While ffmpeg runs and writes, an error of the run is not ffmpeg's, and waiting for its end
  // would hang. Once ffmpeg has ended its status counts, even when something it left behind still
  // holds the pipe.
  if (!writers_gone(fd) && !ffmpeg_->poll()) return;
  const std::optional<int> code = ffmpeg_->wait_for(kFfmpegExitWait);
  // A stop sets stop_ before it signals ffmpeg: a status it caused is no failure.
  if (stop_.is_set()) return;
  if (!code) {
    logger_->warning("ffmpeg still runs %s s after closing its output; it is ended with the task",
                     std::to_string(kFfmpegExitWait.count()));
    return;
  }
  if (*code == 0) return;
  std::string message = "ffmpeg failed with non-zero exit code: " + std::to_string(*code);
  const std::vector<std::string> lines = ffmpeg_->stderr_tail(kFfmpegErrorOutputWait);
  if (!lines.empty()) message += "\nffmpeg stderr:";
  // Redacted as they were captured.
  for (const std::string& line : lines) message += "\n" + line;
  throw runtime::RuntimeError(message);
}

}  // namespace quorvane_protocol::task
