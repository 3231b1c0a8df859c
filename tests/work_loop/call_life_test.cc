// The life of a work call, row by row of its table (work_loop/call_life.h), end to end against the
// fake platform (real gRPC on 127.0.0.1) with the runner's control connection: a call in one state
// (its item running, a stream item waiting for its next input, a finished item whose output the
// platform does not read) meets one event (the platform's cancellation on the control connection
// or on the call, its end with OK or with a status the runner does not recover from, the runner's
// stop or forced stop, the unread rule, the deadline). Every row checks what the table says
// happens to the poll, the item's abort, the queued bytes and the log.
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "tests/support/abort_record.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::LogLevel;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::AbortRecord;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using runtime::Generator;

enum class State {
  kRunning,   // a predict item whose model runs
  kWaiting,   // a stream item whose model waits for its next input; its first output was read
  kFinished,  // a predict item that is finished; the platform reads none of its 1 MiB output
};

enum class Event {
  kControlCancel,  // the platform cancels the item on the control connection, keeping the call open
  kCancelOnCall,   // the platform cancels the item on the call itself, keeping it open
  kOkEnd,          // the platform ends the call with OK
  kInternalEnd,    // the platform ends the call with INTERNAL, a status the runner does not recover from
  kStop,           // the runner's graceful stop
  kForcedStop,     // the runner's forced stop
  kUnreadRule,     // the next item's output waits for room: the unread finished call is given up
  kDeadline,       // the call's deadline passes
};

struct Row {
  const char* name;
  State state;
  Event event;
  // The line that tells of it, and its level.
  LogLevel level;
  const char* says;
  // The poll serves the next item (a stop ends it instead).
  bool poll_goes_on;
  // No line at error level, and no connection error counted.
  bool quiet;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// One fixture for every row: a runner with one poll and its control connection, the item under
// test on the first work call, the next item on the second.
void run_row(const Row& row) {
  SCOPED_TRACE(row.name);
  quorvane::LogCapture log(LogLevel::kDebug);
  AbortRecord aborts;
  const std::string item_id = fresh_id("life");
  const std::string next_id = fresh_id("life-next");
  std::atomic<bool> fire_control{false};
  std::atomic<bool> fire_call{false};
  std::atomic<bool> model_running{false};
  std::atomic<int> work_calls{0};
  // The item's call as the platform sees it (the platform keeps it as long as it lives).
  std::atomic<PlatformCall*> item_call{nullptr};
  // Declared after what its platform's handlers use: its platform goes first.
  RunnerHarness h({.control_connection = true});
  h.clock->cap_sleeps(50ms);
  const size_t output_bytes = row.event == Event::kUnreadRule ? 3u << 20 : 1u << 20;
  if (row.event == Event::kUnreadRule) {
    // The next item's output needs room that only the unread call holds; a write in flight gets no
    // allowance (the platform takes none of it).
    h.runner->work_loop_timings.max_queued_send_bytes = 1 << 20;
    h.runner->work_loop_timings.per_message_timeout = 0.02;
    h.runner->work_loop_timings.unread_call_timeout = 0.1;
    h.runner->work_loop_timings.min_read_rate = 1e9;
  }
  if (row.event == Event::kDeadline) h.runner->work_loop_timings.request_stream_total_timeout = 1.5;
  // A graceful stop gives the unread output one receive budget to go out before it cuts it off.
  if (row.event == Event::kStop) h.runner->work_loop_timings.per_message_timeout = 0.5;


  h.runner->predict = [&](const RunnerItem& item) {
    if (item.id() != item_id) return one_text("next");
    if (row.state == State::kFinished) return one_text(std::string(output_bytes, 'x'));
    model_running = true;
    // The model runs until the event has reached the runner: the item is recorded as cancelled, or
    // the runner has taken in the cancel of its call by the stop.
    eventually([&] {
      if (row.event == Event::kStop) {
        return runner::RunnerContext(*h.runner).is_stop().load() &&
               quorvane_protocol::testing::every_registered_call_has_ended(*h.runner);
      }
      return cancellation::_is_recently_aborted(item_id);
    });
    return one_text("too late");
  };
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("seen");
  };
  // Waits for `fire` while the call lasts; false when the call ended first.
  auto wait_for = [](PlatformCall& call, const std::atomic<bool>& fire) {
    while (!fire.load()) {
      if (call.wait_for_cancel(5ms)) return false;
    }
    return true;
  };
  const auto handler = [&](PlatformCall& call) {
    const auto first = call.read();
    if (!first) return;
    if (first->runner_id().rfind("control-", 0) == 0) {
      if (wait_for(call, fire_control)) call.write(quorvane::testing::cancellation_response(item_id));
      call.hang();
      return;
    }
    const int n = ++work_calls;
    if (n != 1 || row.state != State::kFinished) call.resume_reading();
    if (n == 2 && row.poll_goes_on) {
      call.write(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY));
      call.wait_for_client_end();
      return;
    }
    if (n != 1) {
      call.hang();
      return;
    }
    item_call = &call;
    call.write(quorvane::testing::work_item_response(
        item_id, row.state == State::kWaiting ? api::STREAMING_STREAMING : api::UNARY_UNARY));
    if (row.state == State::kWaiting) call.read();  // the first output
    if (!wait_for(call, fire_call)) return;
    if (row.event == Event::kOkEnd) return;
    if (row.event == Event::kInternalEnd) {
      call.finish(grpc::StatusCode::INTERNAL, "broken");
      return;
    }
    if (row.event == Event::kCancelOnCall) call.write(quorvane::testing::cancellation_response(item_id));
    call.hang();
  };
  // The control call and the first two work calls, in whichever order they come, take in their
  // first message and nothing more until their handler says: the finished item's call never does.
  for (int i = 0; i < 3; ++i) h.platform.push_paused_stream_handler(handler);
  h.platform.set_stream_handler(handler);

  h.start();
  ASSERT_TRUE(eventually([&] { return item_call.load() != nullptr; }));
  // The state.
  switch (row.state) {
    case State::kRunning:
      ASSERT_TRUE(eventually([&] { return model_running.load(); }));
      break;
    case State::kWaiting:
      ASSERT_TRUE(h.platform.wait_until([&] { return results_of(*item_call.load()).size() == 1; }));
      break;
    case State::kFinished:
      // The worker has let go of the call, which still holds the output.
      ASSERT_TRUE(eventually([&] {
        return transport::StreamCall::process_queued_bytes() > 0 &&
               (work_calls.load() >= 2 || row.event == Event::kUnreadRule);
      }));
      break;
  }
  // The event.
  switch (row.event) {
    case Event::kControlCancel:
      fire_control = true;
      break;
    case Event::kCancelOnCall:
    case Event::kOkEnd:
    case Event::kInternalEnd:
      fire_call = true;
      break;
    case Event::kStop:
      h.stop();
      // The stop is over once start has returned: every report of what it cut off is made.
      EXPECT_EQ(aborts.count(item_id), 1);
      break;
    case Event::kForcedStop:
      h.runner->force_stop();
      // The process ends right after a forced stop: the reports are made before it returns.
      EXPECT_EQ(aborts.count(item_id), 1);
      break;
    case Event::kUnreadRule:
    case Event::kDeadline:
      break;
  }

  // The call ends, and with it what it held.
  EXPECT_TRUE(h.platform.wait_until([&] { return item_call.load()->done(); })) << "the call was not ended";
  EXPECT_TRUE(eventually([] { return transport::StreamCall::process_queued_bytes() == 0; }))
      << transport::StreamCall::process_queued_bytes() << " bytes still queued";
  // The item is aborted, once.
  EXPECT_TRUE(eventually([&] { return aborts.count(item_id) > 0; })) << "the item was not aborted";
  if (row.poll_goes_on) {
    EXPECT_TRUE(h.platform.wait_until([&] {
      for (const auto& call : h.platform.stream_calls()) {
        for (const auto& result : results_of(*call)) {
          if (result.runner_item_id() == next_id) return true;
        }
      }
      return false;
    })) << "the poll did not go on";
  }
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : log.messages(row.level)) {
      if (line.find(row.says) != std::string::npos && line.find(item_id) != std::string::npos) return true;
    }
    return false;
  })) << "no line: " << row.says;
  // A status the runner does not recover from stops it.
  if (row.event == Event::kInternalEnd) {
    EXPECT_TRUE(eventually([&] { return runner::RunnerContext(*h.runner).is_stop().load(); }))
        << "the runner went on";
  }
  if (row.quiet) {
    EXPECT_EQ(log.messages(LogLevel::kError), std::vector<std::string>{});
    // A stop's cancel of the poll's call counts one.
    if (row.event != Event::kStop && row.event != Event::kForcedStop) {
      EXPECT_EQ(h.runner->conn_error_count(), 0);
    }
  }
  h.stop();
  EXPECT_EQ(aborts.count(item_id), 1);
}

const Row kRows[] = {
    {"waiting for input, cancelled on the control connection", State::kWaiting, Event::kControlCancel,
     LogLevel::kInfo, "was cancelled by the platform while its call was read: its call is ended", true, true},
    {"running, cancelled on the control connection", State::kRunning, Event::kControlCancel, LogLevel::kInfo,
     "Abort item id", true, true},
    {"waiting for input, cancelled on its call", State::kWaiting, Event::kCancelOnCall, LogLevel::kInfo,
     "Abort item id", true, true},
    {"finished, cancelled on its call", State::kFinished, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on its call after it finished", false, true},
    {"finished, cancelled on the control connection", State::kFinished, Event::kControlCancel, LogLevel::kInfo,
     "Abort item id", false, true},
    {"finished, ended with OK", State::kFinished, Event::kOkEnd, LogLevel::kDebug,
     "ended before its output reached the platform", false, true},
    {"waiting for input, ended with INTERNAL", State::kWaiting, Event::kInternalEnd, LogLevel::kDebug,
     "ended before its output reached the platform", false, false},
    {"finished, graceful stop", State::kFinished, Event::kStop, LogLevel::kWarning,
     "The runner's stop cut off the output of item", false, true},
    {"finished, forced stop", State::kFinished, Event::kForcedStop, LogLevel::kWarning,
     "The runner's stop cut off the output of item", false, true},
    {"running, graceful stop", State::kRunning, Event::kStop, LogLevel::kWarning,
     "The runner's stop cut off the output of item", false, true},
    {"finished, given up by the unread rule", State::kFinished, Event::kUnreadRule, LogLevel::kWarning,
     "Cancelling its call to free", true, true},
    {"finished, deadline", State::kFinished, Event::kDeadline, LogLevel::kDebug,
     "ended before its output reached the platform", false, false},
};

class CallLife : public ::testing::TestWithParam<Row> {};

TEST_P(CallLife, EveryEventEndsTheCall) { run_row(GetParam()); }

// Each row is a test of its own, named after its state and event.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool upper = true;
  for (const char c : std::string(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CallLife, ::testing::ValuesIn(kRows), row_name);

// A graceful stop lets the platform take an output that is going out: the platform takes it in
// only once the stop has begun to wait for it, and the item is not aborted, its call not
// cancelled, nothing reported lost.
TEST(GracefulStop, AnOutputThePlatformTakesWhileTheStopWaitsIsDelivered) {
  quorvane::LogCapture log(LogLevel::kDebug);
  AbortRecord aborts;
  const std::string item_id = fresh_id("going-out");
  std::atomic<int> work_calls{0};
  std::atomic<PlatformCall*> item_call{nullptr};
  RunnerHarness h;
  // Ample: the wait ends as the output goes out.
  h.runner->work_loop_timings.per_message_timeout = 60;
  h.runner->predict = [&](const RunnerItem&) { return one_text(std::string(1 << 20, 'x')); };
  const auto handler = [&](PlatformCall& call) {
    if (!call.read()) return;
    if (++work_calls != 1) {
      call.resume_reading();
      call.hang();
      return;
    }
    item_call = &call;
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
    call.wait_for_client_end(60s);
  };
  for (int i = 0; i < 2; ++i) h.platform.push_paused_stream_handler(handler);
  h.platform.set_stream_handler(handler);
  h.start();
  // Finished: the worker asks for new work while the call still holds the output.
  ASSERT_TRUE(eventually([&] { return work_calls.load() >= 2 && transport::StreamCall::process_queued_bytes() > 0; }));
  std::thread stop([&] { h.stop(); });
  const bool waited = eventually([&] { return log.contains("letting the outputs of finished items go out"); });
  item_call.load()->resume_reading();
  stop.join();
  EXPECT_TRUE(waited) << "the stop did not wait for the output";
  EXPECT_EQ(aborts.count(item_id), 0);
  // The output went out before the stop returned; the platform's server takes it in meanwhile.
  ASSERT_TRUE(h.platform.wait_until([&] { return !results_of(*item_call.load()).empty(); }));
  const auto results = results_of(*item_call.load());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].runner_item_id(), item_id);
  EXPECT_FALSE(item_call.load()->client_cancelled());
  EXPECT_FALSE(log.contains("stop cut off"));
}

}  // namespace
