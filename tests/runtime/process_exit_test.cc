#include "quorvane_protocol/runtime/process_exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"

namespace {

using namespace quorvane_protocol::runtime;

std::string g_order;

TEST(ProcessExitDeathTest, HooksRunOnceNewestFirstAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered first, so it runs last: it reports what ran before it.
        register_exit_hook([] {
          std::fprintf(stderr, "order=%s\n", g_order.c_str());
          std::fflush(stderr);
          ::_exit(g_order == "PCA" ? 42 : 1);
        });
        register_exit_hook([] { g_order += "A"; });
        ExitHookId dropped = register_exit_hook([] { g_order += "B"; });
        register_exit_hook([] { throw ValueError("hook failed"); });
        register_exit_hook([] { g_order += "C"; });
        // Registered last, so it runs first: process exit has begun and pools refuse work.
        register_exit_hook([] {
          ThreadPool pool(1);
          try {
            pool.submit([] {});
          } catch (const ExecutorShutdownError&) {
            if (process_exiting()) g_order += "P";
          }
        });
        EXPECT_TRUE(unregister_exit_hook(dropped));
        EXPECT_FALSE(unregister_exit_hook(dropped));
        EXPECT_FALSE(process_exiting());
        std::exit(0);
      },
      testing::ExitedWithCode(42),
      "Exception ignored in exit hook: ValueError: hook failed\norder=PCA\n");
}

TEST(ProcessExitDeathTest, RunningTheHooksTwiceRunsEachOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static int runs = 0;
        register_exit_hook([] { ++runs; });
        run_exit_hooks();
        run_exit_hooks();
        std::exit(runs);  // the std::atexit pass finds nothing left
      },
      testing::ExitedWithCode(1), "");
}

TEST(ProcessExitDeathTest, ExitNowFlushesAndSkipsTheHooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        register_exit_hook([] { ::_exit(99); });
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("buffered line", stderr);
        exit_now(130);
      },
      testing::ExitedWithCode(130), "buffered line");
}

// A child whose one polling worker runs on the main thread: SIGTERM once its call is open stops the
// runner and start returns; the runner, still owned, is stopped again by its exit hook, after the
// main thread's thread-local state (the logging context the worker set) has been destroyed.
TEST(StopAtExitChild, DISABLED_Run) {
  // Registered before the runner's hook, so it runs after it and then lets the runner go.
  auto owner = std::make_shared<std::shared_ptr<quorvane_protocol::runner::BaseRunner>>();
  register_exit_hook([owner] {
    owner->reset();
    std::cout << "exit hooks done" << std::endl;
  });
  quorvane_protocol::testing::RunnerHarness h;
  *owner = h.runner;
  std::thread terminator([&] {
    if (h.platform.wait_for_stream_call(1) != nullptr) ::kill(::getpid(), SIGTERM);
  });
  h.runner->start();
  terminator.join();
  std::cout << "start returned" << std::endl;
}

TEST(ProcessExit, RunnerStoppedBySigtermWithOnePollExitsCleanly) {
  const auto child = quorvane_test::run_test_in_child("StopAtExitChild.DISABLED_Run");
  EXPECT_TRUE(child.exited_ok()) << child.output;
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(child.output.find(report), std::string::npos) << child.output;
  }
  const size_t returned = child.output.find("start returned");
  const size_t exit_stop = child.output.find("Stopping runner...", returned);
  ASSERT_NE(exit_stop, std::string::npos) << child.output;
  EXPECT_NE(child.output.find("exit hooks done", exit_stop), std::string::npos) << child.output;
}

}  // namespace
