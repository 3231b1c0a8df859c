// The pool of large send buffers: a block that gRPC drops comes back for the next large request,
// what stays idle keeps within the send bound, and small requests are not pooled.
#include "quorvane_protocol/send_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using quorvane_protocol::SendBufferPool;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(SendBufferPool, ABlockComesBackForTheNextRequestOfItsSize) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  const std::size_t limit = 32 * kMiB;
  const uint8_t* first = nullptr;
  {
    grpc::Slice slice = pool.take(16 * kMiB, limit);
    ASSERT_EQ(slice.size(), 16 * kMiB);
    first = slice.begin();
  }
  EXPECT_EQ(pool.idle_bytes(), 16 * kMiB);
  {
    // Slightly smaller still fits the block.
    grpc::Slice slice = pool.take(15 * kMiB, limit);
    EXPECT_EQ(slice.begin(), first);
    EXPECT_EQ(slice.size(), 15 * kMiB);
    EXPECT_EQ(pool.idle_bytes(), 0u);
  }
  {
    // Far smaller would waste the block: a fresh one, and the large one stays idle.
    grpc::Slice slice = pool.take(2 * kMiB, limit);
    EXPECT_NE(slice.begin(), first);
    EXPECT_EQ(pool.idle_bytes(), 16 * kMiB);
  }
  EXPECT_EQ(pool.idle_bytes(), 18 * kMiB);
  pool.free_idle();
}

TEST(SendBufferPool, IdleBlocksStayWithinTheBoundOldestGoingFirst) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  const std::size_t limit = 10 * kMiB;
  std::vector<grpc::Slice> slices;
  for (std::size_t size : {4 * kMiB, 3 * kMiB, 5 * kMiB}) slices.push_back(pool.take(size, limit));
  const uint8_t* newest = slices.back().begin();
  slices.clear();  // the 4 and the 3 MiB blocks come back, then the 5 MiB one pushes the 4 out
  EXPECT_EQ(pool.idle_bytes(), 8 * kMiB);
  grpc::Slice reused = pool.take(5 * kMiB, limit);
  EXPECT_EQ(reused.begin(), newest);
  EXPECT_EQ(pool.idle_bytes(), 3 * kMiB);
  {
    // A new block that the bound has room for beside the idle ones leaves them.
    grpc::Slice fresh = pool.take(6 * kMiB, limit);
    EXPECT_EQ(pool.idle_bytes(), 3 * kMiB);
  }
  {
    // One that it has no room for frees the oldest first.
    grpc::Slice fresh = pool.take(8 * kMiB, limit);
    EXPECT_EQ(pool.idle_bytes(), 0u);
  }
  EXPECT_EQ(pool.idle_bytes(), 8 * kMiB);
  // A block larger than the bound is never kept, and takes every idle one with it.
  { grpc::Slice huge = pool.take(11 * kMiB, limit); }
  EXPECT_EQ(pool.idle_bytes(), 0u);
  pool.free_idle();
}

TEST(SendBufferPool, SmallRequestsAreNotPooled) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  { grpc::Slice slice = pool.take(SendBufferPool::kMinPooledBytes - 1, 32 * kMiB); }
  EXPECT_EQ(pool.idle_bytes(), 0u);
  { grpc::Slice slice = pool.take(SendBufferPool::kMinPooledBytes, 32 * kMiB); }
  EXPECT_EQ(pool.idle_bytes(), SendBufferPool::kMinPooledBytes);
  pool.free_idle();
}

// Blocks taken on some threads and dropped on others, as gRPC drops them: nothing is lost or freed
// twice (the sanitizer build checks), and what stays idle keeps within the bound.
TEST(SendBufferPool, TakesAndGiveBacksFromManyThreads) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  const std::size_t limit = 8 * kMiB;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, t, limit] {
      std::vector<grpc::Slice> held;
      for (int i = 0; i < 200; ++i) {
        const std::size_t size = SendBufferPool::kMinPooledBytes * (1 + (t + i) % 5);
        grpc::Slice slice = pool.take(size, limit);
        const_cast<uint8_t*>(slice.begin())[size - 1] = static_cast<uint8_t>(i);
        held.push_back(std::move(slice));
        if (held.size() > 3) held.erase(held.begin());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool.idle_bytes(), limit);
  pool.free_idle();
}

}  // namespace
