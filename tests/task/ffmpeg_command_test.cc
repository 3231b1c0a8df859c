#include "quorvane_protocol/task/ffmpeg_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "quorvane_protocol/task/settings.h"

namespace {

using quorvane_protocol::task::DEFAULT_PROTOCOL_WHITELIST;
using quorvane_protocol::task::redact_args;
using Args = std::vector<std::string>;

TEST(Ffmpeg, DefaultWhitelist) { EXPECT_EQ(DEFAULT_PROTOCOL_WHITELIST, "https,tcp,tls,crypto"); }

TEST(Ffmpeg, RedactArgs) {
  const std::string kRedacted = "Authorization: Key ***REDACTED***";
  struct Case {
    Args in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"ffmpeg", "-headers", "Authorization: Key s3cret", "-i", "x"},
       {"ffmpeg", "-headers", kRedacted, "-i", "x"}},
      // The whole value is replaced, whatever else it holds.
      {{"-headers", "X-A: 1\r\nAuthorization: Bearer t"}, {"-headers", kRedacted}},
      // Every pair, not only the first.
      {{"-headers", "Authorization: Key a", "-headers", "Authorization: Key b"},
       {"-headers", kRedacted, "-headers", kRedacted}},
      // Other headers keep their names, whatever their case; a final "-headers" has no value.
      {{"-headers", "authorization: Key a"}, {"-headers", "authorization: ***"}},
      {{"-headers", "X-Api-Key: k3y\r\nX-Other: 1\r\n"}, {"-headers", "X-Api-Key: ***\r\nX-Other: ***\r\n"}},
      {{"-i", "Authorization", "-headers"}, {"-i", "Authorization", "-headers"}},
      // Cookies keep their names and attributes.
      {{"-cookies", "sid=c00kie; path=/; domain=h\nlang=en"}, {"-cookies", "sid=***; path=/; domain=h\nlang=***"}},
      // An option that names a credential hides its value; every other argument is redacted as text,
      // the input as a reference.
      {{"-passphrase", "s3cret", "-decryption_key", "00ff", "-map", "0:1"},
       {"-passphrase", "***", "-decryption_key", "***", "-map", "0:1"}},
      // Keys by ffmpeg's documentation, whatever their names say; an authentication scheme is none.
      {{"-srtp_in_params", "zRF2/3aPa55VbPnA5ooZ+cQ0ZhH2Uq8mCOS2Vs8g", "-rtmp_conn", "S:user S:s3cretpw",
        "-activation_bytes", "1c2f3e4d", "-auth_type", "basic"},
       {"-srtp_in_params", "***", "-rtmp_conn", "***", "-activation_bytes", "***", "-auth_type", "basic"}},
      {{"-metadata", "comment=token=t0k3n", "-i", "next.m3u8?sig=s1g", "-f", "http://u:pw@h/x?a=b"},
       {"-metadata", "comment=token=***", "-i", "next.m3u8?sig=***", "-f", "http://h/x?a=***"}},
  };
  for (const auto& c : cases) {
    const Args before = c.in;
    EXPECT_EQ(redact_args(c.in), c.out);
    EXPECT_EQ(c.in, before);
  }
  // With the task's redactor, its input's secrets are known everywhere.
  const quorvane_protocol::redaction::Redactor redactor("rtsp://cam:Pa55word@10.0.0.7/live", "pat-1");
  EXPECT_EQ(redact_args({"-i", "rtsp://cam:Pa55word@10.0.0.7/live", "-metadata", "note=Pa55word", "-x", "pat-1"}, redactor),
            (Args{"-i", "rtsp://10.0.0.7/live", "-metadata", "note=***", "-x", "***"}));
}

// The task's logged command line with the operator's own request headers and cookies among its
// input options: their values are hidden, and so are the task's credential and the input's secrets.
TEST(Ffmpeg, LoggedCommandLineHidesOperatorHeadersAndCookies) {
  quorvane_protocol::task::AutoAnnotationTaskSettings settings;
  settings.FFMPEG_INPUT_ARGS = {"-headers", "X-Api-Key: k3y-s3cret\r\n", "-cookies", "sid=c00kie-s3cret; path=/"};
  const std::string input = "https://user:pw-s3cret@v/x.mp4?sig=t0k3n-s3cret";
  const quorvane_protocol::redaction::Redactor redactor(input, "pat-s3cret");
  const auto gate = quorvane_protocol::task::CredentialGate::open("pat-s3cret", *quorvane_protocol::task::origin_of(input),
                                                     quorvane::shared_logger());
  const std::string line = quorvane_protocol::task::loggable_command_line(
      quorvane_protocol::task::build_ffmpeg_args(settings, input, "pat-s3cret", 0, 0,
                                                 quorvane_protocol::task::FfmpegTiming()),
      &redactor);
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(line.find("-headers 'X-Api-Key: ***\r\n' -cookies 'sid=***; path=/' -i 'https://v/x.mp4?sig=***'"),
            std::string::npos)
      << line;
}

TEST(Ffmpeg, AuthorizationHeaderEndsWithCrlf) {
  // ffmpeg and ffprobe warn "No trailing CRLF found in HTTP header" about a header without it.
  EXPECT_EQ(quorvane_protocol::task::authorization_header("pat-1"), "Authorization: Key pat-1\r\n");
}

}  // namespace

namespace {

using quorvane_protocol::task::AutoAnnotationTaskSettings;

// The sampling filter, unless the operator's output options hold a filter of their own (which one
// more "-vf" would replace or clash with): then the output rate.
TEST(Ffmpeg, SamplingFallsBackToTheOutputRateBesideTheOperatorsFilter) {
  AutoAnnotationTaskSettings settings;
  EXPECT_EQ(quorvane_protocol::task::sampling_args(settings, 500).at(0), "-vf");
  for (const Args& output : {Args{"-vf", "scale=320:-1"}, Args{"-filter:v", "fps=2"}, Args{"-lavfi", "null"}}) {
    settings.FFMPEG_OUTPUT_ARGS = output;
    EXPECT_EQ(quorvane_protocol::task::sampling_args(settings, 500), (Args{"-r", "1000/500"})) << output[0];
  }
  settings.FFMPEG_OUTPUT_ARGS = {"-af", "volume=0"};
  EXPECT_EQ(quorvane_protocol::task::sampling_args(settings, 500).at(0), "-vf");
}

// How ffmpeg is told to time its output, and how a packet's time comes back to the input's own: a
// whole input counts from its probed start, a live one from 0 (or from its start below 0); the
// operator's seeks and shifts leave ffmpeg its own start; rates keep the encoder's ticks.
TEST(Ffmpeg, TimingTellsFfmpegWhereToCountFrom) {
  using std::chrono::microseconds;
  const struct {
    const char* name;
    bool live;
    std::optional<double> start;
    Args input_args, output_args;  // the operator's
    int64_t sample_ms;
    Args timing_input, timing_output;
    microseconds shift;
    bool told;
  } cases[] = {
      {"whole input", false, 1.4, {}, {}, 0, {"-seek_timestamp", "1", "-itsoffset", "-1.399999"},
       {"-enc_time_base", "-1"}, microseconds(-1399999), true},
      {"whole input below 0", false, -5.000689, {}, {}, 0, {"-seek_timestamp", "1", "-itsoffset", "5.000690"},
       {"-enc_time_base", "-1"}, microseconds(5000690), true},
      {"live input", true, 1002.3, {}, {}, 0, {"-seek_timestamp", "1", "-itsoffset", "0.000001"},
       {"-enc_time_base", "-1"}, microseconds(1), true},
      {"live input below 0", true, -3.5, {}, {}, 0, {"-seek_timestamp", "1", "-itsoffset", "3.500001"},
       {"-enc_time_base", "-1"}, microseconds(3500001), true},
      {"no start told", false, std::nullopt, {}, {}, 0, {"-seek_timestamp", "1", "-itsoffset", "0.000001"},
       {"-enc_time_base", "-1"}, microseconds(1), true},
      {"an output rate", false, 0.0, {}, {"-r", "5"}, 0, {"-seek_timestamp", "1", "-itsoffset", "0.000001"}, {},
       microseconds(1), true},
      {"sampling by rate beside a filter", false, 0.0, {}, {"-vf", "scale=32:24"}, 500,
       {"-seek_timestamp", "1", "-itsoffset", "0.000001"}, {}, microseconds(1), true},
      {"an input seek", true, 1.4, {"-ss", "2"}, {}, 0, {}, {"-enc_time_base", "-1"}, microseconds(-3400000), false},
      {"a shift", false, 1.4, {"-itsoffset", "3"}, {}, 0, {}, {"-enc_time_base", "-1"}, microseconds(-1400000),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoAnnotationTaskSettings settings;
    settings.FFMPEG_INPUT_ARGS = c.input_args;
    settings.FFMPEG_OUTPUT_ARGS = c.output_args;
    const quorvane_protocol::task::FfmpegTiming timing =
        quorvane_protocol::task::ffmpeg_timing(settings, c.live, "mpegts", c.start, c.start, c.sample_ms);
    EXPECT_EQ(timing.input_args, c.timing_input);
    EXPECT_EQ(timing.output_args, c.timing_output);
    EXPECT_EQ(timing.shift, c.shift);
    EXPECT_EQ(timing.shift_told, c.told);
  }
}

// A told shift comes off in the packet's own ticks, as ffmpeg added it; an estimated one in
// microseconds.
TEST(Ffmpeg, InputTimeTakesTheShiftOffAsFfmpegAddedIt) {
  using std::chrono::microseconds;
  quorvane_protocol::task::FfmpegTiming timing;
  timing.shift = microseconds(-1399999);  // ffmpeg added -126000 ticks of 1/90000 s
  EXPECT_EQ(timing.input_time(0, 1, 90000), microseconds(1400000));
  EXPECT_EQ(timing.input_time(3003, 1, 90000), microseconds(1433367));
  timing.shift = microseconds(1);  // nothing in ticks of 1/1000 s, one tick of 1/1000000 s
  EXPECT_EQ(timing.input_time(1003713, 1, 1000), microseconds(1003713000));
  EXPECT_EQ(timing.input_time(1003713300, 1, 1000000), microseconds(1003713299));
  timing.shift = microseconds(-1672000);
  timing.shift_told = false;
  EXPECT_EQ(timing.input_time(1, 1, 25), microseconds(1712000));
}

// Where ffmpeg's output times count from, in the input's own times.
TEST(Ffmpeg, TimeOriginFollowsWhereFfmpegCountsFrom) {
  using std::chrono::microseconds;
  const struct {
    const char* name;
    Args global_args, input_args;
    const char* format;
    std::optional<double> container_start, stream_start;
    microseconds origin;
  } cases[] = {
      {"the container's start", {}, {}, "mov,mp4,m4a,3gp,3g2,mj2", 0.5, 1.0, microseconds(500000)},
      {"unknown", {}, {}, "mpegts", std::nullopt, std::nullopt, microseconds(0)},
      // ffmpeg moves a jumpy format's start to the stream it reads.
      {"the picture's later start in a playlist", {}, {}, "hls", 1.672, 1.8, microseconds(1800000)},
      {"the picture's earlier start", {}, {}, "mpegts", 1.4, 1.2, microseconds(1400000)},
      {"a seek in ffmpeg's terms", {}, {"-ss", "00:01:02.5"}, "hls", 1.672, 1.8, microseconds(64172000)},
      {"a seek among the global options", {"-ss", "2"}, {}, "mpegts", 1.4, 1.4, microseconds(3400000)},
      {"a shift", {}, {"-itsoffset", "3"}, "hls", 1.672, 1.8, microseconds(1672000)},
  };
  for (const auto& c : cases) {
    AutoAnnotationTaskSettings settings;
    settings.FFMPEG_GLOBAL_ARGS = c.global_args;
    settings.FFMPEG_INPUT_ARGS = c.input_args;
    EXPECT_EQ(quorvane_protocol::task::ffmpeg_time_origin(settings, c.format, c.container_start, c.stream_start),
              c.origin)
        << c.name;
  }
}

}  // namespace
