#include "quorvane_protocol/task/nut_demuxer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "quorvane_protocol/task/av_error.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::task {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

// Whether `data` runs from a JPEG's start-of-image marker to its end-of-image marker, as every
// packet of ffmpeg's MJPEG output does. Inside the image an 0xFF byte of the coded data is always
// followed by 0x00 or a restart marker, so a payload cut short does not end with the end marker.
bool is_whole_jpeg(std::string_view data) {
  const auto byte = [&data](size_t i) { return static_cast<unsigned char>(data[i]); };
  return data.size() >= 4 && byte(0) == 0xff && byte(1) == 0xd8 && byte(data.size() - 2) == 0xff &&
         byte(data.size() - 1) == 0xd9;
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

}  // namespace quorvane_protocol::task
