// The item context and the process-wide abort path: which ids are taken, the record of the last
// 1000, the bounded abort pool and its shutdown, and the callback in place at trigger time.
#include "quorvane_protocol/cancellation/abort_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "tests/support/eventually.h"
#include "tests/support/item_ids.h"
#include "quorvane_protocol/cancellation/abort_path_testing.h"

namespace {

using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::fresh_id;

// Triggers through the runner-free entry, running the abort half with the callback it was given.
void trigger(const std::string& item_id) {
  cancellation::_trigger_abort_job(item_id, [](const std::string& id, const cancellation::AbortCallback& callback) {
    if (callback) callback(id);
  });
}

// Records the ids a callback received and the threads it ran on.
struct Calls {
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<std::string> threads;
  cancellation::AbortCallback callback() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu);
      ids.push_back(id);
      threads.push_back(runtime::current_thread_name());
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return ids.size();
  }
};

class AbortPath : public ::testing::Test {
 protected:
  void TearDown() override {
    cancellation::shutdown_abort_executor();
    cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
  }
};

TEST_F(AbortPath, ItemContextIsPerThreadAndAbsentByDefault) {
  EXPECT_EQ(cancellation::get_item_id(), std::nullopt);
  cancellation::_set_item_id_context("item-7");
  EXPECT_EQ(cancellation::get_item_id(), "item-7");
  std::optional<std::string> seen_elsewhere = "unset";
  std::thread([&] { seen_elsewhere = cancellation::get_item_id(); }).join();
  EXPECT_EQ(seen_elsewhere, std::nullopt);
  cancellation::_set_item_id_context(std::nullopt);
  EXPECT_EQ(cancellation::get_item_id(), std::nullopt);
}

TEST_F(AbortPath, LatestCallbackRunsOnceOnAnAbortThreadAndRepeatsAreSkipped) {
  Calls a, b;
  cancellation::register_item_abort_callback(a.callback());
  cancellation::register_item_abort_callback(b.callback());
  const std::string id = fresh_id("plain");
  quorvane::LogCapture capture;
  trigger(id);
  trigger(id);
  ASSERT_TRUE(eventually([&] { return b.size() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.ids, std::vector<std::string>{id});
  EXPECT_EQ(b.threads[0].rfind("abort-", 0), 0u) << b.threads[0];
  EXPECT_EQ(capture.count("Abort item id '" + id + "'"), 1u);
  EXPECT_EQ(capture.count("Skipping duplicate abort for item_id " + id), 1u);
  EXPECT_TRUE(cancellation::_is_recently_aborted(id));
}

TEST_F(AbortPath, DefaultCallbackLogsAndStillRecords) {
  const std::string id = fresh_id("default");
  quorvane::LogCapture capture;
  cancellation::_trigger_abort_job(id, [](const std::string& item_id, const cancellation::AbortCallback& callback) { callback(item_id); });
  ASSERT_TRUE(eventually([&] {
    return capture.contains("Item " + id + " was cancelled, but abort callback not implemented for this model");
  }));
  EXPECT_TRUE(cancellation::_is_recently_aborted(id));
}

TEST_F(AbortPath, EmptyIdsAndPlainIdsWithAnEmptyCallbackAreIgnored) {
  cancellation::register_item_abort_callback(nullptr);
  const std::string plain = fresh_id("plain");
  const std::string task = fresh_id("task-abc");
  std::atomic<int> jobs{0};
  auto job = [&](const std::string&, const cancellation::AbortCallback& callback) {
    EXPECT_FALSE(callback);
    ++jobs;
  };
  cancellation::_trigger_abort_job("", job);
  cancellation::_trigger_abort_job(plain, job);
  cancellation::_trigger_abort_job(task, job);
  ASSERT_TRUE(eventually([&] { return jobs == 1; }));
  EXPECT_FALSE(cancellation::_is_recently_aborted(""));
  EXPECT_FALSE(cancellation::_is_recently_aborted(plain));
  EXPECT_TRUE(cancellation::_is_recently_aborted(task));
}

TEST_F(AbortPath, RecordKeepsTheLastThousandIds) {
  cancellation::register_item_abort_callback([](const std::string&) {});
  const std::string prefix = fresh_id("bulk");
  for (size_t i = 0; i <= cancellation::kRecentlyAbortedCapacity; ++i) trigger(prefix + "-" + std::to_string(i));
  const std::string first = prefix + "-0";
  EXPECT_FALSE(cancellation::_is_recently_aborted(first));
  const std::vector<std::string> ids = cancellation::abort_path_testing::recently_aborted_ids();
  ASSERT_EQ(ids.size(), cancellation::kRecentlyAbortedCapacity);
  EXPECT_EQ(ids.front(), prefix + "-1");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // An id that left the record is aborted again.
  Calls calls;
  cancellation::register_item_abort_callback(calls.callback());
  trigger(first);
  ASSERT_TRUE(eventually([&] { return calls.size() == 1; }));
  EXPECT_TRUE(cancellation::_is_recently_aborted(first));
}

TEST_F(AbortPath, AtMostFourAbortsRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  cancellation::register_item_abort_callback([&](const std::string&) {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
    ++finished;
    cv.notify_all();
  });
  for (int i = 0; i < 5; ++i) trigger(fresh_id("burst"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
  }
  std::this_thread::sleep_for(50ms);
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(running, 4);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == 5; }));
  }
  EXPECT_EQ(peak, 4);
}

TEST_F(AbortPath, ShutdownIsHarmlessAndTheNextAbortGetsANewPool) {
  cancellation::shutdown_abort_executor();
  cancellation::shutdown_abort_executor();
  EXPECT_FALSE(cancellation::abort_path_testing::has_abort_executor());
  Calls calls;
  cancellation::register_item_abort_callback(calls.callback());
  trigger(fresh_id("after-shutdown"));
  EXPECT_TRUE(cancellation::abort_path_testing::has_abort_executor());
  ASSERT_TRUE(eventually([&] { return calls.size() == 1; }));
  cancellation::shutdown_abort_executor();
  EXPECT_FALSE(cancellation::abort_path_testing::has_abort_executor());
}

TEST_F(AbortPath, ConcurrentShutdownsLoseNoCancellation) {
  Calls calls;
  cancellation::register_item_abort_callback(calls.callback());
  std::atomic<bool> done{false};
  std::thread shutter([&] {
    while (!done) cancellation::shutdown_abort_executor();
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(fresh_id("race"));
  std::vector<std::thread> triggers;
  for (int t = 0; t < 4; ++t) {
    triggers.emplace_back([&, t] {
      for (size_t i = t; i < ids.size(); i += 4) {
        // Every id is sent twice, as a control stream and a work stream may both report it.
        trigger(ids[i]);
        trigger(ids[i]);
      }
    });
  }
  for (auto& t : triggers) t.join();
  done = true;
  shutter.join();
  ASSERT_TRUE(eventually([&] { return calls.size() >= ids.size(); }));
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(std::set<std::string>(calls.ids.begin(), calls.ids.end()),
            std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(calls.ids.size(), ids.size());
}

}  // namespace

// What a later delivery of an aborted id meets depends on who aborted it: the platform's
// cancellation holds for every later delivery; the runner's own abort (its call ended) holds only
// for the delivery it ended, so a retry is served, and an abort of the retry is a new abort.
TEST(AbortPathDeliveries, TheCauseOfAnAbortDecidesWhatALaterDeliveryMeets) {
  using Cause = cancellation::AbortCause;
  struct Step {
    enum { kAbort, kDeliver } what;
    Cause cause = Cause::kCallEnded;  // for kAbort
    cancellation::Delivery expected = cancellation::Delivery::kServe;  // for kDeliver
  };
  auto abort = [](Cause cause) { return Step{Step::kAbort, cause, cancellation::Delivery::kServe}; };
  auto deliver = [](cancellation::Delivery expected) { return Step{Step::kDeliver, Cause::kCallEnded, expected}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t callbacks;
  };
  const std::vector<Case> cases = {
      {"never aborted", {deliver(cancellation::Delivery::kServe), deliver(cancellation::Delivery::kServe)}, 0},
      {"cancelled by the platform",
       {abort(Cause::kCancelledByPlatform), deliver(cancellation::Delivery::kDrop), deliver(cancellation::Delivery::kDrop)},
       1},
      {"given up by the runner, then retried",
       {abort(Cause::kCallEnded), deliver(cancellation::Delivery::kServeAgain), deliver(cancellation::Delivery::kServe)},
       1},
      {"given up twice, the retry between",
       {abort(Cause::kCallEnded), deliver(cancellation::Delivery::kServeAgain), abort(Cause::kCallEnded),
        deliver(cancellation::Delivery::kServeAgain)},
       2},
      {"given up twice without a retry between (one abort)",
       {abort(Cause::kCallEnded), abort(Cause::kCallEnded), deliver(cancellation::Delivery::kServeAgain)},
       1},
      {"given up, then cancelled by the platform",
       {abort(Cause::kCallEnded), abort(Cause::kCancelledByPlatform), deliver(cancellation::Delivery::kDrop)},
       1},
      {"cancelled by the platform, then its call ended",
       {abort(Cause::kCancelledByPlatform), abort(Cause::kCallEnded), deliver(cancellation::Delivery::kDrop)},
       1},
      {"retried, then cancelled by the platform",
       {abort(Cause::kCallEnded), deliver(cancellation::Delivery::kServeAgain), abort(Cause::kCancelledByPlatform),
        deliver(cancellation::Delivery::kDrop)},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fresh_id("delivery");
    std::atomic<size_t> callbacks{0};
    for (const Step& step : c.steps) {
      if (step.what == Step::kAbort) {
        cancellation::_trigger_abort_job(id, [&](const std::string&, const cancellation::AbortCallback&) { ++callbacks; }, step.cause);
      } else {
        EXPECT_EQ(static_cast<int>(cancellation::_take_delivery(id, "iteration")), static_cast<int>(step.expected));
        cancellation::_end_delivery(id, "iteration");
      }
    }
    ASSERT_TRUE(eventually([&] { return callbacks.load() >= c.callbacks; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(callbacks.load(), c.callbacks);
  }
  cancellation::shutdown_abort_executor();
}

// An abort for a delivery that a newer delivery of the same item has replaced (the platform retried
// before the runner learnt that the earlier call had ended) does not reach the retry: nothing is
// recorded and no callback runs. A delivery's own abort after its iteration has ended is an abort.
// The platform's cancellation holds for every delivery.
TEST(AbortPathDeliveries, AnAbortOfAReplacedDeliveryDoesNotReachTheRetry) {
  const std::string id = fresh_id("replaced");
  std::atomic<int> callbacks{0};
  auto count = [&](const std::string&, const cancellation::AbortCallback&) { ++callbacks; };
  quorvane::LogCapture capture;
  EXPECT_EQ(cancellation::_take_delivery(id, "first"), cancellation::Delivery::kServe);
  EXPECT_EQ(cancellation::_take_delivery(id, "retry"), cancellation::Delivery::kServe);
  cancellation::_trigger_abort_job(id, count, cancellation::AbortCause::kCallEnded, "first");
  EXPECT_FALSE(cancellation::_is_recently_aborted(id));
  EXPECT_TRUE(capture.contains("Item " + id + " lost its outputs with its call, but it is delivered again meanwhile"));
  // The first delivery's end leaves the retry's in place.
  cancellation::_end_delivery(id, "first");
  cancellation::_trigger_abort_job(id, count, cancellation::AbortCause::kCallEnded, "first");
  EXPECT_FALSE(cancellation::_is_recently_aborted(id));
  cancellation::_trigger_abort_job(id, count, cancellation::AbortCause::kCallEnded, "retry");
  EXPECT_TRUE(cancellation::_is_recently_aborted(id));
  cancellation::_end_delivery(id, "retry");
  ASSERT_TRUE(eventually([&] { return callbacks.load() == 1; }));

  const std::string other = fresh_id("replaced");
  EXPECT_EQ(cancellation::_take_delivery(other, "first"), cancellation::Delivery::kServe);
  cancellation::_end_delivery(other, "first");
  cancellation::_trigger_abort_job(other, count, cancellation::AbortCause::kCallEnded, "first");
  EXPECT_TRUE(cancellation::_is_recently_aborted(other));
  const std::string cancelled = fresh_id("replaced");
  EXPECT_EQ(cancellation::_take_delivery(cancelled, "retry"), cancellation::Delivery::kServe);
  cancellation::_trigger_abort_job(cancelled, count, cancellation::AbortCause::kCancelledByPlatform);
  EXPECT_TRUE(cancellation::_is_recently_aborted(cancelled));
  cancellation::_end_delivery(cancelled, "retry");
  ASSERT_TRUE(eventually([&] { return callbacks.load() == 3; }));
  cancellation::shutdown_abort_executor();
}

// The earlier call's loss report can arrive after the retry has been served to its end: the item
// was given up once for that call, and the report must neither abort it again nor reach the next
// delivery as a fresh abort.
TEST(AbortPathDeliveries, ALateReportOfAnEarlierDeliveryAfterTheRetryEndedAbortsNothing) {
  const std::string id = fresh_id("late");
  std::atomic<int> callbacks{0};
  auto count = [&](const std::string&, const cancellation::AbortCallback&) { ++callbacks; };
  EXPECT_EQ(cancellation::_take_delivery(id, "first"), cancellation::Delivery::kServe);
  cancellation::_trigger_abort_job(id, count, cancellation::AbortCause::kCallEnded, "first");
  cancellation::_end_delivery(id, "first");
  EXPECT_EQ(cancellation::_take_delivery(id, "retry"), cancellation::Delivery::kServeAgain);
  cancellation::_end_delivery(id, "retry");
  quorvane::LogCapture capture;
  cancellation::_trigger_abort_job(id, count, cancellation::AbortCause::kCallEnded, "first");
  EXPECT_FALSE(cancellation::_is_recently_aborted(id));
  EXPECT_TRUE(capture.contains("Item " + id + " lost its outputs with its call, but it is delivered again meanwhile"));
  ASSERT_TRUE(eventually([&] { return callbacks.load() == 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(callbacks.load(), 1);
  // The next delivery is served as a new one.
  EXPECT_EQ(cancellation::_take_delivery(id, "third"), cancellation::Delivery::kServe);
  cancellation::_end_delivery(id, "third");
  cancellation::shutdown_abort_executor();
}

// The record of deliveries is bounded: an ended delivery is forgotten once
// kRecentDeliveriesCapacity later deliveries have ended, and a late report about it then aborts
// the item again. A delivery still served is never forgotten, however many others end.
TEST(AbortPathDeliveries, EndedDeliveriesAreForgottenOldestFirstButNotOneStillServed) {
  const std::string served = fresh_id("still-served");
  const std::string ended = fresh_id("long-ended");
  std::atomic<int> callbacks{0};
  auto count = [&](const std::string&, const cancellation::AbortCallback&) { ++callbacks; };
  EXPECT_EQ(cancellation::_take_delivery(served, "first"), cancellation::Delivery::kServe);
  cancellation::_end_delivery(served, "first");
  EXPECT_EQ(cancellation::_take_delivery(served, "again"), cancellation::Delivery::kServe);
  EXPECT_EQ(cancellation::_take_delivery(ended, "first"), cancellation::Delivery::kServe);
  cancellation::_end_delivery(ended, "first");
  EXPECT_EQ(cancellation::_take_delivery(ended, "again"), cancellation::Delivery::kServe);
  cancellation::_end_delivery(ended, "again");
  for (size_t i = 0; i < cancellation::kRecentDeliveriesCapacity; ++i) {
    const std::string other = fresh_id("other");
    cancellation::_take_delivery(other, "only");
    cancellation::_end_delivery(other, "only");
  }
  cancellation::_trigger_abort_job(served, count, cancellation::AbortCause::kCallEnded, "first");
  EXPECT_FALSE(cancellation::_is_recently_aborted(served)) << "the delivery still served was forgotten";
  cancellation::_trigger_abort_job(ended, count, cancellation::AbortCause::kCallEnded, "first");
  EXPECT_TRUE(cancellation::_is_recently_aborted(ended)) << "an ended delivery outlived the record's bound";
  ASSERT_TRUE(eventually([&] { return callbacks.load() == 1; }));
  cancellation::_end_delivery(served, "again");
  cancellation::shutdown_abort_executor();
}
