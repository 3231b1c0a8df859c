#include "quorvane_protocol/runner/multi_acquire_semaphore.h"
#include "quorvane_protocol/runner/multi_acquire_semaphore_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace {

using quorvane_protocol::runner::MultiAcquireSemaphoreTesting;
using quorvane_protocol::runner::MultiAcquireSemaphore;
using quorvane_protocol::testing::eventually;

// One thread blocked in acquire(n); `granted` turns true when acquire returns.
class Request {
 public:
  Request(MultiAcquireSemaphore& sem, long n) : thread_([&sem, n, this] {
    sem.acquire(n);
    granted_ = true;
  }) {}
  ~Request() { thread_.join(); }
  bool granted() const { return granted_; }

 private:
  std::atomic<bool> granted_{false};
  std::thread thread_;
};

// Queues requests for `sizes`, one after another, so that their arrival order is known.
std::vector<std::unique_ptr<Request>> queue_requests(MultiAcquireSemaphore& sem,
                                                      const std::vector<long>& sizes) {
  std::vector<std::unique_ptr<Request>> requests;
  const size_t before = MultiAcquireSemaphoreTesting::waiting(sem);
  for (long n : sizes) {
    requests.push_back(std::make_unique<Request>(sem, n));
    const size_t expected = before + requests.size();
    EXPECT_TRUE(eventually([&] { return MultiAcquireSemaphoreTesting::waiting(sem) == expected; }));
  }
  return requests;
}

TEST(MultiAcquireSemaphore, ZeroPermitRequests) {
  MultiAcquireSemaphore sem(0);
  sem.acquire(0);  // an empty queue serves zero at once, even with nothing free
  auto waiting = queue_requests(sem, {1, 0});
  EXPECT_FALSE(waiting[1]->granted()) << "a request for 0 waits its turn behind a queued one";
  sem.release(1);
  EXPECT_TRUE(eventually([&] { return waiting[0]->granted() && waiting[1]->granted(); }));
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 0);
}

TEST(MultiAcquireSemaphore, ReleaseWithoutWaitersRaisesBeyondStart) {
  MultiAcquireSemaphore sem(2);
  sem.release(3);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 5);
  sem.acquire(5);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 0);
}

TEST(MultiAcquireSemaphore, LargeHeadBlocksSmallerRequestsBehindIt) {
  MultiAcquireSemaphore sem(3);
  auto queued = queue_requests(sem, {5, 1});
  sem.release(1);  // 4 free: not enough for the head
  EXPECT_EQ(MultiAcquireSemaphoreTesting::waiting(sem), 2u);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 4);
  sem.release(1);  // 5 free: the head takes all of them, the request for 1 keeps waiting
  EXPECT_TRUE(eventually([&] { return queued[0]->granted(); }));
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 0);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::waiting(sem), 1u);
  EXPECT_FALSE(queued[1]->granted());
  sem.release(1);
}

TEST(MultiAcquireSemaphore, NewRequestQueuesBehindWaiterEvenWhenPermitsAreFree) {
  MultiAcquireSemaphore sem(2);
  auto queued = queue_requests(sem, {5, 1});
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 2);
  EXPECT_FALSE(queued[1]->granted());
  sem.release(3);
  EXPECT_TRUE(eventually([&] { return queued[0]->granted(); }));
  EXPECT_EQ(MultiAcquireSemaphoreTesting::waiting(sem), 1u);
  sem.release(1);
}

TEST(MultiAcquireSemaphore, OneReleaseServesSeveralInOrder) {
  MultiAcquireSemaphore sem(0);
  auto queued = queue_requests(sem, {2, 3, 4});
  sem.release(6);
  EXPECT_TRUE(eventually([&] { return queued[0]->granted() && queued[1]->granted(); }));
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), 1);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::waiting(sem), 1u);
  EXPECT_FALSE(queued[2]->granted());
  sem.release(3);
}

// Random requests queued in a known order, then random releases: after every release the free
// count and the queue must match a first-come-first-served model exactly.
TEST(MultiAcquireSemaphore, GrantsMatchArrivalOrderModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 5; ++round) {
    MultiAcquireSemaphore sem(0);
    std::vector<long> sizes;
    // The first request must queue (with nothing free a request for 0 would pass at once); the
    // later ones queue behind it whatever they ask.
    sizes.push_back(std::uniform_int_distribution<long>(1, 4)(rng));
    for (int i = 1; i < 12; ++i) sizes.push_back(std::uniform_int_distribution<long>(0, 4)(rng));
    auto queued = queue_requests(sem, sizes);
    long model_value = 0;
    size_t model_head = 0;
    while (model_head < sizes.size()) {
      long n = std::uniform_int_distribution<long>(0, 5)(rng);
      sem.release(n);
      model_value += n;
      while (model_head < sizes.size() && sizes[model_head] <= model_value) {
        model_value -= sizes[model_head++];
      }
      ASSERT_EQ(MultiAcquireSemaphoreTesting::value(sem), model_value);
      ASSERT_EQ(MultiAcquireSemaphoreTesting::waiting(sem), sizes.size() - model_head);
      ASSERT_TRUE(eventually([&] {
        for (size_t i = 0; i < model_head; ++i) {
          if (!queued[i]->granted()) return false;
        }
        return true;
      }));
      for (size_t i = model_head; i < sizes.size(); ++i) ASSERT_FALSE(queued[i]->granted());
    }
  }
}

// Many threads taking and giving back random amounts: the permits held at once never exceed the
// starting value and every request is eventually served.
TEST(MultiAcquireSemaphore, StressNeverOvergrants) {
  constexpr long kPermits = 6;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  MultiAcquireSemaphore sem(kPermits);
  std::atomic<long> held{0};
  std::atomic<long> max_held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        long n = std::uniform_int_distribution<long>(1, kPermits)(rng);
        sem.acquire(n);
        long now = held += n;
        long seen = max_held.load();
        while (now > seen && !max_held.compare_exchange_weak(seen, now)) {
        }
        held -= n;
        sem.release(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(max_held.load(), kPermits);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::value(sem), kPermits);
  EXPECT_EQ(MultiAcquireSemaphoreTesting::waiting(sem), 0u);
}

}  // namespace
