#include "quorvane_protocol/task/concept_filter_refresher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/fake_clock.h"

namespace aat = quorvane_protocol::task;
namespace api = quorvane::api;
namespace rt = quorvane_protocol::runtime;
using aat::ConceptFilter;
using aat::ConceptFilterRefresher;
using aat::Duration;
using quorvane::LogCapture;
using quorvane::LogLevel;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ElementsAre;

namespace {

api::TimeOfDay clock_time(int h, int m = 0, int s = 0) {
  api::TimeOfDay t;
  t.set_hours(h);
  t.set_minutes(m);
  t.set_seconds(s);
  return t;
}

api::TaskConcept scheduled(const std::string& id, api::TimeOfDay start, api::TimeOfDay end,
                           bool start_incl = true, bool end_incl = true) {
  api::TaskConcept tc;
  tc.mutable_concept_()->set_id(id);
  auto* cfg = tc.mutable_auto_annotation_config();
  cfg->set_status_code(api::ANNOTATION_SUCCESS);
  cfg->set_annotation_data_types(api::TAG);
  auto* r = cfg->mutable_time_of_day_range();
  *r->mutable_start() = start;
  *r->mutable_end() = end;
  r->set_is_start_inclusive(start_incl);
  r->set_is_end_inclusive(end_incl);
  return tc;
}

// 2024-01-01 at the given time of day, UTC.
rt::WallTime at(Duration since_midnight) {
  return rt::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1).time_since_epoch() +
                      since_midnight);
}

std::shared_ptr<aat::Logger> refresher_logger() {
  return std::make_shared<aat::Logger>(quorvane::shared_logger(), "a1b2c3d4e5");
}

// A filter and refresher on a fake clock whose waits move time forward at once.
struct ActivationFixture {
  std::shared_ptr<quorvane_protocol::testing::FakeClock> clock;
  std::shared_ptr<ConceptFilter> filter;
  std::unique_ptr<ConceptFilterRefresher> refresher;

  ActivationFixture(Duration now, std::vector<api::TaskConcept> concepts,
                    quorvane_protocol::testing::FakeClock::Mode mode = quorvane_protocol::testing::FakeClock::Mode::kAdvance)
      : clock(std::make_shared<quorvane_protocol::testing::FakeClock>(mode, at(now))) {
    filter = std::make_shared<ConceptFilter>(concepts, [c = clock] { return c->wall_now(); });
    refresher = std::make_unique<ConceptFilterRefresher>(filter, refresher_logger(), seconds(5), nullptr,
                                                         clock);
  }
};

constexpr const char* kNotActive = "[a1b2c3d4e5] Task is not active based on time_of_day_range.";
constexpr const char* kNowActive = "[a1b2c3d4e5] Task is now active based on time_of_day_range.";

}  // namespace

TEST(ActivationWaitTest, ActiveAtOnceLogsNothing) {
  LogCapture capture;
  ActivationFixture f(hours(9), {scheduled("a", clock_time(8), clock_time(17))});
  int calls = 0;
  EXPECT_TRUE(f.refresher->wait_for_task_activation(minutes(10), seconds(5), [&] { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(ActivationWaitTest, CountsDownInIntervalsThenTurnsActive) {
  LogCapture capture;
  ActivationFixture f(hours(8) - minutes(3), {scheduled("a", clock_time(8), clock_time(17))});
  int calls = 0;
  EXPECT_TRUE(f.refresher->wait_for_task_activation(minutes(10), seconds(5), [&] { ++calls; }));
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines[0], kNotActive);
  EXPECT_EQ(lines[1], "[a1b2c3d4e5] Task is scheduled to start in 0:03:00.");
  EXPECT_EQ(lines[2], "[a1b2c3d4e5] Task is scheduled to start in 0:02:55.");
  EXPECT_EQ(lines[36], "[a1b2c3d4e5] Task is scheduled to start in 0:00:05.");  // waits the rest
  EXPECT_EQ(lines[37], kNowActive);
  EXPECT_EQ(capture.lines()[37].level, LogLevel::kInfo);
  EXPECT_EQ(calls, 36);
  EXPECT_EQ(f.clock->wall_now(), at(hours(8)));
}

TEST(ActivationWaitTest, WithoutIntervalWaitsTheWholeRemainingTime) {
  LogCapture capture;
  ActivationFixture f(hours(8) - seconds(299) - milliseconds(500), {scheduled("a", clock_time(8), clock_time(17))});
  EXPECT_TRUE(f.refresher->wait_for_task_activation(minutes(10)));
  EXPECT_THAT(capture.messages(),
              ElementsAre(kNotActive, "[a1b2c3d4e5] Task is scheduled to start in 0:04:59.500000.",
                          kNowActive));
}

TEST(ActivationWaitTest, MaxWaitBoundary) {
  {
    LogCapture capture;
    ActivationFixture f(hours(8) - minutes(10), {scheduled("a", clock_time(8), clock_time(17))});
    EXPECT_TRUE(f.refresher->wait_for_task_activation(minutes(10)));  // exactly max_wait: waited
  }
  LogCapture capture;
  ActivationFixture f(hours(8) - minutes(10) - microseconds(1), {scheduled("a", clock_time(8), clock_time(17))});
  int calls = 0;
  EXPECT_FALSE(f.refresher->wait_for_task_activation(minutes(10), seconds(5), [&] { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(capture.messages(),
              ElementsAre(kNotActive,
                          "[a1b2c3d4e5] Task is not active based on time_of_day_range. Next active time "
                          "is in 0:10:00.000001, which is longer than the max wait time of 0:10:00."));
}

TEST(ActivationWaitTest, NeverActiveRangeCountsToItsStartThenGivesUp) {
  LogCapture capture;
  // start == end with an exclusive end: never active, but its start is still counted to. At the
  // start itself the wait is zero, which pauses for the minimum wait instead of spinning.
  ActivationFixture f(hours(12) - minutes(2), {scheduled("a", clock_time(12), clock_time(12), true, false)});
  int calls = 0;
  EXPECT_FALSE(f.refresher->wait_for_task_activation(minutes(10), minutes(1), [&] { ++calls; }));
  EXPECT_EQ(calls, 3);
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "[a1b2c3d4e5] Task is scheduled to start in 0:02:00.");
  EXPECT_EQ(lines[2], "[a1b2c3d4e5] Task is scheduled to start in 0:01:00.");
  EXPECT_EQ(lines[3], "[a1b2c3d4e5] Task is scheduled to start in 0:00:00.");
  EXPECT_THAT(lines[4], testing::HasSubstr("Next active time is in 23:59:59.999000, which is longer"));
}

TEST(ActivationWaitTest, StopEndsTheWait) {
  // Stopped before the wait: one pass, then false without blocking.
  {
    LogCapture capture;
    ActivationFixture f(hours(7), {scheduled("a", clock_time(8), clock_time(17))}, quorvane_protocol::testing::FakeClock::Mode::kBlock);
    f.refresher->stop(false);
    int calls = 0;
    EXPECT_FALSE(f.refresher->wait_for_task_activation(hours(2), seconds(5), [&] { ++calls; }));
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(capture.messages(),
                ElementsAre(kNotActive, "[a1b2c3d4e5] Task is scheduled to start in 1:00:00."));
  }
  // Stopped from another thread while waiting (time never moves: only the stop can end it).
  LogCapture capture;
  ActivationFixture f(hours(7), {scheduled("a", clock_time(8), clock_time(17))}, quorvane_protocol::testing::FakeClock::Mode::kBlock);
  std::atomic<int> calls{0};
  std::thread stopper([&] {
    ASSERT_TRUE(f.clock->wait_for_waiters(1));
    f.refresher->stop(false);
  });
  EXPECT_FALSE(f.refresher->wait_for_task_activation(hours(2), seconds(5), [&] { ++calls; }));
  stopper.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(capture.messages().size(), 2u);
}

TEST(ActivationWaitTest, RefusesLoopsWithoutPause) {
  ActivationFixture f(hours(7), {scheduled("a", clock_time(8), clock_time(17))});
  EXPECT_THROW(f.refresher->wait_for_task_activation(hours(2), Duration(0)), rt::ValueError);
  EXPECT_THROW(ConceptFilterRefresher(f.filter, refresher_logger(), Duration(0)), rt::ValueError);

  LogCapture capture;
  ActivationFixture empty(hours(7), {});
  EXPECT_FALSE(empty.refresher->wait_for_task_activation(hours(2), seconds(5)));
  EXPECT_THAT(capture.messages().back(), testing::HasSubstr("no concepts"));
}

TEST(ActivationWaitTest, CallbackErrorReachesTheCaller) {
  ActivationFixture f(hours(7), {scheduled("a", clock_time(8), clock_time(17))});
  EXPECT_THROW(f.refresher->wait_for_task_activation(hours(2), seconds(5),
                                                     [] { throw std::runtime_error("notice failed"); }),
               std::runtime_error);
}

// The refresh thread runs on the real clock with a short interval; the filter's wall clock is set by
// hand and counts its readings, so the test knows when refreshes have happened.
struct RefreshThreadFixture {
  std::shared_ptr<std::atomic<int64_t>> wall_us = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ConceptFilter> filter;
  std::shared_ptr<std::atomic<int>> callbacks = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<ConceptFilterRefresher> refresher;

  explicit RefreshThreadFixture(Duration interval = milliseconds(2)) {
    set(hours(9));
    filter = std::make_shared<ConceptFilter>(
        std::vector{scheduled("a", clock_time(8), clock_time(17))}, [w = wall_us, r = readings] {
          r->fetch_add(1);
          return rt::WallTime(microseconds(w->load()));
        });
    refresher = std::make_unique<ConceptFilterRefresher>(filter, refresher_logger(), interval);
  }
  void set(Duration time_of_day) { wall_us->store(at(time_of_day).time_since_epoch().count()); }
  // Waits (generously) until the thread has refreshed `n` more times.
  bool refreshes(int n) {
    const int target = readings->load() + n;
    for (int i = 0; i < 20000 && readings->load() < target; ++i) std::this_thread::sleep_for(milliseconds(1));
    return readings->load() >= target;
  }
};

TEST(RefreshThreadTest, OneWarningAndCallbackPerTurnToInactive) {
  LogCapture capture;
  RefreshThreadFixture f;
  f.refresher->set_inactive_callback([c = f.callbacks] { c->fetch_add(1); });
  f.refresher->start();
  ASSERT_TRUE(f.refreshes(2));
  EXPECT_EQ(f.callbacks->load(), 0);

  f.set(hours(18));
  ASSERT_TRUE(f.refreshes(3));
  EXPECT_EQ(f.callbacks->load(), 1);  // staying inactive adds nothing
  f.set(hours(9));
  ASSERT_TRUE(f.refreshes(3));  // turning active again is silent
  f.set(hours(20));
  ASSERT_TRUE(f.refreshes(3));
  EXPECT_EQ(f.callbacks->load(), 2);

  f.refresher->stop(true);
  EXPECT_FALSE(f.refresher->is_alive());
  EXPECT_EQ(capture.count("Task became inactive due to time_of_day_range."), 2u);
  EXPECT_EQ(capture.count("[a1b2c3d4e5] Task became inactive due to time_of_day_range."), 2u);
}

TEST(RefreshThreadTest, WarnsWithoutCallbackAndStopsFromItsOwnCallback) {
  LogCapture capture;
  RefreshThreadFixture f;
  f.refresher->start();
  ASSERT_TRUE(f.refreshes(1));
  f.set(hours(18));
  ASSERT_TRUE(f.refreshes(2));
  EXPECT_EQ(capture.count("Task became inactive"), 1u);

  // A callback that stops its own refresher (as the task's inactive callback does) ends the thread.
  RefreshThreadFixture g;
  ConceptFilterRefresher* self = g.refresher.get();
  g.refresher->set_inactive_callback([self] { self->stop(true); });
  g.refresher->start();
  ASSERT_TRUE(g.refreshes(1));
  g.set(hours(18));
  for (int i = 0; i < 20000 && g.refresher->is_alive(); ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(g.refresher->is_alive());
  EXPECT_TRUE(g.refresher->stopped());
}

TEST(RefreshThreadTest, StopBeforeStartAndTwiceAndStartOnce) {
  RefreshThreadFixture f;
  f.refresher->stop(true);  // before start: returns at once
  f.refresher->stop(true);
  f.refresher->start();     // ends without refreshing
  const int before = f.readings->load();
  f.refresher->stop(true);
  EXPECT_FALSE(f.refresher->is_alive());
  EXPECT_EQ(f.readings->load(), before);
  EXPECT_THROW(f.refresher->start(), rt::RuntimeError);
}

TEST(RefreshThreadTest, CallbackErrorEndsOnlyTheThread) {
  RefreshThreadFixture f;
  f.refresher->set_inactive_callback([] { throw std::runtime_error("notice refused"); });
  testing::internal::CaptureStderr();
  f.refresher->start();
  ASSERT_TRUE(f.refreshes(1));
  f.set(hours(18));
  for (int i = 0; i < 20000 && f.refresher->is_alive(); ++i) std::this_thread::sleep_for(milliseconds(1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(f.refresher->is_alive());
  EXPECT_THAT(err, testing::HasSubstr("Exception in thread concept-filter-time-of-day-refresh"));
  EXPECT_THAT(err, testing::HasSubstr("notice refused"));
  f.refresher->stop(true);  // returns at once
  EXPECT_FALSE(f.filter->is_active());  // the filter keeps its last refresh
}

TEST(RefreshThreadTest, HugeIntervalsWaitInsteadOfSpinning) {
  // Both lie beyond what the waiting clock's nanoseconds can hold.
  RefreshThreadFixture longest(Duration::max());
  RefreshThreadFixture centuries(std::chrono::duration_cast<Duration>(hours(24 * 365 * 300)));
  const int before = longest.readings->load() + centuries.readings->load();
  longest.refresher->start();
  centuries.refresher->start();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LE(longest.readings->load() + centuries.readings->load() - before, 2);
  longest.refresher->stop(true);
  centuries.refresher->stop(true);
}
