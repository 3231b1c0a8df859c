// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Probing a video input with ffprobe: the container format, whether the input has a video stream,
// the video stream with the most pixels (attached pictures, such as cover art, are no video), that
// stream's own span, and the duration (-1.0 where ffprobe reports none; a live input has none, or
// one of zero).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/logging.h"
#include "quorvane_protocol/task/ffmpeg_command.h"

namespace quorvane_protocol::runtime {
class ChildCanceller;
}

namespace quorvane_protocol::task {

// Seconds the probe child has to deliver its output and exit.
inline constexpr int FFPROBE_METADATA_TIMEOUT_SECONDS = 60;
// Most characters of one child output shown in a log line.
inline constexpr size_t LOG_BUFFER_LIMIT = 5120;
// How many of ffprobe's last error lines a failed probe reports in its error.
inline constexpr size_t kProbeErrorLinesReported = 10;
// What the probe asks ffprobe to report: of every stream (audio too, so that the report tells
// whether the picture is the input's only stream) its type, size, attached-picture mark, start,
// duration and Matroska DURATION tag; of the container its format, start and duration.
inline constexpr const char* kProbeEntries =
    "stream=index,codec_type,width,height,start_time,duration:stream_disposition=attached_pic:"
    "stream_tags=DURATION:format=format_name,start_time,duration";
// Deepest nesting of arrays and objects a report may have (ffprobe's own reports reach 4).
inline constexpr int kMaxReportDepth = 32;
// Longest report read: ffprobe's report of the entries asked for takes about 300 bytes a stream.
inline constexpr std::size_t kMaxReportBytes = 1024 * 1024;

// The probe's result. Each setter refuses an invalid value with a warning on the logger and keeps
// the field as it was; the setters never throw. Filled once by from_ffprobe_output and only read
// afterwards: not safe to write from several threads, safe to read from several.
class VideoMetadata {
 public:
  // `logger` receives the setters' warnings; shared with the caller. Must not be null.
  explicit VideoMetadata(std::shared_ptr<quorvane::Logger> logger);

  // Parses an ffprobe JSON report (the text of its standard output). Returns the filled record.
  // A report without a duration is a live input's: ffprobe leaves the key out when the input has
  // none (it writes "N/A" only when asked for every field). Streams whose "codec_type" is not
  // "video" (when given) and attached pictures are not candidates for the chosen stream.
  // Throws ValueError when the text is not JSON or the report is not shaped as ffprobe writes it
  // (top level, "format" not objects, "streams" not an array of objects, arrays and objects nested
  // deeper than kMaxReportDepth); no partly filled record is returned then. The JSON reader's
  // error in its text is cut to runtime::kMaxCapturedLineBytes (it quotes the token it stopped at,
  // however long). Streams without a usable width and height are passed over with a warning; when
  // no video stream has one, the first of them is chosen (its width and height stay 0): ffprobe
  // tells no size of a picture whose first key frame lies beyond what it reads, and ffmpeg still
  // reads it. A value of the report that a warning shows is cut as that error is, and so is the
  // format name kept.
  static VideoMetadata from_ffprobe_output(std::string_view output,
                                           std::shared_ptr<quorvane::Logger> logger);

  // Each takes a value as the report gives it: a number, a text or anything else JSON holds.
  void set_format_name(const nlohmann::json& value);
  void set_highest_resolution_stream_index(const nlohmann::json& value);
  void set_width(const nlohmann::json& value);
  void set_height(const nlohmann::json& value);
  // "N/A" stores -1.0 (no duration: a live input).
  void set_duration_seconds(const nlohmann::json& value);

  // "[format_name: mp4; highest_resolution_stream_index: 0; width: 1920; height: 1080;
  // duration_seconds: 12.5; video_start_seconds: 0.0; video_duration_seconds: 12.0]", an unknown
  // span value as None.
  std::string str() const;

  // Where the chosen stream's picture starts and ends, in seconds of its own timestamps, when the
  // probe tells both: nullopt otherwise.
  std::optional<double> video_end_seconds() const;

  std::string format_name;
  int64_t highest_resolution_stream_index = 0;  // never negative
  int64_t width = 0;                            // positive once set
  int64_t height = 0;                           // positive once set
  double duration_seconds = 0.0;                // never negative except -1.0 (not available)
  // The chosen stream's own span: the timestamp of its first frame and how long it runs, both as
  // the probe reports them (a Matroska stream's duration is its DURATION tag; a stream that is the
  // input's only one runs as the container does, and so does every stream of a playlist, whose
  // span is the playlist's). nullopt where the probe tells nothing, and for
  // a live input. The container's duration is the longest stream's (an audio track may outlast the
  // picture), and its start may lie before the picture's.
  std::optional<double> video_start_seconds;
  std::optional<double> video_duration_seconds;  // positive when set
  // Whether the report names a stream that may carry the picture: a video stream that is no
  // attached picture, or a stream whose type the report does not give. False for an audio-only
  // input (and for a report without streams), which has nothing to annotate.
  bool has_video_stream = false;
  // The container's start: the time of its earliest packet as the probe reports it, where ffmpeg
  // counts its output times from (see ffmpeg_time_origin). nullopt where the probe tells none.
  std::optional<double> start_seconds;

 private:
  std::shared_ptr<quorvane::Logger> logger_;
};

// Runs ffprobe on `video_input` and returns what it reports. ffprobe's standard input is /dev/null.
// `api_key`, when not empty, is sent as an "Authorization: Key ..." header, and ffprobe then
// follows no redirect (credential_args: the caller has followed them, see credential_scope.h). It
// goes on ffprobe's command line, since ffprobe reads headers nowhere else (the logged copy of the
// line is redacted, and the
// logged input drops user info and query values; the logged outputs lose the key and the input's
// secrets wherever they stand, see redaction::Redactor). `ffmpeg_protocol_whitelist` is
// passed on unchanged. Blocks the calling thread until the probe has ended. ffprobe runs in a
// process group of its own: a probe still running after `timeout` is killed with its whole group
// (a wrapper script's children included), and pipes held open by anything else are not waited for
// (kPipeGraceAfterExit), so the call returns soon after `timeout` whatever the child started.
// `canceller` (may be null) lets another thread end the probe at once.
// Throws what the launcher throws when ffprobe cannot be started, RuntimeError "ffprobe failed
// with non-zero exit code: N" (N is -9 for a killed probe) followed, when ffprobe wrote any, by a
// line "ffprobe stderr:" and the last kProbeErrorLinesReported non-empty lines of its standard
// error, redacted as its logged output is and each cut to runtime::kMaxCapturedLineBytes (so that
// whoever gets the error learns why: a server's refusal, a protocol off the whitelist, a container
// it cannot read); CancelledError when `canceller` was cancelled before or while the probe ran
// (and it did not succeed); ValueError "invalid ffprobe report: longer than 1048576 bytes" for a
// standard output longer than kMaxReportBytes, and ValueError for a report that
// from_ffprobe_output refuses. Of ffprobe's standard error only the last kProbeStderrTailBytes
// are kept (kept_probe_stderr); its warning line renders them. Every line goes through `logger`
// (must not be null).
VideoMetadata get_video_metadata(
    const std::string& video_input, std::shared_ptr<quorvane::Logger> logger,
    const std::string& api_key = "",
    std::string_view ffmpeg_protocol_whitelist = DEFAULT_PROTOCOL_WHITELIST,
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(FFPROBE_METADATA_TIMEOUT_SECONDS),
    std::shared_ptr<runtime::ChildCanceller> canceller = nullptr);

namespace video_metadata_detail {

// A child's raw output as a log line shows it: decoded as UTF-8 (an invalid sequence becomes
// U+FFFD, so a stray byte never fails a probe), and cut after LOG_BUFFER_LIMIT characters with
// "... (truncated, total N bytes)", N counting the decoded text's characters. "" for "".
std::string format_ffprobe_output_log(std::string_view output);

// The report's value as an integer: integers and booleans as themselves, floating numbers
// truncated toward zero, texts that spell a base-10 integer (surrounding white space and a sign
// allowed). nullopt for anything else, for infinities and NaN, and for values out of range.
std::optional<int64_t> to_int(const nlohmann::json& value);

// The report's value as a floating number: numbers and booleans as themselves, texts that spell a
// decimal number (white space, sign, fraction and exponent allowed) or infinity or NaN in any
// letter case. nullopt for anything else.
std::optional<double> to_float(const nlohmann::json& value);

}  // namespace video_metadata_detail
}  // namespace quorvane_protocol::task
