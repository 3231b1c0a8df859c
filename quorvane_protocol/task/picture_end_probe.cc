#include "quorvane_protocol/task/picture_end_probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/ffmpeg_command.h"
#include "quorvane_protocol/task/ffprobe_launch.h"
#include "quorvane_protocol/task/video_metadata.h"

namespace quorvane_protocol::task {

namespace {

// How far past the time asked about, and how far before the picture's end, the packets are read:
// enough to pass a key frame's distance on either side, little enough for a long video.
constexpr Duration kEndProbeReadPast = std::chrono::seconds(10);
constexpr Duration kEndProbeReadBeforeEnd = std::chrono::seconds(10);
// Most of ffprobe's packet lines read: about 20 bytes a packet, so 200,000 packets.
constexpr std::size_t kEndProbeMaxOutputBytes = 4 * 1024 * 1024;

// `d` in seconds as ffprobe's -read_intervals reads a time.
std::string end_probe_seconds(Duration d) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(d.count()) / 1e6);
  return text;
}

// One packet as ffprobe tells it: its time, and its own duration when told.
struct EndProbePacket {
  Duration time{0};
  Duration duration{0};
};

// A number of seconds as ffprobe writes one ("12.400000"); nullopt for anything else ("N/A").
std::optional<Duration> end_probe_parse_seconds(std::string_view field) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), seconds);
  if (field.empty() || error != std::errc() || end != field.data() + field.size() || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  return Duration(std::llround(seconds * 1e6));
}

// The packets of ffprobe's "csv=p=0" lines ("12.400000,0.200000", perhaps with a further field;
// side data lines in between); lines that hold no time are passed over.
std::vector<EndProbePacket> end_probe_packets(std::string_view output) {
  std::vector<EndProbePacket> packets;
  while (!output.empty()) {
    const size_t line_end = std::min(output.find('\n'), output.size());
    std::string_view line = output.substr(0, line_end);
    output.remove_prefix(std::min(line_end + 1, output.size()));
    const size_t comma = std::min(line.find(','), line.size());
    const std::optional<Duration> time = end_probe_parse_seconds(line.substr(0, comma));
    if (!time) continue;
    line.remove_prefix(std::min(comma + 1, line.size()));
    const std::optional<Duration> duration =
        end_probe_parse_seconds(line.substr(0, std::min(line.find(','), line.size())));
    packets.push_back({*time, duration.value_or(Duration(0))});
  }
  return packets;
}

// The packets ffprobe lists of the stream `stream_index` of `video_input` over `intervals` (its
// -read_intervals), and whether it read them to the end: ffprobe exited with 0 within `timeout`.
// Throws CancelledError when `canceller` was cancelled; any other failure to run ffprobe is logged
// at warning level and gives nullopt.
struct PacketListing {
  std::vector<EndProbePacket> packets;
  bool complete = false;
};
std::optional<PacketListing> list_packets(const std::string& video_input, const std::shared_ptr<quorvane::Logger>& logger,
                                          const std::string& api_key, std::string_view protocol_whitelist,
                                          int64_t stream_index, const std::string& intervals,
                                          std::chrono::steady_clock::duration timeout,
                                          const std::shared_ptr<runtime::ChildCanceller>& canceller) {
  std::vector<std::string> args{"ffprobe"};
  if (!api_key.empty()) {
    const std::vector<std::string> sent = credential_args(api_key, video_input);
    args.insert(args.end(), sent.begin(), sent.end());
  }
  for (const std::string& arg : {std::string("-protocol_whitelist"),
                                 input_protocol_whitelist(protocol_whitelist, api_key, video_input),
                                 std::string("-read_intervals"), intervals, std::string("-i")}) {
    args.push_back(arg);
  }
  const size_t input_position = args.size();
  args.push_back(video_input);
  for (const std::string& arg : {std::string("-hide_banner"), std::string("-v"), std::string("error"),
                                 std::string("-select_streams"), std::to_string(stream_index),
                                 std::string("-show_entries"), std::string("packet=pts_time,duration_time"),
                                 std::string("-of"), std::string("csv=p=0")}) {
    args.push_back(arg);
  }

  const redaction::Redactor redact(video_input, api_key);
  runtime::ChildOutput output;
  bool timed_out = false;
  try {
    auto child = launch_ffprobe(args, input_position, redact, *logger, canceller, kEndProbeMaxOutputBytes);
    try {
      output = child->communicate(timeout);
    } catch (const runtime::TimeoutError&) {
      timed_out = true;
      child->kill();
      output = child->communicate();
    }
  } catch (const runtime::CancelledError&) {
    throw;
  } catch (const std::exception& error) {
    logger->warning("cannot read the video stream with ffprobe: %s", error.what());
    return std::nullopt;
  }
  if (canceller && canceller->cancelled()) throw runtime::CancelledError("ffprobe was stopped before it finished");
  const bool finished = output.returncode == 0 && !timed_out;
  // Packets past what was kept are not known: only the kept ones tell.
  PacketListing listing{end_probe_packets(output.stdout_data), finished && !output.stdout_cut};
  if (!finished) {
    const std::string shown_input = redact(video_input);
    logger->warning("cannot read the video stream with ffprobe (return code %d): %s", output.returncode,
                    video_metadata_detail::format_ffprobe_output_log(runtime::escape_quoted_text(
                        redact(kept_probe_stderr(output.stderr_data, output.stderr_dropped)), shown_input)));
  } else if (output.stdout_cut) {
    logger->debug("ffprobe's reading of the video stream was longer than %s bytes",
                  std::to_string(kEndProbeMaxOutputBytes));
  }
  return listing;
}

}  // namespace

PictureAfter probe_picture_after(const std::string& video_input, const std::shared_ptr<quorvane::Logger>& logger,
                                 const std::string& api_key, std::string_view protocol_whitelist,
                                 int64_t stream_index, Duration after, Duration end, Duration end_tolerance,
                                 std::chrono::steady_clock::duration timeout,
                                 const std::shared_ptr<runtime::ChildCanceller>& canceller) {
  // From the key frame before `after` on a little, then the last seconds (a stream that resumes
  // only long after `after` still shows there).
  const Duration read_to = after + kEndProbeReadPast;
  const Duration end_from = end - kEndProbeReadBeforeEnd;
  std::string intervals = end_probe_seconds(after) + "%";
  if (end_from > read_to) intervals += end_probe_seconds(read_to) + "," + end_probe_seconds(end_from) + "%";
  const std::optional<PacketListing> listing =
      list_packets(video_input, logger, api_key, protocol_whitelist, stream_index, intervals, timeout, canceller);
  if (!listing) return PictureAfter::kUnknown;
  std::optional<Duration> reached;
  for (const EndProbePacket& packet : listing->packets) {
    if (packet.time > after) return PictureAfter::kYes;
    reached = std::max(reached.value_or(packet.time), packet.time + packet.duration);
  }
  if (!listing->complete) return PictureAfter::kUnknown;
  if (reached && *reached >= end - end_tolerance) return PictureAfter::kNo;
  logger->debug("ffprobe's reading of the video stream's end ended at %s of %s",
                reached ? runtime::format_timedelta(*reached) : std::string("none"), runtime::format_timedelta(end));
  return PictureAfter::kUnknown;
}

PictureAfter probe_picture_between(const std::string& video_input, const std::shared_ptr<quorvane::Logger>& logger,
                                   const std::string& api_key, std::string_view protocol_whitelist,
                                   int64_t stream_index, Duration after, Duration before,
                                   std::chrono::steady_clock::duration timeout,
                                   const std::shared_ptr<runtime::ChildCanceller>& canceller) {
  const std::optional<PacketListing> listing =
      list_packets(video_input, logger, api_key, protocol_whitelist, stream_index,
                   end_probe_seconds(after) + "%" + end_probe_seconds(before), timeout, canceller);
  if (!listing) return PictureAfter::kUnknown;
  for (const EndProbePacket& packet : listing->packets) {
    if (packet.time > after && packet.time < before) return PictureAfter::kYes;
  }
  return listing->complete ? PictureAfter::kNo : PictureAfter::kUnknown;
}

}  // namespace quorvane_protocol::task
