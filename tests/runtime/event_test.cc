/*
 * Tests Event as a flag that stays set until cleared: set wakes every waiter, and a timed wait on
 * a FakeClock returns false after its full timeout, at once in the default mode or, in blocking
 * mode, only when another thread advances time to the deadline.
 */
#include "quorvane_protocol/runtime/event.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quorvane_protocol::runtime::Event;
using quorvane_protocol::testing::FakeClock;

TEST(Event, StaysSetUntilCleared) {
  Event event;
  FakeClock clock;
  EXPECT_FALSE(event.is_set());
  event.set();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait_for(0s, clock));
  EXPECT_TRUE(event.wait_for(300s, clock));
  event.clear();
  EXPECT_FALSE(event.is_set());
  const auto before = clock.now();
  EXPECT_FALSE(event.wait_for(300s, clock));  // times out on the fake clock at once
  EXPECT_EQ(clock.now() - before, 300s);
}

TEST(Event, SetFromAnotherThreadWakesEveryWaiter) {
  Event event;
  auto waiter = [&] { return event.wait_for(60s); };
  auto a = std::async(std::launch::async, waiter);
  auto b = std::async(std::launch::async, [&] { event.wait(); return true; });
  // The pause lets both waiters block first; if they have not, they still find the flag set and
  // return.
  std::this_thread::sleep_for(10ms);
  event.set();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(Event, TimedWaitEndsWhenAnotherThreadMovesTimePastItsDeadline) {
  FakeClock clock(FakeClock::Mode::kBlock);
  Event never;
  auto waiter = std::async(std::launch::async, [&] { return never.wait_for(300s, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  // One second short of the deadline, the wait is still blocked.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(waiter.get());

  Event later;
  auto set_waiter = std::async(std::launch::async, [&] { return later.wait_for(300s, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  later.set();
  EXPECT_TRUE(set_waiter.get());
  // A wait ended by set leaves no waiter registered on the clock.
  EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace
