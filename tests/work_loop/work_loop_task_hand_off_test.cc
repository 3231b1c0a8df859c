// The work loop's hand-off of auto-annotation items end to end against the fake platform (real
// gRPC on 127.0.0.1): a new task is started and stored, a running one refreshed, a finished one
// replaced; a task whose start fails, or an item on a worker that is not the primary, is answered
// with a failure; stops reach a task that is still starting; and a hand-off during the runner's
// stop leaves no task stopped after that stop returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/cancellation/item_abort.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::annotation_item;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::FakeTask;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::serve;

TEST(WorkLoopTaskHandOff, AutoAnnotationHandOffStartsRefreshesAndReplacesTasks) {
  RunnerHarness h({.batch_size = "4"});
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTask>> created;
  h.runner->set_auto_annotation_task_factory(
      [&](const std::string& item_id, const api::AutoAnnotationRequest&, const std::shared_ptr<runner::BaseRunner>&,
          const std::string& base_url) {
        EXPECT_EQ(base_url, h.platform.base());
        auto task = std::make_shared<FakeTask>(item_id, /*running=*/true);
        std::lock_guard lock(mu);
        created.push_back(task);
        return task;
      });
  auto task_in_map = [&] {
    std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
    return runner::RunnerContext(*h.runner).tasks().find("abc");
  };
  // The third item is sent only once the test has let the first task finish.
  std::atomic<bool> first_task_finished{false};
  h.platform.push_stream_handler(serve(annotation_item("task-abc-1", "abc")));
  h.platform.push_stream_handler(serve(annotation_item("task-abc-2", "abc")));
  h.platform.push_stream_handler([&](PlatformCall& call) {
    while (!first_task_finished) call.wait_for_cancel(1ms);
    serve(annotation_item("task-abc-3", "abc"))(call);
  });
  quorvane::LogCapture capture;
  h.start();

  // New task: started, stored, its start output posted.
  auto first = h.finished_call(1);
  ASSERT_NE(first, nullptr);
  auto results = results_of(*first);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].runner_item_id(), "task-abc-1");
  EXPECT_EQ(results[0].runner_item_outputs(0).multi_output_response().status().description(),
            "Auto-annotation task started.");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(task_in_map(), created[0]);

  // Running task: refreshed, nothing posted, the task keeps its item id.
  auto second = h.finished_call(2);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(results_of(*second).empty());
  EXPECT_EQ(created.size(), 1u);
  EXPECT_EQ(task_in_map()->item_id(), "task-abc-1");

  // Finished task: stopped without waiting and replaced. The fake's thread ends on its own after
  // finish(); the item goes out only once the task reports it is done.
  created[0]->finish();
  ASSERT_TRUE(eventually([&] { return created[0]->is_done(); }));
  first_task_finished = true;
  auto third = h.finished_call(3);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(results_of(*third).size(), 1u);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]->stop_calls(), std::vector<bool>{false});
  EXPECT_EQ(task_in_map(), created[1]);
  EXPECT_TRUE(capture.contains("Handling auto-annotation task with ID: abc"));
  EXPECT_FALSE(capture.contains("secret-key"));
  h.stop();
}

// A task whose start fails, as one whose video cannot be probed.
class FailingStartTask : public task::AutoAnnotationTaskInterface {
 public:
  const std::string& item_id() const noexcept override { return item_id_; }
  bool is_done() const noexcept override { return false; }
  RunnerItemOutput start() override { throw runtime::RuntimeError("probe failed"); }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}
  void stop(bool wait, bool) override {
    std::lock_guard lock(mu_);
    stops_.push_back(wait);
  }
  std::vector<bool> stop_calls() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::string item_id_ = "task-bad-1";
  std::mutex mu_;
  std::vector<bool> stops_;
};

TEST(WorkLoopTaskHandOff, AutoAnnotationHandOffFailures) {
  RunnerHarness h({.polls = 2, .batch_size = "4"});
  auto failing = std::make_shared<FailingStartTask>();
  h.runner->set_auto_annotation_task_factory(
      [&](const std::string& item_id, const api::AutoAnnotationRequest&, const std::shared_ptr<runner::BaseRunner>&,
          const std::string&) -> std::shared_ptr<task::AutoAnnotationTaskInterface> {
        if (item_id == "task-bad-1") return failing;
        return std::make_shared<FakeTask>(item_id, true);
      });
  // The primary worker gets a task whose start fails; the other one gets an annotation item.
  std::atomic<bool> primary_served{false}, other_served{false};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const bool primary = call.metadata_value("x-request-id").size() == 41;
    if (primary && !primary_served.exchange(true)) return serve(annotation_item("task-bad-1", "bad"))(call);
    if (!primary && !other_served.exchange(true)) return serve(annotation_item("task-x-1", "x"))(call);
    call.hang();
  });
  h.start();
  std::vector<std::string> details;
  ASSERT_TRUE(h.platform.wait_until([&] {
    details.clear();
    for (const auto& call : h.platform.stream_calls()) {
      if (!call->client_half_closed()) continue;
      for (const auto& r : results_of(*call)) details.push_back(r.status().details());
    }
    return details.size() == 2;
  }));
  h.stop();
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"Auto-annotation tasks can only be handled by the primary runner thread.",
                                               "probe failed"}));
  EXPECT_EQ(failing->stop_calls(), std::vector<bool>{false});
  std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
  EXPECT_TRUE(runner::RunnerContext(*h.runner).tasks().empty());
}

// A task whose start() blocks until the task is stopped, as one probing a video that never answers
// does, and then fails as such a start does.
class BlockingStartTask : public task::AutoAnnotationTaskInterface {
 public:
  explicit BlockingStartTask(std::string item_id) : item_id_(std::move(item_id)) {}
  const std::string& item_id() const noexcept override { return item_id_; }
  bool is_done() const noexcept override { return false; }
  RunnerItemOutput start() override {
    std::unique_lock lock(mu_);
    starting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !stops_.empty(); });
    throw runtime::RuntimeError("probe ended by a stop");
  }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}
  void stop(bool wait, bool) override {
    std::lock_guard lock(mu_);
    stops_.push_back(wait);
    cv_.notify_all();
  }
  bool wait_until_starting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return starting_; });
  }
  std::vector<bool> stop_calls() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  const std::string item_id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool starting_ = false;
  std::vector<bool> stops_;
};

TEST(WorkLoopTaskHandOff, AutoAnnotationHandOffLetsStopsReachATaskThatIsStarting) {
  struct Case {
    const char* name;
    bool by_runner_stop;  // else by a cancellation of the task's item
  };
  for (const Case& c : {Case{"cancellation", false}, Case{"runner stop", true}}) {
    SCOPED_TRACE(c.name);
    RunnerHarness h({.batch_size = "4"});
    const std::string item_id = "task-slow-" + fresh_id("start");
    auto task = std::make_shared<BlockingStartTask>(item_id);
    h.runner->set_auto_annotation_task_factory(
        [task](const std::string&, const api::AutoAnnotationRequest&, const std::shared_ptr<runner::BaseRunner>&,
               const std::string&) { return task; });
    h.platform.push_stream_handler(serve(annotation_item(item_id, "slow")));
    h.start();
    ASSERT_TRUE(task->wait_until_starting());
    {
      // Stored while it starts, and the map's lock is not held across the start.
      std::unique_lock lock(runner::RunnerContext(*h.runner).tasks_lock(), std::try_to_lock);
      ASSERT_TRUE(lock.owns_lock());
      EXPECT_EQ(runner::RunnerContext(*h.runner).tasks().find("slow"), task);
    }
    auto stopping = std::async(std::launch::async, [&] {
      if (c.by_runner_stop) {
        h.runner->stop();
      } else {
        cancellation::_trigger_abort(h.runner, item_id, cancellation::AbortCause::kCancelledByPlatform);
      }
    });
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return !task->stop_calls().empty(); }));
    EXPECT_EQ(task->stop_calls().front(), c.by_runner_stop);
    if (!c.by_runner_stop) {
      // The item is answered with the failed start.
      auto call = h.finished_call(1);
      ASSERT_NE(call, nullptr);
      const auto results = results_of(*call);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].status().details(), "probe ended by a stop");
    }
    h.stop();
    std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
    EXPECT_TRUE(runner::RunnerContext(*h.runner).tasks().empty());
  }
}

// With one polling worker the runner's stop does not wait for the worker, which may be handing a
// task item over just then: it stops the finished task that the item replaces, and stops the new
// task without waiting once the stop refuses to store it. A real task leaves the rest of such a
// stop to a thread of its own, so each of these stops must come before the runner's stop returns.
TEST(WorkLoopTaskHandOff, AutoAnnotationHandOffDuringTheRunnersStopStopsNoTaskAfterIt) {
  RunnerHarness h({.batch_size = "4"});
  const std::string run = fresh_id("hand-off-during-stop");
  // Shared with the polling thread, which may outlive a failed test.
  struct Stops {
    std::atomic<bool> factory_entered{false};
    std::atomic<bool> runner_stop_returned{false};
    std::mutex mu;
    std::vector<std::string> seen;  // "<task> <wait> <before|after the runner's stop returned>"
    void record(const std::string& task, bool wait) {
      std::lock_guard lock(mu);
      seen.push_back(task + (wait ? " waiting " : " without waiting ") +
                     (runner_stop_returned ? "after" : "before"));
    }
  };
  auto stops = std::make_shared<Stops>();
  auto finished = std::make_shared<FakeTask>("task-abc-1-" + run, /*running=*/false);
  finished->on_stop = [stops](bool wait) { stops->record("finished", wait); };
  {
    std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
    runner::RunnerContext(*h.runner).tasks().insert_or_assign("abc", finished);
  }
  h.runner->set_auto_annotation_task_factory(
      [stops](const std::string& item_id, const api::AutoAnnotationRequest&, const std::shared_ptr<runner::BaseRunner>&,
              const std::string&) -> std::shared_ptr<task::AutoAnnotationTaskInterface> {
        stops->factory_entered = true;
        // Leaves a stop that does not wait for this hand-off the time to return first.
        eventually([stops] { return stops->runner_stop_returned.load(); }, 300ms);
        auto task = std::make_shared<FakeTask>(item_id, /*running=*/true);
        task->on_stop = [stops](bool wait) { stops->record("new", wait); };
        return task;
      });
  h.platform.push_stream_handler(serve(annotation_item("task-abc-2-" + run, "abc")));
  h.start();
  ASSERT_TRUE(eventually([&] { return stops->factory_entered.load(); }));
  h.runner->stop();
  stops->runner_stop_returned = true;
  // The hand-off ends with the stop of the new task that it could not store.
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(stops->mu);
    seen = stops->seen;
    return std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("new", 0) == 0; });
  }));
  h.stop();
  std::sort(seen.begin(), seen.end());
  // The hand-off stopped the finished task before the runner's stop stopped it again.
  EXPECT_EQ(seen, (std::vector<std::string>{"finished waiting before", "finished without waiting before",
                                            "new without waiting before"}));
}

}  // namespace
