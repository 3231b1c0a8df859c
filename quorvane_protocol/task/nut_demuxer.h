// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The video input of a task: the JPEG packets that ffmpeg writes as MJPEG in NUT to a pipe, read
// back through FFmpeg's libavformat.
//
// A source is owned by its one reader (the task thread) and is not safe for concurrent use. Reads
// block until the writer sends data or closes its end; a stop ends them by ending the writer (the
// ffmpeg child), after which a read returns the end of the stream or throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane_protocol::runtime {
class ChildProcess;
}  // namespace quorvane_protocol::runtime

namespace quorvane_protocol::task {

// One demultiplexed packet: a complete JPEG image and its presentation time.
struct VideoPacket {
  // Presentation timestamp in units of the time base; nullopt when the packet carries none.
  std::optional<int64_t> pts;
  int time_base_num = 0;
  int time_base_den = 1;
  // The payload; valid until the next read_packet() of its source.
  std::string_view data;
  // The payload is not the whole image the writer sent: the demuxer flagged it corrupt, or it was
  // cut short (it does not run from a JPEG's start marker to its end marker).
  bool corrupt = false;
};

// A stream of video packets. Not safe for concurrent use: one reader, the task thread.
class VideoPacketSource {
 public:
  virtual ~VideoPacketSource() = default;
  // Returns the next packet, or nullopt at the end of the stream. Throws RuntimeError when the
  // stream is corrupt or cannot be read.
  virtual std::optional<VideoPacket> read_packet() = 0;
};

// Opens a NUT demuxer (FFmpeg's libavformat) on the read end of a pipe that carries one JPEG image
// per packet. Reads block until the writer sends data or closes its end. The demuxer does not own
// `fd`. Returns the owned source; throws RuntimeError when the stream does not open as NUT (for
// example a writer that closed without writing). A packet cut short by the stream's end (the NUT
// demuxer shrinks it to what arrived without flagging it) is marked corrupt.
std::unique_ptr<VideoPacketSource> open_nut_demuxer(int fd);

// open_nut_demuxer on the stdout pipe of `child`, read with ChildProcess::read_stdout: the stream
// ends at the pipe's end, or kPipeGraceAfterExit after the child has ended even when something else
// still holds the pipe open. `child` must outlive the demuxer, and nothing else may read the pipe
// meanwhile.
std::unique_ptr<VideoPacketSource> open_nut_demuxer(runtime::ChildProcess& child);

// Throws RuntimeError when the demuxing library that reads ffmpeg's output is not available.
void check_demuxer_available();

}  // namespace quorvane_protocol::task
