/*
 * Checks the exit-hook runtime through death tests: each body runs in a child process and ends it,
 * and the parent checks only the exit code and what reached stderr. The first test uses hooks that
 * append letters to a shared string, so the exit code tells whether they ran once each and newest
 * first, whether an unregistered hook was skipped, and whether a throwing hook was reported and
 * passed over. The others check that running the hooks explicitly and then exiting runs each hook
 * once, and that exit_now flushes stdio but runs no hook.
 */
#include "quorvane_protocol/runtime/process_exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread_pool.h"

namespace {

using namespace quorvane_protocol::runtime;

// Letters appended by the hooks in the order they run; the first-registered hook compares it with
// "PCA" and turns the result into the exit code.
std::string g_order;

TEST(ProcessExitDeathTest, HooksRunOnceNewestFirstAtExit) {
  // The threadsafe style runs the body in a freshly started copy of the test binary, so each child
  // begins with an empty g_order and no hooks registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered first, so it runs last: it reports what ran before it.
        register_exit_hook([] {
          // _exit skips the stdio flush, so without this fflush the order line could be lost and
          // the stderr match would fail.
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
          // Expected to be built and used while the hooks run: submit must throw
          // ExecutorShutdownError, and "P" counts only if process_exiting() also reports true at
          // that point.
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

// Exit code 1 shows the hook ran once across three passes: two explicit run_exit_hooks calls and
// the std::atexit pass.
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

// Exit code 130 rather than 99 shows no hook ran, and stderr is fully buffered in 256 bytes, so
// "buffered line" appears only if exit_now flushed it.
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

}  // namespace
