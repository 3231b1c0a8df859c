#include "quorvane/logging.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using quorvane::LogCapture;
using quorvane::LogLevel;

TEST(Logging, ContextIsPerThread) {
  LogCapture capture;
  quorvane::set_logger_context("req-main", "orig-main");
  std::thread other([] {
    quorvane::logger().info("from other %d", 1);
  });
  other.join();
  quorvane::logger().info("from main %s", "x");
  quorvane::clear_logger_context();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "from other 1");
  EXPECT_EQ(lines[0].req_id, "");
  EXPECT_EQ(lines[1].message, "from main x");
  EXPECT_EQ(lines[1].req_id, "req-main");
}

TEST(Logging, DisabledLevelFormatsNothing) {
  // A format that cannot be applied reports a logging error when, and only when, it is formatted.
  LogCapture capture(LogLevel::kInfo);
  testing::internal::CaptureStderr();
  quorvane::logger().debug("%d", "not a number");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  quorvane::logger().info("%d", "not a number");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("--- Logging error ---"), std::string::npos);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(Logging, BadFormatIsNeverRaised) {
  LogCapture capture;
  quorvane::set_raise_exceptions(false);
  quorvane::logger().info("%d", "not a number");
  quorvane::set_raise_exceptions(true);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(Logging, ExceptionAppendsTheErrorInHand) {
  LogCapture capture;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    quorvane::logger().exception("failed %s", "here");
  }
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_EQ(lines[0].message, "failed here\nstd::runtime_error: boom");
}

}  // namespace
