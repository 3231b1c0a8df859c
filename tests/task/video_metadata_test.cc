#include "quorvane_protocol/task/video_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "tests/support/fake_ffprobe.h"
#include "tests/support/media_shapes.h"
#include "tests/support/probe_media.h"
#include "tests/support/task_fixture.h"

namespace {

using nlohmann::json;
using quorvane::LogCapture;
using quorvane::LogLevel;
using quorvane_protocol::runtime::CancelledError;
using quorvane_protocol::runtime::ChildCanceller;
using quorvane_protocol::runtime::RuntimeError;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::task::CredentialGate;
using quorvane_protocol::task::get_video_metadata;
using quorvane_protocol::task::VideoMetadata;
using quorvane_test::FakeFfprobe;
using namespace std::chrono_literals;
namespace detail = quorvane_protocol::task::video_metadata_detail;

VideoMetadata parse(const std::string& report) {
  return VideoMetadata::from_ffprobe_output(report, quorvane::shared_logger());
}

TEST(VideoMetadata, ParseTable) {
  struct Case {
    const char* name;
    std::string report;
    std::string rendered;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"equal pixel counts keep the first stream",
       R"({"streams":[{"index":0,"width":1920,"height":1080},{"index":1,"width":1080,"height":1920}],
           "format":{"format_name":"dash"}})",
       "[format_name: dash; highest_resolution_stream_index: 0; width: 1920; height: 1080; "
       "duration_seconds: -1.0; video_start_seconds: None; video_duration_seconds: None]",
       {}},
      {"a later larger stream wins; a width text counts like the number",
       R"({"streams":[{"index":0,"width":640,"height":480},{"index":3,"width":"1280","height":720}],
           "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"12.500000"}})",
       "[format_name: mov,mp4,m4a,3gp,3g2,mj2; highest_resolution_stream_index: 3; width: 1280; "
       "height: 720; duration_seconds: 12.5; video_start_seconds: None; video_duration_seconds: None]",
       {}},
      {"unusable widths and heights are skipped",
       R"({"streams":[{"index":0,"width":"abc","height":720},{"index":1,"width":null,"height":720},
           {"index":2,"height":720},{"index":3,"width":-5,"height":7.9},{"index":4,"width":64,"height":48}],
           "format":{"format_name":"mpegts","duration":"N/A"}})",
       "[format_name: mpegts; highest_resolution_stream_index: 4; width: 64; height: 48; "
       "duration_seconds: -1.0; video_start_seconds: None; video_duration_seconds: None]",
       {"Invalid width and/or height values: abc, 720", "Invalid width and/or height values: None, 720",
        "Invalid width and/or height values: 0, 720", "Invalid width and/or height values: -5, 7.9"}},
      {"no video stream of known size: the first video stream of unknown size, never the audio before it",
       R"({"streams":[{"index":0,"codec_type":"audio"},{"index":1,"codec_type":"video","width":0,"height":0},
           {"index":2,"codec_type":"video","width":0,"height":0}],"format":{"format_name":"mpegts"}})",
       "[format_name: mpegts; highest_resolution_stream_index: 1; width: 0; height: 0; "
       "duration_seconds: -1.0; video_start_seconds: None; video_duration_seconds: None]",
       {"Invalid width and/or height values: 0, 0", "Invalid width and/or height values: 0, 0"}},
      {"no usable stream; a report without a duration is a live input's, whatever its format",
       R"({"streams":[],"format":{"format_name":"hls"}})",
       "[format_name: hls; highest_resolution_stream_index: 0; width: 0; height: 0; "
       "duration_seconds: -1.0; video_start_seconds: None; video_duration_seconds: None]",
       {}},
      {"empty report", "{}",
       "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: -1.0; "
       "video_start_seconds: None; video_duration_seconds: None]",
       {}},
      {"negative duration and a bad index are refused",
       R"({"streams":[{"index":-1,"width":8,"height":8}],"format":{"format_name":"dash","duration":"-3.5"}})",
       "[format_name: dash; highest_resolution_stream_index: 0; width: 8; height: 8; "
       "duration_seconds: 0.0; video_start_seconds: None; video_duration_seconds: None]",
       {"Invalid stream index value: -1", "Invalid duration value: -3.5"}},
      // The reports below are the real ffprobe's, on clips that ffmpeg made (see media_shapes.h).
      {"cover art, although larger, is not the picture",
       R"({"programs":[],"streams":[{"index":0,"codec_type":"video","width":64,"height":48,"start_time":"0.000000",
           "duration":"10.000000","disposition":{"attached_pic":0},"tags":{}},{"index":1,"codec_type":"video",
           "width":640,"height":480,"start_time":"0.000000","duration":"10.000000","disposition":{"attached_pic":1}}],
           "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","start_time":"0.000000","duration":"10.000000"}})",
       "[format_name: mov,mp4,m4a,3gp,3g2,mj2; highest_resolution_stream_index: 0; width: 64; height: 48; "
       "duration_seconds: 10.0; video_start_seconds: 0.0; video_duration_seconds: 10.0]",
       {}},
      {"an audio track outlasts the picture: its span is its own (Matroska tells it by a tag)",
       R"({"programs":[],"streams":[{"index":0,"codec_type":"video","width":64,"height":48,"start_time":"0.128000",
           "disposition":{"attached_pic":0},"tags":{"DURATION":"00:00:10.128000000"}},{"index":1,"codec_type":"audio",
           "start_time":"0.000000","disposition":{"attached_pic":0},"tags":{"DURATION":"00:00:15.128000000"}}],
           "format":{"format_name":"matroska,webm","start_time":"0.000000","duration":"15.128000"}})",
       "[format_name: matroska,webm; highest_resolution_stream_index: 0; width: 64; height: 48; "
       "duration_seconds: 15.128; video_start_seconds: 0.128; video_duration_seconds: 10.128]",
       {}},
      {"timestamps that start at an hour",
       R"({"programs":[{"streams":[{"index":0,"codec_type":"video","width":64,"height":48,"start_time":"3601.400000",
           "duration":"10.000000","disposition":{},"side_data_list":[{}]}]}],"streams":[{"index":0,"codec_type":"video",
           "width":64,"height":48,"start_time":"3601.400000","duration":"10.000000","disposition":{"attached_pic":0},
           "side_data_list":[{}]}],"format":{"format_name":"mpegts","start_time":"3601.400000","duration":"10.000000"}})",
       "[format_name: mpegts; highest_resolution_stream_index: 0; width: 64; height: 48; "
       "duration_seconds: 10.0; video_start_seconds: 3601.4; video_duration_seconds: 10.0]",
       {}},
      {"a picture that is the only stream runs as the container does",
       R"({"streams":[{"index":0,"codec_type":"video","width":64,"height":48,"start_time":"1.800000",
           "disposition":{"attached_pic":0},"tags":{}}],
           "format":{"format_name":"hls","start_time":"1.800000","duration":"10.000000"}})",
       "[format_name: hls; highest_resolution_stream_index: 0; width: 64; height: 48; "
       "duration_seconds: 10.0; video_start_seconds: 1.8; video_duration_seconds: 10.0]",
       {}},
      {"a live playlist has no duration",
       R"({"streams":[{"index":0,"codec_type":"video","width":64,"height":48,"start_time":"5.800000",
           "disposition":{"attached_pic":0},"tags":{}}],"format":{"format_name":"hls","start_time":"5.800000"}})",
       "[format_name: hls; highest_resolution_stream_index: 0; width: 64; height: 48; "
       "duration_seconds: -1.0; video_start_seconds: None; video_duration_seconds: None]",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_EQ(parse(c.report).str(), c.rendered);
    EXPECT_EQ(capture.messages(LogLevel::kWarning), c.warnings);
  }
}

// Whether the input has a picture to annotate: cover art alone (an MP3's) is none, and a stream
// whose type the report does not give may be one.
TEST(VideoMetadata, VideoStreamPresenceTable) {
  const struct {
    const char* report;
    bool has_video_stream;
  } cases[] = {
      {R"({"streams":[{"index":0,"codec_type":"audio"}],"format":{"duration":"2.0"}})", false},
      {R"({"streams":[{"index":0,"codec_type":"audio"},{"index":1,"codec_type":"video","width":300,"height":300,
          "disposition":{"attached_pic":1}}],"format":{"duration":"2.0"}})", false},
      {R"({"streams":[],"format":{}})", false},
      {R"({"streams":[{"index":0,"width":64,"height":48}],"format":{}})", true},
      {R"({"streams":[{"index":0,"codec_type":"audio"},{"index":1,"codec_type":"video","width":64,"height":48}],
          "format":{"duration":"2.0"}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.report).has_video_stream, c.has_video_stream) << c.report;
  }
}

// `depth` arrays nested in a key that the parser does not read, inside the report's own object.
std::string report_nested(int depth) {
  return R"({"streams":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(VideoMetadata, MalformedReportsAreValueErrors) {
  for (const std::string& report :
       {std::string(), std::string("not json"), std::string("[1]"), std::string(R"({"streams":{}})"),
        std::string(R"({"streams":[1]})"), std::string(R"({"format":[]})"),
        std::string("{\"streams\":[] ... (truncated"),
        // Nesting beyond the cap, and far beyond what a recursive reader's stack survives.
        report_nested(quorvane_protocol::task::kMaxReportDepth), report_nested(1'000'000)}) {
    SCOPED_TRACE(report.substr(0, 40));
    EXPECT_THROW(parse(report), ValueError);
  }
  EXPECT_NO_THROW(parse(report_nested(quorvane_protocol::task::kMaxReportDepth - 1)));
}

TEST(VideoMetadata, SettersRefuseWithWarningAndKeepTheField) {
  LogCapture capture;
  VideoMetadata m(quorvane::shared_logger());
  m.set_width(640);
  m.set_width("0");
  m.set_width(json::array({1}));
  m.set_height(true);
  m.set_duration_seconds("nan");
  m.set_duration_seconds(" 2.5e1 ");
  m.set_duration_seconds("1e999");
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 1);
  EXPECT_TRUE(std::isinf(m.duration_seconds));
  EXPECT_EQ(capture.messages(LogLevel::kWarning),
            (std::vector<std::string>{"Invalid width value: 0", "Invalid width value: [1]",
                                      "Invalid duration value: nan"}));
}

TEST(VideoMetadata, Conversions) {
  using I = std::optional<int64_t>;
  const std::pair<json, I> ints[] = {
      {7, 7},        {-7, -7},       {true, 1},       {false, 0},         {7.9, 7},
      {-7.9, -7},    {" +42 ", 42},  {"-0", 0},       {"4.0", std::nullopt}, {"1e3", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"12a", std::nullopt}, {nullptr, std::nullopt},
      {json::object(), std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
      {"99999999999999999999", std::nullopt}, {1e300, std::nullopt},
  };
  for (const auto& [value, expected] : ints) {
    EXPECT_EQ(detail::to_int(value), expected) << value.dump();
  }
  using F = std::optional<double>;
  const std::pair<json, F> floats[] = {
      {3, 3.0},         {true, 1.0},      {" -1.5e2 ", -150.0}, {".5", 0.5},  {"5.", 5.0},
      {"1e-999", 0.0},  {"0x10", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt},
      {"N/A", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}, {json::array(), std::nullopt},
  };
  for (const auto& [value, expected] : floats) {
    EXPECT_EQ(detail::to_float(value), expected) << value.dump();
  }
  for (const char* text : {"inf", "-Infinity", "INF", "NaN", "-nan"}) {
    auto d = detail::to_float(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_TRUE(std::isinf(*d) || std::isnan(*d)) << text;
  }
}

TEST(VideoMetadata, OutputLogRendering) {
  const std::string marker = "... (truncated, total ";
  EXPECT_EQ(detail::format_ffprobe_output_log(""), "");
  const std::string exact(5120, 'a');
  EXPECT_EQ(detail::format_ffprobe_output_log(exact), exact);
  EXPECT_EQ(detail::format_ffprobe_output_log(exact + "b"), exact + marker + "5121 bytes)");
  // Characters, not bytes, are counted: 5121 two-byte characters.
  std::string wide;
  for (int i = 0; i < 5121; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(detail::format_ffprobe_output_log(wide), wide.substr(0, 10240) + marker + "5121 bytes)");
  // A stray byte never fails the rendering: each invalid sequence becomes one U+FFFD.
  EXPECT_EQ(detail::format_ffprobe_output_log("a\xFF" "b\xE2\x82" "c\xED\xA0\x80"),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

const std::vector<std::string> kProbeOptions = {
    "-hide_banner", "-v", "warning", "-show_entries",
    "stream=index,codec_type,width,height,start_time,duration:stream_disposition=attached_pic:stream_tags=DURATION:"
    "format=format_name,start_time,duration",
    "-of", "json"};

std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The message of the error that `fn` throws as type E, or "" when it throws nothing.
template <typename E, typename Fn>
std::string error_text(Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(GetVideoMetadata, CommandLineAndRedactedLog) {
  FakeFfprobe ffprobe;
  ffprobe.set_stdout(R"({"streams":[{"index":1,"width":640,"height":480}],"format":{"format_name":"hls"}})");
  {
    LogCapture capture;
    auto m = get_video_metadata("/videos/a b.mp4", quorvane::shared_logger());
    EXPECT_EQ(ffprobe.last_args(),
              concat({"-protocol_whitelist", "https,tcp,tls,crypto", "-i", "/videos/a b.mp4"},
                     kProbeOptions));
    EXPECT_EQ(m.highest_resolution_stream_index, 1);
    const auto debug = capture.messages(LogLevel::kDebug);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0],
              "Starting subprocess: ffprobe -protocol_whitelist https,tcp,tls,crypto -i "
              "'/videos/a b.mp4' -hide_banner -v warning -show_entries "
              "stream=index,codec_type,width,height,start_time,duration:stream_disposition=attached_pic:"
              "stream_tags=DURATION:format=format_name,start_time,duration -of json");
    EXPECT_EQ(debug[1], "ffprobe finished with return code 0");
    EXPECT_EQ(debug[2], R"(ffprobe stdout: {"streams":[{"index":1,"width":640,"height":480}],"format":{"format_name":"hls"}})");
    // An empty standard error logs no warning, nor does the missing duration (a live input's).
    EXPECT_EQ(capture.messages(LogLevel::kWarning), std::vector<std::string>{});
  }
  {
    LogCapture capture;
    const std::string url = "https://user:pw@cam.example/live.m3u8?token=t0k3n";
    const auto gate = CredentialGate::open("s3cret-key", *quorvane_protocol::task::origin_of(url), quorvane::shared_logger());
    get_video_metadata(url, quorvane::shared_logger(), "s3cret-key", "file,pipe");
    // The child gets the credential and the URL as they are, follows no redirect, reads through the
    // task's gate and checks the server's certificate.
    EXPECT_EQ(ffprobe.last_args(),
              concat({"-headers", "Authorization: Key s3cret-key\r\n", "-max_redirects", "0", "-http_proxy",
                      gate->proxy_url(), "-tls_verify", "1", "-protocol_whitelist", "file,pipe,httpproxy", "-i", url},
                     kProbeOptions));
    const auto debug = capture.messages(LogLevel::kDebug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug[0],
              "Starting subprocess: ffprobe -headers 'Authorization: Key ***REDACTED***' -max_redirects 0 -http_proxy " +
                  gate->proxy_url() +
                  " -tls_verify 1 -protocol_whitelist file,pipe,httpproxy -i 'https://cam.example/live.m3u8?token=***' "
              "-hide_banner -v warning -show_entries "
              "stream=index,codec_type,width,height,start_time,duration:stream_disposition=attached_pic:"
              "stream_tags=DURATION:format=format_name,start_time,duration -of json");
    for (const char* secret : {"s3cret-key", "t0k3n", "pw@"}) EXPECT_FALSE(capture.contains(secret));
  }
}

TEST(GetVideoMetadata, FailuresAndOutputs) {
  FakeFfprobe ffprobe;
  {
    // A non-zero exit fails after the outputs are logged; a stray byte in stderr is harmless.
    LogCapture capture;
    ffprobe.set_exit_code(3);
    ffprobe.set_stdout("");
    ffprobe.set_stderr("bad input\xFF");
    EXPECT_EQ(error_text<RuntimeError>([] { get_video_metadata("x", quorvane::shared_logger()); }),
              "ffprobe failed with non-zero exit code: 3\nffprobe stderr:\nbad input\xEF\xBF\xBD");
    EXPECT_EQ(capture.messages(LogLevel::kWarning),
              std::vector<std::string>{"ffprobe stderr: bad input\xEF\xBF\xBD"});
    EXPECT_TRUE(capture.contains("ffprobe stdout: "));
  }
  {
    // Exit 0 with nothing on stdout is not a report.
    ffprobe.set_exit_code(0);
    ffprobe.set_stderr("");
    EXPECT_THROW(get_video_metadata("x", quorvane::shared_logger()), ValueError);
  }
  {
    // A report longer than the log limit still parses; its log line is cut, and so is the format
    // name, as a line of ffprobe's is.
    LogCapture capture;
    const std::string name(6000, 'n');
    ffprobe.set_stdout(R"({"streams":[{"index":0,"width":2,"height":2}],"format":{"format_name":")" +
                       name + R"(","duration":"1.5"}})");
    auto m = get_video_metadata("x", quorvane::shared_logger());
    EXPECT_EQ(m.format_name, name.substr(0, quorvane_protocol::runtime::kMaxCapturedLineBytes));
    EXPECT_EQ(m.duration_seconds, 1.5);
    EXPECT_TRUE(capture.contains("... (truncated, total 6091 bytes)"));
  }
  {
    // A probe that hangs is killed at the time limit.
    LogCapture capture;
    ffprobe.set_hang(true);
    EXPECT_EQ(error_text<RuntimeError>(
                  [] { get_video_metadata("x", quorvane::shared_logger(), "", "file", 200ms); }),
              "ffprobe failed with non-zero exit code: -9");
    EXPECT_EQ(capture.messages(LogLevel::kError),
              std::vector<std::string>{"Killing ffprobe process after 0.2 sec timeout"});
    EXPECT_TRUE(capture.contains("ffprobe finished with return code -9"));
  }
  {
    // The error holds the last lines that say why, not the whole output: "\r" ends a line too, an
    // empty one is no line, and a long one is cut whole characters short of the line limit.
    ffprobe.set_hang(false);
    ffprobe.set_exit_code(1);
    std::string err;
    for (int i = 1; i <= 12; ++i) err += "line " + std::to_string(i) + (i % 2 ? "\n" : "\r\n\n");
    const std::string long_line = std::string(2047, 'x') + "\xC3\xA9";
    err += long_line + "\nlast";
    ffprobe.set_stderr(err);
    std::string expected = "ffprobe failed with non-zero exit code: 1\nffprobe stderr:";
    for (int i = 5; i <= 12; ++i) expected += "\nline " + std::to_string(i);
    expected += "\n" + std::string(2047, 'x') + "\nlast";
    EXPECT_EQ(error_text<RuntimeError>([] { get_video_metadata("x", quorvane::shared_logger()); }), expected);
  }
}

// Outputs of any size: the report is read up to its bound and refused beyond it, the JSON reader's
// error about a long token is cut as a child's line is, a value quoted in a warning too, and of a
// long standard error only its last bytes are kept, from a whole line on, for the error and the
// warning line.
TEST(GetVideoMetadata, OutputsOfAnySizeAreKeptWithinBounds) {
  quorvane_test::FakeProgramDir programs;
  // `n` bytes of 'x', as a shell's pipeline prints them.
  const auto xs = [](size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x"; };
  const size_t line_limit = quorvane_protocol::runtime::kMaxCapturedLineBytes;
  const struct {
    const char* name;
    std::string program;
    std::string error_start;
    size_t error_max;  // the error's length at most
  } cases[] = {
      {"a 64 MiB token", "printf '{\"format\":\"'; " + xs(64 << 20),
       "invalid ffprobe report: longer than 1048576 bytes", 64},
      {"a string never closed, within the bound", "printf '{\"format\":\"'; " + xs(512 << 10),
       "invalid ffprobe report: [json.exception.parse_error.101] parse error at line 1, column ",
       line_limit + 32},
      {"a long format name and a long width", "printf '{\"streams\":[{\"width\":\"'; " + xs(256 << 10) +
           "; printf '\",\"height\":2}],\"format\":{\"duration\":\"1\",\"format_name\":\"'; " +
           xs(256 << 10) + "; printf '\"}}'",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    programs.write_program("ffprobe", c.program);
    LogCapture capture;
    std::string error;
    try {
      const VideoMetadata m = get_video_metadata("x", quorvane::shared_logger());
      EXPECT_EQ(m.format_name, std::string(line_limit, 'x'));
    } catch (const ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start);
    EXPECT_LE(error.size(), c.error_max);
    for (const std::string& line : capture.messages()) {
      EXPECT_LE(line.size(), 6000u) << line.substr(0, 100);
    }
  }

  // 3 MiB of numbered lines on standard error: the last ones are the error's, and the warning
  // renders what is kept from its first whole line.
  programs.write_program("ffprobe", "seq 1 400000 | sed 's/$/ ffprobe says/' >&2; exit 1");
  LogCapture capture;
  std::string error;
  try {
    get_video_metadata("x", quorvane::shared_logger());
  } catch (const RuntimeError& e) {
    error = e.what();
  }
  std::string expected = "ffprobe failed with non-zero exit code: 1\nffprobe stderr:";
  for (int i = 399991; i <= 400000; ++i) expected += "\n" + std::to_string(i) + " ffprobe says";
  EXPECT_EQ(error, expected);
  const auto warnings = capture.messages(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  const std::string head = "ffprobe stderr: (the first ";
  EXPECT_EQ(warnings[0].substr(0, head.size()), head) << warnings[0].substr(0, 100);
  const size_t kept_from = warnings[0].find(" bytes not kept)\n");
  ASSERT_NE(kept_from, std::string::npos);
  // The kept text starts with a whole line: a number, then the words.
  const std::string first_line = warnings[0].substr(kept_from + 17, warnings[0].find('\n', kept_from + 17) - kept_from - 17);
  EXPECT_TRUE(first_line.ends_with(" ffprobe says")) << first_line;
  EXPECT_NE(first_line.find_first_not_of("0123456789"), 0u) << first_line;
  EXPECT_LE(warnings[0].size(), 5120u + 128u);
}

TEST(GetVideoMetadata, LoggedOutputsHideTheInputsSecrets) {
  FakeFfprobe ffprobe;
  const std::string url = "https://user:S3CRET@cam.example/v.mp4?token=S3CRET";
  ffprobe.set_exit_code(1);
  ffprobe.set_stdout("{}");
  ffprobe.set_stderr("[tcp @ 0x1] Connection to tcp://cam.example:443 failed\n" + url +
                     ": Connection refused\nOpening 'https://u:S3CRET@cdn.example/s.ts?sig=S3CRET' failed\n");
  LogCapture capture;
  EXPECT_EQ(error_text<RuntimeError>([&] { get_video_metadata(url, quorvane::shared_logger()); }),
            "ffprobe failed with non-zero exit code: 1\nffprobe stderr:\n[tcp @ 0x1] Connection to tcp://cam.example:443 failed\n"
            "https://cam.example/v.mp4?token=***: Connection refused\nOpening 'https://cdn.example/s.ts?sig=***' failed");
  EXPECT_EQ(capture.messages(LogLevel::kWarning),
            std::vector<std::string>{"ffprobe stderr: [tcp @ 0x1] Connection to tcp://cam.example:443 failed\n"
                                     "https://cam.example/v.mp4?token=***: Connection refused\n"
                                     "Opening 'https://cdn.example/s.ts?sig=***' failed\n"});
  EXPECT_FALSE(capture.contains("S3CRET"));
}

// A wrapper script's children hold ffprobe's pipes: the probe still ends soon after its time limit
// (the sleeping child would hold it for an hour), and leaves no child of the wrapper behind.
TEST(GetVideoMetadata, WrapperScriptsCannotStallTheProbe) {
  FakeFfprobe ffprobe;
  const struct {
    const char* name;
    FakeFfprobe::Mode mode;
    bool succeeds;
    bool child_survives;  // only one that left ffprobe's process group
  } cases[] = {
      {"hangs waiting for its child", FakeFfprobe::Mode::kHangInWrapper, false, false},
      {"answers, leaving its child", FakeFfprobe::Mode::kAnswerLeavingChild, true, false},
      {"answers, leaving an escaped child", FakeFfprobe::Mode::kAnswerLeavingEscapedChild, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ffprobe.set_mode(c.mode);
    if (c.succeeds) {
      ::unlink((ffprobe.dir() + "/child_pid").c_str());
      const auto started = std::chrono::steady_clock::now();
      // A time limit that a slow start cannot reach; the answer comes long before it.
      EXPECT_NO_THROW(get_video_metadata("x", quorvane::shared_logger(), "", "file", 20s));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    } else {
      // The time limit must pass after the script has started its child: on a loaded machine the
      // start alone may take longer than a short limit, so the limit grows until it did.
      for (const auto limit : {300ms, 1000ms, 5000ms, 20000ms}) {
        ::unlink((ffprobe.dir() + "/child_pid").c_str());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_text<RuntimeError>(
                      [&] { get_video_metadata("x", quorvane::shared_logger(), "", "file", limit); }),
                  "ffprobe failed with non-zero exit code: -9");
        EXPECT_LT(std::chrono::steady_clock::now() - started, limit + 30s);
        if (ffprobe.child_pid() != 0) break;
      }
    }
    const pid_t child = ffprobe.child_pid();
    ASSERT_NE(child, 0);
    if (c.child_survives) {
      EXPECT_TRUE(quorvane_test::process_alive(child));
      ::kill(child, SIGKILL);
    } else {
      EXPECT_TRUE(quorvane_test::wait_until([&] { return !quorvane_test::process_alive(child); }));
    }
    EXPECT_FALSE(quorvane_test::process_alive(ffprobe.pid()));
  }
}

TEST(GetVideoMetadata, CancelEndsTheProbeAtOnce) {
  FakeFfprobe ffprobe;
  for (const FakeFfprobe::Mode mode : {FakeFfprobe::Mode::kHang, FakeFfprobe::Mode::kHangInWrapper}) {
    ffprobe.set_mode(mode);
    ::unlink((ffprobe.dir() + "/pid").c_str());
    auto canceller = std::make_shared<ChildCanceller>();
    std::thread stopper([&] {
      if (quorvane_test::wait_until([&] { return ffprobe.pid() != 0; })) canceller->cancel();
    });
    LogCapture capture;
    // No time limit of its own that a test could wait for: only the cancel ends it.
    EXPECT_THROW(get_video_metadata("x", quorvane::shared_logger(), "", "file", 1h, canceller), CancelledError);
    stopper.join();
    EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());
    EXPECT_FALSE(quorvane_test::process_alive(ffprobe.pid()));
    if (mode == FakeFfprobe::Mode::kHangInWrapper) {
      EXPECT_TRUE(quorvane_test::wait_until([&] { return !quorvane_test::process_alive(ffprobe.child_pid()); }));
    }
  }
  // Cancelled before: ffprobe never starts.
  ::unlink((ffprobe.dir() + "/pid").c_str());
  auto cancelled = std::make_shared<ChildCanceller>();
  cancelled->cancel();
  EXPECT_THROW(get_video_metadata("x", quorvane::shared_logger(), "", "file", 1h, cancelled), CancelledError);
  EXPECT_EQ(ffprobe.pid(), 0);
}

TEST(GetVideoMetadata, MissingProgramPropagatesTheStartError) {
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  LogCapture capture;
  EXPECT_THROW(get_video_metadata("x", quorvane::shared_logger()),
               quorvane_protocol::runtime::SpawnError);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Starting subprocess: ffprobe"));
}

TEST(GetVideoMetadata, RealFfprobeOnARefusedConnectionShowsNoSecret) {
  const std::string url = "https://user:S3CRET@127.0.0.1:" + std::to_string(quorvane_test::closed_loopback_port()) +
                          "/v.mp4?token=S3CRET";

  const auto gate = CredentialGate::open("S3CRET-key", *quorvane_protocol::task::origin_of(url), quorvane::shared_logger());
  LogCapture capture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string error =
      error_text<RuntimeError>([&] { get_video_metadata(url, quorvane::shared_logger(), "S3CRET-key"); });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(error.starts_with("ffprobe failed with non-zero exit code: 1\nffprobe stderr:\n")) << error;
  // ffprobe's own words reached the log and the error, redacted.
  EXPECT_TRUE(capture.contains("Connection refused")) << err;
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  for (const std::string& text : std::vector<std::string>{error, out, err}) {
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
  }
  for (const std::string& line : capture.messages()) EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
}

// Every way the real ffprobe fails on an input says why in the error, which is all the platform
// gets; no secret of the URL or the credential shows in it, in the log, or on the process's own
// output.
TEST(GetVideoMetadata, RealFfprobeFailuresSayWhy) {
  using quorvane_test::ProbeMedia;
  using quorvane_test::VideoHttpServer;
  const struct {
    const char* name;
    std::string answer;  // the server's refusal; empty: the file is served
    std::string file;
    std::string whitelist;
    std::string reason;
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\n", "", "http,tcp", "Server returned 404 Not Found"},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\n", "", "http,tcp", "Server returned 5XX Server Error reply"},
      {"unauthorized", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"v\"\r\n", "", "http,tcp",
       "Server returned 401 Unauthorized"},
      {"redirect loop", "HTTP/1.1 302 Found\r\nLocation: /video.mp4?token=S3CRET-T0KEN\r\n", "", "http,tcp",
       "Input/output error"},
      {"protocol off the whitelist", "", "", "https,tcp,tls,crypto", "Protocol 'http' not on whitelist"},
      {"no index", "", quorvane_test::probe_media_path(ProbeMedia::kMp4WithoutIndex), "http,tcp", "moov atom not found"},
  };
  const std::string any_file = quorvane_test::probe_media_path(ProbeMedia::kAudioOnlyMp3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoHttpServer server(c.file.empty() ? any_file : c.file, [&c](int, const std::string&) {
      VideoHttpServer::Plan plan;
      plan.answer = c.answer;
      return plan;
    });
    const std::string url = "http://viewer:S3CRET-PASS@127.0.0.1:" + std::to_string(server.port()) +
                            "/video.mp4?token=S3CRET-T0KEN";
    const auto gate = CredentialGate::open("S3CRET-KEY", *quorvane_protocol::task::origin_of(url), quorvane::shared_logger());
    LogCapture capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error =
        error_text<RuntimeError>([&] { get_video_metadata(url, quorvane::shared_logger(), "S3CRET-KEY", c.whitelist); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(error.starts_with("ffprobe failed with non-zero exit code: 1\nffprobe stderr:\n")) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    for (const std::string& text : std::vector<std::string>{error, out, err}) {
      EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    }
    for (const std::string& line : capture.messages()) EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
  }
}

// Inputs that are no whole video as ffprobe reports them: a live FLV (served as a live server
// does, without ranges) tells a duration of 0, and so no span of the picture; audio has no video
// stream, while a clip has one.
TEST(GetVideoMetadata, RealFfprobeOnLiveFlvAndAudio) {
  using quorvane_test::ProbeMedia;
  const struct {
    const char* name;
    std::string path;
    bool has_video_stream;
  } cases[] = {
      {"live flv", quorvane_test::probe_media_path(ProbeMedia::kLiveFlv), true},
      {"m4a", quorvane_test::probe_media_path(ProbeMedia::kAudioOnlyM4a), false},
      {"mp3", quorvane_test::probe_media_path(ProbeMedia::kAudioOnlyMp3), false},
      {"mp4", quorvane_test::make_test_clip(10, 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane_test::VideoHttpServer server(c.path, [](int, const std::string&) {
      quorvane_test::VideoHttpServer::Plan plan;
      plan.unseekable = true;
      return plan;
    });
    const VideoMetadata m = get_video_metadata(server.url(".x"), quorvane::shared_logger(), "", "http,tcp");
    EXPECT_EQ(m.has_video_stream, c.has_video_stream) << m.str();
    if (c.name == std::string("live flv")) {
      EXPECT_EQ(m.duration_seconds, 0.0) << m.str();
      EXPECT_EQ(m.video_end_seconds(), std::nullopt) << m.str();
    }
  }
}

TEST(GetVideoMetadata, RealFfprobeOnGeneratedClip) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("video-metadata-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string clip = (dir / "clip.mp4").string();
  const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "testsrc=duration=1:size=320x240:rate=10 -c:v mpeg4 '" + clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto m = get_video_metadata(clip, quorvane::shared_logger(), "", "file,pipe");
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(m.height, 240);
  EXPECT_EQ(m.highest_resolution_stream_index, 0);
  EXPECT_NEAR(m.duration_seconds, 1.0, 0.05);
  EXPECT_NE(m.format_name.find("mp4"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The real ffprobe on every media shape, as the task reaches it: a live input is one without a
// duration; otherwise the picture's own span is told (not the container's, which an audio track
// outlasts and which starts before the picture), and cover art is never the chosen stream.
TEST(GetVideoMetadata, RealFfprobeOnEveryMediaShape) {
  for (const quorvane_test::MediaShape& shape : quorvane_test::media_shapes()) {
    SCOPED_TRACE(shape.name);
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(shape);
    LogCapture capture;
    const VideoMetadata m = get_video_metadata(media.url, quorvane::shared_logger(), "", "file,http,tcp");
    EXPECT_EQ(m.highest_resolution_stream_index, shape.video_index);
    EXPECT_EQ(m.duration_seconds == -1.0, shape.live) << m.str();
    EXPECT_TRUE(m.has_video_stream) << m.str();
    // A picture of unknown size is the video all the same, never the audio listed before it.
    EXPECT_EQ(m.width, shape.size_told ? 64 : 0);
    EXPECT_EQ(m.height, shape.size_told ? 48 : 0);
    for (const std::string& warning : capture.messages(LogLevel::kWarning)) {
      if (!shape.size_told && warning == "Invalid width and/or height values: 0, 0") continue;
      EXPECT_EQ(warning.rfind("ffprobe stderr: ", 0), 0u) << "only ffprobe's own: " << warning;
    }
    if (shape.live) {
      EXPECT_EQ(m.video_end_seconds(), std::nullopt) << m.str();
      continue;
    }
    ASSERT_TRUE(m.video_start_seconds && m.video_duration_seconds) << m.str();
    EXPECT_NEAR(*m.video_start_seconds, shape.picture_start, 0.25) << m.str();
    EXPECT_NEAR(*m.video_duration_seconds, shape.picture_duration, 0.25) << m.str();
  }
}

}  // namespace
