/*
 * Checks BlockingQueue three ways: a second thread's puts reach get in order, a timed get on an
 * empty queue returns nothing once a fake clock has moved by its full timeout, and a queue made
 * with a capacity of 2 refuses further items without taking them while a plain put blocks until a
 * get makes room.
 */
#include "quorvane_protocol/runtime/blocking_queue.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvane_protocol::runtime::BlockingQueue;
using quorvane_protocol::testing::FakeClock;

TEST(BlockingQueue, DeliversEveryItemInOrderAcrossThreads) {
  BlockingQueue<int> queue;
  constexpr int kItems = 10000;
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kItems; ++i) queue.put(i);
  });
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(queue.get(), i);
  producer.get();
  // Every put was matched by a get, so nothing is left to take.
  EXPECT_EQ(queue.try_get(), std::nullopt);
}

TEST(BlockingQueue, TimedGetReturnsNothingAfterItsTimeOut) {
  FakeClock clock;
  BlockingQueue<std::unique_ptr<int>> queue;
  const auto before = clock.now();
  EXPECT_EQ(queue.get_for(63s, clock), std::nullopt);
  EXPECT_EQ(clock.now() - before, 63s);
  queue.put(std::make_unique<int>(7));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(**queue.get_for(63s, clock), 7);
}

TEST(BlockingQueue, BoundedPutWaitsForRoomAndTimedPutKeepsTheItem) {
  BlockingQueue<std::unique_ptr<int>> queue(2);
  queue.put(std::make_unique<int>(1));
  ASSERT_TRUE(queue.try_put(std::make_unique<int>(2)));

  FakeClock clock;
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(queue.try_put(std::move(third)));
  EXPECT_FALSE(queue.put_for(std::move(third), 5s, clock));
  ASSERT_NE(third, nullptr);  // refused items stay with the caller

  auto blocked = std::async(std::launch::async, [&] { queue.put(std::move(third)); });
  // The queue still holds two items, so the put cannot finish within 20ms.
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(*queue.get(), 1);
  // The get above freed a slot, letting the blocked put finish behind item 2.
  blocked.get();
  EXPECT_EQ(*queue.get(), 2);
  EXPECT_EQ(*queue.get(), 3);
}

}  // namespace
