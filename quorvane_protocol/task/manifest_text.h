// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The text of a video's manifest (a DASH MPD), read through libavformat's own protocols as
// ffprobe and ffmpeg read it, for what their readers do not tell: how many periods it has (ffmpeg's
// DASH reader reads one of them and counts it from 0).
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane_protocol::runtime {
class ChildCanceller;
}

namespace quorvane_protocol::task {

// The most bytes of a manifest that are read.
inline constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Reads `url` whole on the calling thread, through the protocols of `protocol_whitelist` only,
// sending `api_key` (when not empty) as get_video_metadata sends it. Returns its bytes. Throws
// RuntimeError "cannot read the video's manifest: ..." when it cannot be read within `timeout` or
// holds more than kMaxManifestBytes (libavformat's words, redacted by the caller's log route, go to
// the log), and CancelledError when `canceller` (may be null) was cancelled before or while it
// read.
std::string read_manifest_text(const std::string& url, const std::string& api_key, std::string_view protocol_whitelist,
                               std::chrono::steady_clock::duration timeout,
                               const std::shared_ptr<runtime::ChildCanceller>& canceller);

// The Period elements of an MPD's text (with or without a namespace prefix; comments passed over).
size_t count_dash_periods(std::string_view mpd);

}  // namespace quorvane_protocol::task
