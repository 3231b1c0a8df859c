#include "quorvane_protocol/task/batcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace {

using namespace std::chrono_literals;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::task::Batcher;

std::vector<int> numbers(int from, int to) {
  std::vector<int> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// A batcher on a clock that only moves when the test says so.
struct Fixture {
  double now = 1000.0;
  Batcher<int> batcher;
  Fixture(long size, std::chrono::duration<double> interval)
      : batcher(size, interval, [this] { return now; }) {}
};

TEST(Batcher, IntervalStartsAtFirstGet) {
  Fixture f(128, 1s);
  f.batcher.add(numbers(0, 5));
  f.now += 50;  // time before the first get() does not count
  EXPECT_FALSE(f.batcher.get().has_value());
  f.now += 0.999;
  EXPECT_FALSE(f.batcher.get().has_value());
  f.now += 0.001;  // exactly the interval: due
  EXPECT_EQ(f.batcher.get(), numbers(0, 5));
  EXPECT_FALSE(f.batcher.get().has_value());
}

TEST(Batcher, SizeDrainLeavesRemainderForIntervalOrForce) {
  Fixture f(128, 1s);
  f.batcher.add(numbers(0, 300));
  EXPECT_EQ(f.batcher.get(), numbers(0, 128));
  EXPECT_EQ(f.batcher.get(), numbers(128, 256));
  EXPECT_FALSE(f.batcher.get().has_value());
  EXPECT_EQ(f.batcher.current_batch().size(), 44u);
  EXPECT_EQ(f.batcher.get(true), numbers(256, 300));
  // A forced get on an empty buffer is an empty batch, not "nothing due", and restarts the interval.
  f.now += 0.5;
  EXPECT_EQ(f.batcher.get(true), std::vector<int>{});
  f.now += 0.9;
  f.batcher.add({7});
  EXPECT_FALSE(f.batcher.get().has_value());
}

TEST(Batcher, ExactlyFullBatchIsDue) {
  Fixture f(3, 1h);
  f.batcher.add({1, 2});
  EXPECT_FALSE(f.batcher.get().has_value());
  f.batcher.add({});
  EXPECT_FALSE(f.batcher.get().has_value());
  f.batcher.add({3});
  EXPECT_EQ(f.batcher.get(), (std::vector<int>{1, 2, 3}));
}

TEST(Batcher, ZeroIntervalAlwaysFlushes) {
  Fixture f(10, 0s);
  EXPECT_EQ(f.batcher.get(), std::vector<int>{});
  f.batcher.add({4});
  EXPECT_EQ(f.batcher.get(), std::vector<int>{4});
}

TEST(Batcher, PeekLastSeesOnlyPendingItems) {
  Fixture f(2, 1h);
  EXPECT_EQ(f.batcher.peek_last(), nullptr);
  f.batcher.add({1, 2, 3});
  ASSERT_NE(f.batcher.peek_last(), nullptr);
  EXPECT_EQ(*f.batcher.peek_last(), 3);
  EXPECT_EQ(f.batcher.get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(*f.batcher.peek_last(), 3);
  EXPECT_EQ(f.batcher.get(true), std::vector<int>{3});
  EXPECT_EQ(f.batcher.peek_last(), nullptr);
}

TEST(Batcher, BatchSizeBelowOneIsRefused) {
  for (long size : {0L, -1L}) {
    try {
      Batcher<std::string> b(size, 1s);
      ADD_FAILURE() << "accepted batch size " << size;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "batch_size must be greater than 0");
    }
  }
}

}  // namespace
