// How a runner survives a platform that fails, restarts or stalls: the fault table against the fake
// platform (which failures rebuild the stub and pause, which are counted, which are answered with a
// failure output, which end the worker and with it the runner, on any poll), a platform restarted on
// the same port, the connection-error budget and the process exit when it is spent, interrupts of the
// thread that called start and what the forced stop they make reports before the process ends, a
// stop while the platform still holds a finished call open, and what a stop logs.
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "tests/support/abort_record.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/item_ids.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"

namespace {

namespace api = quorvane::api;
namespace runtime = quorvane_protocol::runtime;
using namespace std::chrono_literals;
using quorvane::LogCapture;
using quorvane::testing::FakePlatform;
using quorvane_protocol::runner::RunnerContext;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::runner::WorkLoopTimings;
using quorvane_protocol::testing::a_registered_call_has_ended;
using quorvane_protocol::testing::AbortRecord;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::serve;
using quorvane_protocol::testing::TestClock;
using quorvane::testing::PlatformCall;

constexpr char kUserTooSlow[] =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests faster "
    "to the API.";

// Hands out a predict item `item_id`, then reads until the client ends its side.
FakePlatform::StreamHandler serve_item(const std::string& item_id) {
  return serve(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
}

// Ends the call with `code` once the stream-start message is in.
FakePlatform::StreamHandler fail_with(grpc::StatusCode code) {
  return [code](PlatformCall& call) {
    call.read();
    call.finish(code, "injected by the test");
  };
}

api::MultiRunnerItemResponse stream_end() {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::RUNNER_STREAM_END);
  return response;
}

// Makes the first call's handler; it may use the harness (its clock).
using HandlerFor = std::function<FakePlatform::StreamHandler(RunnerHarness&)>;

HandlerFor fixed(FakePlatform::StreamHandler handler) {
  return [handler](RunnerHarness&) { return handler; };
}

// Moves the runner's wall clock `seconds` ahead and holds it there. The work loop measures its
// budgets on that clock, so a budget is spent at a point the test chooses, however loaded the
// machine is, while the calls' gRPC deadlines stay on real time.
void jump_wall_clock(TestClock& clock, double seconds) { clock.freeze_wall(clock.time() + seconds); }

// One row of the fault table: a failure injected on the first call (by the platform or by the
// model), and what the worker does about it before it serves the item of the second call.
struct Fault {
  const char* name;
  HandlerFor handler;
  std::function<RunnerItemOutput(const RunnerItem&)> predict;
  std::function<void(WorkLoopTimings&)> tune;
  // The failure output expected on the first call; none when nothing may be posted there.
  std::optional<std::string> description;
  std::string details;
  // A stub rebuild and one retry pause.
  bool rebuild;
  // Errors counted against the budget.
  int counted;
  std::string log_line;
};

// Shown as its name in test listings.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

std::vector<Fault> fault_table() {
  auto throws = [](auto error) {
    return [error](const RunnerItem&) -> RunnerItemOutput { throw error; };
  };
  return {
      {"Unavailable", fixed(fail_with(grpc::StatusCode::UNAVAILABLE)), nullptr, nullptr, std::nullopt, "", true, 1,
       "Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting..."},
      {"Cancelled", fixed(fail_with(grpc::StatusCode::CANCELLED)), nullptr, nullptr, std::nullopt, "", true, 1,
       "Encountered a recoverable gRPC error: CANCELLED. Reconnecting..."},
      // The read turns an expired call into a stream time-out, which is not counted.
      {"CallDeadlineExceeded", fixed(fail_with(grpc::StatusCode::DEADLINE_EXCEEDED)), nullptr, nullptr,
       std::nullopt, "", true, 0, "Receive stream timed out waiting for next message. Forcing retry."},
      {"ModelDeadlineExceeded", fixed(serve_item("item-1")),
       throws(runtime::GrpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "model backend too slow")), nullptr,
       std::nullopt, "", true, 1, "Encountered a recoverable gRPC error: DEADLINE_EXCEEDED. Reconnecting..."},
      {"ChannelClosed", fixed(serve_item("item-1")), throws(runtime::ChannelClosedError()), nullptr, std::nullopt,
       "", true, 0, "ValueError. This is a recoverable connection error."},
      // The call stays silent and the iteration's budget is spent on the clock once the call is
      // open; the calls keep their full deadline, so the next item is served at any speed.
      {"StreamTimeout",
       [](RunnerHarness& h) -> FakePlatform::StreamHandler {
         return [clock = h.clock](PlatformCall& call) {
           call.read();
           jump_wall_clock(*clock, 2 * WorkLoopTimings().request_stream_total_timeout);
           call.hang();
         };
       },
       nullptr,
       [](WorkLoopTimings& t) {
         t.per_message_timeout = 0.02;
         t.last_wait = 0.02;
       },
       std::nullopt, "", true, 0, "Receive stream timed out waiting for next message. Forcing retry."},
      {"ModelValueError", fixed(serve_item("item-1")), throws(runtime::ValueError("bad input for item-1")), nullptr,
       "Failed to process with runner", "bad input for item-1", false, 0, "Failed to process with runner"},
      // A model's error text in Latin-1: the failure still reaches the platform, its bytes replaced.
      {"ModelErrorNotUtf8", fixed(serve_item("item-1")), throws(runtime::ValueError("bad input caf\xe9")), nullptr,
       "Failed to process with runner", "bad input caf\xEF\xBF\xBD", false, 0, "Failed to process with runner"},
      // The gap between the two messages passes on the clock, between the runner's answer to the
      // first and the second.
      {"UserTooSlow",
       [](RunnerHarness& h) -> FakePlatform::StreamHandler {
         return [clock = h.clock](PlatformCall& call) {
           call.read();
           call.write(quorvane::testing::work_item_response("item-1", api::STREAMING_STREAMING));
           call.read();  // the output for it: the first message has been received
           jump_wall_clock(*clock, 100);
           call.write(quorvane::testing::work_item_response("item-1", api::STREAMING_STREAMING));
           call.write(stream_end());
           call.wait_for_client_end();
         };
       },
       nullptr, [](WorkLoopTimings& t) { t.time_between_stream_requests = 10; }, kUserTooSlow,
       "Timeout waiting for runner item after 10 seconds.", false, 0, "Time between messages is too long"},
  };
}

class FaultTableTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTableTest, RecoversAndServesTheNextItem) {
  const Fault& fault = GetParam();
  LogCapture log;
  std::atomic<bool> faulted{false};  // outlives the runner, whose model reads it
  RunnerHarness h;
  // Rebuilds are attempted but fail, so the errors counted stay visible.
  h.fail_stub_builds(true);
  const int builds_before = h.stub_builds();
  if (fault.predict) {
    h.runner->predict = [&faulted, &fault](const RunnerItem& item) -> RunnerItemOutput {
      if (!faulted.exchange(true)) return fault.predict(item);
      return quorvane_protocol::testing::texts_output({"served " + item.id()});
    };
  }
  if (fault.tune) fault.tune(h.runner->work_loop_timings);
  h.platform.push_stream_handler(fault.handler(h));
  h.platform.push_stream_handler(serve_item("item-2"));
  h.start();

  auto second = h.platform.wait_for_stream_call(2);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(h.platform.wait_until([&] { return second->client_half_closed(); }));
  const auto served = results_of(*second);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].runner_item_id(), "item-2");
  EXPECT_EQ(served[0].status().code(), api::SUCCESS);

  // The first call's last messages may reach the platform after the second call's.
  auto first = h.platform.stream_calls()[0];
  ASSERT_TRUE(h.platform.wait_until([&] { return first->client_half_closed() || first->done(); }));
  const auto posted = results_of(*first);
  if (fault.description) {
    // The failure output follows what the item had already posted.
    ASSERT_GE(posted.size(), 1u);
    for (size_t i = 0; i + 1 < posted.size(); ++i) EXPECT_EQ(posted[i].status().code(), api::SUCCESS);
    const api::PostRunnerItemOutputsRequest& failure = posted.back();
    const api::Status& status = failure.status();
    EXPECT_EQ(failure.runner_item_id(), "item-1");
    EXPECT_EQ(status.code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(status.description(), *fault.description);
    EXPECT_EQ(status.details().rfind(fault.details, 0), 0u) << status.details();
    EXPECT_EQ(status.internal_details(), status.details());
    ASSERT_GE(status.stack_trace_size(), 2);
    EXPECT_NE(status.stack_trace(0).find(status.details()), std::string::npos);
    EXPECT_EQ(status.stack_trace(status.stack_trace_size() - 1), "");
    ASSERT_EQ(failure.runner_item_outputs_size(), 1);
    EXPECT_EQ(failure.runner_item_outputs(0).multi_output_response().status().details(), status.details());
  } else {
    EXPECT_TRUE(posted.empty());
  }
  EXPECT_EQ(h.stub_builds() - builds_before, fault.rebuild ? 1 : 0);
  EXPECT_EQ(h.clock->sleeps_of(RunnerHarness::kRetryPause), fault.rebuild ? 1u : 0u);
  EXPECT_EQ(h.runner->conn_error_count(), fault.counted);
  EXPECT_TRUE(log.contains(fault.log_line)) << fault.log_line;
  EXPECT_EQ(h.stop(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(fault_table()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The name of the error in `error`: its type, and the gRPC code for a gRPC error.
std::string error_name(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const runtime::GrpcError& e) {
    return "GrpcError " + std::string(runtime::grpc_status_code_name(e.code()));
  } catch (...) {
    return runtime::describe_exception(std::current_exception());
  }
}

// The error-level line that tells of worker `index` ended by `error`.
std::string worker_end_line(int index, std::exception_ptr error) {
  return "Polling thread " + std::to_string(index) + " ended with an error: " + runtime::describe_exception(error);
}

// The error-level lines that tell of a worker's end.
std::vector<std::string> worker_end_lines(const LogCapture& log) {
  std::vector<std::string> found;
  for (const std::string& message : log.messages(quorvane::LogLevel::kError)) {
    if (message.rfind("Polling thread ", 0) == 0) found.push_back(message);
  }
  return found;
}

// An error that ends the (only) worker: start raises it, nothing is posted, nothing is retried.
struct WorkerEnd {
  const char* name;
  FakePlatform::StreamHandler handler;
  std::function<RunnerItemOutput(const RunnerItem&)> predict;
  std::function<RunnerItemOutput(const quorvane_protocol::Status&)> output_for_status;
  std::string error;
  std::string log_line;
};

void PrintTo(const WorkerEnd& c, std::ostream* os) { *os << c.name; }

class WorkerEndTest : public ::testing::TestWithParam<WorkerEnd> {};

TEST_P(WorkerEndTest, StartRaisesItAfterTheCleanUp) {
  const WorkerEnd& c = GetParam();
  LogCapture log;
  RunnerHarness h;
  if (c.predict) h.runner->predict = c.predict;
  if (c.output_for_status) h.runner->output_for_status = c.output_for_status;
  h.platform.push_stream_handler(c.handler);
  h.start();
  ASSERT_TRUE(eventually([&] { return h.start_returned(); }));
  EXPECT_EQ(error_name(h.start_error()), c.error);
  if (!c.log_line.empty()) {
    EXPECT_EQ(log.count(c.log_line), 1u);
  }
  EXPECT_EQ(worker_end_lines(log), std::vector<std::string>{worker_end_line(0, h.start_error())});
  ASSERT_EQ(h.platform.stream_calls().size(), 1u);
  auto call = h.platform.stream_calls()[0];
  EXPECT_TRUE(results_of(*call).empty());
  // The clean-up ended the request side.
  EXPECT_TRUE(h.platform.wait_until([&] { return call->client_half_closed() || call->done(); }));
  EXPECT_EQ(h.clock->sleeps_of(RunnerHarness::kRetryPause), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WorkerEndTest,
    ::testing::Values(
        WorkerEnd{"NonRecoverableGrpcError", fail_with(grpc::StatusCode::INTERNAL), nullptr, nullptr,
                  "GrpcError INTERNAL", "Encountered a non-recoverable gRPC error"},
        WorkerEnd{"ExitRequestFromTheModel", serve_item("item-1"),
                  [](const RunnerItem&) -> RunnerItemOutput { throw runtime::SystemExit{2}; }, nullptr,
                  "SystemExit: 2", ""},
        // An error of the failure output's own making replaces the one being answered.
        WorkerEnd{"FailureOutputCannotBeMade", serve_item("item-1"),
                  [](const RunnerItem&) -> RunnerItemOutput { throw runtime::RuntimeError("model broke"); },
                  [](const quorvane_protocol::Status&) -> RunnerItemOutput {
                    throw runtime::NotImplementedError(
                        "set_runner_item_output_status() not implemented in base class.");
                  },
                  "NotImplementedError: set_runner_item_output_status() not implemented in base class.",
                  "Failed to process with runner"}),
    [](const ::testing::TestParamInfo<WorkerEnd>& info) { return info.param.name; });

// A non-recoverable status ends the runner the same way whichever poll's call it hits: the first
// worker to end so stops the runner at once (not once the workers before it have ended): the other
// poll's calls are cancelled, the output of a finished item that the other poll's call still holds
// (the platform reads none of it) gets one receive budget and is then cut off and reported (its
// item aborted once, one warning), and start raises the status's error. The worker's end is told
// as it happens.
TEST(WorkerEnds, ANonRecoverableStatusOnEitherPollStopsTheRunnerAndReportsWhatItCutOff) {
  for (const bool primary_fails : {true, false}) {
    SCOPED_TRACE(primary_fails ? "on the primary poll's call" : "on the secondary poll's call");
    LogCapture log;
    AbortRecord aborts;
    const std::string item_id = fresh_id("held-by-the-other-poll");
    std::atomic<bool> fail{false};
    std::atomic<int> item_poll_calls{0};
    std::atomic<PlatformCall*> item_call{nullptr};
    RunnerHarness h(RunnerHarness::with_polls(2));
    h.runner->work_loop_timings.per_message_timeout = 0.2;
    h.runner->predict = [](const RunnerItem&) { return one_text(std::string(1 << 20, 'x')); };
    const auto handler = [&](PlatformCall& call) {
      if (!call.read()) return;
      const std::string id = call.metadata_value("x-request-id");
      const bool primary = id.size() > 2 && id.compare(id.size() - 2, 2, "-p") == 0;
      if (primary == primary_fails) {
        // The failing poll's call waits for work until the platform ends it.
        while (!fail.load()) {
          if (call.wait_for_cancel(5ms)) return;
        }
        call.finish(grpc::StatusCode::INTERNAL, "broken");
        return;
      }
      if (item_poll_calls++ == 0) {
        // Its reading paused from the start, the platform never takes the item's output.
        item_call = &call;
        call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
        call.hang();
        return;
      }
      call.resume_reading();
      call.hang();
    };
    for (int i = 0; i < 3; ++i) h.platform.push_paused_stream_handler(handler);
    h.platform.set_stream_handler(handler);
    h.start();
    // The item is finished: its poll asks for new work while the call still holds the output.
    ASSERT_TRUE(eventually([&] {
      return item_poll_calls.load() >= 2 && quorvane_protocol::transport::StreamCall::process_queued_bytes() > 0;
    }));
    fail = true;
    ASSERT_TRUE(eventually([&] { return h.start_returned(); })) << "the runner went on after its worker ended";
    EXPECT_EQ(error_name(h.start_error()), "GrpcError INTERNAL");
    const int failed_index = primary_fails ? 0 : 1;
    EXPECT_EQ(worker_end_lines(log), std::vector<std::string>{worker_end_line(failed_index, h.start_error())});
    EXPECT_EQ(log.count("Stopping the runner: polling thread " + std::to_string(failed_index) + " ended with an error"),
              1u);
    EXPECT_TRUE(RunnerContext(*h.runner).is_stop().load());
    EXPECT_EQ(aborts.count(item_id), 1);
    EXPECT_EQ(log.count("The runner's stop cut off the output of item " + item_id), 1u);
    EXPECT_TRUE(h.platform.wait_until([&] { return item_call.load()->done(); }));
  }
}

// --- the platform goes away and comes back on the same port ------------------------------------

TEST(PlatformRestart, RunnerReconnectsAndAnswersEveryItemOnce) {
  constexpr size_t kItemsAfterRestart = 10;
  // Shared with the platform's handlers, which may still run when the test leaves.
  struct Items {
    std::mutex mu;
    int next = 0;
    bool restarted = false;
    // Items handed out after the restart; no more are handed out once there are enough.
    std::vector<std::string> after_restart;
  };
  auto items = std::make_shared<Items>();
  // Aborted item ids stay recorded for the process's life: each run of this test uses ids of its
  // own, or a repeated run would meet its ids among them.
  static std::atomic<int> runs{0};
  const std::string prefix = "item-" + std::to_string(runs++) + "-";
  RunnerHarness h(RunnerHarness::with_polls(3));
  h.platform.set_stream_handler([items, prefix](PlatformCall& call) {
    if (!call.read()) return;
    std::string item_id;
    {
      std::lock_guard lock(items->mu);
      if (!items->restarted || items->after_restart.size() < kItemsAfterRestart) {
        item_id = prefix + std::to_string(items->next++);
        if (items->restarted) items->after_restart.push_back(item_id);
      }
    }
    if (item_id.empty()) return call.hang();
    if (!call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY))) {
      std::lock_guard lock(items->mu);
      std::erase(items->after_restart, item_id);  // never handed out: another call gets one
      return;
    }
    call.wait_for_client_end();
  });
  // The answers the platform has seen, by item id.
  auto answers = [&] {
    std::map<std::string, int> count;
    for (const auto& call : h.platform.stream_calls()) {
      for (const auto& result : results_of(*call)) {
        EXPECT_EQ(result.status().code(), api::SUCCESS);
        ++count[result.runner_item_id()];
      }
    }
    return count;
  };
  h.start();
  ASSERT_TRUE(h.platform.wait_until([&] {
    std::lock_guard lock(items->mu);
    return items->next >= 10;
  }));
  h.platform.stop();
  // While the platform is away the workers fail to connect, rebuild and pause.
  ASSERT_TRUE(eventually([&] { return h.clock->sleeps_of(RunnerHarness::kRetryPause) >= 3; }));
  {
    std::lock_guard lock(items->mu);
    items->restarted = true;
  }
  h.platform.restart();
  // Every item handed out after the restart is answered; the runner's stop then cuts off only
  // calls that hold none.
  ASSERT_TRUE(h.platform.wait_until([&] {
    std::lock_guard lock(items->mu);
    if (items->after_restart.size() < kItemsAfterRestart) return false;
    const auto seen = answers();
    for (const std::string& item_id : items->after_restart) {
      if (!seen.contains(item_id)) return false;
    }
    return true;
  }));
  EXPECT_EQ(h.stop(), nullptr);
  for (const auto& [item_id, count] : answers()) EXPECT_EQ(count, 1) << item_id;
}

// --- a message that does not parse -----------------------------------------------------------------

// The first call gets bytes that are no valid record (invalid UTF-8 in the item id) and is held
// open by the platform, which would keep the worker until the call's deadline; the runner cancels
// it, logs why, and asks for work again at once, without a rebuild or a pause.
TEST(UnparsableMessage, CancelsTheCallAndTheNextItemIsServedAtOnce) {
  LogCapture log;
  RunnerHarness h;
  h.platform.push_stream_handler([](PlatformCall& call) {
    call.read();
    call.write_raw(quorvane::testing::work_item_bytes_with_raw_id("bad-\xff-id", api::UNARY_UNARY));
    call.hang();
  });
  h.platform.push_stream_handler(serve_item("after-bad-bytes"));
  const int builds_before = h.stub_builds();
  h.start();

  std::shared_ptr<PlatformCall> second = h.platform.wait_for_stream_call(2);
  ASSERT_NE(second, nullptr) << "the worker still waits on the call that got the bad bytes";
  ASSERT_TRUE(h.platform.wait_until([&] { return second->request_count() >= 2; }));
  EXPECT_EQ(results_of(*second)[0].runner_item_id(), "after-bad-bytes");
  EXPECT_TRUE(h.platform.wait_until([&] { return h.platform.stream_calls()[0]->client_cancelled(); }));

  const std::vector<std::string> errors = log.messages(quorvane::LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("Received a message that failed to parse, cancelled the call: could not parse a "
                           "quorvane.api.MultiRunnerItemResponse"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("field quorvane.api.RunnerItem.id holds invalid UTF-8"), std::string::npos) << errors[0];
  EXPECT_EQ(h.stub_builds(), builds_before);
  EXPECT_EQ(h.clock->sleeps_of(RunnerHarness::kRetryPause), 0u);
  h.stop();
}

// A stream item whose call gets bytes that are no valid record once its model has answered its
// first input: the call is cancelled, and the item is aborted, once, before its model sees the end
// of its input; the poll goes on.
TEST(UnparsableMessage, OnARunningStreamItemsCallAbortsTheItem) {
  LogCapture log;
  AbortRecord aborts;
  RunnerHarness h;
  const std::string item_id = fresh_id("stream-bad-bytes");
  std::atomic<bool> aborted_when_input_ended{false};
  std::atomic<bool> took_first{false};
  h.runner->stream = [&](quorvane_protocol::runtime::Generator<RunnerItem> items)
      -> quorvane_protocol::runtime::Generator<RunnerItemOutput> {
    while (items.next()) {
      took_first = true;
      co_yield one_text("seen");
    }
    aborted_when_input_ended = aborts.count(item_id) == 1 || quorvane_protocol::cancellation::_is_recently_aborted(item_id);
  };
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
    call.read();  // the first answer
    // The model runs the item before the bytes that do not parse come.
    eventually([&] { return took_first.load(); });
    call.write_raw(quorvane::testing::work_item_bytes_with_raw_id("bad-\xff-id", api::STREAMING_STREAMING));
    call.hang();
  });
  h.platform.push_stream_handler(serve_item("after-the-stream"));
  h.start();
  const auto first = h.platform.wait_for_stream_call(1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(h.platform.wait_until([&] { return first->client_cancelled(); }));
  EXPECT_TRUE(eventually([&] { return aborts.count(item_id) == 1; })) << "the item was not aborted";
  EXPECT_TRUE(aborted_when_input_ended.load());
  const auto second = h.platform.wait_for_stream_call(2);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(h.platform.wait_until([&] { return second->request_count() >= 2; })) << "the poll did not go on";
  h.stop();
  EXPECT_EQ(aborts.count(item_id), 1);
}

// --- the connection-error budget ------------------------------------------------------------------

// A child run of the budget: the platform fails the first QUORVANE_TEST_ERRORS calls with
// UNAVAILABLE and holds later ones open; stub rebuilds fail, except the one after the failure of
// the call numbered QUORVANE_TEST_GOOD_BUILD_AT (from 0), when set; the last successful connection
// lies QUORVANE_TEST_AGE seconds back on a frozen wall clock. Prints "went on with N counted" once
// the worker has asked for work after the last failure.
TEST(ErrorBudgetChild, DISABLED_Run) {
  const int errors = std::stoi(std::getenv("QUORVANE_TEST_ERRORS"));
  const double age = std::stod(std::getenv("QUORVANE_TEST_AGE"));
  const char* good_build_at = std::getenv("QUORVANE_TEST_GOOD_BUILD_AT");
  runtime::register_exit_hook([] { std::cout << "exit hook ran" << std::endl; });

  constexpr double kStart = 1.7e9;
  RunnerHarness::Options options;
  options.frozen_wall = kStart;
  RunnerHarness h(options);
  h.fail_stub_builds(true);
  h.clock->freeze_wall(kStart + age);
  h.platform.set_stream_handler([&](PlatformCall& call) {
    call.read();
    // Only the rebuild after that call's failure succeeds.
    if (good_build_at) h.fail_stub_builds(call.index() != std::stoi(good_build_at));
    if (call.index() < errors) {
      call.finish(grpc::StatusCode::UNAVAILABLE, "injected by the test");
    } else {
      call.hang();
    }
  });
  h.start();
  ASSERT_NE(h.platform.wait_for_stream_call(errors + 1, 60s), nullptr);
  std::cout << "went on with " << h.runner->conn_error_count() << " counted" << std::endl;
  // Not a stop: it cancels the held call, and that CANCELLED would be counted too.
  runtime::exit_now(0);
}

struct BudgetCase {
  const char* name;
  int errors;
  double age;
  std::optional<int> good_build_at;
  // The exit status 1 with the fatal line; otherwise the count the worker went on with.
  bool exits;
  int counted;
};

// Shown as its name in test listings.
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class ErrorBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ErrorBudgetTest, SpentOnlyPastBothLimits) {
  const BudgetCase& c = GetParam();
  std::map<std::string, std::optional<std::string>> env = {
      {"QUORVANE_TEST_ERRORS", std::to_string(c.errors)},
      {"QUORVANE_TEST_AGE", std::to_string(c.age)},
      {"QUORVANE_TEST_GOOD_BUILD_AT", std::nullopt},
  };
  if (c.good_build_at) env["QUORVANE_TEST_GOOD_BUILD_AT"] = std::to_string(*c.good_build_at);
  const auto child = quorvane_test::run_test_in_child("ErrorBudgetChild.DISABLED_Run", env);
  constexpr char kFatal[] = "Exceeded max consecutive errors in the last 1800 seconds. Exiting.";
  if (c.exits) {
    ASSERT_TRUE(WIFEXITED(child.wait_status)) << child.output;
    EXPECT_EQ(WEXITSTATUS(child.wait_status), 1) << child.output;
    EXPECT_NE(child.output.find(kFatal), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("exit hook ran"), std::string::npos);
    EXPECT_EQ(child.output.find("went on"), std::string::npos);
  } else {
    EXPECT_TRUE(child.exited_ok()) << child.output;
    EXPECT_EQ(child.output.find(kFatal), std::string::npos);
    EXPECT_NE(child.output.find("went on with " + std::to_string(c.counted) + " counted"), std::string::npos)
        << child.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budget, ErrorBudgetTest,
    ::testing::Values(BudgetCase{"MoreErrorsThanAllowedAndOldSuccess", 121, 1800.5, std::nullopt, true, 0},
                      BudgetCase{"AllowedNumberOfErrors", 120, 1800.5, std::nullopt, false, 120},
                      BudgetCase{"SuccessExactlyTheIntervalBack", 125, 1800, std::nullopt, false, 125},
                      // The rebuild after the 61st error succeeds and starts the count afresh.
                      BudgetCase{"SuccessfulRebuildResetsTheCount", 130, 1800.5, 60, false, 69}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// --- interrupts -------------------------------------------------------------------------------

// A child that calls start on its main thread with QUORVANE_TEST_POLLS workers, sends itself
// SIGINT once every worker has opened a call, and prints "start returned" if start returns.
TEST(InterruptChild, DISABLED_Run) {
  const int polls = std::stoi(std::getenv("QUORVANE_TEST_POLLS"));
  runtime::register_exit_hook([] { std::cout << "exit hook ran" << std::endl; });
  RunnerHarness h(RunnerHarness::with_polls(polls));
  std::thread interrupter([&] {
    if (h.platform.wait_for_stream_call(static_cast<size_t>(polls)) == nullptr) return;
    ::kill(::getpid(), SIGINT);
  });
  h.runner->start();
  interrupter.join();
  std::cout << "start returned" << std::endl;
  EXPECT_TRUE(h.platform.wait_until([&] { return h.platform.stream_calls()[0]->client_cancelled(); }));
  std::cout << "call cancelled" << std::endl;
}

struct InterruptCase {
  const char* name;
  int polls;
  int status;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Shown as its name in test listings.
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, SigintDuringTheLoop) {
  const InterruptCase& c = GetParam();
  const auto child =
      quorvane_test::run_test_in_child("InterruptChild.DISABLED_Run", {{"QUORVANE_TEST_POLLS", std::to_string(c.polls)}});
  ASSERT_TRUE(WIFEXITED(child.wait_status)) << child.output;
  EXPECT_EQ(WEXITSTATUS(child.wait_status), c.status) << child.output;
  for (const auto& text : c.present) EXPECT_NE(child.output.find(text), std::string::npos) << text << "\n" << child.output;
  for (const auto& text : c.absent) EXPECT_EQ(child.output.find(text), std::string::npos) << text << "\n" << child.output;
}

// SIGINT force-stops the runner and ends the process with status 130 at any number of polls. With
// one, the worker that runs on the thread that called start takes the interrupt and passes it on.
INSTANTIATE_TEST_SUITE_P(
    Interrupts, InterruptTest,
    ::testing::Values(
        InterruptCase{"SeveralWorkersExitWith130",
                      3,
                      130,
                      {"KeyboardInterrupt caught by main thread. Shutting down...", "Force stopping runner..."},
                      {"exit hook ran", "start returned", "Stopping runner..."}},
        InterruptCase{"OneWorkerExitsWith130",
                      1,
                      130,
                      {"Worker thread interrupted, exiting.", "Worker thread interrupted\n",
                       "KeyboardInterrupt caught by main thread. Shutting down...", "Force stopping runner..."},
                      {"exit hook ran", "start returned", "Stopping runner..."}}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// A child that calls start on its main thread with QUORVANE_TEST_POLLS workers and no control
// connection. The platform delivers the item "held" on the first call and, unless it is
// "producing", reads nothing more of it. QUORVANE_TEST_HELD "finished" makes it a predict item
// whose 1 MiB output its call still holds once the worker has moved on; "running" a generate item
// whose outputs wait for room to be queued; "producing" (with several polls: the model does not
// wait for an interrupt of its own thread) a generate item whose model yields its next output only
// once the stop has ended its call, so that its worker is first to find the output cut off. Once
// the item is so, the child sends itself SIGINT. Its abort callback takes a while, then prints the
// id.
TEST(ForcedStopChild, DISABLED_Run) {
  const int polls = std::stoi(std::getenv("QUORVANE_TEST_POLLS"));
  const std::string held_as = std::getenv("QUORVANE_TEST_HELD");
  // A generate item whose next output waits for room; with what its model does not take ahead of
  // the platform's next message: responses with a status alone, or (a stream item) its next input.
  const bool behind_status = held_as == "running behind a status";
  const bool stream = held_as == "stream behind its input";
  // An item whose output waits for room behind a finished item's output that the platform does not
  // read.
  const bool behind_unread = held_as == "predict behind unread" || held_as == "generate behind unread";
  const bool running = held_as == "running" || behind_status || stream || held_as == "generate behind unread";
  const bool producing = held_as == "producing";
  quorvane_protocol::cancellation::register_item_abort_callback([](const std::string& id) {
    std::this_thread::sleep_for(50ms);
    std::printf("abort callback for %s\n", id.c_str());
    std::fflush(stdout);
  });
  LogCapture log(quorvane::LogLevel::kInfo);
  RunnerHarness h(RunnerHarness::with_polls(polls));
  // The forced stop waits one receive budget at most for the ends of the calls it cuts off.
  h.runner->work_loop_timings.per_message_timeout = 1;
  // The generate item's outputs fill the send bound; the predict item's output leaves room for the
  // next call.
  if (running || behind_unread) h.runner->work_loop_timings.max_queued_send_bytes = 1 << 20;
  // Behind the unread output there is room to ask for work, none for the next output.
  h.runner->predict = [&](const RunnerItem& item) {
    if (!behind_unread) return one_text(std::string(1 << 20, 'x'));
    return one_text(std::string(item.id() == "unread" ? 768 << 10 : 512 << 10, 'x'));
  };
  h.runner->generate = [&](const RunnerItem&) -> quorvane_protocol::runtime::Generator<RunnerItemOutput> {
    if (producing) {
      co_yield one_text("first");
      eventually([&] { return RunnerContext(*h.runner).is_stop().load() && a_registered_call_has_ended(*h.runner); });
    }
    if (behind_unread) {
      co_yield one_text("first");
      co_yield one_text(std::string(512 << 10, 'x'));
    }
    for (int i = 0; i < 400; ++i) co_yield one_text(std::string(64 << 10, 'x'));
  };
  h.runner->stream = [](quorvane_protocol::runtime::Generator<RunnerItem> items)
      -> quorvane_protocol::runtime::Generator<RunnerItemOutput> {
    while (items.next()) {
      for (int i = 0; i < 400; ++i) co_yield one_text(std::string(64 << 10, 'x'));
    }
  };
  std::atomic<int> calls{0};
  std::atomic<PlatformCall*> item_call{nullptr};
  const auto handler = [&](PlatformCall& call) {
    if (!call.read()) return;
    const int n = calls++;
    if (behind_unread && n == 0) {
      call.write(quorvane::testing::work_item_response("unread", api::UNARY_UNARY));
      call.hang();
      return;
    }
    if (n == (behind_unread ? 1 : 0)) {
      item_call = &call;
      if (producing || behind_unread) call.resume_reading();
      const auto method = stream                                                    ? api::STREAMING_STREAMING
                          : running || producing                                    ? api::UNARY_STREAMING
                                                                                    : api::UNARY_UNARY;
      call.write(quorvane::testing::work_item_response("held", method));
      api::MultiRunnerItemResponse status_only;
      status_only.mutable_status()->set_code(api::SUCCESS);
      if (behind_status) {
        call.write(status_only);
        call.write(status_only);
      }
      if (stream) call.write(quorvane::testing::work_item_response("held", method));
      call.hang();
      return;
    }
    call.resume_reading();
    call.hang();
  };
  for (int i = 0; i < polls + 1; ++i) h.platform.push_paused_stream_handler(handler);
  h.platform.set_stream_handler(handler);
  std::thread interrupter([&] {
    const bool held = eventually([&] {
      if (running || behind_unread) return log.contains("Holding the model");
      if (producing) return item_call.load() && !results_of(*item_call.load()).empty();
      // The item's poll has opened its next call.
      return calls.load() > polls && quorvane_protocol::transport::StreamCall::process_queued_bytes() > 0;
    });
    if (held) {
      ::kill(::getpid(), SIGINT);
    } else {
      std::printf("the item was not held\n");
      h.runner->stop();
    }
  });
  h.runner->start();
  interrupter.join();
  std::printf("start returned\n");
}

// SIGINT with an item's outputs held by a call that the platform does not read, at one poll and
// at two, or with a generate item whose next output meets its cut-off call, repeated: the forced
// stop cuts the call off and reports it before the process ends, with the status of every forced
// stop: the item is aborted once, its abort callback has run, and its warning is printed once. So
// too where the platform sent, behind the item, what its model does not take (a status alone, a
// stream's next input), and where the item's output, in hand, waits for room behind a finished
// item's unread output (both items are reported).
TEST(ForcedStop, ReportsWhatItCutsOffBeforeTheProcessEnds) {
  constexpr int kRepeats = 4;
  struct Run {
    int polls;
    const char* held;
  };
  std::vector<Run> runs;
  for (int i = 0; i < kRepeats; ++i) {
    for (int polls : {1, 2}) {
      for (const char* held : {"finished", "running", "running behind a status", "stream behind its input"}) {
        runs.push_back({polls, held});
      }
    }
    runs.push_back({2, "producing"});
    runs.push_back({1, "predict behind unread"});
    runs.push_back({1, "generate behind unread"});
  }
  std::vector<quorvane_test::ChildResult> results(runs.size());
  constexpr size_t kAtOnce = 8;
  for (size_t first = 0; first < runs.size(); first += kAtOnce) {
    std::vector<std::thread> children;
    for (size_t i = first; i < std::min(runs.size(), first + kAtOnce); ++i) {
      children.emplace_back([&, i] {
        results[i] = quorvane_test::run_test_in_child(
            "ForcedStopChild.DISABLED_Run",
            {{"QUORVANE_TEST_POLLS", std::to_string(runs[i].polls)}, {"QUORVANE_TEST_HELD", runs[i].held}});
      });
    }
    for (auto& child : children) child.join();
  }
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(std::to_string(runs[i].polls) + " polls, " + runs[i].held + ", run " + std::to_string(i / 11));
    const quorvane_test::ChildResult& child = results[i];
    ASSERT_TRUE(WIFEXITED(child.wait_status)) << child.output;
    EXPECT_EQ(WEXITSTATUS(child.wait_status), 130) << child.output;
    std::vector<std::string> cut_off = {"held"};
    if (std::string(runs[i].held).find("unread") != std::string::npos) cut_off.push_back("unread");
    for (const std::string& id : cut_off) {
      EXPECT_EQ(count(child.output, "abort callback for " + id + "\n"), 1u) << id << "\n" << child.output;
      EXPECT_EQ(count(child.output, "The runner's stop cut off the output of item " + id + " before the platform took it"),
                1u)
          << id << "\n" << child.output;
    }
    EXPECT_EQ(count(child.output, "start returned"), 0u) << child.output;
  }
}

// --- a stop while the platform still holds a finished call open -----------------------------------

// How long the platform holds each finished call open after the runner half-closed it.
constexpr auto kDelay = 300ms;

// A child with one polling worker and no control connection against the parent's platform at
// QUORVANE_TEST_PLATFORM. Once the model has answered the item and the worker has moved on to its
// next call (the finished one dropped, still open on the platform), the runner is stopped and
// destroyed; the child then lives on past the end of the finished call and prints "child done".
TEST(DelayedEndChild, DISABLED_Run) {
  const char* base = std::getenv("QUORVANE_TEST_PLATFORM");
  ASSERT_NE(base, nullptr);
  quorvane_protocol::runner::RunnerConfig config = quorvane_protocol::testing::test_config("r1");
  config.base_url = base;
  config.num_parallel_polls = 1;
  config.settings->QUORVANE_CONTROL_CHANNEL_ENABLE = false;
  auto runner = std::make_shared<quorvane_protocol::testing::ScriptedRunner>(std::move(config));
  runner->work_loop_timings.time_before_retry = RunnerHarness::kRetryPause;
  LogCapture log;
  std::thread loop([runner] { runner->start(); });
  // The worker's second iteration begins after the first one's clean-up dropped its call.
  ASSERT_TRUE(eventually([&] { return log.contains("Loop iteration: 1 for thread"); }));
  runner->stop();
  loop.join();
  runner.reset();
  std::this_thread::sleep_for(3 * kDelay);
  std::cout << "child done" << std::endl;
}

// The call for work that stop cancels is the stop's own doing, no connection error: it is not
// counted, and the worker builds no new channel for it.
TEST(StopDuringDelayedEnd, TheCancelledCallRebuildsNoChannel) {
  RunnerHarness h;
  h.start();
  ASSERT_NE(h.platform.wait_for_stream_call(1), nullptr);
  const int builds = h.stub_builds();
  EXPECT_EQ(h.stop(), nullptr);
  // The platform learns of the cancel a little after the runner's stop has returned.
  EXPECT_TRUE(h.platform.wait_until([&] { return h.platform.stream_calls()[0]->client_cancelled(); }));
  EXPECT_EQ(h.runner->conn_error_count(), 0);
  EXPECT_EQ(h.stub_builds(), builds);
}

TEST(StopDuringDelayedEnd, EveryChildExitsCleanly) {
  FakePlatform platform;
  std::mutex mu;
  std::set<std::string> served;
  // The first call of each runner replica gets an item and is ended kDelay after the runner
  // half-closed it; later calls are held open until they are cancelled.
  platform.set_stream_handler([&](PlatformCall& call) {
    std::optional<api::PostRunnerItemOutputsRequest> start = call.read();
    if (!start) return;
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = served.insert(start->runner_replica_id()).second;
    }
    if (!first) {
      call.hang();
      return;
    }
    call.write(quorvane::testing::work_item_response("delayed-end-" + std::to_string(call.index()), api::UNARY_UNARY));
    call.wait_for_client_end();
    call.wait_for_cancel(kDelay);
  });

  constexpr int kRuns = 20;
  constexpr int kAtOnce = 10;
  std::vector<quorvane_test::ChildResult> results(kRuns);
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::thread> children;
    for (int i = first; i < std::min(kRuns, first + kAtOnce); ++i) {
      children.emplace_back([&, i] {
        results[i] = quorvane_test::run_test_in_child("DelayedEndChild.DISABLED_Run",
                                                      {{"QUORVANE_TEST_PLATFORM", platform.base()}});
      });
    }
    for (auto& child : children) child.join();
  }
  int failed = 0;
  for (const auto& result : results) {
    if (result.exited_ok() && result.output.find("child done") != std::string::npos) continue;
    if (failed++ == 0) ADD_FAILURE() << "wait status " << result.wait_status << "\n" << result.output;
  }
  EXPECT_EQ(failed, 0) << "of " << kRuns << " runs";

  // Each child's item was answered on its first call, which the runner ended without cancelling.
  std::lock_guard lock(mu);
  EXPECT_EQ(served.size(), static_cast<size_t>(kRuns));
  int answered = 0;
  for (const auto& call : platform.stream_calls()) {
    const auto requests = call->requests();
    if (requests.size() < 2 || requests[1].runner_item_id().rfind("delayed-end-", 0) != 0) continue;
    ++answered;
    EXPECT_TRUE(call->client_half_closed());
    EXPECT_FALSE(call->client_cancelled());
  }
  EXPECT_EQ(answered, kRuns);
}

// --- what a clean stop logs ----------------------------------------------------------------------

// The lines at warning level or above, as "level message".
std::vector<std::string> alarms(const LogCapture& log) {
  std::vector<std::string> found;
  for (const quorvane::CapturedLine& line : log.lines()) {
    if (line.level >= quorvane::LogLevel::kWarning) found.push_back(std::string(quorvane::log_level_name(line.level)) + " " + line.message);
  }
  return found;
}

// The level at which the first line starting with `text` was logged; none when there is none.
std::optional<quorvane::LogLevel> level_of(const LogCapture& log, const std::string& text) {
  for (const quorvane::CapturedLine& line : log.lines()) {
    if (line.message.rfind(text, 0) == 0) return line.level;
  }
  return std::nullopt;
}

// The runner cancels every call it has open when it stops: the work calls in which the polling
// threads wait for work and the control call. Those ends are its own doing and page nobody, also
// with LOG_LEVEL=DEBUG (which logs the errors the receive side passes on), and every line says
// something.
TEST(StopLogging, StopDuringALivePollLogsNoWarningOrError) {
  for (const char* level : {"", "DEBUG"}) {
    SCOPED_TRACE(std::string("LOG_LEVEL=") + level);
    const std::optional<std::string> saved =
        std::getenv("LOG_LEVEL") ? std::optional<std::string>(std::getenv("LOG_LEVEL")) : std::nullopt;
    setenv("LOG_LEVEL", level, 1);
    LogCapture log;
    RunnerHarness::Options options = RunnerHarness::with_polls(2);
    options.control_connection = true;
    RunnerHarness h(options);
    h.runner->control_connection_timings = {0.01, 0.01, 0.01};
    h.start();
    // Both work calls and the control call are open and have their start messages.
    ASSERT_TRUE(h.platform.wait_until([&] {
      size_t started = 0;
      for (const auto& call : h.platform.stream_calls()) started += call->request_count() >= 1;
      return started == 3;
    }));
    EXPECT_EQ(h.stop(), nullptr);
    // The control connection is a daemon thread: it tells of its call's end after the stop returned.
    ASSERT_TRUE(eventually([&] { return log.contains("Control connection stopped"); }));
    if (saved) {
      setenv("LOG_LEVEL", saved->c_str(), 1);
    } else {
      unsetenv("LOG_LEVEL");
    }
    EXPECT_EQ(alarms(log), std::vector<std::string>{});
    EXPECT_EQ(log.count("gRPC error in receive_iterator"), 2u);
    EXPECT_EQ(level_of(log, "Control connection cancelled by the runner's stop"), quorvane::LogLevel::kDebug);
    EXPECT_EQ(log.count("reconnecting"), 0u);
    for (const std::string& message : log.messages()) EXPECT_NE(message, "None");
    // Not counted against the connection-error budget either.
    EXPECT_EQ(h.runner->conn_error_count(), 0);
  }
}

quorvane_protocol::runtime::Generator<RunnerItemOutput> echo_each_item_then_wait(
    quorvane_protocol::runtime::Generator<RunnerItem> items, std::function<bool()> before_next) {
  while (std::optional<RunnerItem> item = items.next()) {
    RunnerItemOutput output = quorvane_protocol::testing::texts_output(std::vector<std::string>(1, item->id()));
    co_yield std::move(output);
    eventually(before_next);
  }
}

// A streaming item whose call the stop cancels between two of its messages: the receive side finds
// the call no longer running when the model asks for the next one.
TEST(StopLogging, StopBetweenTheMessagesOfAStreamingItemLogsNoWarningOrError) {
  LogCapture log;
  RunnerHarness h;
  // The model asks for the item's next message only once the stop has cancelled the call.
  h.runner->stream = [&h](quorvane_protocol::runtime::Generator<RunnerItem> items) {
    return echo_each_item_then_wait(std::move(items), [&h] {
      return RunnerContext(*h.runner).is_stop().load() && h.platform.stream_calls()[0]->client_cancelled();
    });
  };
  h.platform.push_stream_handler([](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response("streamed-1", api::STREAMING_STREAMING));
    call.hang();
  });
  h.start();
  auto call = h.platform.wait_for_stream_call(1);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(h.platform.wait_until([&] { return call->request_count() >= 2; }));  // the first output
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_EQ(alarms(log), std::vector<std::string>{});
  EXPECT_EQ(level_of(log, "GRPC Stream is not running"), quorvane::LogLevel::kDebug);
}

// A CANCELLED that the runner did not cause is said, on the work calls (one warning for the retry,
// the trace at debug level) and on the control call; the stop that follows adds no alarm of its own.
TEST(StopLogging, PlatformsOwnCancelledIsSaid) {
  LogCapture log;
  RunnerHarness::Options options;
  options.control_connection = true;
  RunnerHarness h(options);
  h.runner->control_connection_timings = {0.01, 0.01, 0.01};
  std::atomic<bool> work_cancelled{false}, control_cancelled{false};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const auto start = call.read();
    std::atomic<bool>& done = start && start->runner_id() == "control-r1" ? control_cancelled : work_cancelled;
    if (!done.exchange(true)) {
      call.finish(grpc::StatusCode::CANCELLED, "cancelled by the platform");
      return;
    }
    call.hang();
  });
  h.start();
  // Both kinds of call were cancelled once by the platform and opened again.
  ASSERT_TRUE(h.platform.wait_until([&] { return h.platform.stream_calls().size() >= 4; }));
  ASSERT_TRUE(eventually([&] { return log.contains("Control connection gRPC error, reconnecting in 5s..."); }));
  EXPECT_EQ(h.stop(), nullptr);
  ASSERT_TRUE(eventually([&] { return log.contains("Control connection stopped"); }));

  const std::vector<std::string> found = alarms(log);
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [](const std::string& line) {
                            return line.rfind("WARNING Encountered a recoverable gRPC error: CANCELLED. Reconnecting...",
                                              0) == 0;
                          }),
            1);
  EXPECT_EQ(level_of(log, "gRPC error in receive_iterator"), quorvane::LogLevel::kDebug);
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [](const std::string& line) {
                            return line.rfind("WARNING Control connection gRPC error, reconnecting in 5s...", 0) == 0;
                          }),
            1);
}

// Against a platform that cannot be reached (nothing listens at its address) each retry is one
// warning; the error's trace is at debug level, and nothing is logged as an error.
TEST(StopLogging, UnreachablePlatformIsOneWarningARetry) {
  LogCapture log;
  RunnerHarness h;
  const quorvane_protocol::testing::LoopbackListener listener = quorvane_protocol::testing::listen_on_loopback();
  close(listener.fd);
  h.point_at("http://127.0.0.1:" + std::to_string(listener.port));
  h.start();
  const std::string kRetry = "Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting...";
  ASSERT_TRUE(eventually([&] { return log.count(kRetry) >= 3; }));
  EXPECT_EQ(h.stop(), nullptr);
  for (const std::string& line : alarms(log)) EXPECT_EQ(line, "WARNING " + kRetry);
  EXPECT_GE(log.count("gRPC error in receive_iterator"), 3u);
  EXPECT_EQ(level_of(log, "gRPC error in receive_iterator"), quorvane::LogLevel::kDebug);
}

}  // namespace
