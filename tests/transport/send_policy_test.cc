// The send queue's rules, on their own: admission by share, alone (within the bound, or the one
// past it) and by room; when a finished call that the platform does not read is due, judged by
// whether its bytes move while its connection's others do, and by what its connection carried;
// which ones a waiter cancels, whom it names; the waiting time that runs only while outputs wait.
// Then the budget that applies them, with calls of its own: a cancellation of an item frees its
// call's bytes, a stop ends a wait at once, outputs alone wait for each other beyond the bound, and
// what is counted never passes the bound while bytes come back on another thread.
#include "quorvane_protocol/transport/send_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/send_budget_testing.h"

namespace quorvane_protocol {
namespace {

using namespace std::chrono_literals;
using transport::send_policy::Admission;
using transport::send_policy::Charge;
using transport::send_policy::Holder;
using transport::send_policy::Lane;
using transport::send_policy::Queue;
using transport::send_policy::UnreadRule;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBound = 32 * kMiB;
constexpr std::size_t kShare = kBound / 4;

runtime::Duration secs(double s) { return runtime::from_seconds(s); }
Charge mib_charge() { return Charge{kMiB}; }

TEST(SendPolicy, AdmissionTable) {
  struct Case {
    const char* situation;
    Lane lane;
    std::size_t cost;
    Queue queue;
    Admission expected;
  };
  // Sixteen polls: a share of 2 MiB.
  constexpr std::size_t kSmallShare = kBound / 16;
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
      // What goes alone is capped: what is queued beyond the shares stays within the bound, but for
      // the one output that takes it past.
      {"a second poll's output alone beside another one, both within the bound", {0, kSmallShare}, 12 * kMiB,
       {24 * kMiB, kBound, false, 12 * kMiB}, Admission::kAlone},
      // One poll's 24 MiB output, unread, never keeps the others' from going.
      {"sixteen polls with 24 MiB outputs: the second one goes past the bound", {0, kSmallShare}, 24 * kMiB,
       {24 * kMiB, kBound, false, 24 * kMiB}, Admission::kAlone},
      {"sixteen polls with 24 MiB outputs: the third one waits", {0, kSmallShare}, 24 * kMiB,
       {48 * kMiB, kBound, false, 48 * kMiB}, Admission::kWait},
      {"the room beyond the shares spent by free-room writes: one output alone still goes", {0, kSmallShare},
       24 * kMiB, {kBound, kBound, true, kBound}, Admission::kAlone},
      {"an output larger than the bound when what is beyond the shares is within it", {0, kSmallShare},
       40 * kMiB, {4 * kMiB, kBound, false, 3 * kMiB}, Admission::kAlone},
      {"an output larger than the bound once another took what is beyond the shares past it",
       {0, kSmallShare}, 40 * kMiB, {36 * kMiB, kBound, false, kBound + 1}, Admission::kWait},
      {"an output within the share goes whatever is queued beyond the shares", {0, kSmallShare}, kMiB,
       {kBound, kBound, true, 2 * kBound}, Admission::kShare},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::send_policy::admit(c.lane, c.cost, c.queue), c.expected) << c.situation;
  }
}

// 64 KiB/s: the default pace of the slowest link on which nothing is given up.
constexpr double kRate = 64 * 1024;

TEST(SendPolicy, WhenAFinishedCallIsDue) {
  const UnreadRule rule{secs(30), kRate};
  struct Case {
    const char* situation;
    Holder holder;
    bool due;
  };
  const Charge mib{kMiB};
  const Charge twenty_four{24 * kMiB};
  const Case cases[] = {
      {"a finished call that took nothing for the time-out", {.released = true, .held = mib, .stall = secs(30)}, true},
      {"a little earlier", {.released = true, .held = mib, .stall = secs(29.9)}, false},
      {"a call whose item still runs, never", {.held = mib, .stall = secs(3600)}, false},
      {"a call that holds nothing", {.released = true, .held = Charge{}, .stall = secs(3600)}, false},
      // 24 MiB at 64 KiB/s: 384 s of allowance beyond the time-out.
      {"a 24 MiB write alone on its connection, moving slowly",
       {.released = true, .held = twenty_four, .in_flight = 24 * kMiB, .work = 24 * kMiB, .stall = secs(85)}, false},
      {"that write, stalled past its allowance",
       {.released = true, .held = twenty_four, .in_flight = 24 * kMiB, .work = 24 * kMiB, .stall = secs(414.1)},
       true},
      // Four polls' writes of 24 MiB share the link: each one's allowance counts them all.
      {"one of four 24 MiB writes on one connection, where a call alone would be given up",
       {.released = true, .held = twenty_four, .in_flight = 24 * kMiB, .work = 96 * kMiB, .stall = secs(414.1)},
       false},
      {"the link carried nothing of them at the pace", {.released = true, .held = twenty_four,
                                                         .in_flight = 24 * kMiB, .work = 96 * kMiB,
                                                         .stall = secs(30 + 1536)},
       true},
      {"bytes other calls put through the link since its mark count as its link time",
       {.released = true, .held = mib, .in_flight = kMiB, .work = 40 * kMiB, .stall = secs(600)}, false},
      // Its bytes do not move while the others' on its connection do: unread, whatever its size.
      // Two laps: twice what the others had pending at its mark, and 1 MiB each.
      {"a 24 MiB write that did not move while the others moved two laps",
       {.released = true, .held = twenty_four, .in_flight = 24 * kMiB, .work = 72 * kMiB, .stall = secs(30),
        .others_pending = 48 * kMiB, .others_moved = 98 * kMiB},
       true},
      {"a little earlier", {.released = true, .held = twenty_four, .in_flight = 24 * kMiB, .work = 72 * kMiB,
                            .stall = secs(29.9), .others_pending = 48 * kMiB, .others_moved = 98 * kMiB},
       false},
      {"the others moved less than two laps: it may wait for its turn behind their windows",
       {.released = true, .held = twenty_four, .in_flight = 24 * kMiB, .work = 72 * kMiB, .stall = secs(300),
        .others_pending = 48 * kMiB, .others_moved = 98 * kMiB - 1},
       false},
      {"a call whose item still runs, never, whatever moves beside it",
       {.held = twenty_four, .stall = secs(3600), .others_moved = 1 << 30}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::send_policy::due(c.holder, rule), c.due) << c.situation;
    const std::optional<runtime::Duration> left = transport::send_policy::until_due(c.holder, rule);
    if (c.due) {
      ASSERT_TRUE(left.has_value()) << c.situation;
      EXPECT_EQ(*left, runtime::Duration::zero()) << c.situation;
    } else if (left) {
      EXPECT_GT(*left, runtime::Duration::zero()) << c.situation;
      // Once the others moved a lap, the time-out alone; before, the slow link's allowance.
      const runtime::Duration limit = transport::send_policy::others_moved_a_lap(c.holder)
                                          ? rule.unread_timeout
                                          : transport::send_policy::allowance(c.holder, rule);
      EXPECT_EQ(*left, limit - c.holder.stall) << c.situation;
    }
  }
  // Without a rate, the link gets no allowance.
  EXPECT_TRUE(transport::send_policy::due({.released = true, .held = twenty_four, .work = 96 * kMiB, .stall = secs(30)},
                               UnreadRule{secs(30), 0}));
}

TEST(SendPolicy, AWaiterCancelsTheOldestDueCallsOnlyUntilItFits) {
  const UnreadRule rule{secs(30), kRate};
  const Charge seven{7 * kMiB};
  struct Case {
    const char* situation;
    std::vector<Holder> holders;
    Lane lane;
    std::size_t cost;
    Queue queue;
    std::vector<std::size_t> expected;
  };
  // One poll: its share is the whole bound.
  auto unread = [&](double stall, std::uint64_t began) {
    return Holder{.released = true, .same_lane = true, .held = seven, .stall = secs(stall), .began = began};
  };
  const std::vector<Holder> four_unread = {unread(40, 0), unread(70, 1), unread(50, 2), unread(60, 3)};
  // Equal stalls (all first seen at one look), listed newest first: the first to hold bytes goes first.
  const std::vector<Holder> equal_stalls = {unread(40, 3), unread(40, 1), unread(40, 2), unread(40, 0)};
  // The oldest one is being cancelled already: its bytes are as good as gone.
  std::vector<Holder> one_cancelling = four_unread;
  one_cancelling[1].cancelling = true;
  const Case cases[] = {
      {"four finished 7 MiB calls unread, one 7 MiB output waits: the oldest one goes", four_unread,
       {4 * seven.bytes, kBound}, seven.bytes, {4 * seven.bytes, kBound, false}, {1}},
      {"a waiter that needs the room of two", four_unread, {4 * seven.bytes, kBound}, 12 * kMiB,
       {4 * seven.bytes, kBound, false}, {1, 3}},
      {"equal stalls: the call that began to hold bytes first", equal_stalls, {4 * seven.bytes, kBound},
       12 * kMiB, {4 * seven.bytes, kBound, false}, {3, 1}},
      {"a call being cancelled makes the room: no other goes", one_cancelling, {4 * seven.bytes, kBound},
       seven.bytes, {4 * seven.bytes, kBound, false}, {}},
      {"not enough with the one being cancelled: the next oldest only", one_cancelling,
       {4 * seven.bytes, kBound}, 12 * kMiB, {4 * seven.bytes, kBound, false}, {3}},
      {"another poll's older call makes room in the bound: only it goes",
       {{.released = true, .same_lane = true, .held = Charge{6 * kMiB}, .stall = secs(31)},
        {.released = true, .held = seven, .stall = secs(90)}},
       {7 * kMiB, kShare}, 4 * kMiB, {14 * kMiB + 20 * kMiB, kBound, false}, {1}},
      {"not enough: then the poll's own finished call",
       {{.released = true, .same_lane = true, .held = Charge{6 * kMiB}, .stall = secs(31)},
        {.released = true, .held = seven, .stall = secs(90)}},
       {7 * kMiB, kShare}, 4 * kMiB, {14 * kMiB + 25 * kMiB, kBound, false}, {1, 0}},
      {"an output alone held back by another poll's unread output larger than the bound: that one goes",
       {{.released = true, .held = Charge{40 * kMiB, 40 * kMiB}, .stall = secs(31)}},
       {0, kBound / 16}, 24 * kMiB, {40 * kMiB, kBound, false, 40 * kMiB}, {0}},
      {"unread calls whose items still run are never cancelled",
       {{.held = Charge{20 * kMiB}, .stall = secs(3600)}, {.same_lane = true, .held = Charge{6 * kMiB},
                                                            .stall = secs(3600)}},
       {6 * kMiB, kShare}, 4 * kMiB, {kBound, kBound, false}, {}},
      {"a write that shares a slow link with others, within its allowance, is left alone",
       {{.released = true, .held = Charge{30 * kMiB}, .in_flight = 30 * kMiB, .work = 90 * kMiB,
         .stall = secs(500)}},
       {kShare, kShare}, kMiB, {kBound, kBound, false}, {}},
      {"cancelling every due call would not make room: none is cancelled",
       {{.released = true, .held = mib_charge(), .stall = secs(100)}}, {kShare, kShare}, 20 * kMiB,
       {kBound, kBound, false}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::send_policy::to_cancel(c.holders, c.lane, c.cost, c.queue, rule), c.expected) << c.situation;
  }
}

TEST(SendPolicy, TheWaiterNamesItsOwnLanesLongestStall) {
  EXPECT_FALSE(transport::send_policy::blocker({}).has_value());
  // Another poll's call holds more and stalls longer, but the waiter's own lane holds it back.
  const std::vector<Holder> holders = {
      {.released = true, .held = Charge{20 * kMiB}, .stall = secs(100)},
      {.same_lane = true, .held = mib_charge(), .stall = secs(1)},
      {.released = true, .same_lane = true, .held = Charge{2 * kMiB}, .stall = secs(5), .moved = true},
      {.held = Charge{}, .stall = secs(500)},
  };
  EXPECT_EQ(transport::send_policy::blocker(holders), std::optional<std::size_t>(2));
  // Without a call of its own lane: the longest stall of the process; on equal stalls, the first
  // to hold bytes.
  EXPECT_EQ(transport::send_policy::blocker({{.held = mib_charge(), .stall = secs(3)}, {.released = true, .held = mib_charge(),
                                                                            .stall = secs(9)}}),
            std::optional<std::size_t>(1));
  EXPECT_EQ(transport::send_policy::blocker({{.held = mib_charge(), .stall = secs(9), .began = 7},
                                  {.held = mib_charge(), .stall = secs(9), .began = 2}}),
            std::optional<std::size_t>(1));
}

TEST(SendPolicy, WaitingTimeRunsOnlyWhileOutputsWait) {
  transport::send_policy::WaitingClock clock;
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
  // A new stalled period counts from zero, the waiter inside staying in.
  clock.restart(t0 + secs(76.5));
  EXPECT_EQ(clock.read(t0 + secs(77)), secs(0.5));
  clock.leave(t0 + secs(77));
  EXPECT_EQ(clock.read(t0 + secs(90)), secs(0.5));
  EXPECT_EQ(clock.waiters(), 0);
}

// A call as the budget sees it, without gRPC.
class FakeAccount final : public transport::SendAccount, public std::enable_shared_from_this<FakeAccount> {
 public:
  FakeAccount(std::shared_ptr<transport::SendLane> lane, std::string item) : lane_(std::move(lane)), item_(std::move(item)) {}
  Charge account_queued() const override { return Charge{queued.load()}; }
  std::size_t account_in_flight_bytes() const override { return 0; }
  bool account_accepting() const override { return !cancelled.load(); }
  bool account_released() const override { return released.load(); }
  std::uint64_t account_progress() const override { return 0; }
  runtime::SteadyTime account_write_began() const override { return {}; }
  std::string account_item_id() const override { return item_; }
  const transport::SendLane& account_lane() const override { return *lane_; }
  std::shared_ptr<transport::SendAccount> account_keep() override { return shared_from_this(); }
  void account_cancel(bool quiet) override {
    cancelled = true;
    ++cancels;
    quietly = quiet;
    // The call ends: its bytes come back, at once or, as a gRPC call's, once its end is in.
    if (!ends_later) end();
  }

  // Its end is in: its bytes come back.
  void end() { transport::SendBudget::instance().release(*lane_, queued.exchange(0)); }

  // Queues `bytes` whatever the rules say.
  void hold(std::size_t bytes) {
    transport::SendBudget::instance().charge(*lane_, bytes);
    queued += bytes;
  }

  std::atomic<std::size_t> queued{0};
  std::atomic<bool> released{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> quietly{false};
  std::atomic<int> cancels{0};
  bool ends_later = false;

 private:
  std::shared_ptr<transport::SendLane> lane_;
  std::string item_;
};

TEST(SendBudget, ACancelledItemsQueuedBytesAreFreedAndTheWaiterGoesOn) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  auto lane = std::make_shared<transport::SendLane>(kMiB);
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
    Charge charge;
    return budget.acquire(*lane, kMiB / 2, kMiB, next.get(), transport::SendBudget::Wait{std::nullopt, nullptr, std::nullopt},
                          charge);
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  budget.item_cancelled("other-item");
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  budget.item_cancelled("cancelled-item");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), transport::SendBudget::Outcome::kReady);
  EXPECT_TRUE(finished->cancelled.load());
  EXPECT_TRUE(finished->quietly.load()) << "a cancelled item's loss is no loss to report";
  EXPECT_FALSE(next->cancelled.load());
  EXPECT_FALSE(live->cancelled.load());
  budget.release(*lane, kMiB / 2);
  budget.unlink(*live);
  budget.unlink(*finished);
  budget.unlink(*next);
}

// Three finished calls that the platform does not read, each due, and a waiter that needs the room
// of one: it cancels the oldest and then waits for that call's end (which frees its bytes as a
// gRPC call's does, later), cancelling no other meanwhile.
TEST(SendBudget, AWaiterCancelsOnlyUntilWhatItsCancelsFreeMakesRoom) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  auto lane = std::make_shared<transport::SendLane>(3 * kMiB);
  std::vector<std::shared_ptr<FakeAccount>> unread;
  for (int i = 0; i < 3; ++i) {
    unread.push_back(std::make_shared<FakeAccount>(lane, "unread-" + std::to_string(i)));
    unread.back()->ends_later = true;
    budget.link(*unread.back());
    unread.back()->hold(kMiB);
    unread.back()->released = true;
  }
  // Due at once; the wait ends at its time-out, the cancelled call's end never coming.
  const transport::SendBudget::Wait wait{200ms, nullptr, UnreadRule{secs(0), 0}};
  Charge charge;
  EXPECT_EQ(budget.acquire(*lane, kMiB, 3 * kMiB, nullptr, wait, charge), transport::SendBudget::Outcome::kTimeout);
  int cancelled = 0;
  for (const auto& call : unread) cancelled += call->cancels.load();
  EXPECT_EQ(cancelled, 1) << "the waiter cancelled more calls than its room needs";
  EXPECT_EQ(unread[0]->cancels.load(), 1) << "not the oldest";
  // Once that call's end is in, the waiter goes on with no further cancel.
  auto waiter = std::async(std::launch::async, [&] { return budget.acquire(*lane, kMiB, 3 * kMiB, nullptr, wait, charge); });
  unread[0]->end();
  EXPECT_EQ(waiter.get(), transport::SendBudget::Outcome::kReady);
  EXPECT_EQ(unread[1]->cancels.load() + unread[2]->cancels.load(), 0);
  budget.release(*lane, charge);
  for (const auto& call : unread) {
    call->end();
    budget.unlink(*call);
  }
  EXPECT_EQ(lane->held(), 0u);
}

TEST(SendBudget, AStopEndsEveryWaitAtOnce) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  auto lane = std::make_shared<transport::SendLane>(kMiB);
  auto live = std::make_shared<FakeAccount>(lane, "live-item");
  budget.link(*live);
  live->hold(kMiB);
  std::atomic<bool> stopping{false};
  const std::function<bool()> give_up = [&] { return stopping.load(); };
  // The longest waits there are: no time-out, a live unread call that is never due.
  const transport::SendBudget::Wait wait{std::nullopt, &give_up, UnreadRule{secs(0), 0}};
  auto send = std::async(std::launch::async, [&] {
    Charge charge;
    return budget.acquire(*lane, kMiB, kMiB, nullptr, wait, charge);
  });
  auto look = std::async(std::launch::async, [&] { return budget.wait_for_room(*lane, kMiB, kMiB, nullptr, wait); });
  EXPECT_EQ(send.wait_for(50ms), std::future_status::timeout);
  stopping = true;
  budget.wake();
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(look.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(send.get(), transport::SendBudget::Outcome::kGaveUp);
  EXPECT_EQ(look.get(), transport::SendBudget::Outcome::kGaveUp);
  EXPECT_FALSE(live->cancelled.load()) << "a live item's call was cancelled";
  live->account_cancel(false);
  budget.unlink(*live);
}

// Room that comes with the stop (its cut-off of finished calls frees their bytes as it wakes the
// waiters) does not win over it: a stopping runner neither queues more nor opens a call.
TEST(SendBudget, AStopWinsOverRoomThatComesWithIt) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  auto lane = std::make_shared<transport::SendLane>(kMiB);
  auto finished = std::make_shared<FakeAccount>(lane, "cut-off-by-the-stop");
  budget.link(*finished);
  finished->hold(kMiB);
  finished->released = true;
  std::atomic<bool> stopping{false};
  const std::function<bool()> give_up = [&] { return stopping.load(); };
  const transport::SendBudget::Wait wait{std::nullopt, &give_up, std::nullopt};
  Charge charge;
  auto send = std::async(std::launch::async, [&] { return budget.acquire(*lane, kMiB, kMiB, nullptr, wait, charge); });
  auto look = std::async(std::launch::async, [&] { return budget.wait_for_room(*lane, kMiB, kMiB, nullptr, wait); });
  EXPECT_EQ(send.wait_for(50ms), std::future_status::timeout);
  stopping = true;
  finished->end();
  budget.wake();
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(look.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(send.get(), transport::SendBudget::Outcome::kGaveUp);
  EXPECT_EQ(look.get(), transport::SendBudget::Outcome::kGaveUp);
  EXPECT_EQ(lane->held(), 0u) << "the stopping waiter queued its bytes";
  budget.unlink(*finished);
}

// Sixteen polls, each with one output larger than its share and nothing else queued: one goes
// alone within the bound and one takes what is beyond the shares past it; the others wait until
// one of them is gone (what goes alone stays within the bound together, but for one output); each
// then goes in turn, and the counts come back exact.
TEST(SendBudget, OutputsAloneStayWithinTheBoundTogether) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  const std::size_t before = budget.total();
  std::vector<std::shared_ptr<transport::SendLane>> lanes;
  for (int i = 0; i < 16; ++i) lanes.push_back(std::make_shared<transport::SendLane>(kBound / 16));
  std::vector<Charge> charges(lanes.size());
  ASSERT_TRUE(budget.try_acquire(*lanes[0], 24 * kMiB, kBound, charges[0]));
  EXPECT_EQ(charges[0], (Charge{24 * kMiB, 24 * kMiB}));
  ASSERT_TRUE(budget.try_acquire(*lanes[1], 24 * kMiB, kBound, charges[1])) << "the first one kept the second";
  EXPECT_EQ(charges[1], (Charge{24 * kMiB, 24 * kMiB}));
  for (std::size_t i = 2; i < lanes.size(); ++i) {
    EXPECT_FALSE(budget.try_acquire(*lanes[i], 24 * kMiB, kBound, charges[i])) << "poll " << i;
  }
  // Within its share a poll still queues at once.
  Charge small;
  ASSERT_TRUE(budget.try_acquire(*lanes[2], kMiB, kBound, small));
  budget.release(*lanes[2], small);
  const transport::SendBudget::Wait wait{10s, nullptr, std::nullopt};
  for (std::size_t i = 2; i < lanes.size(); ++i) {
    auto next = std::async(std::launch::async,
                           [&] { return budget.acquire(*lanes[i], 24 * kMiB, kBound, nullptr, wait, charges[i]); });
    EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout) << "poll " << i << " went beside two others";
    budget.release(*lanes[i - 2], charges[i - 2]);
    ASSERT_EQ(next.get(), transport::SendBudget::Outcome::kReady) << "poll " << i;
  }
  budget.release(*lanes[lanes.size() - 2], charges[lanes.size() - 2]);
  budget.release(*lanes.back(), charges.back());
  EXPECT_EQ(budget.total(), before);
  for (const auto& lane : lanes) EXPECT_EQ(lane->held(), 0u);
  // Nothing is queued alone any more: one output larger than the bound goes.
  Charge larger;
  ASSERT_TRUE(budget.try_acquire(*lanes[0], kBound + kMiB, kBound, larger));
  budget.release(*lanes[0], larger);
}

// One poll (its share is the bound) reserves while its bytes come back on another thread, as a
// write's completion on a thread of gRPC's: what the process counts as queued never passes the
// bound, not even for a moment between the lane's count and the process's. The sender tries again
// at once while the lane is full, so that its tries meet the give-backs in flight; each thread
// sleeps only when it waits for the other's work (a charge to give back, a charge given back), so
// the test takes as long as its rounds, however busy the machine.
TEST(SendBudget, WhatIsCountedNeverPassesTheBoundWhileBytesComeBack) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  constexpr std::size_t kCost = 32 * 1024;
  constexpr std::size_t kLaneBound = 8 * kCost - 1;
  constexpr int kRequests = 300000;
  // Tries of a full lane before the sender sleeps until a charge has come back: on a machine with
  // a core for each thread, far more than a give-back takes.
  constexpr int kTriesBeforeSleep = 20000;
  auto lane = std::make_shared<transport::SendLane>(kLaneBound);
  transport::SendBudgetTesting::reset_high_water();
  std::mutex mu;
  std::condition_variable queued_cv;
  std::condition_variable returned_cv;
  std::deque<Charge> queued;
  std::uint64_t returned = 0;
  bool sent_all = false;
  std::thread completions([&] {
    std::unique_lock lock(mu);
    for (;;) {
      queued_cv.wait(lock, [&] { return !queued.empty() || sent_all; });
      if (queued.empty()) return;
      const Charge next = queued.front();
      queued.pop_front();
      lock.unlock();
      budget.release(*lane, next);
      lock.lock();
      ++returned;
      returned_cv.notify_one();
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    Charge charge;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mu);
        seen = returned;
      }
      bool admitted = false;
      for (int t = 0; t < kTriesBeforeSleep && !admitted; ++t) {
        admitted = budget.try_acquire(*lane, kCost, kLaneBound, charge);
      }
      if (admitted) break;
      // The lane is full, so charges are queued: the other thread gives one back.
      std::unique_lock lock(mu);
      returned_cv.wait(lock, [&] { return returned != seen; });
    }
    {
      std::lock_guard lock(mu);
      queued.push_back(charge);
    }
    queued_cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    sent_all = true;
  }
  queued_cv.notify_one();
  completions.join();
  EXPECT_EQ(lane->held(), 0u);
  EXPECT_LE(transport::SendBudgetTesting::high_water(), kLaneBound);
}

// Senders of two lanes reserve and give back at once, through the fast path and through waits,
// some of them more than the bound: every one is admitted in the end, and the counts come back
// exact.
TEST(SendBudget, ConcurrentSendersKeepTheCountsExact) {
  transport::SendBudget& budget = transport::SendBudget::instance();
  const std::size_t before = budget.total();
  constexpr std::size_t kLaneShare = 64 * 1024;
  constexpr std::size_t kSmallBound = 256 * 1024;
  std::shared_ptr<transport::SendLane> lanes[2] = {std::make_shared<transport::SendLane>(kLaneShare), std::make_shared<transport::SendLane>(kLaneShare)};
  std::atomic<int> admitted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      transport::SendLane& lane = *lanes[t % 2];
      unsigned seed = static_cast<unsigned>(t) * 2654435761u + 1;
      for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t cost = (seed >> 8) % 997 == 0 ? kSmallBound + 1 : 1 + (seed >> 8) % (100 * 1024);
        const transport::SendBudget::Wait wait{std::nullopt, nullptr, UnreadRule{secs(30), 0}};
        Charge charge;
        if (budget.acquire(lane, cost, kSmallBound, nullptr, wait, charge) != transport::SendBudget::Outcome::kReady) continue;
        ++admitted;
        if (i % 3 == 0) std::this_thread::yield();
        budget.release(lane, charge);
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
