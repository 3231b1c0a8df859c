/*
 * Tests the runtime clock helpers: from_seconds clamps out-of-range values to the limits of
 * Duration and maps NaN to zero, deadline_after clamps instead of overflowing, the real clock's
 * wall time tracks system_clock, and FakeClock moves its steady and wall times together on advance
 * or sleep, while set_wall_now moves only the wall time.
 */
#include "quorvane_protocol/runtime/clock.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

namespace {

using namespace std::chrono_literals;
using quorvane_protocol::runtime::deadline_after;
using quorvane_protocol::runtime::Duration;
using quorvane_protocol::testing::FakeClock;
using quorvane_protocol::runtime::from_seconds;
using quorvane_protocol::runtime::real_clock;
using quorvane_protocol::runtime::SteadyTime;
using quorvane_protocol::runtime::WallTime;

TEST(Clock, SecondsConvertAndSaturate) {
  const struct {
    double seconds;
    Duration expected;
  } cases[] = {
      {0.02, 20ms},
      {1.5, 1500ms},
      {-0.5, -500ms},
      {1e300, Duration::max()},
      {-std::numeric_limits<double>::infinity(), Duration::min()},
      {std::nan(""), Duration::zero()},
  };
  for (const auto& c : cases) EXPECT_EQ(from_seconds(c.seconds), c.expected) << c.seconds;
  // Adding an hour to a point one second short of the maximum would overflow, so the deadline
  // clamps to SteadyTime::max().
  EXPECT_EQ(deadline_after(SteadyTime::max() - 1s, 1h), SteadyTime::max());
}

TEST(Clock, RealWallTimeIsUtcInMicroseconds) {
  const WallTime now = real_clock().wall_now();
  const auto system = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(system - now), 5s);
  EXPECT_NEAR(real_clock().time(), std::chrono::duration<double>(system.time_since_epoch()).count(), 5);
}

TEST(FakeClock, AdvanceMovesBothClocksAndSleepsAdvanceInstantly) {
  FakeClock clock;
  const SteadyTime start = clock.now();
  const WallTime wall = clock.wall_now();
  clock.advance(1500ms);
  clock.sleep_for(1845s);
  // 1500ms from advance plus 1845s from the sleep gives 1846500ms on both clocks.
  EXPECT_EQ(clock.now() - start, 1846500ms);
  EXPECT_EQ(clock.wall_now() - wall, 1846500ms);
  EXPECT_DOUBLE_EQ(clock.monotonic() - std::chrono::duration<double>(start.time_since_epoch()).count(),
                   1846.5);
  clock.set_wall_now(WallTime(std::chrono::seconds(1700000000)));
  EXPECT_DOUBLE_EQ(clock.time(), 1700000000.0);
  EXPECT_EQ(clock.now() - start, 1846500ms);  // the monotonic clock did not move
}

TEST(FakeClock, BlockingSleepEndsOnlyWhenTimeIsAdvancedPastIt) {
  FakeClock clock(FakeClock::Mode::kBlock);
  auto sleeper = std::async(std::launch::async, [&] { clock.sleep_for(3s); });
  // Waiting until the sleeper is registered keeps the advances below from landing before its
  // deadline is set.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(2s);
  // Only two of the three seconds have passed, so the sleeper must still be blocked.
  EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  sleeper.get();
  EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace
