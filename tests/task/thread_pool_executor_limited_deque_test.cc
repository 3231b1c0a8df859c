/*
 * Tests a bounded executor that runs tasks taking an int argument on a fixed number of workers.
 * When the queue is full, submit either waits for room, calling the block callback before each
 * wait, or evicts the oldest pending task to the drop callback. A Recorder holds task 0 on a gate,
 * so the single worker stays busy and the queue fills in a known order, while eventually() polls
 * for states reached on other threads. The cases cover the queue-full policies, shutdown with and
 * without waiting or cancelling, shutdown or destruction from the executor's own threads, and
 * callbacks that throw.
 */
#include "quorvane_protocol/task/thread_pool_executor_limited_deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using quorvane_protocol::runtime::RuntimeError;
using quorvane_protocol::runtime::ValueError;
using quorvane_protocol::task::QueueFullBehavior;
using Executor = quorvane_protocol::task::ThreadPoolExecutorLimitedDeque<int>;

using quorvane_protocol::testing::eventually;

// Asserts that `f` becomes ready within a generous bound. A call that never returns holds the
// executor's threads, so nothing could clean up after it: the test program ends at once.
template <typename T>
void expect_finishes(std::future<T>& f, const char* what) {
  // std::_Exit skips destructors and exit handlers, so an executor stuck in a call cannot hang the
  // program's teardown.
  if (f.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "%s never returned\n", what);
    std::_Exit(1);
  }
}

// A latch that tasks wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    // open_ is set under the lock before notify_all, so a waiter either sees it in its predicate
    // or is woken afterwards. The gate never closes again.
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a wait that begins after open() return at once and covers spurious
    // wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records what ran, what was dropped and what the block callback saw, and holds the first task on a
// gate so that the test controls when the single worker becomes free.
struct Recorder {
  // Guards the three vectors, which tasks and callbacks fill from other threads.
  std::mutex mu;
  std::vector<int> ran, dropped, blocked;
  std::atomic<bool> first_started{false};
  Gate gate;

  Executor::Fn task() {
    return [this](int arg) {
      // Only argument 0 blocks on the gate. Every other task records itself at once.
      if (arg == 0) {
        first_started = true;
        gate.wait();
      }
      std::lock_guard lock(mu);
      ran.push_back(arg);
    };
  }
  // A single worker makes tasks run strictly in queue order. The 20 ms condition wait time-out
  // bounds how long the executor's waits go before checking again, such as for the flag in
  // WaitUntilIdle.
  Executor::Options options(int max_queue_size, QueueFullBehavior behavior = QueueFullBehavior::BLOCK) {
    Executor::Options o;
    o.max_workers = 1;
    o.max_queue_size = max_queue_size;
    o.queue_full_behavior = behavior;
    o.block_callback = [this](const Executor::Fn& fn, const int& arg) {
      // The block callback receives the waiting task itself along with its argument.
      EXPECT_TRUE(static_cast<bool>(fn));
      std::lock_guard lock(mu);
      blocked.push_back(arg);
    };
    o.drop_callback = [this](const Executor::Fn&, const int& arg) {
      std::lock_guard lock(mu);
      dropped.push_back(arg);
    };
    o.condition_wait_timeout = 20ms;
    return o;
  }
  // Submits the gated task 0 and waits until the worker runs it.
  void occupy_worker(Executor& executor) {
    // Waiting for first_started ensures that task 0 has left the queue and is running, so later
    // submits count only as pending.
    executor.submit(task(), 0);
    ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  }
  std::vector<int> get(std::vector<int> Recorder::*field) {
    std::lock_guard lock(mu);
    // Copies the chosen vector under the lock, so the caller reads a snapshot without racing the
    // workers.
    return this->*field;
  }
};

TEST(ThreadPoolExecutorLimitedDeque, ConstructorRejectsEmptyQueueOrPool) {
  // A zero or negative queue size is refused with this message, and so is a pool with zero
  // workers.
  for (int size : {0, -1}) {
    Executor::Options o;
    o.max_workers = 1;
    o.max_queue_size = size;
    try {
      Executor executor(o);
      ADD_FAILURE() << "accepted max_queue_size " << size;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "max_queue_size must be greater than 0");
    }
  }
  Executor::Options o;
  o.max_workers = 0;
  o.max_queue_size = 1;
  EXPECT_THROW(Executor executor(o), ValueError);
}

// Throwing tasks, including KeyboardInterrupt, do not end the worker. Tasks 1 and 3 throw and are
// not recorded, while 0, 2 and 4 run in order.
TEST(ThreadPoolExecutorLimitedDeque, OneWorkerRunsInOrderAndSurvivesThrowingTasks) {
  Recorder r;
  Executor executor(r.options(10));
  r.occupy_worker(executor);
  executor.submit([](int) { throw std::runtime_error("boom"); }, 1);
  executor.submit(r.task(), 2);
  executor.submit([](int) { throw quorvane_protocol::runtime::KeyboardInterrupt{}; }, 3);
  executor.submit(r.task(), 4);
  // The running task is not counted as pending.
  EXPECT_EQ(executor.get_pending_queue_size(), 4);
  EXPECT_EQ(executor.max_queue_size(), 10);
  r.gate.open();
  // Returns only once the queue is empty and no task is running.
  executor.wait_until_idle();
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(executor.get_pending_queue_size(), 0);
}

// Queue size 2 is filled by tasks 1 and 2 while task 0 holds the worker, so the third submit must
// wait.
TEST(ThreadPoolExecutorLimitedDeque, BlockWaitsForRoomCallingBlockCallback) {
  Recorder r;
  Executor executor(r.options(2));
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  executor.submit(r.task(), 2);
  auto blocked = std::async(std::launch::async, [&] { executor.submit(r.task(), 3); });
  // The block callback sees the waiting task, once before every wait.
  ASSERT_TRUE(eventually([&] { return r.get(&Recorder::blocked).size() >= 2; }));
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  for (int arg : r.get(&Recorder::blocked)) EXPECT_EQ(arg, 3);
  EXPECT_EQ(executor.get_pending_queue_size(), 2);
  r.gate.open();
  blocked.get();
  executor.shutdown(true);
  // The waiting task joins the queue after the others and runs last. Nothing was dropped under
  // BLOCK.
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(r.get(&Recorder::dropped).empty());
}

TEST(ThreadPoolExecutorLimitedDeque, SubmitFromTheBlockCallbackWaitsForRoomLikeAnyOther) {
  Recorder r;
  auto o = r.options(1);
  Executor* self = nullptr;
  std::atomic<int> nested_submits{0};
  o.block_callback = [&](const Executor::Fn&, const int& arg) {
    {
      std::lock_guard lock(r.mu);
      r.blocked.push_back(arg);
    }
    // The first wait of task 2 queues task 3 from inside the callback.
    if (arg == 2 && nested_submits++ == 0) self->submit(r.task(), 3);
  };
  Executor executor(o);
  self = &executor;
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  auto outer = std::async(std::launch::async, [&] { executor.submit(r.task(), 2); });
  ASSERT_TRUE(eventually([&] { return nested_submits.load() == 1; }));
  r.gate.open();
  expect_finishes(outer, "submit from the block callback");
  outer.get();
  executor.shutdown(true);
  // The nested submit took the first free slot and did not call the callback again.
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 1, 3, 2}));
  for (int arg : r.get(&Recorder::blocked)) EXPECT_EQ(arg, 2);
  EXPECT_TRUE(r.get(&Recorder::dropped).empty());
}

TEST(ThreadPoolExecutorLimitedDeque, ShutdownEndsAWaitingSubmitAndRefusesLaterOnes) {
  Recorder r;
  Executor executor(r.options(1));
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  auto blocked = std::async(std::launch::async, [&] { executor.submit(r.task(), 2); });
  ASSERT_TRUE(eventually([&] { return !r.get(&Recorder::blocked).empty(); }));
  // shutdown(true) waits for running work, so the gate must open from another thread once the
  // shutdown has begun.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    r.gate.open();
  });
  executor.shutdown(true);
  releaser.join();
  try {
    // The submit that was waiting for room fails when shutdown begins, instead of queueing task 2.
    blocked.get();
    ADD_FAILURE() << "the waiting submit was accepted after shutdown";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Cannot submit new work after shutdown");
  }
  const auto blocked_calls = r.get(&Recorder::blocked).size();
  // A submit after shutdown throws before reaching the block callback.
  EXPECT_THROW(executor.submit(r.task(), 9), RuntimeError);
  EXPECT_EQ(r.get(&Recorder::blocked).size(), blocked_calls);
  EXPECT_TRUE(r.get(&Recorder::dropped).empty());
  // Without cancelling, the already queued task 1 still ran before shutdown returned.
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 1}));
  EXPECT_TRUE(executor.is_shutdown());
}

TEST(ThreadPoolExecutorLimitedDeque, DropEvictsOldestWithoutWaiting) {
  Recorder r;
  Executor executor(r.options(2, QueueFullBehavior::DROP));
  r.occupy_worker(executor);
  // With room for two, task 3 evicts 1, task 4 evicts 2 and task 5 evicts 3, leaving 4 and 5
  // pending. No submit ever waits.
  for (int arg = 1; arg <= 5; ++arg) executor.submit(r.task(), arg);
  EXPECT_EQ(r.get(&Recorder::dropped), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(executor.get_pending_queue_size(), 2);
  EXPECT_TRUE(r.get(&Recorder::blocked).empty());
  r.gate.open();
  executor.shutdown(true);
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 4, 5}));
}

TEST(ThreadPoolExecutorLimitedDeque, DropWithoutCallbackIsSilent) {
  Recorder r;
  auto o = r.options(1, QueueFullBehavior::DROP);
  // Without a drop callback the eviction still happens and only the survivor runs.
  o.drop_callback = nullptr;
  Executor executor(o);
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  executor.submit(r.task(), 2);
  r.gate.open();
  executor.shutdown(true);
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 2}));
}

TEST(ThreadPoolExecutorLimitedDeque, SwitchingToDropReleasesAWaitingSubmitter) {
  Recorder r;
  Executor executor(r.options(2));
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  executor.submit(r.task(), 2);
  auto blocked = std::async(std::launch::async, [&] { executor.submit(r.task(), 3); });
  ASSERT_TRUE(eventually([&] { return !r.get(&Recorder::blocked).empty(); }));
  // The waiting submit checks the policy again, so switching to DROP lets it evict task 1 and
  // queue task 3, leaving 2 and 3.
  executor.set_queue_full_behavior(QueueFullBehavior::DROP);
  blocked.get();
  EXPECT_EQ(executor.queue_full_behavior(), QueueFullBehavior::DROP);
  EXPECT_EQ(r.get(&Recorder::dropped), std::vector<int>{1});
  EXPECT_EQ(executor.get_pending_queue_size(), 2);
  // Opening the gate lets the executor end normally when it is destroyed.
  r.gate.open();
}

TEST(ThreadPoolExecutorLimitedDeque, CallbackErrorsLeaveSubmitWithoutQueueingAndReleaseTheLock) {
  Recorder r;
  auto o = r.options(1);
  // The callbacks' exceptions propagate out of submit. Under BLOCK, task 2 is not queued and the
  // pending size stays 1.
  o.block_callback = [](const Executor::Fn&, const int&) { throw std::runtime_error("block"); };
  o.drop_callback = [](const Executor::Fn&, const int&) { throw std::runtime_error("drop"); };
  Executor executor(o);
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  EXPECT_THROW(executor.submit(r.task(), 2), std::runtime_error);
  EXPECT_EQ(executor.get_pending_queue_size(), 1);
  // Under DROP the evicted task is gone and the new one is not queued.
  executor.set_queue_full_behavior(QueueFullBehavior::DROP);
  EXPECT_THROW(executor.submit(r.task(), 3), std::runtime_error);
  EXPECT_EQ(executor.get_pending_queue_size(), 0);
  // A normal submit still works, so the throws did not leave the executor's lock held.
  executor.submit(r.task(), 4);
  r.gate.open();
  executor.shutdown(true);
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 4}));
}

TEST(ThreadPoolExecutorLimitedDeque, ShutdownTable) {
  struct Case {
    bool wait, cancel_futures;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "wait=" << c.wait << " cancel_futures=" << c.cancel_futures);
    Recorder r;
    Executor executor(r.options(5));
    r.occupy_worker(executor);
    for (int arg = 1; arg <= 4; ++arg) executor.submit(r.task(), arg);
    // Waiting without cancelling runs every pending task before shutdown returns.
    if (c.wait && !c.cancel_futures) {
      std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        r.gate.open();
      });
      executor.shutdown(true, false);
      releaser.join();
      // Every pending task ran before shutdown returned.
      EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 1, 2, 3, 4}));
      EXPECT_TRUE(r.get(&Recorder::dropped).empty());
    } else if (c.cancel_futures) {
      std::thread releaser;
      if (c.wait) {
        releaser = std::thread([&] {
          // The gate opens only after all four pending tasks reached the drop callback, so task 0
          // is the only task that runs.
          ASSERT_TRUE(eventually([&] { return r.get(&Recorder::dropped).size() == 4; }));
          r.gate.open();
        });
      }
      // Without wait this returns while task 0 still runs.
      executor.shutdown(c.wait, true);
      if (releaser.joinable()) releaser.join();
      EXPECT_EQ(r.get(&Recorder::dropped), (std::vector<int>{1, 2, 3, 4}));
      EXPECT_EQ(executor.get_pending_queue_size(), 0);
      if (c.wait) {
        EXPECT_EQ(r.get(&Recorder::ran), std::vector<int>{0});
      }
      // Without wait, task 0 may still be held, so the gate opens here to let the worker end.
      r.gate.open();
    } else {
      // Without wait and without cancelling, a task that can no longer be handed over is not lost:
      // it reaches the drop callback.
      executor.shutdown(false, false);
      r.gate.open();
      ASSERT_TRUE(eventually([&] {
        return r.get(&Recorder::ran).size() + r.get(&Recorder::dropped).size() == 5;
      }));
      auto all = r.get(&Recorder::ran);
      for (int arg : r.get(&Recorder::dropped)) all.push_back(arg);
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    EXPECT_TRUE(executor.is_shutdown());
    EXPECT_THROW(executor.submit(r.task(), 99), RuntimeError);
    // A repeated shutdown changes nothing.
    executor.shutdown(true);
  }
}

TEST(ThreadPoolExecutorLimitedDeque, WaitUntilIdle) {
  Recorder r;
  Executor executor(r.options(5));
  executor.wait_until_idle();  // nothing pending or running
  // An optional Event lets a caller stop waiting before the executor is idle.
  quorvane_protocol::runtime::Event flag;
  r.occupy_worker(executor);
  executor.submit(r.task(), 1);
  flag.set();
  executor.wait_until_idle(&flag);  // already set: returns while work is outstanding
  flag.clear();
  auto waiter = std::async(std::launch::async, [&] { executor.wait_until_idle(&flag); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // The waiter checks the flag after each condition-wait time-out, so setting it ends the wait
  // within about 20 ms.
  flag.set();  // noticed within the condition wait time-out
  waiter.get();
  EXPECT_TRUE(r.get(&Recorder::ran).empty());
  // With a null flag, only an idle executor ends the wait.
  auto idle = std::async(std::launch::async, [&] { executor.wait_until_idle(static_cast<quorvane_protocol::runtime::Event*>(nullptr)); });
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
  r.gate.open();
  idle.get();
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 1}));
}

TEST(ThreadPoolExecutorLimitedDeque, ShutdownWithWaitFromOwnThreadsReturnsAndPendingStillRun) {
  // From a task: the worker it runs on cannot wait for itself.
  {
    Recorder r;
    Executor executor(r.options(5));
    std::promise<void> returned;
    r.occupy_worker(executor);
    // shutdown(true) on the worker returns without joining that worker, and the pending tasks 2
    // and 3 still run afterwards.
    executor.submit([&](int) { executor.shutdown(true); returned.set_value(); }, 1);
    executor.submit(r.task(), 2);
    executor.submit(r.task(), 3);
    r.gate.open();
    ASSERT_EQ(returned.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(executor.is_shutdown());
    ASSERT_TRUE(eventually([&] { return r.get(&Recorder::ran).size() == 3; }));
    EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{0, 2, 3}));
  }
  // From the block callback, which runs under the executor's lock.
  {
    Recorder r;
    auto o = r.options(1);
    Executor* self = nullptr;
    // The callback runs while submit of task 2 waits with task 1 pending. Its shutdown makes that
    // same submit throw RuntimeError.
    o.block_callback = [&](const Executor::Fn&, const int&) {
      EXPECT_EQ(self->get_pending_queue_size(), 1);
      EXPECT_FALSE(self->is_shutdown());
      self->shutdown(true);
    };
    Executor executor(o);
    self = &executor;
    r.occupy_worker(executor);
    executor.submit(r.task(), 1);
    EXPECT_THROW(executor.submit(r.task(), 2), RuntimeError);
    r.gate.open();
    ASSERT_TRUE(eventually([&] { return r.get(&Recorder::ran).size() == 2; }));
    EXPECT_TRUE(r.get(&Recorder::dropped).empty());
  }
  // From the last owner inside a task: the executor is destroyed on its own worker.
  {
    Recorder r;
    auto executor = std::make_shared<Executor>(r.options(5));
    std::promise<void> destroyed;
    auto holder = executor;
    // The task holds the last reference to the executor, so its destructor runs on the executor's
    // own worker and must not wait for that worker. Task 2 still runs.
    executor->submit(
        [&, holder = std::move(holder)](int) mutable {
          r.gate.wait();
          holder.reset();
        },
        1);
    executor->submit([&](int) { destroyed.set_value(); }, 2);
    executor.reset();
    r.gate.open();
    ASSERT_EQ(destroyed.get_future().wait_for(20s), std::future_status::ready);
  }
}

TEST(ThreadPoolExecutorLimitedDeque, ConcurrentShutdownsAllWaitForTheDispatcher) {
  for (int round = 0; round < 20; ++round) {
    Recorder r;
    Executor executor(r.options(50));
    r.occupy_worker(executor);
    for (int arg = 1; arg <= 20; ++arg) executor.submit(r.task(), arg);
    std::vector<std::thread> stoppers;
    std::atomic<int> returned{0};
    for (int i = 0; i < 4; ++i) {
      // Waiting shutdowns, with and without cancelling, run at once, and every caller must return
      // only after pending work is settled.
      stoppers.emplace_back([&, i] {
        executor.shutdown(true, i % 2 == 1);
        // Every waiting caller returns only after the dispatcher has ended.
        EXPECT_EQ(executor.get_pending_queue_size(), 0);
        ++returned;
      });
    }
    std::this_thread::sleep_for(1ms);
    r.gate.open();
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(returned.load(), 4);
    // Task 0 plus the twenty submitted tasks: each one either ran or was dropped by a cancelling
    // shutdown.
    EXPECT_EQ(r.get(&Recorder::ran).size() + r.get(&Recorder::dropped).size(), 21u);
  }
}

TEST(ThreadPoolExecutorLimitedDeque, DestructorRunsWhatIsPending) {
  Recorder r;
  {
    Executor executor(r.options(5));
    // No task is gated, so the destructor waits for all three to run.
    for (int arg = 1; arg <= 3; ++arg) executor.submit(r.task(), arg);
  }
  EXPECT_EQ(r.get(&Recorder::ran), (std::vector<int>{1, 2, 3}));
}

TEST(ThreadPoolExecutorLimitedDeque, DestructorEndsAfterADropCallbackThrewDuringShutdown) {
  // A cancelling shutdown cut short by the callback leaves a task pending and the pool open.
  Recorder r;
  auto o = r.options(5);
  o.drop_callback = [&r](const Executor::Fn&, const int& arg) {
    {
      std::lock_guard lock(r.mu);
      r.dropped.push_back(arg);
    }
    // Dropping task 2 throws, which ends the cancelling shutdown before it reaches task 3.
    if (arg == 2) throw std::runtime_error("drop failed");
  };
  auto executor = std::make_unique<Executor>(o);
  r.occupy_worker(*executor);
  for (int arg = 1; arg <= 3; ++arg) executor->submit(r.task(), arg);
  EXPECT_THROW(executor->shutdown(false, true), std::runtime_error);
  EXPECT_TRUE(executor->is_shutdown());
  r.gate.open();
  // The destructor runs on another thread so that a hang is caught by expect_finishes instead of
  // stalling the test.
  auto destroyed = std::async(std::launch::async, [&] { executor.reset(); });
  expect_finishes(destroyed, "the executor's destructor");
  // Every task either ran or reached the drop callback.
  auto all = r.get(&Recorder::ran);
  for (int arg : r.get(&Recorder::dropped)) all.push_back(arg);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ThreadPoolExecutorLimitedDeque, ManyWorkersNeverExceedTheirLimit) {
  Executor::Options o;
  o.max_workers = 3;
  o.max_queue_size = 1000;
  o.condition_wait_timeout = 20ms;
  Executor executor(o);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    executor.submit(
        [&](int) {
          const int now = ++running;
          int seen = peak.load();
          // Raises peak to now unless another thread has already recorded a higher value.
          // compare_exchange_weak reloads seen on each failure.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(100us);
          --running;
          ++done;
        },
        i);
  }
  executor.shutdown(true);
  EXPECT_EQ(done.load(), 200);
  // With three workers, no more than three tasks ever run at once.
  EXPECT_LE(peak.load(), 3);
}

}  // namespace
