// The life of a work call, row by row of its table (work_loop/call_life.h), end to end against the
// fake platform (real gRPC on 127.0.0.1) with the runner's control connection: a call in one state
// (its item running, its item's output waiting for room, a stream item waiting for its next input,
// a finished item whose output the platform does not read) meets one event (the platform's
// cancellation on the control connection or on the call, of the call's own item, of another or of
// none; its end with OK or with a status the runner does not recover from, the runner's stop or
// forced stop, the unread rule, the deadline). Every row checks what the table says happens to the
// poll, the item's abort, the queued bytes and the log; a cancellation of another item, or of none,
// leaves the call and its item alone, and their output still reaches the platform.
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/transport/cancellation_notice.h"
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
  kBlocked,   // a generate item whose next output waits for room: the platform reads none of them
  kWaiting,   // a stream item whose model waits for its next input; its first output was read
  kFinished,  // a predict item that is finished; the platform reads none of its 1 MiB output
  kStreamBlocked,  // a stream item whose next output waits for room: the platform reads none of them
  // a predict item whose output waits for room behind another item's output, which the platform
  // does not read (on the poll's call before)
  kPredictBehindUnread,
};

enum class Event {
  kControlCancel,  // the platform cancels the item on the control connection, keeping the call open
  kCancelOnCall,   // the platform cancels the item on the call itself, keeping it open
  kOkEnd,          // the platform ends the call with OK
  kInternalEnd,    // the platform ends the call with INTERNAL, a status the runner does not recover from
  kUnauthenticatedEnd,  // the same with UNAUTHENTICATED
  kUnavailableEnd,      // the platform ends the call with UNAVAILABLE, a status the runner recovers from
  kStop,           // the runner's graceful stop
  kForcedStop,     // the runner's forced stop
  kUnreadRule,     // the next item's output waits for room: the unread finished call is given up
  kDeadline,       // the call's deadline passes
};

// What the platform sends on the item's call before the event (twice, but a stream's input).
enum class Behind {
  kNothing,
  kStatusOnly,  // a response with a status and no item
  kSameItem,    // the item's delivery again
  kNextInput,   // the stream's next input, which its model does not take while its output waits
};

// Whose item a cancellation names.
enum class Whose {
  kOwn,      // the call's own item
  kAnother,  // an item that was never served
  kNone,     // no item: an empty id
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
  Whose whose = Whose::kOwn;
  Behind behind = Behind::kNothing;
  int polls = 1;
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
  const std::string other_id = fresh_id("life-other");
  const std::string blocker_id = fresh_id("life-unread");
  // A status the runner does not recover from: it ends the runner.
  const bool status_end = row.event == Event::kInternalEnd || row.event == Event::kUnauthenticatedEnd;
  // The call that carries the item, and the one that carries the next: a predict item that waits
  // behind another's output comes after that one.
  const int item_n = row.state == State::kPredictBehindUnread ? 2 : 1;
  // The id that the event's cancellation names.
  const std::string cancelled_id =
      row.whose == Whose::kOwn ? item_id : (row.whose == Whose::kAnother ? other_id : std::string());
  // Another item's cancellation, or one of none: the call and its item go on.
  const bool stays = row.whose != Whose::kOwn;
  std::atomic<bool> fire_control{false};
  std::atomic<bool> fire_call{false};
  std::atomic<bool> model_running{false};
  std::atomic<bool> model_saw_event{false};
  std::atomic<int> produced{0};
  std::atomic<int> work_calls{0};
  // The item's call as the platform sees it (the platform keeps it as long as it lives).
  std::atomic<PlatformCall*> item_call{nullptr};
  // Declared after what its platform's handlers use: its platform goes first.
  RunnerHarness h({.polls = row.polls, .control_connection = true});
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
  // A generate item's outputs pass the bound at once; the worker says so after one wait.
  constexpr size_t kBlockedOutput = 256u << 10;
  constexpr int kBlockedOutputs = 16;
  // The unread output leaves room to ask for work, none for the item's output.
  constexpr size_t kBlockerOutput = 768u << 10;
  constexpr size_t kBehindOutput = 512u << 10;
  if (row.state == State::kBlocked || row.state == State::kStreamBlocked || row.state == State::kPredictBehindUnread) {
    h.runner->work_loop_timings.max_queued_send_bytes = 1 << 20;
    h.runner->work_loop_timings.per_message_timeout = 0.05;
  }
  if (row.event == Event::kDeadline) h.runner->work_loop_timings.request_stream_total_timeout = 1.5;
  // A graceful stop gives the unread output one receive budget to go out before it cuts it off.
  if (row.event == Event::kStop) h.runner->work_loop_timings.per_message_timeout = 0.5;

  // The runner has taken the event in: the item (or the other one) is recorded as cancelled, a
  // cancellation of none is warned of, or the runner has taken in the cancel of its call by the
  // stop.
  auto event_taken_in = [&] {
    if (status_end || row.event == Event::kUnavailableEnd) return quorvane_protocol::testing::a_registered_call_has_ended(*h.runner);
    if (row.event == Event::kStop) {
      return runner::RunnerContext(*h.runner).is_stop().load() &&
             quorvane_protocol::testing::every_registered_call_has_ended(*h.runner);
    }
    if (row.whose == Whose::kNone) return log.contains("names no item");
    return cancellation::_is_recently_aborted(cancelled_id);
  };
  h.runner->predict = [&](const RunnerItem& item) {
    if (item.id() == blocker_id) return one_text(std::string(kBlockerOutput, 'u'));
    if (item.id() != item_id) return one_text("next");
    if (row.state == State::kFinished) return one_text(std::string(output_bytes, 'x'));
    if (row.state == State::kPredictBehindUnread) return one_text(std::string(kBehindOutput, 'w'));
    model_running = true;
    // The model runs until the event has reached the runner, which it does while the model runs.
    model_saw_event = eventually(event_taken_in);
    return one_text("done");
  };
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    // Stops once its item is aborted, as a model's abort callback would have it.
    for (int i = 0; i < kBlockedOutputs && !cancellation::_is_recently_aborted(item_id); ++i) {
      ++produced;
      co_yield one_text(std::string(kBlockedOutput, 'g'));
    }
  };
  h.runner->stream = [&](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    bool first = true;
    while (auto item = items.next()) {
      if (row.state != State::kStreamBlocked || !first) {
        co_yield one_text("seen");
        continue;
      }
      first = false;
      for (int i = 0; i < kBlockedOutputs && !cancellation::_is_recently_aborted(item_id); ++i) {
        ++produced;
        co_yield one_text(std::string(kBlockedOutput, 's'));
      }
    }
  };
  // What the platform sends on the item's call before the event.
  auto write_behind = [&](PlatformCall& call, api::RunnerMethodType method) {
    api::MultiRunnerItemResponse status_only;
    status_only.mutable_status()->set_code(api::SUCCESS);
    switch (row.behind) {
      case Behind::kNothing:
        break;
      case Behind::kStatusOnly:
        call.write(status_only);
        call.write(status_only);
        break;
      case Behind::kSameItem:
        call.write(quorvane::testing::work_item_response(item_id, method));
        call.write(quorvane::testing::work_item_response(item_id, method));
        break;
      case Behind::kNextInput:
        call.write(quorvane::testing::work_item_response(item_id, method));
        break;
    }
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
      if (wait_for(call, fire_control)) call.write(quorvane::testing::cancellation_response(cancelled_id));
      call.hang();
      return;
    }
    const int n = ++work_calls;
    const bool unread = n == 1 && (row.state == State::kFinished || row.state == State::kBlocked ||
                                   row.state == State::kStreamBlocked || row.state == State::kPredictBehindUnread);
    if (!unread) call.resume_reading();
    if (n == 1 && row.state == State::kPredictBehindUnread) {
      call.write(quorvane::testing::work_item_response(blocker_id, api::UNARY_UNARY));
      call.hang();
      return;
    }
    if (n == item_n + 1 && row.poll_goes_on) {
      call.write(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY));
      call.wait_for_client_end();
      return;
    }
    if (n != item_n) {
      call.hang();
      return;
    }
    item_call = &call;
    const api::RunnerMethodType method =
        row.state == State::kWaiting || row.state == State::kStreamBlocked ? api::STREAMING_STREAMING
        : row.state == State::kBlocked                                    ? api::UNARY_STREAMING
                                                                          : api::UNARY_UNARY;
    call.write(quorvane::testing::work_item_response(item_id, method));
    if (row.state == State::kWaiting) call.read();  // the first output
    if (!wait_for(call, fire_call)) return;
    write_behind(call, method);
    if (row.event == Event::kOkEnd) return;
    if (status_end) {
      call.finish(row.event == Event::kInternalEnd ? grpc::StatusCode::INTERNAL : grpc::StatusCode::UNAUTHENTICATED,
                  "broken");
      return;
    }
    if (row.event == Event::kUnavailableEnd) {
      call.finish(grpc::StatusCode::UNAVAILABLE, "going away");
      return;
    }
    if (row.event == Event::kCancelOnCall) call.write(quorvane::testing::cancellation_response(cancelled_id));
    if (!stays) {
      call.hang();
      return;
    }
    // The item goes on: once the runner has taken the cancellation in, a stream gets its next input
    // and its end, and the platform reads what it did not.
    if (!eventually(event_taken_in)) return;
    if (row.state == State::kWaiting) {
      call.write(quorvane::testing::work_item_response(item_id, method));
      api::MultiRunnerItemResponse end;
      end.mutable_status()->set_code(api::RUNNER_STREAM_END);
      call.write(end);
    }
    if (unread) call.resume_reading();
    call.wait_for_client_end();
    call.hang();
  };
  // The control call and the work calls that may come before the next item's (one a poll, and the
  // item's poll's next), in whichever order they come, take in their first message and nothing more
  // until their handler says: the finished item's call never does.
  for (int i = 0; i < row.polls + 2; ++i) h.platform.push_paused_stream_handler(handler);
  h.platform.set_stream_handler(handler);

  h.start();
  ASSERT_TRUE(eventually([&] { return item_call.load() != nullptr; }));
  // The state.
  switch (row.state) {
    case State::kRunning:
      ASSERT_TRUE(eventually([&] { return model_running.load(); }));
      break;
    case State::kBlocked:
    case State::kStreamBlocked:
    case State::kPredictBehindUnread:
      // The worker waits for room for the model's next output.
      ASSERT_TRUE(eventually([&] { return log.contains("Holding the model until they go out"); }));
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
  const int builds_before_event = h.stub_builds();
  // The event.
  switch (row.event) {
    case Event::kControlCancel:
      fire_control = true;
      break;
    case Event::kCancelOnCall:
    case Event::kOkEnd:
    case Event::kInternalEnd:
    case Event::kUnauthenticatedEnd:
    case Event::kUnavailableEnd:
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

  if (stays) {
    // The call and its item go on: the item's outputs, all of them, reach the platform, and the
    // call ends as the item's end has it; another item's cancellation aborts that item.
    if (row.whose == Whose::kAnother) {
      EXPECT_TRUE(eventually([&] { return aborts.count(other_id) == 1; })) << "the other item was not aborted";
    }
    const size_t expected_results = row.state == State::kWaiting   ? 2
                                    : row.state == State::kBlocked ? kBlockedOutputs
                                                                   : 1;
    EXPECT_TRUE(h.platform.wait_until([&] { return item_call.load()->client_half_closed(); }))
        << "the item did not end its side of the call";
    const auto results = results_of(*item_call.load());
    EXPECT_EQ(results.size(), expected_results);
    if (row.state == State::kFinished && !results.empty()) {
      const auto texts = quorvane_protocol::testing::texts_of(results[0].runner_item_outputs(0));
      EXPECT_EQ(texts, std::vector<std::string>{std::string(output_bytes, 'x')}) << "the output was cut";
    }
    EXPECT_FALSE(item_call.load()->client_cancelled()) << "the call was cancelled";
  } else {
    // The call ends, and with it what it held.
    EXPECT_TRUE(h.platform.wait_until([&] { return item_call.load()->done(); })) << "the call was not ended";
  }
  // The unread output that the item waited behind stays, for the unread rule to give up.
  const size_t left_queued = row.state == State::kPredictBehindUnread ? kBlockerOutput + kBlockerOutput / 8 + 1024 : 0;
  EXPECT_TRUE(eventually([&] { return transport::StreamCall::process_queued_bytes() <= left_queued; }))
      << transport::StreamCall::process_queued_bytes() << " bytes still queued";
  // The item is aborted, once, unless the event named another item or none.
  if (!stays) {
    EXPECT_TRUE(eventually([&] { return aborts.count(item_id) > 0; })) << "the item was not aborted";
  }
  // A running model learns of the event while it runs, not once it returns.
  if (row.state == State::kRunning) {
    EXPECT_TRUE(model_saw_event.load()) << "the model never learnt of the event";
  }
  // A model held by its output's wait for room is let go once its item is cancelled.
  if ((row.state == State::kBlocked || row.state == State::kStreamBlocked) && !stays) {
    EXPECT_LT(produced.load(), kBlockedOutputs);
  }
  // What a predict or generate item does not take is dropped, said once for its call.
  if (row.behind == Behind::kStatusOnly || row.behind == Behind::kSameItem) {
    EXPECT_TRUE(eventually([&] {
      return log.count("The platform sent a response that is not a cancellation on the call of item " + item_id) == 1;
    })) << "the dropped responses were not said once";
  }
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
      if (line.find(row.says) != std::string::npos && line.find(item_id) != std::string::npos &&
          line.find(cancelled_id) != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "no line: " << row.says;
  // A status the runner does not recover from stops it, whatever the state of the call it ends,
  // and start raises it.
  if (status_end) {
    EXPECT_TRUE(eventually([&] { return runner::RunnerContext(*h.runner).is_stop().load(); }))
        << "the runner went on";
    EXPECT_TRUE(log.contains("Encountered a non-recoverable gRPC error"));
    EXPECT_TRUE(eventually([&] { return log.contains("Stopping the runner: polling thread"); }));
  }
  if (row.quiet) {
    EXPECT_EQ(log.messages(LogLevel::kError), std::vector<std::string>{});
    // A stop's cancel of the poll's call counts one.
    if (row.event != Event::kStop && row.event != Event::kForcedStop) {
      EXPECT_EQ(h.runner->conn_error_count(), 0);
    }
  }
  // A status the runner recovers from has the effect it has when a read finds it: a connection
  // error counted, the channel built anew, and the poll goes on.
  if (row.event == Event::kUnavailableEnd) {
    EXPECT_TRUE(log.contains("Encountered a recoverable gRPC error: UNAVAILABLE"));
    EXPECT_EQ(h.stub_builds(), builds_before_event + 1);
  }
  const std::exception_ptr start_error = h.stop();
  if (status_end) {
    try {
      if (start_error) std::rethrow_exception(start_error);
      ADD_FAILURE() << "start did not raise the status";
    } catch (const runtime::GrpcError& error) {
      EXPECT_EQ(error.code(), row.event == Event::kInternalEnd ? grpc::StatusCode::INTERNAL
                                                              : grpc::StatusCode::UNAUTHENTICATED);
    } catch (...) {
      ADD_FAILURE() << "start raised another error";
    }
  }
  EXPECT_EQ(aborts.count(item_id), stays ? 0 : 1);
  if (row.whose == Whose::kAnother) {
    EXPECT_EQ(aborts.count(other_id), 1);
  }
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
    {"running, cancelled on its call", State::kRunning, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on its call while it ran", true, true},
    {"output waiting for room, cancelled on its call", State::kBlocked, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on its call while it ran", true, true},
    {"output waiting for room, cancelled on the control connection", State::kBlocked, Event::kControlCancel,
     LogLevel::kInfo, "Abort item id", true, true},
    {"running, another item cancelled on its call", State::kRunning, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on the call of item", true, true, Whose::kAnother},
    {"running, no item cancelled on its call", State::kRunning, Event::kCancelOnCall, LogLevel::kWarning,
     "names no item", true, true, Whose::kNone},
    {"output waiting for room, another item cancelled on its call", State::kBlocked, Event::kCancelOnCall,
     LogLevel::kInfo, "was cancelled by the platform on the call of item", true, true, Whose::kAnother},
    {"waiting for input, another item cancelled on its call", State::kWaiting, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on the call of item", true, true, Whose::kAnother},
    {"waiting for input, no item cancelled on its call", State::kWaiting, Event::kCancelOnCall, LogLevel::kWarning,
     "names no item", true, true, Whose::kNone},
    {"finished, another item cancelled on its call", State::kFinished, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on the call of item", true, true, Whose::kAnother},
    {"finished, no item cancelled on its call", State::kFinished, Event::kCancelOnCall, LogLevel::kWarning,
     "names no item", true, true, Whose::kNone},
    // Behind what the model does not take: the call reads on and takes the cancellation at once.
    {"running, cancelled on its call behind a status-only response", State::kRunning, Event::kCancelOnCall,
     LogLevel::kInfo, "was cancelled by the platform on its call while it ran", true, true, Whose::kOwn,
     Behind::kStatusOnly},
    {"output waiting for room, cancelled on its call behind its item again", State::kBlocked, Event::kCancelOnCall,
     LogLevel::kInfo, "was cancelled by the platform on its call while it ran", true, true, Whose::kOwn,
     Behind::kSameItem},
    {"stream output waiting for room, cancelled on its call behind its next input", State::kStreamBlocked,
     Event::kCancelOnCall, LogLevel::kInfo, "was cancelled by the platform on its call while it ran", true, true,
     Whose::kOwn, Behind::kNextInput},
    {"predict output waiting behind an unread one, cancelled on its call behind a status-only response",
     State::kPredictBehindUnread, Event::kCancelOnCall, LogLevel::kInfo,
     "was cancelled by the platform on its call while it ran", true, true, Whose::kOwn, Behind::kStatusOnly},
    // A status the runner does not recover from, whichever way the worker learns of it.
    {"running, ended with INTERNAL", State::kRunning, Event::kInternalEnd, LogLevel::kDebug, "The call of item",
     false, false},
    {"output waiting for room, ended with INTERNAL", State::kBlocked, Event::kInternalEnd, LogLevel::kDebug,
     "The call of item", false, false},
    {"output waiting for room, ended with UNAUTHENTICATED", State::kBlocked, Event::kUnauthenticatedEnd,
     LogLevel::kDebug, "The call of item", false, false},
    {"stream output waiting for room, ended with UNAUTHENTICATED", State::kStreamBlocked, Event::kUnauthenticatedEnd,
     LogLevel::kDebug, "The call of item", false, false},
    {"predict output waiting behind an unread one, ended with INTERNAL", State::kPredictBehindUnread,
     Event::kInternalEnd, LogLevel::kDebug, "The call of item", false, false},
    {"output waiting for room, ended with UNAVAILABLE", State::kBlocked, Event::kUnavailableEnd, LogLevel::kDebug,
     "The call of item", true, false},
    {"predict output waiting behind an unread one, ended with UNAVAILABLE", State::kPredictBehindUnread,
     Event::kUnavailableEnd, LogLevel::kDebug, "The call of item", true, false},
    {"running, ended with UNAVAILABLE", State::kRunning, Event::kUnavailableEnd, LogLevel::kDebug,
     "The call of item", true, false},
    {"stream output waiting for room, ended with UNAVAILABLE", State::kStreamBlocked, Event::kUnavailableEnd,
     LogLevel::kDebug, "The call of item", true, false},
    {"waiting for input, ended with UNAVAILABLE", State::kWaiting, Event::kUnavailableEnd, LogLevel::kDebug,
     "ended before its output reached the platform", true, false},
    {"output waiting for room at 3 polls, ended with INTERNAL", State::kBlocked, Event::kInternalEnd,
     LogLevel::kDebug, "The call of item", false, false, Whose::kOwn, Behind::kNothing, 3},
    {"running at 3 polls, ended with UNAUTHENTICATED", State::kRunning, Event::kUnauthenticatedEnd, LogLevel::kDebug,
     "The call of item", false, false, Whose::kOwn, Behind::kNothing, 3},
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

// The platform cancels, on the call of a finished item whose output it has not read, a stream
// item that another poll serves and whose model waits for its next input: that stream is aborted,
// once, as the same cancellation on the control connection would have it (its call ends at once,
// quietly, and its poll asks for new work), and the finished item's call is left alone: its output
// reaches the platform whole and the item is not aborted.
TEST(AnotherItemsCancellation, EndsALiveStreamOnAnotherPollAndLeavesTheCallAlone) {
  quorvane::LogCapture log(LogLevel::kDebug);
  AbortRecord aborts;
  const std::string stream_id = fresh_id("other-poll-stream");
  const std::string item_id = fresh_id("unread-predict");
  constexpr size_t kOutput = 1u << 20;
  std::atomic<PlatformCall*> stream_call{nullptr};
  std::atomic<PlatformCall*> item_call{nullptr};
  std::atomic<int> work_calls{0};
  std::atomic<bool> fire{false};
  RunnerHarness h(RunnerHarness::with_polls(2));
  h.clock->cap_sleeps(50ms);
  h.runner->predict = [&](const RunnerItem&) { return one_text(std::string(kOutput, 'x')); };
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("seen");
  };
  const auto handler = [&](PlatformCall& call) {
    if (!call.read()) return;
    const int n = ++work_calls;
    if (n == 1) {
      call.resume_reading();
      stream_call = &call;
      call.write(quorvane::testing::work_item_response(stream_id, api::STREAMING_STREAMING));
      call.hang();
      return;
    }
    if (n != 2) {
      call.resume_reading();
      call.hang();
      return;
    }
    item_call = &call;
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
    while (!fire.load()) {
      if (call.wait_for_cancel(5ms)) return;
    }
    call.write(quorvane::testing::cancellation_response(stream_id));
    if (!eventually([&] { return aborts.count(stream_id) > 0; })) return;
    call.resume_reading();
    call.wait_for_client_end();
    call.hang();
  };
  for (int i = 0; i < 2; ++i) h.platform.push_paused_stream_handler(handler);
  h.platform.set_stream_handler(handler);
  h.start();
  // The stream waits for its next input, and the predict item is finished, its output unread.
  ASSERT_TRUE(h.platform.wait_until([&] { return stream_call.load() && results_of(*stream_call.load()).size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return item_call.load() && work_calls.load() >= 3 && transport::StreamCall::process_queued_bytes() > 0;
  }));
  fire = true;

  EXPECT_TRUE(eventually([&] { return aborts.count(stream_id) == 1; })) << "the stream was not aborted";
  EXPECT_TRUE(h.platform.wait_until([&] { return stream_call.load()->done(); })) << "the stream's call was not ended";
  EXPECT_TRUE(stream_call.load()->client_cancelled());
  // Both polls ask for new work.
  EXPECT_NE(h.platform.wait_for_stream_call(4), nullptr) << "the stream's poll did not go on";
  EXPECT_TRUE(h.platform.wait_until([&] { return item_call.load()->client_half_closed(); }));
  const auto results = results_of(*item_call.load());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(quorvane_protocol::testing::texts_of(results[0].runner_item_outputs(0)),
            std::vector<std::string>{std::string(kOutput, 'x')});
  EXPECT_FALSE(item_call.load()->client_cancelled());
  EXPECT_TRUE(log.contains("Item " + stream_id + " was cancelled by the platform on the call of item " + item_id));
  EXPECT_EQ(log.messages(LogLevel::kError), std::vector<std::string>{});
  EXPECT_EQ(h.runner->conn_error_count(), 0);
  h.stop();
  EXPECT_EQ(aborts.count(stream_id), 1);
  EXPECT_EQ(aborts.count(item_id), 0);
}

// A stream item without an id: the cancellation of another item on its call aborts that item,
// and one that names no item cancels nothing; either way its next input is answered.
TEST(AnotherItemsCancellation, LeavesTheCallOfAnItemWithoutAnIdAlone) {
  for (const bool names_one : {true, false}) {
    SCOPED_TRACE(names_one ? "another item" : "no item");
    quorvane::LogCapture log(LogLevel::kDebug);
    AbortRecord aborts;
    const std::string other_id = names_one ? fresh_id("no-id-other") : std::string();
    std::atomic<int> calls{0};
    RunnerHarness h;
    h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      while (auto item = items.next()) co_yield one_text("seen");
    };
    h.platform.set_stream_handler([&](PlatformCall& call) {
      if (!call.read() || ++calls != 1) {
        call.hang();
        return;
      }
      call.write(quorvane::testing::work_item_response("", api::STREAMING_STREAMING));
      call.read();
      call.write(quorvane::testing::cancellation_response(other_id));
      call.write(quorvane::testing::work_item_response("", api::STREAMING_STREAMING));
      api::MultiRunnerItemResponse end;
      end.mutable_status()->set_code(api::RUNNER_STREAM_END);
      call.write(end);
      call.wait_for_client_end();
      call.hang();
    });
    h.start();
    const auto call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(h.platform.wait_until([&] { return call->client_half_closed(); }));
    EXPECT_EQ(results_of(*call).size(), 2u);
    EXPECT_FALSE(call->client_cancelled());
    if (names_one) {
      EXPECT_TRUE(eventually([&] { return aborts.count(other_id) == 1; }));
    } else {
      // Said by the report the call hands to the library's thread.
      EXPECT_TRUE(eventually([&] { return log.contains("names no item"); }));
    }
    h.stop();
  }
}

// Bounded stress: generate items whose outputs may wait for room, each meeting on its call, at a
// random moment (before its first output, while its outputs wait, as it finishes, after), the
// cancellation of its own item or of another. An own item is aborted exactly once whatever the
// moment; another item's cancellation aborts that item once and leaves the call's item whole: all
// its outputs arrive and it is never aborted. The poll serves every item, and no byte stays queued.
TEST(CallLifeStress, CancellationsAtRandomMomentsAbortOnlyTheItemTheyName) {
  constexpr int kItems = 30;
  constexpr size_t kOutput = 64u << 10;
  AbortRecord aborts;
  const std::string prefix = fresh_id("stress");
  auto item_of = [&](int n) { return prefix + "-" + std::to_string(n); };
  auto other_of = [&](int n) { return prefix + "-" + std::to_string(n) + "-other"; };
  struct Plan {
    bool own = false;
    int outputs = 1;
  };
  std::mutex mu;
  std::mt19937 random(20261217);
  std::vector<Plan> plans(kItems + 1);
  std::vector<PlatformCall*> calls(kItems + 1, nullptr);
  std::atomic<int> work_calls{0};
  RunnerHarness h;
  h.clock->cap_sleeps(50ms);
  // A few outputs fill the bound: later ones wait for room while the platform does not read.
  h.runner->work_loop_timings.max_queued_send_bytes = 256u << 10;
  h.runner->work_loop_timings.per_message_timeout = 0.05;
  h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
    const int outputs = std::stoi(quorvane_protocol::testing::input_texts(item)[0]);
    for (int i = 0; i < outputs && !cancellation::_is_recently_aborted(item.id()); ++i) {
      co_yield one_text(std::string(kOutput, 'g'));
    }
  };
  // Each call's platform reads nothing beyond the start message until its handler says.
  const auto handler = [&](PlatformCall& call) {
    if (!call.read()) return;
    const int n = ++work_calls;
    if (n > kItems) {
      call.hang();
      return;
    }
    Plan plan;
    int delay_ms = 0;
    bool read_first = false;
    {
      std::lock_guard lock(mu);
      plan.own = random() % 2 == 0;
      plan.outputs = 1 + static_cast<int>(random() % 8);
      delay_ms = static_cast<int>(random() % 25);
      read_first = random() % 3 == 0;
      plans[n] = plan;
      calls[n] = &call;
    }
    auto item = quorvane::testing::work_item_response(item_of(n), api::UNARY_STREAMING);
    item.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()
        ->mutable_text()->set_raw(std::to_string(plan.outputs));
    if (read_first) call.resume_reading();
    call.write(item);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    call.write(quorvane::testing::cancellation_response(plan.own ? item_of(n) : other_of(n)));
    call.resume_reading();
    // Kept open until the runner ends its side or cancels the call.
    call.wait_for_client_end(20s);
    call.hang();
  };
  for (int i = 0; i < kItems; ++i) h.platform.push_paused_stream_handler(handler);
  h.platform.set_stream_handler(handler);
  h.start();
  ASSERT_NE(h.platform.wait_for_stream_call(kItems + 1, 60s), nullptr) << "the poll did not serve every item";
  for (int n = 1; n <= kItems; ++n) {
    SCOPED_TRACE(item_of(n));
    const Plan plan = [&] {
      std::lock_guard lock(mu);
      return plans[n];
    }();
    if (plan.own) {
      EXPECT_TRUE(eventually([&] { return aborts.count(item_of(n)) == 1; })) << "not aborted";
    } else {
      EXPECT_TRUE(eventually([&] { return aborts.count(other_of(n)) == 1; })) << "the other item was not aborted";
      PlatformCall* call = calls[n];
      EXPECT_TRUE(h.platform.wait_until([&] { return call->client_half_closed(); }));
      EXPECT_EQ(results_of(*call).size(), static_cast<size_t>(plan.outputs)) << "outputs were lost";
      EXPECT_FALSE(call->client_cancelled());
    }
  }
  EXPECT_TRUE(eventually([] { return transport::StreamCall::process_queued_bytes() == 0; }));
  h.stop();
  for (int n = 1; n <= kItems; ++n) {
    EXPECT_EQ(aborts.count(item_of(n)), plans[n].own ? 1 : 0) << item_of(n);
  }
}

// A cancellation that names an item id longer than the 4096 bytes a cancellation is read up to is
// taken on no road, wherever it comes: on the call of the running item it names (a stream item's,
// among its inputs; a generate item's), on the control connection, or as the first reply of a call.
// It is said once, nothing is cancelled or recorded, and the item it names goes on: all its
// outputs reach the platform.
TEST(LongIds, ACancellationNamingAnIdOver4096BytesIsTakenOnNoRoad) {
  enum class Road { kStreamsCall, kGeneratesCall, kControlConnection, kFirstReply };
  struct Case {
    const char* name;
    Road road;
    const char* says;
  };
  const Case cases[] = {
      {"on a stream item's call", Road::kStreamsCall, transport::kCancelledIdTooLongText},
      {"on a generate item's call", Road::kGeneratesCall, transport::kCancelledIdTooLongText},
      {"on the control connection", Road::kControlConnection,
       "Cancellation received on control connection names an item id longer than 4096 bytes: it is not read, "
       "nothing is cancelled"},
      {"as the first reply of a call", Road::kFirstReply, transport::kCancelledIdTooLongText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane::LogCapture log(LogLevel::kDebug);
    AbortRecord aborts;
    const std::string item_id = fresh_id("long-" + std::string(transport::kMaxCancelledItemIdBytes, 'l'));
    const bool stream = c.road != Road::kGeneratesCall;
    std::atomic<bool> fire_control{false};
    std::atomic<int> work_calls{0};
    std::atomic<PlatformCall*> item_call{nullptr};
    RunnerHarness h({.control_connection = true});
    h.clock->cap_sleeps(50ms);
    h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      while (auto item = items.next()) co_yield one_text("seen");
    };
    h.runner->generate = [](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < 3; ++i) co_yield one_text("word");
    };
    h.platform.set_stream_handler([&](PlatformCall& call) {
      const auto first = call.read();
      if (!first) return;
      if (first->runner_id().rfind("control-", 0) == 0) {
        while (!fire_control.load()) {
          if (call.wait_for_cancel(5ms)) return;
        }
        call.write(quorvane::testing::cancellation_response(item_id));
        call.hang();
        return;
      }
      const int n = ++work_calls;
      if (c.road == Road::kFirstReply && n == 1) {
        call.write(quorvane::testing::cancellation_response(item_id));
        call.hang();
        return;
      }
      if (n != (c.road == Road::kFirstReply ? 2 : 1)) {
        call.hang();
        return;
      }
      item_call = &call;
      const auto method = stream ? api::STREAMING_STREAMING : api::UNARY_STREAMING;
      call.write(quorvane::testing::work_item_response(item_id, method));
      if (c.road == Road::kGeneratesCall) call.write(quorvane::testing::cancellation_response(item_id));
      if (stream) {
        call.read();  // the first answer
        if (c.road == Road::kStreamsCall) call.write(quorvane::testing::cancellation_response(item_id));
        if (c.road == Road::kControlConnection) {
          fire_control = true;
          if (!eventually([&] { return log.contains(c.says); })) return;
        }
        call.write(quorvane::testing::work_item_response(item_id, method));
        api::MultiRunnerItemResponse end;
        end.mutable_status()->set_code(api::RUNNER_STREAM_END);
        call.write(end);
      }
      call.wait_for_client_end();
      call.hang();
    });
    h.start();
    ASSERT_TRUE(eventually([&] { return item_call.load() != nullptr; }));
    EXPECT_TRUE(h.platform.wait_until([&] { return item_call.load()->client_half_closed(); }))
        << "the item did not end its side of the call";
    EXPECT_EQ(results_of(*item_call.load()).size(), stream ? 2u : 3u);
    EXPECT_FALSE(item_call.load()->client_cancelled());
    EXPECT_TRUE(eventually([&] { return log.count(c.says) == 1; })) << "not said once: " << c.says;
    EXPECT_FALSE(log.contains("that is not a cancellation"));
    h.stop();
    EXPECT_EQ(aborts.count(item_id), 0);
    EXPECT_FALSE(cancellation::_is_recently_aborted(item_id));
  }
}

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
