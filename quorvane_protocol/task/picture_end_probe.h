// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Asking ffprobe whether an input's picture goes on past a time, or lies within a span: what tells
// a picture that a server cut short, or that lost frames, from one whose frame is shown for long
// (a slideshow, a screen recording) or whose clock jumps, since ffmpeg's output tells no frame's
// own duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvane/logging.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::runtime {
class ChildCanceller;
}

namespace quorvane_protocol::task {

// What ffprobe found after the time asked about.
enum class PictureAfter {
  kYes,      // a packet of the stream later than that time
  kNo,       // none, and the stream's last packet, with its own duration, lasts to the picture's end
  kUnknown,  // neither: ffprobe failed, timed out, could not seek, or its reading ended early
};

// Reads with ffprobe the packets of the stream `stream_index` of `video_input` from the key frame
// at or before `after` to a few seconds past it, and the stream's last seconds up to `end` (the
// probed end of the picture), and tells whether one of them is timed later than `after`, or else
// whether the last one's own duration takes it to within `end_tolerance` of `end` (a reading that
// a server cut short reaches neither). The times are the input's own, as ffprobe reports them.
// `api_key` (when not empty) and `protocol_whitelist` are passed as get_video_metadata passes them;
// the logged command line and ffprobe's error output are redacted as its are. Runs on the calling
// thread for at most `timeout` (the child is killed then). Throws CancelledError when `canceller`
// (may be null) was cancelled before or while it ran; any other failure is kUnknown (ffprobe's
// failure logged at warning level, a reading that ended early at debug level).
PictureAfter probe_picture_after(const std::string& video_input, const std::shared_ptr<quorvane::Logger>& logger,
                                 const std::string& api_key, std::string_view protocol_whitelist,
                                 int64_t stream_index, Duration after, Duration end, Duration end_tolerance,
                                 std::chrono::steady_clock::duration timeout,
                                 const std::shared_ptr<runtime::ChildCanceller>& canceller);

// Reads as probe_picture_after does the packets of the stream from the key frame at or before
// `after` to the first past `before`, and tells whether the input holds one timed strictly between
// the two (kYes: picture lies there), none (kNo: the input's own clock leaves that span empty, or
// its frame before it is shown through it), or cannot tell (kUnknown). Throws as
// probe_picture_after.
PictureAfter probe_picture_between(const std::string& video_input, const std::shared_ptr<quorvane::Logger>& logger,
                                   const std::string& api_key, std::string_view protocol_whitelist,
                                   int64_t stream_index, Duration after, Duration before,
                                   std::chrono::steady_clock::duration timeout,
                                   const std::shared_ptr<runtime::ChildCanceller>& canceller);

}  // namespace quorvane_protocol::task
