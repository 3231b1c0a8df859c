// The send queue's rules, on their own: admission by share, alone and by room; when a finished call
// that the platform does not read is due, which ones a waiter cancels, whom it names; the waiting
// time that runs only while outputs wait. Then the budget that applies them, with calls of its own:
// a cancellation of an item frees its call's bytes, and a stop ends a wait at once.
#include "quorvane_protocol/transport/send_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "quorvane_protocol/transport/send_budget.h"

namespace quorvane_protocol {
namespace {

using namespace std::chrono_literals;
using send_policy::Admission;
using send_policy::Holder;
using send_policy::Lane;
using send_policy::Queue;
using send_policy::UnreadRule;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBound = 32 * kMiB;
constexpr std::size_t kShare = kBound / 4;

runtime::Duration secs(double s) { return runtime::from_seconds(s); }

TEST(SendPolicy, AdmissionTable) {
  struct Case {
    const char* situation;
    Lane lane;
    std::size_t cost;
    Queue queue;
    Admission expected;
  };
  const Case cases[] = {
      {"within the share, the bound spent by an unread call of another poll", {2 * kMiB, kShare}, kMiB,
       {kBound + 2 * kMiB, kBound, true}, Admission::kShare},
      {"the share's last byte", {kShare - kMiB, kShare}, kMiB, {kBound, kBound, true}, Admission::kShare},
      {"an output larger than the share, the poll holding nothing", {0, kShare}, 16 * kMiB,
       {kBound, kBound, true}, Admission::kAlone},
      {"an output larger than the bound, the poll holding nothing", {0, kShare}, 40 * kMiB, {0, kBound, false},
       Admission::kAlone},
      {"beyond the share, in the bound's free room", {kShare, kShare}, kMiB, {kShare, kBound, false},
       Admission::kRoom},
      {"beyond the share, in free room, but another output waits ahead", {kShare, kShare}, kMiB,
       {kShare, kBound, true}, Admission::kWait},
      {"beyond the share, no room", {kShare, kShare}, kMiB, {kBound, kBound, false}, Admission::kWait},
      {"an over-sized output behind the poll's own queued bytes", {kMiB, kShare}, 16 * kMiB,
       {kMiB, kBound, false}, Admission::kRoom},
      {"an output larger than the bound behind the poll's own queued bytes", {kMiB, kShare}, 40 * kMiB,
       {kMiB, kBound, false}, Admission::kWait},
      {"calls without a lane: share zero, alone when nothing is queued", {0, 0}, 40 * kMiB, {0, kBound, false},
       Admission::kAlone},
      {"calls without a lane: the bound as a whole", {kBound - kMiB, 0}, 2 * kMiB, {kBound - kMiB, kBound, false},
       Admission::kWait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send_policy::admit(c.lane, c.cost, c.queue), c.expected) << c.situation;
  }
}

TEST(SendPolicy, WhenAFinishedCallIsDue) {
  const UnreadRule rule{secs(30), 64 * 1024};
  struct Case {
    const char* situation;
    Holder holder;
    bool due;
  };
  const Case cases[] = {
      {"a finished call that took nothing for the time-out", {true, false, kMiB, 0, secs(30)}, true},
      {"a little earlier", {true, false, kMiB, 0, secs(29.9)}, false},
      {"a call whose item still runs, never", {false, false, kMiB, 0, secs(3600)}, false},
      {"a call that holds nothing", {true, false, 0, 0, secs(3600)}, false},
      // 24 MiB at 64 KiB/s: 384 s of allowance beyond the time-out.
      {"a slow but steady reader of a 24 MiB write", {true, false, 24 * kMiB, 24 * kMiB, secs(85)}, false},
      {"that write, stalled past its allowance", {true, false, 24 * kMiB, 24 * kMiB, secs(414.1)}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send_policy::due(c.holder, rule), c.due) << c.situation;
    const std::optional<runtime::Duration> left = send_policy::until_due(c.holder, rule);
    if (c.due) {
      ASSERT_TRUE(left.has_value()) << c.situation;
      EXPECT_EQ(*left, runtime::Duration::zero()) << c.situation;
    } else if (left) {
      EXPECT_GT(*left, runtime::Duration::zero()) << c.situation;
    }
  }
  // Without a rate, a write in flight has no allowance.
  EXPECT_TRUE(send_policy::due({true, false, 24 * kMiB, 24 * kMiB, secs(30)}, UnreadRule{secs(30), 0}));
}

TEST(SendPolicy, AWaiterCancelsTheOldestDueCallsOnlyUntilItFits) {
  const UnreadRule rule{secs(30), 64 * 1024};
  const std::size_t seven = 7 * kMiB;
  struct Case {
    const char* situation;
    std::vector<Holder> holders;
    Lane lane;
    std::size_t cost;
    Queue queue;
    std::vector<std::size_t> expected;
  };
  // One poll: its share is the whole bound.
  const std::vector<Holder> four_unread = {
      {true, true, seven, 0, secs(40)},
      {true, true, seven, 0, secs(70)},
      {true, true, seven, 0, secs(50)},
      {true, true, seven, 0, secs(60)},
  };
  const Case cases[] = {
      {"four finished 7 MiB calls unread, one 7 MiB output waits: the oldest one goes", four_unread,
       {4 * seven, kBound}, seven, {4 * seven, kBound, false}, {1}},
      {"a waiter that needs the room of two", four_unread, {4 * seven, kBound}, 12 * kMiB,
       {4 * seven, kBound, false}, {1, 3}},
      {"another poll's older call makes room in the bound: only it goes",
       {{true, true, 6 * kMiB, 0, secs(31)}, {true, false, seven, 0, secs(90)}},
       {7 * kMiB, kShare}, 4 * kMiB, {14 * kMiB + 20 * kMiB, kBound, false}, {1}},
      {"not enough: then the poll's own finished call",
       {{true, true, 6 * kMiB, 0, secs(31)}, {true, false, seven, 0, secs(90)}},
       {7 * kMiB, kShare}, 4 * kMiB, {14 * kMiB + 25 * kMiB, kBound, false}, {1, 0}},
      {"unread calls whose items still run are never cancelled",
       {{false, false, 20 * kMiB, 0, secs(3600)}, {false, true, 6 * kMiB, 0, secs(3600)}},
       {6 * kMiB, kShare}, 4 * kMiB, {kBound, kBound, false}, {}},
      {"a slow reader within its allowance is left alone",
       {{true, false, 30 * kMiB, 30 * kMiB, secs(100)}}, {kShare, kShare}, kMiB, {kBound, kBound, false}, {}},
      {"cancelling every due call would not make room: none is cancelled",
       {{true, false, kMiB, 0, secs(100)}}, {kShare, kShare}, 20 * kMiB, {kBound, kBound, false}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send_policy::to_cancel(c.holders, c.lane, c.cost, c.queue, rule), c.expected) << c.situation;
  }
}

TEST(SendPolicy, TheWaiterNamesItsOwnLanesLongestStall) {
  EXPECT_FALSE(send_policy::blocker({}).has_value());
  // Another poll's call holds more and stalls longer, but the waiter's own lane holds it back.
  const std::vector<Holder> holders = {
      {true, false, 20 * kMiB, 0, secs(100)},
      {false, true, kMiB, 0, secs(1)},
      {true, true, 2 * kMiB, 0, secs(5), true},
      {false, false, 0, 0, secs(500)},
  };
  EXPECT_EQ(send_policy::blocker(holders), std::optional<std::size_t>(2));
  // Without a call of its own lane: the longest stall of the process.
  EXPECT_EQ(send_policy::blocker({{false, false, kMiB, 0, secs(3)}, {true, false, kMiB, 0, secs(9)}}),
            std::optional<std::size_t>(1));
}

TEST(SendPolicy, WaitingTimeRunsOnlyWhileOutputsWait) {
  send_policy::WaitingClock clock;
  const runtime::SteadyTime t0{};
  EXPECT_EQ(clock.read(t0 + secs(10)), runtime::Duration::zero());
  clock.enter(t0 + secs(10));
  clock.enter(t0 + secs(11));  // a second waiter does not make it run faster
  EXPECT_EQ(clock.read(t0 + secs(13)), secs(3));
  clock.leave(t0 + secs(14));
  clock.leave(t0 + secs(16));
  // Nobody waits for a minute: the clock stands still.
  EXPECT_EQ(clock.read(t0 + secs(76)), secs(6));
  clock.enter(t0 + secs(76));
  EXPECT_EQ(clock.read(t0 + secs(76.5)), secs(6.5));
  clock.leave(t0 + secs(77));
  EXPECT_EQ(clock.waiters(), 0);
}

// A call as the budget sees it, without gRPC.
class FakeAccount final : public SendAccount, public std::enable_shared_from_this<FakeAccount> {
 public:
  FakeAccount(std::shared_ptr<SendLane> lane, std::string item) : lane_(std::move(lane)), item_(std::move(item)) {}
  std::size_t account_queued_bytes() const override { return queued.load(); }
  std::size_t account_in_flight_bytes() const override { return 0; }
  bool account_accepting() const override { return !cancelled.load(); }
  bool account_released() const override { return released.load(); }
  std::uint64_t account_bytes_taken() const override { return 0; }
  std::string account_item_id() const override { return item_; }
  const SendLane& account_lane() const override { return *lane_; }
  std::shared_ptr<SendAccount> account_keep() override { return shared_from_this(); }
  void account_cancel(bool quiet) override {
    cancelled = true;
    quietly = quiet;
    // The call ends: its bytes come back.
    SendBudget::instance().release(*lane_, queued.exchange(0));
  }

  // Queues `bytes` whatever the rules say.
  void hold(std::size_t bytes) {
    SendBudget::instance().charge(*lane_, bytes);
    queued += bytes;
  }

  std::atomic<std::size_t> queued{0};
  std::atomic<bool> released{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> quietly{false};

 private:
  std::shared_ptr<SendLane> lane_;
  std::string item_;
};

TEST(SendBudget, ACancelledItemsQueuedBytesAreFreedAndTheWaiterGoesOn) {
  SendBudget& budget = SendBudget::instance();
  auto lane = std::make_shared<SendLane>(kMiB);
  auto finished = std::make_shared<FakeAccount>(lane, "cancelled-item");
  budget.link(*finished);
  finished->hold(kMiB);
  finished->released = true;
  // The same item's live call holds bytes too: its worker cancels it, not the budget.
  auto live = std::make_shared<FakeAccount>(lane, "cancelled-item");
  budget.link(*live);
  auto next = std::make_shared<FakeAccount>(lane, "next-item");
  budget.link(*next);
  // Held back by the finished call; no unread rule: only the cancellation frees the bytes.
  auto waiter = std::async(std::launch::async, [&] {
    return budget.acquire(*lane, kMiB / 2, kMiB, next.get(), SendBudget::Wait{std::nullopt, nullptr, std::nullopt});
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  budget.item_cancelled("other-item");
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  budget.item_cancelled("cancelled-item");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), SendBudget::Outcome::kReady);
  EXPECT_TRUE(finished->cancelled.load());
  EXPECT_TRUE(finished->quietly.load()) << "a cancelled item's loss is no loss to report";
  EXPECT_FALSE(next->cancelled.load());
  EXPECT_FALSE(live->cancelled.load());
  budget.release(*lane, kMiB / 2);
  budget.unlink(*live);
  budget.unlink(*finished);
  budget.unlink(*next);
}

TEST(SendBudget, AStopEndsEveryWaitAtOnce) {
  SendBudget& budget = SendBudget::instance();
  auto lane = std::make_shared<SendLane>(kMiB);
  auto live = std::make_shared<FakeAccount>(lane, "live-item");
  budget.link(*live);
  live->hold(kMiB);
  std::atomic<bool> stopping{false};
  const std::function<bool()> give_up = [&] { return stopping.load(); };
  // The longest waits there are: no time-out, a live unread call that is never due.
  const SendBudget::Wait wait{std::nullopt, &give_up, UnreadRule{secs(0), 0}};
  auto send = std::async(std::launch::async, [&] { return budget.acquire(*lane, kMiB, kMiB, nullptr, wait); });
  auto look = std::async(std::launch::async, [&] { return budget.wait_for_room(*lane, kMiB, kMiB, nullptr, wait); });
  EXPECT_EQ(send.wait_for(50ms), std::future_status::timeout);
  stopping = true;
  budget.wake();
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(look.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(send.get(), SendBudget::Outcome::kGaveUp);
  EXPECT_EQ(look.get(), SendBudget::Outcome::kGaveUp);
  EXPECT_FALSE(live->cancelled.load()) << "a live item's call was cancelled";
  live->account_cancel(false);
  budget.unlink(*live);
}

// Senders of two lanes reserve and give back at once, through the fast path and through waits,
// some of them more than the bound: every one is admitted in the end, and the counts come back
// exact.
TEST(SendBudget, ConcurrentSendersKeepTheCountsExact) {
  SendBudget& budget = SendBudget::instance();
  const std::size_t before = budget.total();
  constexpr std::size_t kLaneShare = 64 * 1024;
  constexpr std::size_t kSmallBound = 256 * 1024;
  std::shared_ptr<SendLane> lanes[2] = {std::make_shared<SendLane>(kLaneShare), std::make_shared<SendLane>(kLaneShare)};
  std::atomic<int> admitted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      SendLane& lane = *lanes[t % 2];
      unsigned seed = static_cast<unsigned>(t) * 2654435761u + 1;
      for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t cost = (seed >> 8) % 997 == 0 ? kSmallBound + 1 : 1 + (seed >> 8) % (100 * 1024);
        const SendBudget::Wait wait{std::nullopt, nullptr, UnreadRule{secs(30), 0}};
        if (budget.acquire(lane, cost, kSmallBound, nullptr, wait) != SendBudget::Outcome::kReady) continue;
        ++admitted;
        if (i % 3 == 0) std::this_thread::yield();
        budget.release(lane, cost);
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(admitted.load(), 8 * 2000);
  EXPECT_EQ(lanes[0]->held(), 0u);
  EXPECT_EQ(lanes[1]->held(), 0u);
  EXPECT_EQ(budget.total(), before);
}

}  // namespace
}  // namespace quorvane_protocol
