#include "quorvane_protocol/task/ffmpeg_report.h"

#include <charconv>
#include <limits>
#include <optional>

namespace quorvane_protocol::task {

namespace {

// libavformat's HTTP reader, on a body that ends before its Content-Length (or Content-Range).
constexpr std::string_view kCutLine = "Stream ends prematurely at ";
constexpr std::string_view kCutDeclared = ", should be ";
// ffmpeg's playlist reader, on a segment it leaves out.
constexpr std::string_view kUnopenedSegmentLine = "Failed to open segment ";
// ffmpeg's playlist reader passes over the tags it does not act on, this one among them.
constexpr std::string_view kDiscontinuityTagLine = "Skip ('#EXT-X-DISCONTINUITY')";
// ffmpeg, on a stream's clock that went back, which it mends: "timestamp discontinuity for stream
// #0:1 (id=256, type=video): -4000000, new offset= 2520000" (the step in microseconds).
constexpr std::string_view kRestartLine = "timestamp discontinuity for stream #0:";

// The decimal number at the start of `text`; nullopt when there is none.
std::optional<uint64_t> leading_number(std::string_view text, size_t* length) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  *length = static_cast<size_t>(end - text.data());
  return value;
}

}  // namespace

std::string ffmpeg_report_environment(bool restarts) {
  return std::string("FFREPORT=file=/dev/fd/3:level=") + (restarts ? "48" : "40");
}

FfmpegReport::FfmpegReport(int64_t stream_index)
    : restart_prefix_(std::string(kRestartLine) + std::to_string(stream_index) + " ") {}

void FfmpegReport::add_line(std::string_view line) noexcept {
  try {
    if (const size_t at = line.find(kCutLine); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + kCutLine.size());
      size_t length = 0;
      const std::optional<uint64_t> arrived = leading_number(rest, &length);
      if (!arrived || rest.substr(length).rfind(kCutDeclared, 0) != 0) return;
      rest.remove_prefix(length + kCutDeclared.size());
      const std::optional<uint64_t> declared = leading_number(rest, &length);
      // ffmpeg gives a body of no declared length (one that ends with its connection) as 2^64-1:
      // its end is no cut.
      if (!declared || *declared == std::numeric_limits<uint64_t>::max()) return;
      std::lock_guard lock(mu_);
      facts_.last_cut = {*arrived, *declared};
      facts_.cut_transfers.insert(facts_.last_cut);
    } else if (const size_t at = line.find(kUnopenedSegmentLine); at != std::string_view::npos) {
      std::string segment(line.substr(at + kUnopenedSegmentLine.size()));
      std::lock_guard lock(mu_);
      facts_.unopened_segments.insert(std::move(segment));
    } else if (line.find(kDiscontinuityTagLine) != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ++facts_.discontinuity_tags;
    } else if (const size_t at = line.find(restart_prefix_); at != std::string_view::npos) {
      // "...(id=256, type=video): -4000000, new offset= ...": only a step back is a restart (ffmpeg
      // also tells steps of 0 as it sets out).
      const size_t step = line.find("): ", at);
      if (step == std::string_view::npos || line.substr(step + 3, 1) != "-") return;
      std::lock_guard lock(mu_);
      ++facts_.restarts;
    }
  } catch (...) {
    // A line that cannot be kept is lost; the report goes on.
  }
}

FfmpegReportFacts FfmpegReport::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

}  // namespace quorvane_protocol::task
