#include "quorvane_protocol/task/frame_drop_chance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/thread_pool_executor_limited_deque.h"
#include "tests/support/held_executor.h"

namespace aat = quorvane_protocol::task;
using aat::Duration;
using aat::FrameDropChanceController;
using quorvane_protocol::runtime::ValueError;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A queue whose length and a monotonic clock that tests set by hand.
struct ChanceFixture {
  std::shared_ptr<std::atomic<int64_t>> pending = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(0);

  std::unique_ptr<FrameDropChanceController> make(int64_t capacity, Duration interval = seconds(5)) {
    return std::make_unique<FrameDropChanceController>(
        capacity, [p = pending] { return p->load(); }, interval,
        [m = micros] { return Duration(m->load()); });
  }
  void advance(Duration d) { micros->fetch_add(d.count()); }
};

}  // namespace

TEST(FrameDropChanceTest, CapacityChecks) {
  ChanceFixture f;
  const std::pair<int64_t, const char*> refused[] = {
      {0, "max_queue_size must be positive."},
      {-3, "max_queue_size must be positive."},
      {1, "queue_remaining_capacity must be greater than or equal with 1"},
  };
  for (auto [capacity, text] : refused) {
    try {
      f.make(capacity);
      ADD_FAILURE() << "capacity " << capacity << " accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  auto two = f.make(2);
  EXPECT_DOUBLE_EQ(two->queue_size_threshold(), 0.2);
  EXPECT_EQ(two->get(), 0.0);
}

TEST(FrameDropChanceTest, GainsForTheDefaultQueue) {
  ChanceFixture f;
  auto c = f.make(500);
  const auto& pid = c->pid_controller();
  EXPECT_DOUBLE_EQ(c->queue_size_threshold(), 50.0);
  EXPECT_DOUBLE_EQ(pid.kp(), 0.4 / 450);
  EXPECT_DOUBLE_EQ(pid.ki(), 0.095 / 450);
  EXPECT_DOUBLE_EQ(pid.kd(), 0.0004);
  EXPECT_DOUBLE_EQ(pid.integral_decay_rate(), 0.1);
  EXPECT_NEAR(pid.integral_min(), -3789.4737, 1e-4);
  EXPECT_NEAR(pid.integral_max(), 473.6842, 1e-4);
}

TEST(FrameDropChanceTest, ChanceSequences) {
  struct Case {
    const char* name;
    int64_t pending;
    std::vector<double> chances;
  };
  const Case cases[] = {
      {"full queue", 500, {0.675, 0.580960, 0.658739}},
      {"200 pending", 200, {0.225}},
      {"at the threshold", 50, {0.0}},
      {"empty queue", 0, {0.0, 0.0, 0.0}},
      {"far beyond capacity", 100000, {0.9, 0.9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChanceFixture f;
    auto controller = f.make(500);
    f.pending->store(c.pending);
    for (double expected : c.chances) {
      f.advance(seconds(5));
      auto chance = controller->adjust();
      ASSERT_TRUE(chance);
      EXPECT_NEAR(*chance, expected, 1e-6);
      EXPECT_EQ(controller->get(), *chance);
      EXPECT_GE(*chance, 0.0);
      EXPECT_LE(*chance, 0.9);
    }
  }
}

TEST(FrameDropChanceTest, RateLimitedByTheUpdateInterval) {
  ChanceFixture f;
  auto controller = f.make(500, seconds(5));
  f.pending->store(500);
  f.advance(seconds(5) - milliseconds(1));
  EXPECT_EQ(controller->adjust(), std::nullopt);  // the interval counts from construction
  EXPECT_EQ(controller->get(), 0.0);
  f.advance(milliseconds(1));
  ASSERT_TRUE(controller->adjust());  // exactly one interval later
  EXPECT_NEAR(controller->get(), 0.675, 1e-9);

  const double integral = controller->pid_controller().integral();
  f.advance(seconds(4));
  EXPECT_EQ(controller->adjust(), std::nullopt);
  EXPECT_EQ(controller->pid_controller().integral(), integral);  // not stepped
  f.advance(seconds(1));  // the interval counts from the last adjustment
  EXPECT_NEAR(controller->adjust().value(), 0.580960, 1e-6);
}

TEST(FrameDropChanceTest, ReadsTheUploadExecutorQueue) {
  quorvane_test::HeldExecutor held(10);
  auto micros = std::make_shared<std::atomic<int64_t>>(0);
  FrameDropChanceController controller(held.executor, seconds(1),
                                       [micros] { return Duration(micros->load()); });
  EXPECT_DOUBLE_EQ(controller.queue_size_threshold(), 1.0);
  micros->store(seconds(1).count() * 1'000'000);
  // A full queue of 10: error -9 against a capacity margin of 9 gives 0.4 + 0.095 + 0.18.
  EXPECT_NEAR(controller.adjust().value(), 0.675, 1e-9);
}
