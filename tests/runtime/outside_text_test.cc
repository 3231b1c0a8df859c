// Texts from outside the process as the runner prints and sends them: the escaping of characters
// that would break a line, and, end to end against the fake platform with the real ffprobe, that a
// status message, a reply's description or a task's input that quotes a URL with a password and
// holds a line break reaches no log line and no message to the platform with the password, nor as
// a line of its own.
#include "quorvane_protocol/runtime/outside_text.h"

#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane/inputs.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/task/task_logger.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "tests/support/fake_platform.h"
#include "tests/support/runner_harness.h"
#include "tests/support/task_fixture.h"

namespace {

namespace api = quorvane::api;
namespace aat = quorvane_protocol::task;
namespace runtime = quorvane_protocol::runtime;
using quorvane::LogCapture;
using quorvane::testing::PlatformCall;
using quorvane::testing::UnaryCall;
using quorvane::testing::UnaryOutcome;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::RunnerHarness;
using namespace std::chrono_literals;

// What a hostile text would have the log show as a line of its own.
constexpr char kForged[] = "[2024-01-01 00:00:00.000000] [error] [main] [-] forged";
constexpr char kPassword[] = "PASSWORD";
// A server's text that quotes a URL with a password, then forges a line.
const std::string kServerText = std::string("fetch http://u:") + kPassword + "@h/x failed\n" + kForged;
// How it is printed: the user info dropped, the line break escaped.
const std::string kShownServerText = std::string("fetch http://h/x failed\\n") + kForged;

// The lines of every captured message (a line with the error in hand holds its trace after a
// break).
std::vector<std::string> printed_lines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const std::string& message : capture.messages()) {
    std::istringstream in(message);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Neither the password nor the forged line is in what was printed.
void expect_nothing_forged_or_shown(const LogCapture& capture) {
  for (const std::string& line : printed_lines(capture)) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_NE(line.rfind(kForged, 0), 0u) << "a forged line was printed";
  }
}

TEST(OutsideText, EscapesEveryCharacterThatWouldBreakOrRewriteTheLine) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text, \"quoted\" \\ kept", "plain text, \"quoted\" \\ kept"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      // C1 controls, and the line and paragraph separators, as UTF-8.
      {"nel\xc2\x85" "csi\xc2\x9b" "ls\xe2\x80\xa8" "ps\xe2\x80\xa9", "nel\\u0085csi\\u009bls\\u2028ps\\u2029"},
      // Other characters stay, the no-break space next to the C1 range too.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are no UTF-8, a lone C1 byte among them, and a character cut short.
      {"a\x9b" "b\xff" "c\xe2\x80", "a\\x9bb\\xffc\\xe2\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::escape_control_characters(c.text), c.shown) << ::testing::PrintToString(c.text);
  }
  EXPECT_EQ(runtime::printable_outside_text(kServerText), kShownServerText);
}

TEST(OutsideText, EscapesAQuotedTextWhereItStandsAndKeepsTheOtherLines) {
  const struct {
    std::string text;
    std::string quoted;
    std::string shown;
  } cases[] = {
      {"in\nx\ny: not found\nx\ny again\n", "x\ny", "in\nx\\ny: not found\nx\\ny again\n"},
      // A text that begins the quoted one again inside a partial match.
      {"a\na\nb", "a\nb", "a\na\\nb"},
      // Occurrences that would overlap: the leftmost is taken, then the next after it.
      {"a\na\na\n", "a\na", "a\\na\na\n"},
      // Nothing to escape in the quoted text, or nothing quoted: the text as it is.
      {"x\ny", "x", "x\ny"},
      {"x\ny", "", "x\ny"},
      {"no quote\n", "q\nq", "no quote\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::escape_quoted_text(c.text, c.quoted), c.shown) << ::testing::PrintToString(c.text);
  }
}

// The platform ends a work call, the control call and a call that the model makes with a status
// message that quotes a URL with a password and holds a line break. The model answers its item
// with an error that quotes its call's error. Each line that reports those errors shows the text
// redacted and on its line; the failure output carries it the same way.
TEST(OutsideTextsEndToEnd, StatusMessagesOfThePlatformArePrintedAndSentRedactedOnTheirLine) {
  // Declared before the harness: the platform's handlers use them until it stops.
  LogCapture capture;
  const auto control_failed = [&capture] { return capture.contains("Control connection gRPC error"); };
  std::atomic<int> control_calls{0};
  std::atomic<int> work_calls{0};
  RunnerHarness::Options options;
  options.control_connection = true;
  RunnerHarness h(options);
  // The control connection reconnects after its pauses; they need not be waited for.
  h.clock->cap_sleeps(std::chrono::milliseconds(10));
  h.platform.set_annotations_handler([](const api::PostAnnotationsRequest&, UnaryCall&) {
    UnaryOutcome<api::MultiAnnotationResponse> outcome;
    outcome.code = grpc::StatusCode::INTERNAL;
    outcome.details = kServerText;
    return outcome;
  });
  const std::string base = h.platform.base();
  h.runner->predict = [base](const RunnerItem&) -> RunnerItemOutput {
    quorvane::ClientOptions client_options;
    client_options.user_id = "u1";
    client_options.app_id = "app1";
    client_options.base = base;
    client_options.pat = "model-pat";
    quorvane::Inputs client(std::move(client_options));
    try {
      client.upload_annotations({api::Annotation()});
    } catch (const runtime::GrpcError& e) {
      throw runtime::RuntimeError(std::string("the model's upload failed: ") + e.what());
    }
    return quorvane_protocol::testing::one_text("uploaded");
  };
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const auto start = call.read();
    if (start && start->runner_id() == "control-r1") {
      if (control_calls++ == 0) {
        call.finish(grpc::StatusCode::UNAVAILABLE, kServerText);
      } else {
        call.hang();
      }
      return;
    }
    if (work_calls++ == 0) {
      call.write(quorvane::testing::work_item_response("item-1", api::UNARY_UNARY));
      call.wait_for_client_end();
      return;
    }
    // The worker's end stops the runner: the control call's end comes first.
    eventually(control_failed);
    call.finish(grpc::StatusCode::INTERNAL, kServerText);
  });
  h.start();
  ASSERT_TRUE(eventually([&] { return h.start_returned(); }));
  ASSERT_TRUE(control_failed());
  try {
    std::rethrow_exception(h.start_error());
  } catch (const runtime::GrpcError& e) {
    EXPECT_EQ(e.details(), kShownServerText);
  } catch (...) {
    ADD_FAILURE() << runtime::describe_exception(std::current_exception());
  }

  // Every line that tells of one of the errors shows the text as it is printed. (The worker's end
  // stops the runner, whose own cancel of the control call is told at debug level.)
  for (const char* line : {"Control connection gRPC error", "Failed to process with runner",
                           "gRPC error in receive_iterator", "Encountered a non-recoverable gRPC error",
                           "Polling thread 0 ended with an error"}) {
    bool found = false;
    for (const quorvane::CapturedLine& captured : capture.lines()) {
      const std::string& message = captured.message;
      if (captured.level < quorvane::LogLevel::kWarning || message.find(line) == std::string::npos) continue;
      found = true;
      EXPECT_NE(message.find(kShownServerText), std::string::npos) << message;
    }
    EXPECT_TRUE(found) << line;
  }
  expect_nothing_forged_or_shown(capture);

  // The item's failure output quotes the model's error, redacted and on one line.
  const auto answered = h.platform.stream_calls();
  bool failure_sent = false;
  for (const auto& call : answered) {
    for (const api::PostRunnerItemOutputsRequest& request : call->requests()) {
      EXPECT_EQ(request.SerializeAsString().find(kPassword), std::string::npos) << request.ShortDebugString();
      if (request.runner_item_id() != "item-1") continue;
      failure_sent = true;
      EXPECT_EQ(request.status().details(), "the model's upload failed: gRPC error INTERNAL: " + kShownServerText);
    }
  }
  EXPECT_TRUE(failure_sent);
}

// A task's uploads: the platform ends an annotation upload and a metrics upload with a status
// message, and answers each with a failure whose description quotes a URL with a password and
// holds a line break. Each failure is logged on its line, without the password.
TEST(OutsideTextsEndToEnd, TaskUploadFailuresArePrintedRedactedOnTheirLine) {
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({}); }};
  quorvane_protocol::task::AutoAnnotationTaskOptions task_options;
  task_options.settings = quorvane_test::local_file_settings();
  task_options.client_options.base = platform.base();
  const auto task = quorvane_protocol::task::AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(),
                                                                  model.runner(), task_options);

  enum class Call { kAnnotations, kMetrics };
  const struct {
    const char* name;
    Call call;
    bool call_fails;  // the call ends with the status message; otherwise its reply is a failure
    std::string line;
  } cases[] = {
      {"annotation call", Call::kAnnotations, true, "[abc] failed to upload annotations"},
      {"annotation reply", Call::kAnnotations, false, "[abc] Failed to upload 1 of 1 annotations: " + kShownServerText},
      {"metrics call", Call::kMetrics, true, "[abc] Failed to upload task metrics"},
      {"metrics reply", Call::kMetrics, false, "[abc] Failed to upload task metrics: code: FAILURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const bool call_fails = c.call_fails;
    const auto answer = [call_fails](auto& outcome) {
      if (call_fails) {
        outcome.code = grpc::StatusCode::INTERNAL;
        outcome.details = kServerText;
      } else {
        outcome.reply.mutable_status()->set_code(api::FAILURE);
        outcome.reply.mutable_status()->set_description(kServerText);
      }
    };
    if (c.call == Call::kAnnotations) {
      platform.set_annotations_handler([answer](const api::PostAnnotationsRequest&, UnaryCall&) {
        UnaryOutcome<api::MultiAnnotationResponse> outcome;
        answer(outcome);
        return outcome;
      });
      const quorvane_protocol::task::AnnotationMetadata notice = {{"runner_notice", "task-active"}};
      task->_upload(task->_make_annotations(std::nullopt, nullptr, &notice));
    } else {
      platform.set_metrics_handler([answer](const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall&) {
        UnaryOutcome<api::BaseResponse> outcome;
        answer(outcome);
        return outcome;
      });
      // A stop right after the start makes the one last upload, at once.
      aat::MetricsUploader uploader(
          std::make_shared<aat::MetricsCollector>([] { return int64_t{0}; }),
          quorvane_protocol::task::AutoAnnotationTaskTesting::client(*task), "in-1", "abc", "mv-1", 5s,
          std::make_shared<aat::Logger>(quorvane::shared_logger(), "abc"));
      uploader.start();
      uploader.stop(true);
    }
    bool found = false;
    for (const std::string& message : capture.messages()) {
      if (message.rfind(c.line, 0) != 0) continue;
      found = true;
      EXPECT_NE(message.find("fetch http://h/x failed\\n"), std::string::npos) << message;
    }
    EXPECT_TRUE(found) << c.line;
    expect_nothing_forged_or_shown(capture);
  }
}

// A task's input holds a password and a line break. The task's lines that show it keep it on their
// line: the start, the probe's command line and what the probe says of an input it cannot open,
// and ffmpeg's command line for an input that opens (a file whose name holds the line break).
TEST(OutsideTextsEndToEnd, ALineBreakInTheTasksInputStaysOnTheLineThatShowsIt) {
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({}); }};
  quorvane_protocol::task::AutoAnnotationTaskOptions task_options;
  task_options.settings = quorvane_test::local_file_settings();
  task_options.client_options.base = platform.base();
  const std::string name = std::string("v.mp4\n") + kForged + "?token=" + kPassword;
  const std::string shown_name = std::string("v.mp4\\n") + kForged + "?token=***";
  const std::filesystem::path clip = quorvane_test::make_test_clip(4);
  const std::filesystem::path clips = clip.parent_path();
  std::filesystem::create_symlink(clip, clips / name);

  const struct {
    const char* name;
    std::string directory;
    bool opens;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing", "/nonexistent", false,
       {"[abc] Starting auto-annotation task on video from ", "[abc] Starting subprocess: ffprobe",
        "[abc] ffprobe stderr: "}},
      {"present", clips.string(), true,
       {"[abc] Starting auto-annotation task on video from ", "[abc] Starting subprocess: ffprobe",
        "[abc] Starting subprocess: ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const auto task = quorvane_protocol::task::AutoAnnotationTask::create(
        "task-abc", quorvane_test::valid_task_request("abc", "file:" + c.directory + "/" + name), model.runner(),
        task_options);
    if (c.opens) {
      task->start();
      task->stop(true);
    } else {
      EXPECT_THROW(task->start(), runtime::RuntimeError);
    }
    const std::string shown_input = "file:" + c.directory + "/" + shown_name;
    for (const std::string& line : c.lines) {
      bool found = false;
      for (const std::string& message : capture.messages()) {
        if (message.rfind(line, 0) != 0) continue;
        found = true;
        EXPECT_NE(message.find(shown_input), std::string::npos) << message;
      }
      EXPECT_TRUE(found) << line;
    }
    expect_nothing_forged_or_shown(capture);
  }
}

}  // namespace
