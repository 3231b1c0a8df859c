/*
 * ThreadPool and its Futures are tested here: results, move-only values and errors come back
 * through get, workers start only as calls need them and never beyond the limit, cancel succeeds
 * only on calls not yet started, and done callbacks run exactly once. Shutdown refuses new work
 * and can cancel the queue. A worker that calls shutdown does not join itself, and destroying the
 * pool does not block on a stuck call. Once run_exit_hooks has run, submit throws
 * ExecutorShutdownError with a message of its own.
 */
#include "quorvane_protocol/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using namespace quorvane_protocol::runtime;
using quorvane_protocol::testing::FakeClock;

TEST(ThreadPool, RunsCallsAndKeepsTheirResultsAndErrors) {
  ThreadPool pool(2);
  // submit forwards the extra arguments to the callable, so 40 and 2 arrive as a and b.
  Future<int> sum = pool.submit([](int a, int b) { return a + b; }, 40, 2);
  // A move-only result works: get on an rvalue Future moves the pointer out.
  Future<std::unique_ptr<int>> owned = pool.submit([p = std::make_unique<int>(5)]() mutable {
    return std::move(p);
  });
  Future<void> failing = pool.submit([] { throw ValueError("bad input"); });
  // A KeyboardInterrupt thrown inside a call is kept in its Future and rethrown by get, just like
  // an ordinary error.
  Future<void> interrupted = pool.submit([] { throw KeyboardInterrupt{}; });
  EXPECT_EQ(sum.get(), 42);
  EXPECT_EQ(*std::move(owned).get(), 5);
  EXPECT_THROW(failing.get(), ValueError);
  EXPECT_THROW(interrupted.get(), KeyboardInterrupt);
  EXPECT_TRUE(failing.exception() != nullptr);
  EXPECT_TRUE(sum.exception() == nullptr);
  // A pool with no workers is refused at construction.
  EXPECT_THROW(ThreadPool(0), ValueError);
}

TEST(ThreadPool, StartsNamedWorkersLazilyUpToItsLimit) {
  // Worker names are the prefix, an underscore and the worker's index, as the expected set below
  // shows.
  ThreadPool pool(3, "abort-");
  // No thread exists before the first submit.
  EXPECT_EQ(pool.worker_count(), 0u);
  Event release, all_busy;
  std::atomic<int> busy{0};
  std::vector<Future<std::string>> running;
  for (int i = 0; i < 6; ++i) {
    running.push_back(pool.submit([&] {
      if (++busy == 3) all_busy.set();
      release.wait();
      return current_thread_name();
    }));
  }
  // Six submits start only three threads; the other three calls wait in the queue until a worker
  // is free.
  EXPECT_EQ(pool.worker_count(), 3u);
  ASSERT_TRUE(all_busy.wait_for(30s));  // each worker holds one call
  release.set();
  std::set<std::string> names;
  for (auto& f : running) names.insert(f.get());
  EXPECT_EQ(names, (std::set<std::string>{"abort-_0", "abort-_1", "abort-_2"}));
  // An idle worker takes the next call; no new thread starts for it.
  pool.submit([] {}).get();
  EXPECT_EQ(pool.worker_count(), 3u);
}

TEST(ThreadPool, CancelsOnlyCallsThatHaveNotStarted) {
  ThreadPool pool(1);
  Event started, release;
  Future<int> running = pool.submit([&] {
    started.set();
    release.wait();
    return 1;
  });
  std::atomic<bool> ran{false};
  Future<int> queued = pool.submit([&] {
    ran = true;
    return 2;
  });
  ASSERT_TRUE(started.wait_for(30s));
  EXPECT_TRUE(running.running());

  FakeClock clock;
  EXPECT_FALSE(running.wait_for(3s, clock));  // a time-out of the wait, not of the call
  // A call that has started cannot be cancelled.
  EXPECT_FALSE(running.cancel());
  int callbacks = 0;
  // The callback adds 1 if it sees a cancelled future and 100 otherwise, so a total of 1 proves it
  // ran once and saw the cancellation.
  queued.add_done_callback([&](const Future<int>& f) { callbacks += f.cancelled() ? 1 : 100; });
  EXPECT_TRUE(queued.cancel());
  // Cancelling again still returns true and does not run the callback a second time.
  EXPECT_TRUE(queued.cancel());
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(queued.done());
  EXPECT_THROW(queued.get(), CancelledError);

  release.set();
  EXPECT_EQ(running.get(), 1);
  EXPECT_FALSE(running.cancel());
  pool.shutdown(true);
  // The cancelled call never ran, even after shutdown drained the pool.
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, DoneCallbacksRunOnceWhereTheCallEnds) {
  ThreadPool pool(1, "cb");
  Event release;
  Future<int> f = pool.submit([&] {
    release.wait();
    return 3;
  });
  std::string late_thread, early_thread;
  // Added while the call is pending, the callback runs on the worker that finishes the call.
  f.add_done_callback([&](const Future<int>& done) {
    EXPECT_EQ(done.get(), 3);
    late_thread = current_thread_name();
  });
  release.set();
  f.wait();
  pool.shutdown(true);  // the callback ran before the worker ended
  EXPECT_EQ(late_thread, "cb_0");
  // Added after the call is done, the callback runs at once on the thread that adds it.
  f.add_done_callback([&](const Future<int>&) { early_thread = current_thread_name(); });
  EXPECT_EQ(early_thread, current_thread_name());
}

TEST(ThreadPool, RefusesWorkAfterShutdownAndCancelsWhatWasQueued) {
  ThreadPool pool(1);
  Event started, release;
  Future<void> running = pool.submit([&] {
    started.set();
    release.wait();
  });
  Future<void> queued = pool.submit([] {});
  ASSERT_TRUE(started.wait_for(30s));
  // Without waiting, the queued call is cancelled at once while the running call goes on.
  pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  EXPECT_TRUE(queued.cancelled());
  EXPECT_FALSE(running.done());
  EXPECT_TRUE(pool.is_shutdown());
  try {
    pool.submit([] {});
    FAIL() << "submit after shutdown";
  } catch (const ExecutorShutdownError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot schedule new futures after shutdown");
    // kExecutorShutdownText is part of the message, so callers can match on it.
    EXPECT_NE(std::string(e.what()).find(kExecutorShutdownText), std::string::npos);
  }
  release.set();
  pool.shutdown(true);  // waits for the running call
  EXPECT_TRUE(running.done());
  pool.shutdown(true);  // repeated: harmless
}

TEST(ThreadPool, ShutdownFromItsOwnWorkerDoesNotJoinThatWorker) {
  auto pool = std::make_shared<ThreadPool>(2);
  Event other_started, release_other;
  Future<void> other = pool->submit([&] {
    other_started.set();
    release_other.wait();
  });
  ASSERT_TRUE(other_started.wait_for(30s));
  // The lambda holds a copy of the shared_ptr, so the pool stays alive while its own worker shuts
  // it down.
  Future<void> self = pool->submit([&, pool] {
    release_other.set();
    pool->shutdown(/*wait=*/true);  // waits for the other worker, not for itself
  });
  self.get();
  other.get();
  EXPECT_TRUE(pool->is_shutdown());
}

TEST(ThreadPool, DestroyingThePoolDoesNotWaitForAStuckCall) {
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  // Declared outside the scope so the Future outlives the pool.
  Future<void> stuck;
  {
    ThreadPool pool(1);
    stuck = pool.submit([release, finished] {
      release->wait();
      finished->set();
    });
  }
  // The pool is gone, but its call is still blocked and its Future still usable.
  EXPECT_FALSE(stuck.done());
  release->set();
  stuck.get();
  EXPECT_TRUE(finished->is_set());
}

TEST(ThreadPool, InterruptBreaksAWaitOnTheInterruptibleThread) {
  ThreadPool pool(1);
  Event release;
  Future<void> f = pool.submit([&] { release.wait(); });
  {
    // Inside the scope, request_interrupt makes this thread's blocking wait throw
    // KeyboardInterrupt; the pool's call keeps running until released.
    InterruptibleScope scope;
    request_interrupt();
    EXPECT_THROW(f.wait(), KeyboardInterrupt);
  }
  release.set();
  f.get();
}

TEST(ThreadPoolDeathTest, RefusesWorkOnceProcessExitBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ThreadPool pool(1);
        run_exit_hooks();
        try {
          pool.submit([] {});
        } catch (const ExecutorShutdownError& e) {
          // The message goes to stderr so the death test can match it.
          std::fprintf(stderr, "%s\n", e.what());
          std::fflush(stderr);
          ::_exit(3);
        }
        ::_exit(1);
      },
      testing::ExitedWithCode(3), "cannot schedule new futures after the process began to exit");
}

}  // namespace
