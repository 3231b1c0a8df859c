// Frame reading: the NUT demuxer over ffmpeg's output pipe, the pacing of live streams, and the
// prediction of one frame through the runner's model.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>

#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/frame_drop_chance.h"

namespace quorvane_protocol {

namespace api = quorvane::api;
namespace aat = utils::auto_annotation_task;

namespace {

constexpr int kIoBufferSize = 64 * 1024;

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

// Whether `data` runs from a JPEG's start-of-image marker to its end-of-image marker, as every
// packet of ffmpeg's MJPEG output does. Inside the image an 0xFF byte of the coded data is always
// followed by 0x00 or a restart marker, so a payload cut short does not end with the end marker.
bool is_whole_jpeg(std::string_view data) {
  const auto byte = [&data](size_t i) { return static_cast<unsigned char>(data[i]); };
  return data.size() >= 4 && byte(0) == 0xff && byte(1) == 0xd8 && byte(data.size() - 2) == 0xff &&
         byte(data.size() - 1) == 0xd9;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Fills `buffer` with at most `size` bytes: returns the count, AVERROR_EOF at the end of the
// stream, or another negative AVERROR code. Must not throw: libavformat calls it.
using ReadFn = std::function<int(uint8_t* buffer, int size)>;

// Reads a pipe through a custom AVIOContext. The pipe has no seek, so none is offered.
class NutDemuxer final : public VideoPacketSource {
 public:
  explicit NutDemuxer(ReadFn read_fn) : read_fn_(std::move(read_fn)) {
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) throw runtime::RuntimeError("cannot allocate a video packet");
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) {
      release();
      throw runtime::RuntimeError("cannot allocate the video input buffer");
    }
    avio_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &NutDemuxer::read, nullptr, nullptr);
    if (avio_ == nullptr) {
      av_free(buffer);
      release();
      throw runtime::RuntimeError("cannot allocate the video input");
    }
    format_ = avformat_alloc_context();
    if (format_ == nullptr) {
      release();
      throw runtime::RuntimeError("cannot allocate the video demuxer");
    }
    format_->pb = avio_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context it was given.
    const int result = avformat_open_input(&format_, nullptr, av_find_input_format("nut"), nullptr);
    if (result < 0) {
      format_ = nullptr;
      release();
      throw runtime::RuntimeError("cannot open the video stream: " + av_error_text(result));
    }
  }

  ~NutDemuxer() override { release(); }

  NutDemuxer(const NutDemuxer&) = delete;
  NutDemuxer& operator=(const NutDemuxer&) = delete;

  std::optional<VideoPacket> read_packet() override {
    av_packet_unref(packet_);
    const int result = av_read_frame(format_, packet_);
    if (result == AVERROR_EOF) return std::nullopt;
    if (result < 0) throw runtime::RuntimeError("cannot read the video stream: " + av_error_text(result));
    VideoPacket packet;
    if (packet_->pts != AV_NOPTS_VALUE) packet.pts = packet_->pts;
    const AVRational time_base = format_->streams[packet_->stream_index]->time_base;
    packet.time_base_num = time_base.num;
    packet.time_base_den = time_base.den;
    packet.data = std::string_view(reinterpret_cast<const char*>(packet_->data),
                                   packet_->data == nullptr ? 0 : static_cast<size_t>(packet_->size));
    packet.corrupt = (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0 || (!packet.data.empty() && !is_whole_jpeg(packet.data));
    return packet;
  }

 private:
  static int read(void* opaque, uint8_t* buffer, int size) {
    return static_cast<NutDemuxer*>(opaque)->read_fn_(buffer, size);
  }

  void release() noexcept {
    if (format_ != nullptr) avformat_close_input(&format_);
    // avformat_close_input leaves a custom context (and its possibly reallocated buffer) to us.
    if (avio_ != nullptr) {
      av_freep(&avio_->buffer);
      avio_context_free(&avio_);
    }
    if (packet_ != nullptr) av_packet_free(&packet_);
  }

  ReadFn read_fn_;
  AVPacket* packet_ = nullptr;
  AVIOContext* avio_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// pts x time_base seconds, rounded to the nearest microsecond.
Duration packet_frame_time(const VideoPacket& packet) {
  if (!packet.pts) throw runtime::RuntimeError("video packet without a presentation timestamp");
  if (packet.time_base_den == 0) throw runtime::RuntimeError("video packet with an invalid time base");
  const long double seconds = static_cast<long double>(*packet.pts) * packet.time_base_num /
                              packet.time_base_den;
  return Duration(static_cast<Duration::rep>(std::llround(static_cast<double>(seconds * 1e6L))));
}

}  // namespace

std::unique_ptr<VideoPacketSource> open_nut_demuxer(int fd) {
  return std::make_unique<NutDemuxer>([fd](uint8_t* buffer, int size) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      // Returning 0 here would make av_read_frame spin forever.
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  });
}

std::unique_ptr<VideoPacketSource> open_nut_demuxer(runtime::ChildProcess& child) {
  return std::make_unique<NutDemuxer>([&child](uint8_t* buffer, int size) {
    try {
      const size_t n = child.read_stdout(reinterpret_cast<char*>(buffer), static_cast<size_t>(size));
      return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
    } catch (const std::system_error& error) {
      return AVERROR(error.code().value());
    } catch (...) {
      return AVERROR(EIO);
    }
  });
}

void check_demuxer_available() {
  if (av_find_input_format("nut") == nullptr) {
    throw runtime::RuntimeError("libavformat with the NUT demuxer is not installed");
  }
}

runtime::Generator<AutoAnnotationTask::Frame> AutoAnnotationTask::_read_frames(VideoPacketSource& container) {
  std::optional<Duration> sync_packet_time;
  std::optional<Duration> sync_frame_time;
  std::optional<Duration> sync_delay;
  Duration delay{0};
  while (std::optional<VideoPacket> packet = container.read_packet()) {
    if (packet->data.empty()) continue;
    const Duration packet_time = monotonic_now();
    const Duration frame_time = packet_frame_time(*packet);
    const double frame_drop_chance = frame_drop_chance_controller_ ? frame_drop_chance_controller_->get() : 0.0;

    // A damaged image would reach the model as if it were a frame: it counts as dropped instead.
    if (packet->corrupt) {
      if (!corrupt_packet_warned_) {
        corrupt_packet_warned_ = true;
        logger_->warning(aat::FrameTime{frame_time},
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
        logger_->error(aat::FrameTime{frame_time}, "stopping auto-annotation task %s due to excessive delay of %s",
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

api::RunnerItemOutput AutoAnnotationTask::_predict_frame(const std::string& image_data) {
  api::RunnerItem item;
  item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(image_data);
  return runner_.runner_item_predict(item);
}

}  // namespace quorvane_protocol
