#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "quorvane_protocol/task/manifest_text.h"
#include "quorvane_protocol/task/video_metadata.h"
#include "tests/support/fake_ffprobe.h"
#include "tests/support/fake_platform.h"
#include "tests/support/media_shapes.h"
#include "tests/support/probe_media.h"
#include "tests/support/task_fixture.h"
#include "tests/support/video_http_server.h"

using quorvane_protocol::task::AutoAnnotationTaskTesting;

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::task::AutoAnnotationTask;
using Args = std::vector<std::string>;

namespace {

class StartTest : public ::testing::Test {
 protected:
  std::shared_ptr<AutoAnnotationTask> create(const api::AutoAnnotationRequest& request,
                                             qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings()) {
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = std::move(settings);
    options.client_options.base = platform.base();
    return AutoAnnotationTask::create("task-abc", request, model.runner(), options);
  }

  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
};

}  // namespace

TEST(FfmpegArgs, CommandLineTable) {
  const qp::task::AutoAnnotationTaskSettings defaults;
  // The timing's options: its input ones before the operator's, its output ones after.
  qp::task::FfmpegTiming timing;
  timing.input_args = {"-seek_timestamp", "1"};
  timing.output_args = {"-enc_time_base", "-1"};
  EXPECT_EQ(qp::task::build_ffmpeg_args(defaults, "https://v/x.mp4", std::nullopt, 0, 0, timing),
            (Args{"ffmpeg", "-nostdin", "-dts_delta_threshold", "1000000000", "-seek_timestamp", "1", "-loglevel",
                  "warning", "-protocol_whitelist", "https,tcp,tls,crypto", "-i", "https://v/x.mp4", "-write_index",
                  "0", "-enc_time_base", "-1", "-map", "0:0", "-codec", "mjpeg", "-f", "nut", "pipe:1"}));

  const qp::task::FfmpegTiming none;
  qp::task::AutoAnnotationTaskSettings custom;
  custom.FFMPEG_GLOBAL_ARGS = {};
  custom.FFMPEG_INPUT_ARGS = {"-rtsp_transport", "tcp"};
  custom.FFMPEG_OUTPUT_ARGS = {};
  custom.FFMPEG_PROTOCOL_WHITELIST = "";
  // With a credential ffmpeg follows no redirect (they were followed before it starts) and reads
  // through the task's gate; a URL of no origin gets no credential.
  const auto gate = qp::task::CredentialGate::open("secret", *qp::task::origin_of("http://cam"), quorvane::shared_logger());
  Args sampled = {"ffmpeg", "-nostdin", "-dts_delta_threshold", "1000000000", "-headers",
                  "Authorization: Key secret\r\n", "-max_redirects", "0", "-http_proxy", gate->proxy_url(),
                  "-protocol_whitelist", "", "-rtsp_transport", "tcp", "-i", "http://cam", "-map", "0:2", "-codec",
                  "mjpeg", "-f", "nut"};
  const Args sampling = qp::task::sampling_args(custom, 200);
  sampled.insert(sampled.end(), sampling.begin(), sampling.end());
  sampled.push_back("pipe:1");
  EXPECT_EQ(qp::task::build_ffmpeg_args(custom, "http://cam", "secret", 2, 200, none), sampled);
  EXPECT_THROW(qp::task::build_ffmpeg_args(custom, "rtsp://cam", "secret", 2, 200, none), qp::runtime::RuntimeError);
  // An empty credential still goes out as a header, and then redirects are followed.
  EXPECT_EQ(qp::task::build_ffmpeg_args(custom, "u", "", 0, 0, none)[5], "Authorization: Key \r\n");
  EXPECT_EQ(qp::task::build_ffmpeg_args(custom, "u", "", 0, 0, none)[6], "-protocol_whitelist");
}

TEST(FfmpegArgs, LoggedCommandLineHidesTheCredential) {
  const qp::task::AutoAnnotationTaskSettings defaults;
  const auto gate = qp::task::CredentialGate::open("secret", *qp::task::origin_of("https://v"), quorvane::shared_logger());
  const std::string line = qp::task::loggable_command_line(qp::task::build_ffmpeg_args(
      defaults, "https://user:pw@v/x.mp4?sig=tok3n", "secret", 0, 0, qp::task::FfmpegTiming()));
  EXPECT_EQ(line,
            "ffmpeg -nostdin -dts_delta_threshold 1000000000 -loglevel warning -headers 'Authorization: Key "
            "***REDACTED***' -max_redirects 0 -http_proxy " +
                gate->proxy_url() +
                " -tls_verify 1 -protocol_whitelist https,tcp,tls,crypto,httpproxy -i "
                "'https://v/x.mp4?sig=***' "
                "-write_index 0 -map 0:0 -codec mjpeg -f nut pipe:1");
}

TEST_F(StartTest, StartsOnARealVideoAndRefusesASecondStart) {
  const std::string clip = quorvane_test::make_test_clip(10, 10);
  auto task = create(quorvane_test::valid_task_request("abc", clip));
  const api::RunnerItemOutput output = task->start();
  EXPECT_EQ(output.multi_output_response().status().code(), api::SUCCESS);
  EXPECT_EQ(output.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_EQ(output.multi_output_response().outputs_size(), 0);
  EXPECT_NE(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
  EXPECT_TRUE(AutoAnnotationTaskTesting::has_thread(*task));
  EXPECT_FALSE(AutoAnnotationTaskTesting::is_livestream(*task));
  EXPECT_EQ(AutoAnnotationTaskTesting::executor(*task)->queue_full_behavior(), qp::task::QueueFullBehavior::BLOCK);
  EXPECT_TRUE(capture.contains("[abc] Starting auto-annotation task on video from " + clip));
  EXPECT_TRUE(capture.contains("[abc] Fixed-size video detected (duration=1.00s)"));
  // ffmpeg is told to count from the probed start (0 here) and to keep the input's ticks.
  EXPECT_TRUE(capture.contains("[abc] Starting subprocess: ffmpeg -nostdin -dts_delta_threshold 1000000000 "
                               "-seek_timestamp 1 -itsoffset 0.000001 -loglevel error -protocol_whitelist file,pipe -i " +
                               clip + " -write_index 0 -enc_time_base -1 -map 0:0 -codec mjpeg -f nut pipe:1"));

  qp::runtime::ChildProcess* child = AutoAnnotationTaskTesting::ffmpeg(*task);
  try {
    task->start();
    ADD_FAILURE() << "second start accepted";
  } catch (const qp::runtime::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Auto-annotation task was already started.");
  }
  EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), child);
  EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  task->stop(true);
}

TEST_F(StartTest, FailedStartsReleaseEverything) {
  // A probe that fails, and an ffmpeg missing from PATH.
  auto missing_video = create(quorvane_test::valid_task_request("abc", "/nonexistent/video.mp4"));
  try {
    missing_video->start();
    ADD_FAILURE() << "start accepted a missing video";
  } catch (const qp::runtime::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffprobe failed with non-zero exit code: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*missing_video), nullptr);
  EXPECT_FALSE(AutoAnnotationTaskTesting::has_thread(*missing_video));
  EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*missing_video)->is_shutdown());

  quorvane_test::FakeFfprobe ffprobe;
  ffprobe.set_stdout(R"({"format": {"format_name": "mp4", "duration": "2.0"},
                         "streams": [{"index": 0, "width": 64, "height": 48}]})");
  // The fake ffprobe and the tools its script needs, but no ffmpeg.
  const std::string tools = ffprobe.dir() + "/tools";
  std::filesystem::create_directory(tools);
  for (const char* tool : {"cat", "mv", "dirname", "sleep"}) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      if (std::filesystem::exists(std::string(dir) + tool)) {
        std::filesystem::create_symlink(std::string(dir) + tool, tools + "/" + tool);
        break;
      }
    }
  }
  ::setenv("PATH", (ffprobe.dir() + ":" + tools).c_str(), 1);
  auto no_ffmpeg = create(quorvane_test::valid_task_request());
  EXPECT_THROW(no_ffmpeg->start(), qp::runtime::SpawnError);
  EXPECT_TRUE(ffprobe.ran());
  EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*no_ffmpeg), nullptr);
  EXPECT_FALSE(AutoAnnotationTaskTesting::has_thread(*no_ffmpeg));
  EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*no_ffmpeg)->is_shutdown());
}

TEST_F(StartTest, ProbeGetsTheCredentialOnlyWithUseCredentials) {
  quorvane_test::FakeFfprobe ffprobe;
  ffprobe.set_exit_code(3);
  quorvane_test::LocalHttpServer server("200 OK");
  qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v.mp4";
  for (const std::string& crossorigin : std::vector<std::string>{"", "anonymous", "USE-CREDENTIALS", "use-credentials"}) {
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request("abc", url);
    request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()
        ->set_crossorigin(crossorigin);
    auto task = create(request, settings);
    EXPECT_THROW(task->start(), qp::runtime::RuntimeError);
    const Args args = ffprobe.last_args();
    bool has_header = false;
    for (const auto& arg : args) has_header = has_header || arg == "Authorization: Key secret-pat\r\n";
    EXPECT_EQ(has_header, crossorigin == "use-credentials") << crossorigin;
  }
  // Only "use-credentials" made the runner look where the video leads, with the credential.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: Key secret-pat"), std::string::npos) << requests[0];
  EXPECT_FALSE(capture.contains("secret-pat"));
}

// A duration of -1.0 (none reported) or of zero (a live FLV's header) is a live stream's.
TEST_F(StartTest, LiveAndFixedSizeConfigurations) {
  const struct {
    double duration;
    bool live;
    std::string line;
  } cases[] = {
      {-1.0, true, "[abc] Livestream video detected"},
      {0.0, true, "[abc] Livestream video detected"},
      {93.5, false, "[abc] Fixed-size video detected (duration=93.50s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    capture.clear();
    auto task = create(quorvane_test::valid_task_request());
    qp::task::VideoMetadata metadata(quorvane::shared_logger());
    metadata.duration_seconds = c.duration;
    task->_setup_based_on_video_metadata(metadata);
    EXPECT_EQ(AutoAnnotationTaskTesting::is_livestream(*task), c.live);
    EXPECT_EQ(AutoAnnotationTaskTesting::frame_drop_chance_controller(*task) != nullptr, c.live);
    EXPECT_EQ(AutoAnnotationTaskTesting::executor(*task)->queue_full_behavior(),
              c.live ? qp::task::QueueFullBehavior::DROP : qp::task::QueueFullBehavior::BLOCK);
    EXPECT_EQ(capture.messages(quorvane::LogLevel::kInfo), std::vector<std::string>{c.line});
  }
}

// An HTTP-FLV stream as a live server sends it: the real ffprobe reports its duration as 0.
TEST_F(StartTest, LiveFlvStartsAsALiveStream) {
  quorvane_test::VideoHttpServer server(quorvane_test::probe_media_path(quorvane_test::ProbeMedia::kLiveFlv),
                                        [](int, const std::string&) {
                                          quorvane_test::VideoHttpServer::Plan plan;
                                          plan.unseekable = true;
                                          return plan;
                                        });
  auto settings = quorvane_test::local_file_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
  auto task = create(quorvane_test::valid_task_request("abc", server.url(".flv")), settings);
  task->start();
  EXPECT_TRUE(AutoAnnotationTaskTesting::is_livestream(*task));
  EXPECT_NE(AutoAnnotationTaskTesting::frame_drop_chance_controller(*task), nullptr);
  EXPECT_EQ(AutoAnnotationTaskTesting::executor(*task)->queue_full_behavior(), qp::task::QueueFullBehavior::DROP);
  EXPECT_TRUE(capture.contains("[abc] Livestream video detected"));
  task->stop(true);
}

// Audio alone has no picture to annotate: the start says so, and ffmpeg is never asked to make
// pictures of it.
TEST_F(StartTest, InputWithoutAVideoStreamFailsBeforeFfmpegRuns) {
  for (const auto media : {quorvane_test::ProbeMedia::kAudioOnlyM4a, quorvane_test::ProbeMedia::kAudioOnlyMp3}) {
    const std::string path = quorvane_test::probe_media_path(media);
    SCOPED_TRACE(path);
    auto task = create(quorvane_test::valid_task_request("abc", path));
    try {
      task->start();
      ADD_FAILURE() << "started on audio alone";
    } catch (const qp::runtime::ValueError& e) {
      EXPECT_STREQ(e.what(), "Video input has no video stream.");
    }
    EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
    EXPECT_FALSE(AutoAnnotationTaskTesting::has_thread(*task));
    EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*task)->is_shutdown());
    EXPECT_FALSE(capture.contains("Starting subprocess: ffmpeg"));
  }
}

// A DASH manifest of two periods: ffmpeg's reader would read one of them and count it from 0, so
// the task refuses it before ffmpeg runs, saying why; a manifest of one period starts. The
// manifest's credential and whitelist are the probe's.
TEST_F(StartTest, DashManifestOfSeveralPeriodsIsRefusedBeforeFfmpegRuns) {
  auto settings = quorvane_test::local_file_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
  for (const char* name : {"dash of two 5 s periods", "dash"}) {
    SCOPED_TRACE(name);
    const quorvane_test::ServedMedia media = quorvane_test::serve_media(quorvane_test::media_shape(name));
    auto task = create(quorvane_test::valid_task_request("abc", media.url), settings);
    if (std::string_view(name) == "dash") {
      task->start();
      EXPECT_NE(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
      task->stop(true);
      continue;
    }
    try {
      task->start();
      ADD_FAILURE() << "started on one period of two";
    } catch (const qp::runtime::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "Video input is a DASH manifest of 2 periods: its later periods cannot be read.");
    }
    EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
    EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*task)->is_shutdown());
  }
}

// The periods of an MPD's text, whatever its namespace prefix; closing tags, other elements whose
// names begin alike and comments do not count.
TEST(DashPeriods, CountsPeriodElementsOnly) {
  const struct {
    const char* mpd;
    size_t periods;
  } cases[] = {
      {"<MPD><Period id=\"0\"></Period></MPD>", 1},
      {"<MPD><Period/><Period\n start=\"PT4S\"/></MPD>", 2},
      {"<mpd:MPD><mpd:Period><x/></mpd:Period><mpd:Period></mpd:Period></mpd:MPD>", 2},
      {"<MPD><!-- <Period> --><PeriodInfo/><Period></Period></MPD>", 1},
      {"<MPD></MPD>", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qp::task::count_dash_periods(c.mpd), c.periods) << c.mpd;
}

// libavformat's own lines, while the task thread reads ffmpeg's output, are the task's lines, at
// debug level: an ffmpeg that fails without writing anything leaves the demuxer without a stream
// to open, a consequence of the failure that the run reports.
TEST_F(StartTest, LibavformatLinesGoThroughTheTasksLogger) {
  quorvane_test::FakeFfprobe ffprobe;
  ffprobe.set_stdout(R"({"format": {"format_name": "mp4", "duration": "2.0"},
                         "streams": [{"index": 0, "width": 64, "height": 48}]})");
  auto task = create(quorvane_test::valid_task_request("abc", "/nonexistent/video.mp4"));
  testing::internal::CaptureStderr();
  task->start();
  EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  task->stop(true);
  // On stderr only as the logger wrote it.
  std::istringstream err_lines(err);
  for (std::string line; std::getline(err_lines, line);) {
    if (line.find("startcode") != std::string::npos) {
      EXPECT_NE(line.find("[abc] [nut @ 0x"), std::string::npos) << line;
    }
  }
  bool found = false;
  for (const quorvane::CapturedLine& line : capture.lines()) {
    if (line.message.find("No main startcode found.") == std::string::npos) continue;
    found = true;
    EXPECT_TRUE(line.message.starts_with("[abc] [nut @ 0x")) << line.message;
    // A consequence of ffmpeg's failure, which the run reports itself.
    EXPECT_EQ(line.level, quorvane::LogLevel::kDebug);
  }
  EXPECT_TRUE(found);
}

// A live playlist (the real ffprobe on it, see media_shapes.h).
TEST_F(StartTest, LiveStreamCannotStartWithAQueueOfOne) {
  const quorvane_test::ServedMedia live = quorvane_test::serve_media(quorvane_test::media_shape("hls live"));
  auto settings = quorvane_test::local_file_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
  settings.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 1;
  auto task = create(quorvane_test::valid_task_request("abc", live.url), settings);
  EXPECT_THROW(task->start(), qp::runtime::ValueError);
  EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
  EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*task)->is_shutdown());
}

// A stop, waiting or not (the runner's stop, a cancellation of the task's item), that comes while
// the probe runs kills the probe and returns at once; start then ends with CancelledError and
// leaves no child behind. The probe would otherwise hold start for its whole time limit.
TEST_F(StartTest, StopDuringTheProbeKillsItAndReturnsPromptly) {
  quorvane_test::FakeFfprobe ffprobe;
  using Mode = quorvane_test::FakeFfprobe::Mode;
  for (const auto& [mode, wait] : std::vector<std::pair<Mode, bool>>{
           {Mode::kHang, true}, {Mode::kHangInWrapper, true}, {Mode::kHangInWrapper, false}}) {
    SCOPED_TRACE(std::string(mode == Mode::kHang ? "hang" : "wrapper") + (wait ? ", waiting" : ", not waiting"));
    ffprobe.set_mode(mode);
    std::filesystem::remove(ffprobe.dir() + "/pid");
    std::filesystem::remove(ffprobe.dir() + "/child_pid");
    auto task = create(quorvane_test::valid_task_request());
    std::exception_ptr start_error;
    std::thread starter([&] {
      try {
        task->start();
      } catch (...) {
        start_error = std::current_exception();
      }
    });
    ASSERT_TRUE(quorvane_test::wait_until([&] {
      return ffprobe.pid() != 0 && (mode == Mode::kHang || ffprobe.child_pid() != 0);
    }));
    const auto stopping = std::chrono::steady_clock::now();
    task->stop(wait);
    starter.join();
    // Well within the probe's 60 s limit, which the stop no longer waits for.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30));
    ASSERT_TRUE(start_error);
    EXPECT_THROW(std::rethrow_exception(start_error), qp::runtime::CancelledError);
    EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
    EXPECT_FALSE(AutoAnnotationTaskTesting::has_thread(*task));
    if (wait) {
      // The waiting stop cleaned up; once the start had ended too, the parts were given back.
      EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*task)->is_shutdown());
    }
    EXPECT_FALSE(quorvane_test::process_alive(ffprobe.pid()));
    EXPECT_TRUE(quorvane_test::wait_until([&] { return !quorvane_test::process_alive(ffprobe.child_pid()); }));
    EXPECT_FALSE(capture.contains("ffprobe stderr"));
  }
}

TEST_F(StartTest, StopBeforeStartLaunchesNothing) {
  quorvane_test::FakeFfprobe ffprobe;
  auto task = create(quorvane_test::valid_task_request());
  task->stop(false);
  EXPECT_THROW(task->start(), qp::runtime::CancelledError);
  EXPECT_FALSE(ffprobe.ran());
  EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
}

TEST_F(StartTest, CredentialWithALineBreakIsRefused) {
  for (const std::string value : {"secret-pat\r\nX-Injected: 1", "secret-pat\n", "\rsecret-pat"}) {
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request();
    request.set_authorization_value(value);
    try {
      create(request);
      ADD_FAILURE() << "accepted a credential with a line break";
    } catch (const qp::runtime::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret-pat"), std::string::npos) << e.what();
    }
  }
}
