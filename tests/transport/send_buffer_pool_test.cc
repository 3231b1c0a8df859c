// The pool of large send buffers: a block that gRPC drops comes back for the next large request,
// what stays idle keeps within the send bound, and small requests are not pooled.
#include "quorvane_protocol/transport/send_buffer_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/send_buffer_pool_testing.h"

namespace {

using quorvane_protocol::transport::SendBudget;
using quorvane_protocol::transport::SendBufferPool;
using quorvane_protocol::transport::SendBufferPoolTesting;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A request queued as a call queues one: its bytes counted among the queued ones before its block
// is taken, given back before the block comes back.
class Queued {
 public:
  Queued(std::size_t size, std::size_t limit) : cost_(size) {
    SendBudget::instance().charge(*SendBudget::default_lane(), cost_);
    slice_ = SendBufferPool::instance().take(size, limit, &capacity_);
  }
  ~Queued() { SendBudget::instance().release(*SendBudget::default_lane(), cost_); }
  const uint8_t* begin() const { return slice_.begin(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t cost_;
  std::size_t capacity_ = 0;
  grpc::Slice slice_;
};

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
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 16 * kMiB);
  {
    // Slightly smaller still fits the block.
    grpc::Slice slice = pool.take(15 * kMiB, limit);
    EXPECT_EQ(slice.begin(), first);
    EXPECT_EQ(slice.size(), 15 * kMiB);
    EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 0u);
  }
  {
    // Far smaller would waste the block: a fresh one, and the large one stays idle.
    grpc::Slice slice = pool.take(2 * kMiB, limit);
    EXPECT_NE(slice.begin(), first);
    EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 16 * kMiB);
  }
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 18 * kMiB);
  pool.free_idle();
}

TEST(SendBufferPool, IdleBlocksStayWithinTheBoundOldestGoingFirst) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  const std::size_t limit = 10 * kMiB;
  std::vector<std::unique_ptr<Queued>> slices;
  for (std::size_t size : {4 * kMiB, 3 * kMiB, 5 * kMiB}) slices.push_back(std::make_unique<Queued>(size, limit));
  const uint8_t* newest = slices.back()->begin();
  slices.clear();  // the 4 and the 3 MiB blocks come back, then the 5 MiB one pushes the 4 out
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 8 * kMiB);
  auto reused = std::make_unique<Queued>(5 * kMiB, limit);
  EXPECT_EQ(reused->begin(), newest);
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 3 * kMiB);
  {
    // A new block that the bound has room for beside the idle ones and what is queued leaves them.
    Queued fresh(2 * kMiB, limit);
    EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 3 * kMiB);
  }
  {
    // One that it has no room for frees the oldest first.
    Queued fresh(4 * kMiB, limit);
    EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 0u);
  }
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 4 * kMiB);
  reused.reset();
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 9 * kMiB);
  // A block larger than the bound is never kept, and takes every idle one with it.
  { Queued huge(11 * kMiB, limit); }
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 0u);
  pool.free_idle();
}

// Two sizes in turn, both within the bound together: each comes back for the next request of its
// size; and a block is reused only for a request it holds with at most an eighth of it to spare,
// telling the bytes it holds.
TEST(SendBufferPool, AlternatingSizesReuseTheirBlocksWithinAnEighth) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  const std::size_t limit = 32 * kMiB;
  const uint8_t* blocks[2] = {nullptr, nullptr};
  for (int i = 0; i < 6; ++i) {
    Queued output(i % 2 == 0 ? 20 * kMiB : 10 * kMiB, limit);
    if (i < 2) {
      blocks[i] = output.begin();
    } else {
      EXPECT_EQ(output.begin(), blocks[i % 2]) << "output " << i << " got a new block";
    }
  }
  pool.free_idle();
  {
    Queued nine(9 * kMiB, limit);
  }
  {
    Queued eight(8 * kMiB, limit);
    EXPECT_EQ(eight.capacity(), 9 * kMiB) << "a block an eighth larger than its request is reused";
  }
  {
    Queued less(8 * kMiB - 1, limit);
    EXPECT_EQ(less.capacity(), 8 * kMiB - 1) << "a block more than an eighth larger was reused";
  }
  pool.free_idle();
}

TEST(SendBufferPool, SmallRequestsAreNotPooled) {
  SendBufferPool& pool = SendBufferPool::instance();
  pool.free_idle();
  { grpc::Slice slice = pool.take(SendBufferPool::kMinPooledBytes - 1, 32 * kMiB); }
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), 0u);
  { grpc::Slice slice = pool.take(SendBufferPool::kMinPooledBytes, 32 * kMiB); }
  EXPECT_EQ(SendBufferPoolTesting::idle_bytes(pool), SendBufferPool::kMinPooledBytes);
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
  EXPECT_LE(SendBufferPoolTesting::idle_bytes(pool), limit);
  pool.free_idle();
}

}  // namespace
