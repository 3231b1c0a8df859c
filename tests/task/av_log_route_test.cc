#include "quorvane_protocol/task/av_log_route.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/task/task_logger.h"

namespace {

namespace qp = quorvane_protocol;
using quorvane::LogCapture;
using quorvane::LogLevel;
using qp::task::AvLogRoute;

const std::string kAvUrl = "http://viewer:S3CRET-PASS@cam.example/v.flv?token=S3CRET-T0KEN";

std::shared_ptr<qp::task::Logger> av_task_logger(const std::string& task_id) {
  return std::make_shared<qp::task::Logger>(quorvane::shared_logger(), task_id);
}

std::shared_ptr<const qp::redaction::Redactor> av_redactor() {
  return std::make_shared<const qp::redaction::Redactor>(kAvUrl, "S3CRET-KEY");
}

// Messages with their levels, as the shared logger got them.
std::vector<std::pair<LogLevel, std::string>> av_logged(const LogCapture& capture) {
  std::vector<std::pair<LogLevel, std::string>> out;
  for (const quorvane::CapturedLine& line : capture.lines()) out.emplace_back(line.level, line.message);
  return out;
}

// A line built in pieces reaches the routed thread's logger whole, at the level libav gave it and
// redacted; another thread's lines reach the shared logger, redacted too; none reaches stderr but
// through the logger.
TEST(AvLogRoute, LinesGoToTheRouteOfTheThreadThatLoggedThem) {
  LogCapture capture;
  testing::internal::CaptureStderr();
  {
    const AvLogRoute route(av_task_logger("camera01"), av_redactor());
    av_log(nullptr, AV_LOG_ERROR, "Opening '%s'", kAvUrl.c_str());
    av_log(nullptr, AV_LOG_INFO, " for reading with key %s\n", "S3CRET-KEY");
    av_log(nullptr, AV_LOG_WARNING, "two\nlines\n");
    av_log(nullptr, AV_LOG_INFO, "information\n");
    // More verbose than libav's own level (information): never made.
    av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
    av_log(nullptr, AV_LOG_INFO, "a bell \a rings\n");
    // Left pending when the route ends: logged through it then.
    av_log(nullptr, AV_LOG_ERROR, "cut short");
    std::thread([] { av_log(nullptr, AV_LOG_WARNING, "elsewhere %s\n", kAvUrl.c_str()); }).join();
  }
  av_log(nullptr, AV_LOG_ERROR, "after the route\n");
  // The shared logger writes to stderr; libav itself wrote nothing there.
  std::istringstream err(testing::internal::GetCapturedStderr());
  const std::vector<std::string> messages = capture.messages();
  for (std::string line; std::getline(err, line);) {
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return line.ends_with(m); }))
        << line;
  }
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::kError, "[camera01] Opening 'http://cam.example/v.flv?token=***' for reading with key ***"},
      {LogLevel::kWarning, "[camera01] two"},
      {LogLevel::kWarning, "[camera01] lines"},
      {LogLevel::kInfo, "[camera01] information"},
      {LogLevel::kInfo, "[camera01] a bell \\x07 rings"},
      {LogLevel::kWarning, "elsewhere http://cam.example/v.flv?token=***"},
      {LogLevel::kError, "[camera01] cut short"},
      {LogLevel::kError, "after the route"},
  };
  EXPECT_EQ(av_logged(capture), expected);
}

TEST(AvLogRoute, AnInnerRouteTakesOverUntilItEnds) {
  LogCapture capture;
  {
    const AvLogRoute outer(av_task_logger("outer"), nullptr);
    {
      const AvLogRoute inner(av_task_logger("inner"), nullptr);
      av_log(nullptr, AV_LOG_ERROR, "to the inner one\n");
    }
    av_log(nullptr, AV_LOG_ERROR, "to the outer one\n");
  }
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"[inner] to the inner one", "[outer] to the outer one"}));
}

// Threads that log at once each keep their route, and their pieces never join another's line.
TEST(AvLogRoute, ThreadsLoggingAtOnceKeepTheirOwnRoutes) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string id = "task" + std::to_string(t);
      const AvLogRoute route(av_task_logger(id), nullptr);
      for (int i = 0; i < kLines; ++i) {
        av_log(nullptr, AV_LOG_WARNING, "line %d ", i);
        av_log(nullptr, AV_LOG_WARNING, "of %s\n", id.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<int> next(kThreads, 0);
  for (const std::string& message : capture.messages()) {
    const int t = message[5] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << message;
    const std::string id = "task" + std::to_string(t);
    EXPECT_EQ(message, "[" + id + "] line " + std::to_string(next[t]++) + " of " + id);
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
