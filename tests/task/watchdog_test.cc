#include "quorvane_protocol/task/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using quorvane_protocol::testing::FakeClock;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::task::Watchdog;

using quorvane_protocol::testing::eventually;

TEST(Watchdog, ConstructorChecksInOrder) {
  struct Case {
    double interval;
    std::function<void()> function;
    const char* message;
  };
  const Case cases[] = {
      {0, nullptr, "interval must be greater than 0"},
      {-1, [] {}, "interval must be greater than 0"},
      {1, nullptr, "function must be a callable"},
  };
  for (const auto& c : cases) {
    try {
      Watchdog watchdog(std::chrono::duration<double>(c.interval), c.function);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Watchdog, FiresExactlyOnceWithoutResets) {
  std::atomic<int> calls{0};
  Watchdog watchdog(20ms, [&] { ++calls; });
  EXPECT_EQ(watchdog.interval(), 20ms);
  watchdog.start();
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  watchdog.reset();  // spent: nothing rearms it
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  watchdog.stop(true);  // returns at once for a watchdog that has fired
}

TEST(Watchdog, ResetRestartsThePeriod) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
  const auto interval = 10s;
  std::promise<std::chrono::steady_clock::time_point> fired;
  Watchdog watchdog(interval, [&] { fired.set_value(clock->now()); }, clock);
  const auto start = clock->now();
  watchdog.start();
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(5s);
  watchdog.reset();
  auto fired_at = fired.get_future();
  // Step time on until it fires; it may not fire before a full interval after the reset.
  for (int step = 0; step < 200 && fired_at.wait_for(1ms) != std::future_status::ready; ++step) {
    clock->advance(500ms);
  }
  ASSERT_EQ(fired_at.wait_for(20s), std::future_status::ready);
  EXPECT_GE(fired_at.get() - start, 5s + interval);
  watchdog.stop(true);
}

TEST(Watchdog, StopEndsQuietly) {
  // Stopped while waiting, with and without waiting for the thread.
  for (bool wait : {true, false}) {
    std::atomic<int> calls{0};
    Watchdog watchdog(10s, [&] { ++calls; });
    watchdog.start();
    watchdog.stop(wait);
    watchdog.stop(true);
    EXPECT_EQ(calls.load(), 0);
  }
  // Stopped before start: never called, even after start.
  std::atomic<int> calls{0};
  Watchdog watchdog(1ms, [&] { ++calls; });
  watchdog.stop(true);
  watchdog.start();
  watchdog.stop(true);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Watchdog, StopFromInsideFunctionDoesNotWaitForItself) {
  std::promise<void> returned;
  std::unique_ptr<Watchdog> watchdog;
  watchdog = std::make_unique<Watchdog>(1ms, [&] {
    watchdog->stop(true);  // must not wait for its own thread
    returned.set_value();
  });
  watchdog->start();
  ASSERT_EQ(returned.get_future().wait_for(20s), std::future_status::ready);
  watchdog->stop(true);
}

TEST(Watchdog, ThrowingFunctionEndsItsThreadOnlyAndIsReportedOnStderr) {
  // Time moves to the end of the period at once: the function runs as soon as the thread waits.
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kAdvance);
  std::atomic<int> calls{0};
  testing::internal::CaptureStderr();
  {
    Watchdog failing(1s, [&] {
      ++calls;
      throw std::runtime_error("handler failed");
    }, clock);
    failing.start();
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    failing.stop(true);  // returns once the thread has ended
    failing.reset();     // spent: nothing rearms it
    clock->advance(10s);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THAT(err, HasSubstr("Exception in thread "));
  EXPECT_THAT(err, HasSubstr("handler failed"));
  // This process went on, and the caller of start, reset and stop saw no error.
}

TEST(Watchdog, StopWithWaitDuringStartWaitsForTheFunctionThatFires) {
  int early_returns = 0;
  for (int round = 0; round < 2000; ++round) {
    // The function fires as soon as the thread waits, unless the stop came first.
    auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kAdvance);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    Watchdog watchdog(1s, [fired, returned] {
      *fired = true;
      std::this_thread::sleep_for(100us);
      *returned = true;
    }, clock);
    std::latch go(2);
    std::thread starter([&] {
      go.arrive_and_wait();
      watchdog.start();
    });
    go.arrive_and_wait();
    watchdog.stop(true);
    const bool returned_when_stop_returned = *returned;
    starter.join();
    watchdog.stop(true);  // the thread has surely ended now
    // Either the function never ran, or it had returned before the first stop returned.
    if (*fired != returned_when_stop_returned) ++early_returns;
  }
  EXPECT_EQ(early_returns, 0);
}

TEST(Watchdog, ConcurrentResetAndStopNeverCallAfterStop) {
  std::atomic<int> late_calls{0};
  for (int round = 0; round < 200; ++round) {
    auto after_stop = std::make_shared<std::atomic<bool>>(false);
    Watchdog watchdog(std::chrono::microseconds(200 + round % 7 * 100), [after_stop, &late_calls] {
      if (*after_stop) ++late_calls;
    });
    watchdog.start();
    std::atomic<bool> done{false};
    std::vector<std::thread> resetters;
    for (int i = 0; i < 2; ++i) {
      resetters.emplace_back([&] {
        while (!done) watchdog.reset();
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 5 * 200));
    std::thread stopper([&] {
      watchdog.stop(true);
      *after_stop = true;
    });
    watchdog.stop(round % 2 == 0);
    stopper.join();
    done = true;
    for (auto& t : resetters) t.join();
    watchdog.reset();
  }
  EXPECT_EQ(late_calls.load(), 0);
}

}  // namespace
