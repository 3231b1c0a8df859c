// The gate that a runner's stop closes on the task stops that others began: it refuses passes once
// closed, waits for those given out before, and never waits for the closing thread's own.
#include "quorvane_protocol/task/task_stop_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/eventually.h"

namespace quorvane_protocol {
namespace {

using namespace std::chrono_literals;

using quorvane_protocol::testing::eventually;

TEST(TaskStopGate, CloseRefusesLaterPassesAndWaitsForThoseGivenOutBefore) {
  task::TaskStopGate gate;
  task::TaskStopGate::Pass held = gate.enter();
  ASSERT_TRUE(held);
  // A pass moved on is given back once, by its last holder.
  task::TaskStopGate::Pass moved = std::move(held);
  EXPECT_FALSE(held);
  std::atomic<bool> given_back{false};
  std::atomic<bool> close_returned{false};
  std::thread closer([&] {
    gate.close_and_wait();
    EXPECT_TRUE(given_back.load());
    close_returned = true;
  });
  ASSERT_TRUE(eventually([&] { return !gate.enter(); }));
  given_back = true;
  moved = task::TaskStopGate::Pass();
  closer.join();
  EXPECT_TRUE(close_returned.load());
  gate.close_and_wait();  // again: nothing to wait for
  EXPECT_FALSE(gate.enter());
}

// A stop that runs on a thread which holds a pass (the exit-time stop of a process that a task's
// start ends, on the polling thread in the middle of its hand-off, say)
// must not wait for itself.
TEST(TaskStopGate, CloseDoesNotWaitForThePassesOfTheClosingThread) {
  auto gate = std::make_shared<task::TaskStopGate>();
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  // Detached: should the close wait for ever, the test fails instead of hanging.
  std::thread([gate, closed] {
    task::TaskStopGate::Pass pass = gate->enter();
    gate->close_and_wait();
    closed->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quorvane_protocol
