// Aborted items in the work loop end to end against the fake platform (real gRPC on 127.0.0.1): a
// cancellation on the work stream reaches the abort callback; a recently aborted item is not served
// and its call is cancelled; an item whose call ends while its model runs, or mid-stream, is
// aborted once and its model pulled no further, while one that produced everything before the end
// is not; an abort while the process exits still reaches the callback; and the abort path stops a
// task only when its item id matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "tests/support/abort_record.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "quorvane_protocol/cancellation/item_abort.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::a_registered_call_has_ended;
using quorvane_protocol::testing::AbortRecord;
using quorvane_protocol::testing::annotation_item;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::FakeTask;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::texts_output;
using quorvane_protocol::testing::with_status;
using runtime::Generator;

TEST(WorkLoopAbort, CancelledItemOnTheWorkStreamReachesTheAbortCallback) {
  RunnerHarness h({.batch_size = "4"});
  std::mutex mu;
  std::vector<std::string> aborted;
  cancellation::register_item_abort_callback([&](const std::string& id) {
    std::lock_guard lock(mu);
    aborted.push_back(id);
  });
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("seen");
  };
  const std::string item_id = fresh_id("cancel-me");
  h.platform.push_stream_handler([item_id](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
    call.read();  // the first output
    call.write(quorvane::testing::cancellation_response(item_id));
  });
  h.start();
  auto call = h.finished_call(1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !aborted.empty();
  }));
  h.stop();
  cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
  EXPECT_EQ(aborted, std::vector<std::string>{item_id});
  EXPECT_TRUE(cancellation::_is_recently_aborted(item_id));
}

TEST(WorkLoopAbort, RecentlyAbortedItemIsNotServedAndItsCallIsCancelled) {
  RunnerHarness h({.batch_size = "4"});
  int predicts = 0;
  h.runner->predict = [&](const RunnerItem&) {
    ++predicts;
    return texts_output({});
  };
  const std::string item_id = fresh_id("aborted-before");
  cancellation::_trigger_abort_job(item_id, [](const std::string&, const cancellation::AbortCallback&) {});
  h.platform.push_stream_handler([item_id](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
    // The platform keeps the call open; the runner cancels it.
    call.hang();
  });
  quorvane::LogCapture capture;
  h.start();
  auto call = h.finished_call(1);
  ASSERT_TRUE(h.platform.wait_until([&] { return call->done(); }));
  ASSERT_NE(h.platform.wait_for_stream_call(2), nullptr);
  h.stop();
  EXPECT_EQ(predicts, 0);
  EXPECT_EQ(call->request_count(), 1u);
  EXPECT_TRUE(call->client_cancelled());
  EXPECT_TRUE(capture.contains("Item " + item_id + " found in recently aborted IDs, cancelling request stream"));
}

TEST(WorkLoopAbort, ItemThatProducedEverythingIsNotAbortedWhenTheCallEndsAfterIt) {
  RunnerHarness h({.batch_size = "4"});
  std::atomic<int> aborts{0};
  cancellation::register_item_abort_callback([&](const std::string&) { ++aborts; });
  std::shared_ptr<PlatformCall> platform_call;
  // Nine outputs, then the platform ends the request and the call; the model returns only once
  // the call is over, so the end marker is the tenth element and meets a finished call.
  h.runner->stream = [&](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    auto item = items.next();
    for (int i = 0; i < 9; ++i) co_yield one_text(std::to_string(i));
    while (items.next()) {
    }
    eventually([&] { return platform_call && platform_call->done(); });
  };
  const std::string item_id = fresh_id("complete");
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
    for (int i = 0; i < 9; ++i) call.read();
    call.write(with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END));
  });
  h.start();
  platform_call = h.platform.wait_for_stream_call(1);
  ASSERT_NE(platform_call, nullptr);
  ASSERT_NE(h.platform.wait_for_stream_call(2), nullptr);
  h.stop();
  cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
  EXPECT_EQ(results_of(*platform_call).size(), 9u);
  EXPECT_EQ(aborts.load(), 0);
  EXPECT_FALSE(cancellation::_is_recently_aborted(item_id));
}

TEST(WorkLoopAbort, StreamingItemStopsAtTheNextTenthOutputOnceAbortedOrItsCallEnded) {
  // (1) The item is recorded as aborted after its 5th output: the 10th is still posted, then the
  // call is cancelled, and the model is run to its end (25 outputs), so it gives back what it
  // holds. (2) The platform ends the call after the 11th output: the 12th meets the ended call,
  // which refuses it; the item is aborted, once, and the model is pulled no further. (What a
  // cancelled call had in transit may not reach the platform, so the posts are counted on the
  // runner's side.) The generate path reads nothing after its item, yet sees the ended call the
  // same way.
  struct Case {
    bool platform_ends_call;
    api::RunnerMethodType method;
  };
  for (const Case& c : {Case{false, api::STREAMING_STREAMING}, Case{true, api::STREAMING_STREAMING},
                        Case{true, api::UNARY_STREAMING}}) {
    const bool platform_ends_call = c.platform_ends_call;
    SCOPED_TRACE(std::string(platform_ends_call ? "call ended by the platform" : "item aborted") + ", " +
                 api::RunnerMethodType_Name(c.method));
    RunnerHarness h({.extra_logs = true});
    const std::string item_id = fresh_id(platform_ends_call ? "ended" : "aborted-mid");
    std::mutex mu;
    std::vector<std::string> aborted;
    cancellation::register_item_abort_callback([&](const std::string& id) {
      std::lock_guard lock(mu);
      aborted.push_back(id);
    });
    std::atomic<int> produced{0};
    std::shared_ptr<PlatformCall> platform_call;
    // The runner's side of its call has taken in the platform's end (that happens on gRPC's
    // threads, some time after the platform's side is done).
    auto runner_saw_end = [&] { return a_registered_call_has_ended(*h.runner); };
    auto produce = [&]() -> Generator<RunnerItemOutput> {
      for (int i = 1; i <= 25; ++i) {
        if (!platform_ends_call && i == 6) cancellation::_trigger_abort_job(item_id, [](const std::string&, const cancellation::AbortCallback&) {});
        if (platform_ends_call && i == 12) {
          eventually([&] { return platform_call && platform_call->done() && runner_saw_end(); });
        }
        ++produced;
        co_yield one_text(std::to_string(i));
      }
    };
    h.runner->stream = [&](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      auto item = items.next();
      auto outputs = produce();
      while (auto output = outputs.next()) co_yield std::move(*output);
    };
    h.runner->generate = [&](const RunnerItem&) { return produce(); };
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      call.write(quorvane::testing::work_item_response(item_id, c.method));
      if (platform_ends_call) {
        for (int i = 0; i < 11; ++i) call.read();
        return;
      }
      call.wait_for_cancel(quorvane::testing::kDefaultWait);
    });
    quorvane::LogCapture capture;
    h.start();
    platform_call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(platform_call, nullptr);
    ASSERT_NE(h.platform.wait_for_stream_call(2), nullptr);
    // The platform sees the client's cancel on its own schedule; it has once its call is over.
    ASSERT_TRUE(h.platform.wait_until([&] { return platform_call->done(); }));
    h.stop();
    cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
    EXPECT_EQ(produced.load(), platform_ends_call ? 12 : 25);
    const std::string posted = "Posting result for item " + item_id + " ";
    EXPECT_EQ(capture.count(posted), platform_ends_call ? 12u : 10u);
    EXPECT_EQ(platform_call->client_cancelled(), !platform_ends_call);
    if (platform_ends_call) {
      EXPECT_EQ(results_of(*platform_call).size(), 11u);
    }
    if (platform_ends_call) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return aborted == std::vector<std::string>{item_id};
      }));
    }
  }
}

// A task whose start lasts until `gate` holds, then succeeds; records its stops.
class GatedStartTask : public task::AutoAnnotationTaskInterface {
 public:
  GatedStartTask(std::string item_id, std::function<bool()> gate)
      : item_id_(std::move(item_id)), gate_(std::move(gate)) {}
  const std::string& item_id() const noexcept override { return item_id_; }
  bool is_done() const noexcept override { return false; }
  RunnerItemOutput start() override {
    started_ = true;
    eventually(gate_);
    return one_text("task started");
  }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}
  void stop(bool, bool) override { ++stops_; }
  bool started() const { return started_.load(); }
  int stops() const { return stops_.load(); }

 private:
  const std::string item_id_;
  const std::function<bool()> gate_;
  std::atomic<bool> started_{false};
  std::atomic<int> stops_{0};
};

TEST(WorkLoopAbort, PredictItemWhoseCallEndsWhileTheModelRunsIsAborted) {
  // A plain predict item and an auto-annotation item, whose model (or task start) is still at work
  // when its call ends: the platform ends it (with each status), the runner stops, or the item is
  // cancelled on the control connection. The abort callback runs once with the item's id, the id is
  // recorded, a task is stopped and leaves the map, and an output the platform no longer waits for
  // never reaches it. An item whose output the platform takes before it ends the call is not
  // aborted.
  //
  // The model returns only once the runner's side has taken in the platform's end, as it has when
  // a model outlasts the end by more than a moment: the platform then sends a cancellation of an
  // unknown id on the control connection, which shares the work call's connection and so reaches
  // the runner after the work call's end.
  enum class End { kPlatform, kRunnerStop, kControlCancel, kAfterTheOutput };
  struct Case {
    const char* name;
    bool task;
    End end;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"predict, platform ends with CANCELLED", false, End::kPlatform, grpc::StatusCode::CANCELLED},
      {"predict, platform ends with OK", false, End::kPlatform, grpc::StatusCode::OK},
      {"predict, platform ends with UNAVAILABLE", false, End::kPlatform, grpc::StatusCode::UNAVAILABLE},
      {"task, platform ends with CANCELLED", true, End::kPlatform, grpc::StatusCode::CANCELLED},
      {"task, platform ends with OK", true, End::kPlatform, grpc::StatusCode::OK},
      {"task, platform ends with UNAVAILABLE", true, End::kPlatform, grpc::StatusCode::UNAVAILABLE},
      {"predict, runner stops", false, End::kRunnerStop, grpc::StatusCode::OK},
      {"predict, cancelled on the control connection", false, End::kControlCancel, grpc::StatusCode::OK},
      {"predict, platform ends the call after the output", false, End::kAfterTheOutput, grpc::StatusCode::OK},
      {"task, platform ends the call after the output", true, End::kAfterTheOutput, grpc::StatusCode::OK},
  };
  static std::atomic<int> run{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h({.control_connection = c.end != End::kRunnerStop, .batch_size = "4"});
    const std::string task_id = "ends" + std::to_string(++run);
    const std::string item_id = c.task ? "task-" + task_id + "-1" : fresh_id("ends-while-running");
    const std::string marker_id = fresh_id("after-the-end");
    std::mutex mu;
    std::vector<std::string> aborted;
    cancellation::register_item_abort_callback([&](const std::string& id) {
      std::lock_guard lock(mu);
      aborted.push_back(id);
    });
    auto aborted_ids = [&](bool with_marker = false) {
      std::lock_guard lock(mu);
      std::vector<std::string> ids;
      for (const std::string& id : aborted) {
        if (with_marker || id != marker_id) ids.push_back(id);
      }
      return ids;
    };
    std::atomic<bool> model_running{false};
    // The item's call as the platform sees it (the platform keeps it as long as it lives).
    std::atomic<PlatformCall*> work_call{nullptr};
    auto runner_saw_end = [&] { return a_registered_call_has_ended(*h.runner); };
    // What the model waits for before it returns.
    std::function<bool()> gate;
    switch (c.end) {
      case End::kPlatform:
        gate = [&] {
          const std::vector<std::string> ids = aborted_ids(/*with_marker=*/true);
          if (std::find(ids.begin(), ids.end(), marker_id) == ids.end()) return false;
          // A task item's call keeps a read in flight: its end shows on the runner's side.
          return !c.task || runner_saw_end();
        };
        break;
      case End::kRunnerStop:
        // Once the stop has cancelled the call (it sets its flag first).
        gate = [&] { return runner::RunnerContext(*h.runner).is_stop().load() && runner_saw_end(); };
        break;
      case End::kControlCancel:
        gate = [&] { return !aborted_ids().empty(); };
        break;
      case End::kAfterTheOutput:
        gate = [] { return true; };
        break;
    }
    h.runner->predict = [&](const RunnerItem&) {
      model_running = true;
      eventually(gate);
      return one_text("too late");
    };
    std::shared_ptr<GatedStartTask> task;
    if (c.task) {
      task = std::make_shared<GatedStartTask>(item_id, gate);
      h.runner->set_auto_annotation_task_factory(
          [task](const std::string&, const api::AutoAnnotationRequest&, const std::shared_ptr<runner::BaseRunner>&,
                 const std::string&) { return task; });
    }
    auto running = [&] { return model_running.load() || (task && task->started()); };
    std::atomic<int> work_calls{0};
    h.platform.set_stream_handler([&](PlatformCall& call) {
      auto first = call.read();
      if (first && first->runner_id().rfind("control-", 0) == 0) {
        eventually(running);
        if (c.end == End::kControlCancel) {
          call.write(quorvane::testing::cancellation_response(item_id));
        } else if (c.end == End::kPlatform || c.end == End::kAfterTheOutput) {
          eventually([&] { return work_call.load() && work_call.load()->done(); });
          call.write(quorvane::testing::cancellation_response(marker_id));
        }
        call.hang();
        return;
      }
      if (++work_calls > 1) {
        call.hang();
        return;
      }
      work_call = &call;
      call.write(c.task ? annotation_item(item_id, task_id)
                        : quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
      eventually(running);
      if (c.end == End::kPlatform) {
        call.finish(c.code, "ended by the platform");
        return;
      }
      if (c.end == End::kAfterTheOutput) {
        call.read();
        return;
      }
      call.wait_for_cancel(quorvane::testing::kDefaultWait);
    });
    h.start();
    ASSERT_TRUE(eventually(running));
    if (c.end == End::kAfterTheOutput) {
      // The runner has moved on to its next call, and has taken in the end of the item's.
      EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> ids = aborted_ids(/*with_marker=*/true);
        return work_calls.load() == 2 && std::find(ids.begin(), ids.end(), marker_id) != ids.end();
      }));
      h.stop();
      cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
      EXPECT_EQ(aborted_ids(), std::vector<std::string>{});
      EXPECT_FALSE(cancellation::_is_recently_aborted(item_id));
      EXPECT_EQ(results_of(*work_call.load()).size(), 1u);
      if (c.task) {
        EXPECT_EQ(task->stops(), 1);  // by the runner's stop
      }
      continue;
    }
    std::future<void> stopping;
    if (c.end == End::kRunnerStop) stopping = std::async(std::launch::async, [&] { h.runner->stop(); });
    EXPECT_TRUE(eventually([&] { return !aborted_ids().empty(); }));
    if (c.task) {
      EXPECT_TRUE(eventually([&] { return task->stops() > 0; }));
      std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
      EXPECT_EQ(runner::RunnerContext(*h.runner).tasks().find(task_id), nullptr);
    }
    if (stopping.valid()) stopping.get();
    h.stop();
    cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
    EXPECT_EQ(aborted_ids(), std::vector<std::string>{item_id});
    EXPECT_TRUE(cancellation::_is_recently_aborted(item_id));
    if (c.end == End::kPlatform) {
      ASSERT_NE(work_call.load(), nullptr);
      EXPECT_TRUE(results_of(*work_call.load()).empty());
    }
  }
}

// A child process whose item's abort comes while the process exits, when the abort pool takes no
// more work. "stop during the predict": the exit hooks stop the runner while the model runs; the
// model returns once the stop has begun and finds its call cancelled. "call ended during the
// predict": as the process exits, the platform fails the call while the model runs; the model
// returns once the runner has taken that end in (a cancellation of another id on the control
// connection, which shares the work call's connection, comes after it), its output does not reach
// the platform, and the loss is reported as the call ends.
TEST(AbortAtExitChild, DISABLED_Run) {
  const std::string at_exit = std::getenv("ABORT_AT_EXIT") ? std::getenv("ABORT_AT_EXIT") : "";
  const bool platform_ends = at_exit == "call ended during the predict";
  static std::atomic<int> callbacks{0};
  static std::atomic<bool> marker_seen{false};
  cancellation::register_item_abort_callback([](const std::string& item_id) {
    std::printf("abort callback for %s\n", item_id.c_str());
    std::fflush(stdout);
    if (item_id == "cut-off-at-exit") ++callbacks;
    if (item_id == "marker-at-exit") marker_seen = true;
  });
  RunnerHarness h({.control_connection = platform_ends, .batch_size = "4"});
  std::atomic<bool> running{false};
  std::atomic<bool> end_call{false};
  std::atomic<PlatformCall*> work_call{nullptr};
  // Once the stop has cancelled the item's call (it sets its flag first), or the runner has taken
  // in the platform's end.
  auto stop_cancelled_the_call = [&] { return runner::RunnerContext(*h.runner).is_stop().load() && a_registered_call_has_ended(*h.runner); };
  h.runner->predict = [&](const RunnerItem&) {
    running = true;
    eventually([&] { return stop_cancelled_the_call() || marker_seen.load(); });
    return one_text("too late");
  };
  std::atomic<int> work_calls{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const auto first = call.read();
    if (first && first->runner_id().rfind("control-", 0) == 0) {
      eventually([&] { return work_call.load() && work_call.load()->done(); });
      if (work_call.load() && work_call.load()->done()) {
        call.write(quorvane::testing::cancellation_response("marker-at-exit"));
      }
      call.hang();
      return;
    }
    if (++work_calls > 1) {
      call.hang();
      return;
    }
    call.write(quorvane::testing::work_item_response("cut-off-at-exit", api::UNARY_UNARY));
    work_call = &call;
    eventually([&] { return end_call.load() || call.client_cancelled(); });
    call.finish(grpc::StatusCode::UNAVAILABLE, "went away");
  });
  // Runs before the runner's own exit hook, which is older.
  if (platform_ends) {
    runtime::register_exit_hook([&] {
      end_call = true;
      eventually([&] { return callbacks.load() > 0; });
    });
  }
  h.start();
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  runtime::run_exit_hooks();
  eventually([&] { return callbacks.load() > 0; });
  h.stop();
  std::this_thread::sleep_for(100ms);
  std::printf("abort callbacks: %d\n", callbacks.load());
}

// How often `text` occurs in `output`.
size_t count_of(const std::string& output, const std::string& text) {
  size_t n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

TEST(WorkLoopAbort, AnAbortWhileTheProcessExitsStillReachesTheCallbackOnce) {
  for (const char* at_exit : {"stop during the predict", "call ended during the predict"}) {
    SCOPED_TRACE(at_exit);
    const auto child = quorvane_test::run_test_in_child("AbortAtExitChild.DISABLED_Run", {{"ABORT_AT_EXIT", at_exit}});
    EXPECT_TRUE(child.exited_ok()) << child.output;
    EXPECT_NE(child.output.find("Abort item id 'cut-off-at-exit'"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("abort callbacks: 1\n"), std::string::npos) << child.output;
    // The abort pool's refusal at exit is never what the run meets. A channel rebuilt after the
    // platform's end, when that end comes before the stop, is refused as the process exits, and
    // said so: that is the one place the error may show.
    EXPECT_EQ(count_of(child.output, "ExecutorShutdownError"),
              count_of(child.output, "Failed to create new gRPC channel due to interpreter shutdown"))
        << child.output;
  }
}

// The lines at `level` that tell what became of `item_id`'s outputs: the stop cut them off, or
// an earlier delivery's loss aborts nothing.
size_t told(const quorvane::LogCapture& log, quorvane::LogLevel level, const std::string& item_id) {
  size_t n = 0;
  for (const std::string& line : log.messages(level)) {
    n += line == "The runner's stop cut off the output of item " + item_id +
                     " before the platform took it: aborting the item" ||
         line == "Item " + item_id +
                     " lost its outputs with its call, but it is delivered again meanwhile: not aborting it";
  }
  return n;
}

// What a stop reports of the outputs it finds on their way, against a platform that reads none of
// them: each item that loses outputs is told of once, by the line that is true of it. One poll;
// work call `n` (from 1) delivers the predict item `item_ids[n - 1]`, whose output is 1 MiB, on a
// call whose reading stays paused; later calls wait for work.
struct HeldOutputs {
  explicit HeldOutputs(std::vector<std::string> ids) : item_ids(std::move(ids)) {
    h.runner->predict = [](const RunnerItem&) { return one_text(std::string(1 << 20, 'x')); };
    const auto handler = [this](PlatformCall& call) {
      if (!call.read()) return;
      const size_t n = ++calls;
      if (n > item_ids.size()) {
        call.resume_reading();
        call.hang();
        return;
      }
      call.write(quorvane::testing::work_item_response(item_ids[n - 1], api::UNARY_UNARY));
      // The platform ends the call with OK when told to, reading nothing of it.
      while (!end_calls.load()) {
        if (call.wait_for_cancel(5ms)) return;
      }
    };
    for (size_t i = 0; i <= item_ids.size(); ++i) h.platform.push_paused_stream_handler(handler);
    h.platform.set_stream_handler(handler);
  }

  const std::vector<std::string> item_ids;
  std::atomic<size_t> calls{0};
  std::atomic<bool> end_calls{false};
  RunnerHarness h;
};

// A generate item whose call the stop cancels between two of its outputs: the request side finds
// the next output refused, and the call reports it lost; the item is aborted, and told of, once.
TEST(StopReports, ARunningGenerateItemIsToldOfOnce) {
  quorvane::LogCapture log;
  AbortRecord aborts;
  const std::string item_id = fresh_id("generating");
  RunnerHarness h;
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    co_yield one_text("first");
    eventually([&] {
      return runner::RunnerContext(*h.runner).is_stop().load() && a_registered_call_has_ended(*h.runner);
    });
    co_yield one_text("second");
  };
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
    call.read();  // the first output
    call.hang();
  });
  h.start();
  ASSERT_TRUE(h.platform.wait_until([&] {
    const auto calls = h.platform.stream_calls();
    return !calls.empty() && results_of(*calls[0]).size() == 1;
  }));
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_EQ(aborts.count(item_id), 1);
  EXPECT_EQ(told(log, quorvane::LogLevel::kWarning, item_id), 1u);
}

// The platform delivered the item again while the first delivery's output was still unread: the
// stop cuts off both, and the item is aborted once, told of once (the earlier delivery's report,
// made moot by the later one, whichever comes first, says nothing above debug level).
TEST(StopReports, AnItemDeliveredTwiceWithBothOutputsUnreadIsToldOfOnce) {
  quorvane::LogCapture log;
  AbortRecord aborts;
  const std::string item_id = fresh_id("twice");
  HeldOutputs held({item_id, item_id});
  held.h.runner->work_loop_timings.per_message_timeout = 0.2;
  held.h.start();
  ASSERT_TRUE(eventually([&] {
    return held.calls.load() >= 3 && transport::StreamCall::process_queued_bytes() > (1u << 20);
  }));
  EXPECT_EQ(held.h.stop(), nullptr);
  EXPECT_EQ(aborts.count(item_id), 1);
  EXPECT_EQ(told(log, quorvane::LogLevel::kWarning, item_id), 1u);
  EXPECT_EQ(told(log, quorvane::LogLevel::kInfo, item_id), 0u);
  // The stop waits for the reports within its bound (0.2 s here), which a busy machine may pass:
  // the moot one is waited for as it comes.
  EXPECT_TRUE(eventually([&] { return told(log, quorvane::LogLevel::kDebug, item_id) == 1u; }));
  EXPECT_EQ(told(log, quorvane::LogLevel::kDebug, item_id), 1u);
}

// While a graceful stop lets the outputs go out, the platform ends the item's call with OK without
// reading them: the output was cut off by the platform's end, not by the stop, and is told so.
TEST(StopReports, AnOutputThePlatformsEndCutsOffDuringAStopIsToldAsThePlatformsEnd) {
  quorvane::LogCapture log;
  AbortRecord aborts;
  const std::string item_id = fresh_id("ended-in-stop");
  HeldOutputs held({item_id});
  // Ample: the wait ends as the call does.
  held.h.runner->work_loop_timings.per_message_timeout = 60;
  held.h.start();
  ASSERT_TRUE(eventually([&] { return held.calls.load() >= 2 && transport::StreamCall::process_queued_bytes() > 0; }));
  std::thread stop([&] { held.h.stop(); });
  const bool waiting = eventually([&] { return log.contains("letting the outputs of finished items go out"); });
  held.end_calls = true;
  stop.join();
  ASSERT_TRUE(waiting) << "the stop did not wait for the output";
  EXPECT_TRUE(eventually([&] { return aborts.count(item_id) == 1; }));
  EXPECT_TRUE(log.contains("The call of item " + item_id + " ended before its output reached the platform"));
  EXPECT_EQ(told(log, quorvane::LogLevel::kWarning, item_id), 0u);
}

TEST(AbortPathOnRunner, StopsATaskOnlyWhenItsItemIdMatches) {
  RunnerHarness h({.batch_size = "4"});
  const std::string run = fresh_id("run");
  const std::string def_item = "task-def-" + run, raise_item = "raise-" + run;
  auto def = std::make_shared<FakeTask>(def_item, true);
  auto xyz = std::make_shared<FakeTask>("task-xyz-1-" + run, true);
  {
    std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
    runner::RunnerContext(*h.runner).tasks().insert_or_assign("def", def);
    runner::RunnerContext(*h.runner).tasks().insert_or_assign("xyz", xyz);
  }
  std::mutex mu;
  std::vector<std::string> called;
  cancellation::register_item_abort_callback([&](const std::string& id) {
    std::lock_guard lock(mu);
    called.push_back(id);
    if (id == raise_item) throw runtime::RuntimeError("callback failed");
  });
  quorvane::LogCapture capture;
  for (const std::string& id :
       {def_item, "task-xyz-2-" + run, "task--" + run, "task-nope-" + run, raise_item}) {
    cancellation::_trigger_abort(h.runner, id, cancellation::AbortCause::kCancelledByPlatform);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return called.size() == 5;
  }));
  EXPECT_TRUE(eventually([&] { return capture.contains("Abort callback raised exception for item_id " + raise_item); }));
  cancellation::register_item_abort_callback(cancellation::_default_abort_callback);
  EXPECT_EQ(def->stop_calls(), std::vector<bool>{false});
  EXPECT_TRUE(xyz->stop_calls().empty());
  {
    std::lock_guard lock(runner::RunnerContext(*h.runner).tasks_lock());
    EXPECT_EQ(runner::RunnerContext(*h.runner).tasks().find("def"), nullptr);
    EXPECT_EQ(runner::RunnerContext(*h.runner).tasks().find("xyz"), xyz);
  }
  EXPECT_TRUE(capture.contains("Stopping auto-annotation task 'def'"));
  EXPECT_TRUE(capture.contains("Ignoring request to stop auto-annotation task with ID 'xyz' because cancellation item_id task-xyz-2-" +
                               run + " does not match current task item_id task-xyz-1-" + run + "."));
  // An id with no task id in it ("task--..."): the task half fails, the callback still runs.
  EXPECT_TRUE(capture.contains("Stopping auto-annotation task raised exception for item_id task--" + run));
  xyz->stop(true);
}

}  // namespace
