// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The command lines of the ffmpeg and ffprobe programs: what every launch shares (the default
// protocol whitelist, the credential header), the task's ffmpeg command line, and the copies of a
// command line and of the programs' output that may be logged (credential and the input's secrets
// hidden). Everything here is pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/redaction/redactor.h"

namespace quorvane_protocol::task {

// The protocols ffprobe and ffmpeg may use to read an input when the caller gives no other list.
inline constexpr std::string_view DEFAULT_PROTOCOL_WHITELIST = "https,tcp,tls,crypto";

// The longest argument that Linux passes to a program (MAX_ARG_STRLEN, 128 KiB with the argument's
// terminating NUL): an input longer than this can reach neither ffprobe nor ffmpeg.
inline constexpr std::size_t kMaxProgramArgumentBytes = 128 * 1024 - 1;

// What redact_args puts in place of a credential header.
inline constexpr std::string_view kRedactedAuthorizationHeader = "Authorization: Key ***REDACTED***";

// Returns a copy of `args` fit for a log line; `args` is left unchanged. The value after every
// "-headers" argument that contains "Authorization" (case-sensitive) is replaced, whole, by
// kRedactedAuthorizationHeader; any other "-headers" value keeps each header's name and hides its
// value ("X-Api-Key: ***"); a "-cookies" value keeps each cookie's name and attributes and hides
// its value ("sid=***; path=/"); the value of an option that carries a key by ffmpeg's
// documentation ("-srtp_in_params", "-rtmp_conn", "-decryption_key", "-passphrase") or whose name
// names a credential is hidden ("-auth_type" names none); the value after "-i" is redacted as a reference
// (redactor.reference); every other argument as text (redactor). `redactor` knows the input's and
// the credential's secrets, when the caller has them.
std::vector<std::string> redact_args(const std::vector<std::string>& args,
                                     const redaction::Redactor& redactor = redaction::Redactor());

// The "-headers" value that sends `credential` with every request of ffmpeg or ffprobe: the
// header line "Authorization: Key <credential>" ended by CRLF, as both programs expect each header
// to end.
std::string authorization_header(std::string_view credential);

}  // namespace quorvane_protocol::task

namespace quorvane_protocol::task {

struct AutoAnnotationTaskSettings;

// The `video_crossorigin` of a request under which ffprobe and ffmpeg may send the credential.
inline constexpr std::string_view kUseCredentials = "use-credentials";

// How the task's ffmpeg times its output frames, and how an output time is taken back to the
// input's own time (see ffmpeg_timing).
struct FfmpegTiming {
  // Input options that go before the operator's global and input options.
  std::vector<std::string> input_args;
  // Output options that go after the operator's output options.
  std::vector<std::string> output_args;
  // What ffmpeg adds to the input's times: an output time less this is the input's own.
  std::chrono::microseconds shift{0};
  // Whether ffmpeg was told `shift` (input_args): it adds it in the input stream's ticks, which
  // with output_args' "-enc_time_base -1" are the output's, so the shift comes off exactly in the
  // output packet's ticks. false where the operator's options seek or shift the input: `shift` is
  // then ffmpeg's own start as the probe saw it (ffmpeg_time_origin), taken off in microseconds.
  bool shift_told = true;

  // The input's own time of an output packet timed `pts` x `time_base_num` / `time_base_den`
  // seconds (`time_base_den` not 0), rounded to the nearest microsecond.
  std::chrono::microseconds input_time(int64_t pts, int time_base_num, int time_base_den) const;
};

// How ffmpeg is to time its output for a task, from the operator's options and the probe's
// result: the frames keep the times the input gives them, as ffmpeg reads them, whatever moment it
// reads them at (a live input: later than the probe did).
//
// ffmpeg would count its output times from the input's start as it saw it: a start it does not
// tell, and that for a live input is another than the probe's. It is told instead where to count
// from ("-seek_timestamp 1" keeps its own start out, "-itsoffset" gives the shift): for an input of
// known span (not `live`) from the probed start (`container_start_seconds`; its output, its
// filters and output options then count from the input's start as they would anyway), for a live
// input from 0, or from the probed start when that is below 0 (ffmpeg's output takes no time
// below 0). The shift is 1 microsecond more than that, so that it never equals the one that
// ffmpeg would correct (it moves an input that starts where the shift says to its first stream's
// start); in the ticks of an input timed in 1/90000 s or 1/1000 s, that microsecond is nothing.
// ffmpeg still mends a clock that goes back or wraps (the times then go on from the frames before),
// and keeps forward jumps.
//
// "-enc_time_base -1" keeps the output in the input's ticks (otherwise one frame period: a frame
// not on that grid would move), unless the operator's global or output options set a frame rate or
// a frame-rate mode (-r, -fpsmax, -fps_mode, -vsync, -enc_time_base) or sampling falls back to the
// output rate (sampling_args), where the encoder's ticks are frames.
//
// Where the operator's global or input options seek or shift the input (-ss, -sseof, -itsoffset,
// -seek_timestamp, -start_at_zero), ffmpeg keeps counting from its own start and the seek, and the
// shift is ffmpeg_time_origin's, taken from the probe.
FfmpegTiming ffmpeg_timing(const AutoAnnotationTaskSettings& settings, bool live, std::string_view format_name,
                           std::optional<double> container_start_seconds,
                           std::optional<double> stream_start_seconds, int64_t sample_ms);

// The ffmpeg command line of a task (program name first): "-nostdin" (ffmpeg reads no commands),
// "-dts_delta_threshold" kNoTimestampJumpCorrection, `timing`'s input options, the global options,
// when `credential` is given the credential header line (with its CRLF) and, unless the credential
// is empty, "-max_redirects 0" (the redirects were followed before ffmpeg starts, see
// credential_scope.h: one more would take the credential along), the protocol whitelist, input
// options, the input `input_url`, output options, `timing`'s output options, the chosen stream,
// MJPEG in NUT, the sampling when `sample_ms` is not 0 (see sampling_args), and standard output.
//
// Where the input's times go back (parts joined, a playlist's discontinuity) ffmpeg makes the
// frames after the restart go on from the frames before it, and a wrap of an MPEG-TS clock is read
// through. Where they jump forward, the jump is kept: the frames keep the input's own times. An
// output "-ss" makes ffmpeg count the frames' times from the seek: unless the output options give
// an offset of their own, the last "-ss" value is added back as "-output_ts_offset".
std::vector<std::string> build_ffmpeg_args(const AutoAnnotationTaskSettings& settings, const std::string& input_url,
                                           const std::optional<std::string>& credential,
                                           int64_t highest_resolution_stream_index, int64_t sample_ms,
                                           const FfmpegTiming& timing);

// The options that send `credential` with ffprobe's or ffmpeg's HTTP requests: "-headers" and
// authorization_header(credential), then, unless `credential` is empty, "-max_redirects" "0",
// "-http_proxy" and the gate's URL, and, when `url` is an https URL, "-tls_verify" "1": the server's certificate is checked against the
// system's trusted ones before the credential goes to it (ffmpeg checks none unless told to; an
// http URL must not get the option, which ffmpeg would refuse as unused).
// A non-empty `credential` goes only through the task's gate for it and the URL's origin
// (credential_gate.h): the options route every request through it ("-http_proxy"), and the
// programs' protocol whitelist must hold its tunnel (input_protocol_whitelist gives it). Throws
// runtime::RuntimeError when no such gate lives (a URL of no origin has none).
std::vector<std::string> credential_args(std::string_view credential, std::string_view url);

// The "-protocol_whitelist" value for a program that reads `url` with credential_args(credential,
// url): `whitelist`, with "httpproxy" added when an https URL's requests go through a gate.
std::string input_protocol_whitelist(std::string_view whitelist, std::string_view credential, std::string_view url);

// How far ffmpeg lets the input's times jump before it mends the jump (seconds; its option
// "-dts_delta_threshold"): never, so times that run forward stay the input's own. Times that go
// back are mended whatever this says.
inline constexpr std::string_view kNoTimestampJumpCorrection = "1000000000";

// The output options that sample one frame every `sample_ms` milliseconds (not 0): a filter that
// keeps the first frame, then the first frame at or after each further multiple of `sample_ms`
// from the first frame's time, each with its own time, so a sample's time is always a time at
// which the picture shows that frame, and a stretch without frames (a hole) gets none. When the
// operator's global or output options hold a filter of their own (which one more "-vf" would
// override or clash with), the output rate "-r 1000/sample_ms" instead.
std::vector<std::string> sampling_args(const AutoAnnotationTaskSettings& settings, int64_t sample_ms);

// Where ffmpeg counts its output times from when it keeps its own start (the operator's options
// seek or shift the input, see ffmpeg_timing), in the input's own time as the probe saw it: the
// input's start (`container_start_seconds`, the container's start time; 0 when unknown), or, for a
// format whose times may jump (MPEG-TS, HLS, ...: libavformat's AVFMT_TS_DISCONT, told by the
// probe's `format_name`), the chosen stream's start when that is later (`stream_start_seconds`;
// ffmpeg counts from the streams it reads, and it reads only that one), unless the operator's input
// options seek or shift the input; plus the last input "-ss" among the operator's global and input
// options (ffmpeg counts from the seek). An output time plus this is the input's own time, where
// ffmpeg saw the input as the probe did (a whole input; not a live one, which ffmpeg reads later).
std::chrono::microseconds ffmpeg_time_origin(const AutoAnnotationTaskSettings& settings, std::string_view format_name,
                                            std::optional<double> container_start_seconds,
                                            std::optional<double> stream_start_seconds);

// Whether the operator's ffmpeg options (`settings`' global, input and output options) may end
// the picture before its end or shift its timestamps: a duration or end (-t, -to, -fs, -frames,
// -vframes), a seek (-ss, -sseof), a timestamp offset or scale (-itsoffset, -itsscale,
// -output_ts_offset, -start_at_zero, an input's -r), or a filter (-vf, -filter, -lavfi,
// -filter_complex and their script forms). Stream specifiers ("-frames:v") count as the option.
bool options_may_end_or_shift_picture(const AutoAnnotationTaskSettings& settings);

// The copy of an ffmpeg or ffprobe command line that may be logged: redact_args of it (with the
// secrets `redactor` knows of, when given), every argument shell-quoted.
std::string loggable_command_line(const std::vector<std::string>& args,
                                  const redaction::Redactor* redactor = nullptr);

}  // namespace quorvane_protocol::task
