/*
 * Exercises the parsing of ffprobe JSON reports into VideoMetadata and the run of the probe by
 * get_video_metadata. Reports are parsed through the local parse helper with the shared logger.
 * Each test opens a LogCapture so that the warnings, debug lines and errors the code logs can be
 * compared word for word. The probe tests drive a FakeFfprobe whose exit code, outputs and hang
 * are set per block, and check its last argument list against the expected command line. The final
 * test runs the real ffmpeg and ffprobe on a generated clip.
 */
#include "quorvane_protocol/utils/video_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/fake_ffprobe.h"

namespace {

using nlohmann::json;
using quorvane::LogCapture;
using quorvane::LogLevel;
using quorvane_protocol::runtime::RuntimeError;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::utils::get_video_metadata;
using quorvane_protocol::utils::VideoMetadata;
using quorvane_test::FakeFfprobe;
using namespace std::chrono_literals;
namespace detail = quorvane_protocol::utils::video_metadata_detail;

// Every test reads its reports through here, so the warnings go to the shared logger that the
// tests' LogCapture records.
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
       "duration_seconds: -1.0]",
       {}},
      {"a later larger stream wins; a width text counts like the number",
       R"({"streams":[{"index":0,"width":640,"height":480},{"index":3,"width":"1280","height":720}],
           "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"12.500000"}})",
       "[format_name: mov,mp4,m4a,3gp,3g2,mj2; highest_resolution_stream_index: 3; width: 1280; "
       "height: 720; duration_seconds: 12.5]",
       {}},
      {"unusable widths and heights are skipped",
       R"({"streams":[{"index":0,"width":"abc","height":720},{"index":1,"width":null,"height":720},
           {"index":2,"height":720},{"index":3,"width":-5,"height":7.9},{"index":4,"width":64,"height":48}],
           "format":{"format_name":"mpegts","duration":"N/A"}})",
       "[format_name: mpegts; highest_resolution_stream_index: 4; width: 64; height: 48; "
       "duration_seconds: -1.0]",
       {"Invalid width and/or height values: abc, 720", "Invalid width and/or height values: None, 720",
        "Invalid width and/or height values: 0, 720", "Invalid width and/or height values: -5, 7.9"}},
      {"no usable stream and no duration outside dash",
       R"({"streams":[],"format":{"format_name":"hls"}})",
       "[format_name: hls; highest_resolution_stream_index: 0; width: 0; height: 0; "
       "duration_seconds: 0.0]",
       {"Invalid duration value: "}},
      {"empty report", "{}",
       "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 0.0]",
       {"Invalid duration value: "}},
      {"negative duration and a bad index are refused",
       R"({"streams":[{"index":-1,"width":8,"height":8}],"format":{"format_name":"dash","duration":"-3.5"}})",
       "[format_name: dash; highest_resolution_stream_index: 0; width: 8; height: 8; "
       "duration_seconds: 0.0]",
       {"Invalid stream index value: -1", "Invalid duration value: -3.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so each case's warning list holds only what its own parse logged.
    LogCapture capture;
    EXPECT_EQ(parse(c.report).str(), c.rendered);
    EXPECT_EQ(capture.messages(LogLevel::kWarning), c.warnings);
  }
}

// Text that is not JSON, JSON that is not an object, streams or format of the wrong type, a stream
// that is not an object, and a cut-off report all end in ValueError rather than a partial result.
TEST(VideoMetadata, MalformedReportsAreValueErrors) {
  for (const char* report : {"", "not json", "[1]", R"({"streams":{}})", R"({"streams":[1]})",
                             R"({"format":[]})", "{\"streams\":[] ... (truncated"}) {
    SCOPED_TRACE(report);
    EXPECT_THROW(parse(report), ValueError);
  }
}

// Of the seven calls, three warn: "0" and an array are refused for width, and "nan" for duration,
// each leaving the field as it was, so width stays 640. The bool true sets height to 1 without a
// warning. "1e999" is taken as infinite after " 2.5e1 " set 25, so the last duration kept is
// infinite.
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

// to_int truncates numbers toward zero and maps true and false to 1 and 0. Text may carry
// surrounding spaces and a sign but no point or exponent. Anything beyond int64, such as infinity,
// 1e300 or a twenty-digit text, is refused.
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
  // to_float accepts spaces, a sign, a leading or trailing point and an exponent. "1e-999"
  // underflows to 0.0 instead of being refused, while hex text, a bare point, an empty exponent
  // and "N/A" are refused.
  const std::pair<json, F> floats[] = {
      {3, 3.0},         {true, 1.0},      {" -1.5e2 ", -150.0}, {".5", 0.5},  {"5.", 5.0},
      {"1e-999", 0.0},  {"0x10", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt},
      {"N/A", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}, {json::array(), std::nullopt},
  };
  for (const auto& [value, expected] : floats) {
    EXPECT_EQ(detail::to_float(value), expected) << value.dump();
  }
  // Infinity and NaN spellings in any case are accepted here, unlike in to_int, so the value that
  // comes back may be non-finite.
  for (const char* text : {"inf", "-Infinity", "INF", "NaN", "-nan"}) {
    auto d = detail::to_float(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_TRUE(std::isinf(*d) || std::isnan(*d)) << text;
  }
}

// The log limit is 5120 characters: a text of exactly that length is kept whole, and a longer one
// keeps its first 5120 characters and appends the marker with a total.
TEST(VideoMetadata, OutputLogRendering) {
  const std::string marker = "... (truncated, total ";
  EXPECT_EQ(detail::format_ffprobe_output_log(""), "");
  const std::string exact(5120, 'a');
  EXPECT_EQ(detail::format_ffprobe_output_log(exact), exact);
  // For ASCII text the total in the marker equals the byte count, 5121.
  EXPECT_EQ(detail::format_ffprobe_output_log(exact + "b"), exact + marker + "5121 bytes)");
  // Characters, not bytes, are counted: 5121 two-byte characters.
  std::string wide;
  for (int i = 0; i < 5121; ++i) wide += "\xC3\xA9";
  // The cut falls after 5120 characters, which is 10240 bytes here, and the marker reports 5121
  // for the whole text of 10242 bytes.
  EXPECT_EQ(detail::format_ffprobe_output_log(wide), wide.substr(0, 10240) + marker + "5121 bytes)");
  // A stray byte never fails the rendering: each invalid sequence becomes one U+FFFD.
  EXPECT_EQ(detail::format_ffprobe_output_log("a\xFF" "b\xE2\x82" "c\xED\xA0\x80"),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Options that every probe run puts after the input: only video streams, with their index, width
// and height, plus the format name and duration, written as JSON.
const std::vector<std::string> kProbeOptions = {
    "-hide_banner", "-v", "warning", "-select_streams", "v", "-show_entries",
    "stream=index,width,height:format=format_name,duration", "-of", "json"};

// Takes head by value so that a caller can pass a braced list and get the joined vector back.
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

// Without an API key the child gets only the default whitelist https,tcp,tls,crypto before -i. The
// logged command quotes the path because it holds a space.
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
    // Three debug lines in order: the command, the return code and the raw stdout.
    const auto debug = capture.messages(LogLevel::kDebug);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0],
              "Starting subprocess: ffprobe -protocol_whitelist https,tcp,tls,crypto -i "
              "'/videos/a b.mp4' -hide_banner -v warning -select_streams v -show_entries "
              "stream=index,width,height:format=format_name,duration -of json");
    EXPECT_EQ(debug[1], "ffprobe finished with return code 0");
    EXPECT_EQ(debug[2], R"(ffprobe stdout: {"streams":[{"index":1,"width":640,"height":480}],"format":{"format_name":"hls"}})");
    // An empty standard error logs no warning; the missing duration does.
    EXPECT_EQ(capture.messages(LogLevel::kWarning), std::vector<std::string>{"Invalid duration value: "});
  }
  {
    LogCapture capture;
    // With a key the child's arguments start with an Authorization header. The logged command
    // shows the key as ***REDACTED***, drops the user and password from the URL and replaces the
    // token's value with ***. The loop below checks that none of the three secrets appears in any
    // captured line.
    const std::string url = "https://user:pw@cam.example/live.m3u8?token=t0k3n";
    get_video_metadata(url, quorvane::shared_logger(), "s3cret-key", "file,pipe");
    // The child gets the credential and the URL as they are.
    EXPECT_EQ(ffprobe.last_args(),
              concat({"-headers", "Authorization: Key s3cret-key", "-protocol_whitelist",
                      "file,pipe", "-i", url},
                     kProbeOptions));
    const auto debug = capture.messages(LogLevel::kDebug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug[0],
              "Starting subprocess: ffprobe -headers 'Authorization: Key ***REDACTED***' "
              "-protocol_whitelist file,pipe -i 'https://cam.example/live.m3u8?token=***' "
              "-hide_banner -v warning -select_streams v -show_entries "
              "stream=index,width,height:format=format_name,duration -of json");
    for (const char* secret : {"s3cret-key", "t0k3n", "pw@"}) EXPECT_FALSE(capture.contains(secret));
  }
}

TEST(GetVideoMetadata, FailuresAndOutputs) {
  // One fake serves all four blocks, so each block sets only what it changes; the hang block still
  // has the empty stderr and the long stdout set before it.
  FakeFfprobe ffprobe;
  {
    // A non-zero exit fails after the outputs are logged; a stray byte in stderr is harmless.
    LogCapture capture;
    ffprobe.set_exit_code(3);
    ffprobe.set_stdout("");
    ffprobe.set_stderr("bad input\xFF");
    EXPECT_EQ(error_text<RuntimeError>([] { get_video_metadata("x", quorvane::shared_logger()); }),
              "ffprobe failed with non-zero exit code: 3");
    // The stderr line is a warning, with the 0xFF byte replaced by U+FFFD; the stdout line is
    // logged even when it is empty.
    EXPECT_EQ(capture.messages(LogLevel::kWarning),
              std::vector<std::string>{"ffprobe stderr: bad input\xEF\xBF\xBD"});
    EXPECT_TRUE(capture.contains("ffprobe stdout: "));
  }
  {
    // Exit 0 with nothing on stdout is not a report.
    ffprobe.set_exit_code(0);
    ffprobe.set_stderr("");
    // With stdout empty the parser sees an empty report, which the malformed-report test shows is
    // a ValueError.
    EXPECT_THROW(get_video_metadata("x", quorvane::shared_logger()), ValueError);
  }
  {
    // A report longer than the log limit still parses; only its log line is cut.
    LogCapture capture;
    const std::string name(6000, 'n');
    ffprobe.set_stdout(R"({"streams":[{"index":0,"width":2,"height":2}],"format":{"format_name":")" +
                       name + R"(","duration":"1.5"}})");
    auto m = get_video_metadata("x", quorvane::shared_logger());
    EXPECT_EQ(m.format_name, name);
    EXPECT_EQ(m.duration_seconds, 1.5);
    // The report is 71 bytes before the name, 6000 of name and 20 after: 6091 in all, beyond the
    // 5120-character log limit.
    EXPECT_TRUE(capture.contains("... (truncated, total 6091 bytes)"));
  }
  {
    // A probe that hangs is killed at the time limit.
    LogCapture capture;
    // With a 200 ms limit the hanging probe is killed. The return code reads -9, killed by signal
    // 9, and the error line gives the limit as 0.2 sec.
    ffprobe.set_hang(true);
    EXPECT_EQ(error_text<RuntimeError>(
                  [] { get_video_metadata("x", quorvane::shared_logger(), "", "file", 200ms); }),
              "ffprobe failed with non-zero exit code: -9");
    EXPECT_EQ(capture.messages(LogLevel::kError),
              std::vector<std::string>{"Killing ffprobe process after 0.2 sec timeout"});
    EXPECT_TRUE(capture.contains("ffprobe finished with return code -9"));
  }
}

TEST(GetVideoMetadata, MissingProgramPropagatesTheStartError) {
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  LogCapture capture;
  EXPECT_THROW(get_video_metadata("x", quorvane::shared_logger()),
               quorvane_protocol::runtime::SpawnError);
  ::setenv("PATH", saved.c_str(), 1);
  // Only the start line is logged, since no return code is ever read.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Starting subprocess: ffprobe"));
}

// Needs ffmpeg and ffprobe on PATH. The clip is one second of the lavfi test source at 320x240 and
// 10 frames a second, written into a directory named after the process id.
TEST(GetVideoMetadata, RealFfprobeOnGeneratedClip) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("video-metadata-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string clip = (dir / "clip.mp4").string();
  const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "testsrc=duration=1:size=320x240:rate=10 -c:v mpeg4 '" + clip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The whitelist file,pipe lets ffprobe open the local file.
  auto m = get_video_metadata(clip, quorvane::shared_logger(), "", "file,pipe");
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(m.height, 240);
  EXPECT_EQ(m.highest_resolution_stream_index, 0);
  // Allows 0.05 s around the one second the clip was made with.
  EXPECT_NEAR(m.duration_seconds, 1.0, 0.05);
  EXPECT_NE(m.format_name.find("mp4"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
