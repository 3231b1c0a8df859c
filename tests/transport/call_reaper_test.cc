// The call reaper hands the reports of what a call's end cut off, and the aborts that follow, to a
// thread of the library. A job it finds no room to queue (out of memory) is not lost: it runs on
// the calling thread, after a warning.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/transport/call_reaper.h"
#include "quorvane_protocol/transport/call_reaper_testing.h"

namespace {

using quorvane_protocol::transport::CallReaper;
using quorvane_protocol::transport::CallReaperTesting;

TEST(CallReaper, AJobItCannotQueueRunsOnTheCallingThreadAfterAWarning) {
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  std::thread::id refused_ran_on;
  std::thread::id queued_ran_on;
  CallReaperTesting::refuse_next(1);
  CallReaper::instance().run([&] { refused_ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(refused_ran_on, std::this_thread::get_id()) << "the job was dropped";
  EXPECT_TRUE(log.contains("Out of memory while handing a call's report to the library's thread: it runs here"));
  // The next one is queued as ever, and runs on the reaper's thread.
  CallReaper::instance().run([&] { queued_ran_on = std::this_thread::get_id(); });
  ASSERT_TRUE(CallReaper::instance().wait_until_done(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_NE(queued_ran_on, std::thread::id());
  EXPECT_NE(queued_ran_on, std::this_thread::get_id());
}

}  // namespace
