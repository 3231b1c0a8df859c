// A later delivery of an item that was aborted, end to end against the fake platform (real gRPC on
// 127.0.0.1): an item the runner gave up itself, because its call ended before its outputs reached
// the platform, is served again when the platform retries it; one the platform cancelled is not,
// and a call that still speaks of it is cancelled at once. The platform's cancellation of an item
// whose output waits for room is no error.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/cancellation/item_abort.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "tests/support/abort_record.h"
#include "tests/support/fake_platform.h"
#include "tests/support/item_ids.h"
#include "tests/support/runner_harness.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::AbortRecord;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::RunnerHarness;
using runtime::Generator;

// The item's outputs the platform received on a call (the stream-start message left out).
size_t outputs_for(const PlatformCall& call, const std::string& item_id) {
  size_t n = 0;
  for (const auto& request : call.requests()) n += request.runner_item_id() == item_id ? 1 : 0;
  return n;
}

// The platform retries an item whose first call ended before the runner's outputs reached it. The
// runner gave that delivery up (the item is aborted once, for the call that ended); the retry is a
// new delivery, served in full on its own call, and the poll goes on to the next item. Two ways the
// runner gives a delivery up: a generate item whose call the platform ends while the model still
// produces, and a finished predict item whose output the platform never reads, whose call the
// runner cancels when the next call's messages wait for room.
TEST(WorkLoopRedelivery, AnItemTheRunnerGaveUpIsServedWhenThePlatformDeliversItAgain) {
  constexpr int kOutputs = 15;
  constexpr std::size_t kBound = 1 << 20;
  for (const bool unread_call : {false, true}) {
    SCOPED_TRACE(unread_call ? "finished predict item whose call the platform never read"
                             : "generate item whose call the platform ended");
    quorvane::LogCapture log(quorvane::LogLevel::kInfo);
    RunnerHarness h;
    h.clock->cap_sleeps(50ms);
    const std::string item_id = fresh_id(unread_call ? "unread" : "ended");
    const std::string next_id = fresh_id("next");
    AbortRecord aborts;
    std::atomic<int> attempts{0};
    std::shared_ptr<PlatformCall> first_call;
    if (unread_call) {
      h.runner->work_loop_timings.max_queued_send_bytes = kBound;
      h.runner->work_loop_timings.per_message_timeout = 0.02;
      h.runner->work_loop_timings.unread_call_timeout = 0.1;
      // A write in flight gets no allowance: the platform takes none of it.
      h.runner->work_loop_timings.min_read_rate = 1e9;
      h.runner->predict = [&](const RunnerItem& item) {
        // Only the first delivery's output passes the bound: the others are read as they come, and a
        // loaded machine must not make a platform that reads them look like one that does not.
        const bool first = item.id() == item_id && ++attempts == 1;
        return one_text(std::string(first ? 3 * kBound : 1024, 'x'));
      };
      // Takes in the stream-start message and nothing more.
      h.platform.push_paused_stream_handler([&](PlatformCall& call) {
        call.read();
        call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
        call.hang();
      });
    } else {
      h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
        const int attempt = item.id() == item_id ? ++attempts : 0;
        for (int i = 0; i < kOutputs; ++i) {
          // The first delivery's call has ended before its third output.
          if (attempt == 1 && i == 2) eventually([&] { return first_call && first_call->done(); });
          co_yield one_text("output " + std::to_string(i));
        }
      };
      // The platform ends the call with an error: an end with OK that comes before the runner's
      // writes cannot be told, on the runner's side, from one that comes after the platform read them.
      h.platform.push_stream_handler([&](PlatformCall& call) {
        call.read();
        call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
        call.read();
        call.read();
        call.finish(grpc::StatusCode::UNAVAILABLE, "gone");
      });
    }
    // The retry, then the next item.
    for (const std::string& id : {item_id, next_id}) {
      h.platform.push_stream_handler([id, unread_call](PlatformCall& call) {
        call.read();
        call.write(quorvane::testing::work_item_response(id, unread_call ? api::UNARY_UNARY : api::UNARY_STREAMING));
        call.wait_for_client_end();
      });
    }
    h.start();
    first_call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(first_call, nullptr);
    const auto retry = h.platform.wait_for_stream_call(2);
    ASSERT_NE(retry, nullptr);
    ASSERT_TRUE(h.platform.wait_until([&] { return retry->client_half_closed() || retry->done(); }))
        << "the retry was not answered";
    EXPECT_EQ(outputs_for(*retry, item_id), unread_call ? 1u : static_cast<size_t>(kOutputs));
    EXPECT_FALSE(retry->client_cancelled());
    EXPECT_EQ(attempts.load(), 2);
    const auto next = h.platform.wait_for_stream_call(3);
    ASSERT_NE(next, nullptr) << "the poll did not go on";
    ASSERT_TRUE(h.platform.wait_until([&] { return outputs_for(*next, next_id) > 0; }));
    // Aborted once, for the delivery it gave up; the retry ran to its end. A loss that the call
    // reports only once the retry runs aborts nothing: the callback would reach the retry's model.
    const auto loss_skipped = [&] {
      return log.contains("Item " + item_id + " lost its outputs with its call, but it is delivered again meanwhile");
    };
    // Which comes first, the retry's delivery or the record of the abort ("... is delivered again
    // after the runner gave it up; serving it anew"), is up to the threads: the outcome is the same.
    ASSERT_TRUE(eventually([&] { return aborts.count(item_id) == 1 || loss_skipped(); }));
    h.stop();
    EXPECT_LE(aborts.count(item_id), 1);
    if (aborts.count(item_id) == 0) {
      EXPECT_TRUE(loss_skipped());
    }
    shutdown_abort_executor();
  }
}

// The platform has cancelled an item and keeps open a call that still speaks of it, as it may until
// the call's deadline (30 minutes): a delivery of the item again (a race on the platform's side),
// the cancellation on the item's own work call, or the next input of a stream item that it
// cancelled on the control connection. The runner serves nothing more of the item and cancels
// that call at once, so that its one poll serves the next item; the item is aborted once.
TEST(WorkLoopRedelivery, ACallThatSpeaksOfACancelledItemIsCancelledAtOnce) {
  enum class Way { kDeliveredAgain, kCancelledOnItsCall, kNextInputAfterCancel };
  struct Case {
    const char* name;
    Way way;
  };
  for (const Case& c : {Case{"delivered again", Way::kDeliveredAgain},
                        Case{"cancelled on its own call", Way::kCancelledOnItsCall},
                        Case{"next input after a cancellation", Way::kNextInputAfterCancel}}) {
    SCOPED_TRACE(c.name);
    quorvane::LogCapture log(quorvane::LogLevel::kDebug);
    AbortRecord aborts;
    RunnerHarness h;
    h.clock->cap_sleeps(50ms);
    const std::string item_id = fresh_id("cancelled");
    const std::string next_id = fresh_id("after-cancelled");
    std::atomic<int> served{0};
    h.runner->predict = [&](const RunnerItem& item) {
      if (item.id() == item_id) ++served;
      return one_text("done");
    };
    h.runner->stream = [&](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      while (auto item = items.next()) co_yield one_text("seen");
    };
    if (c.way == Way::kDeliveredAgain) {
      h.platform.push_stream_handler([&](PlatformCall& call) {
        call.read();
        call.write(quorvane::testing::cancellation_response(item_id));
      });
    }
    // The call that the platform keeps open.
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      switch (c.way) {
        case Way::kDeliveredAgain:
          call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
          break;
        case Way::kCancelledOnItsCall:
          call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
          call.read();  // the first output
          call.write(quorvane::testing::cancellation_response(item_id));
          break;
        case Way::kNextInputAfterCancel:
          call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
          call.read();  // the first output
          // As the control connection hands the platform's cancellation on.
          _trigger_abort(h.runner, item_id, AbortCause::kCancelledByPlatform);
          call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
          break;
      }
      call.hang();
    });
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      call.write(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY));
      call.wait_for_client_end();
    });
    h.start();
    const size_t kept_open = c.way == Way::kDeliveredAgain ? 2 : 1;
    const auto next = h.platform.wait_for_stream_call(kept_open + 1);
    ASSERT_NE(next, nullptr) << "the poll did not go on";
    ASSERT_TRUE(h.platform.wait_until([&] { return outputs_for(*next, next_id) == 1; }));
    const auto held = h.platform.wait_for_stream_call(kept_open);
    ASSERT_TRUE(h.platform.wait_until([&] { return held->client_cancelled(); }));
    h.stop();
    EXPECT_EQ(served.load(), 0);
    ASSERT_TRUE(eventually([&] { return aborts.count(item_id) > 0; }));
    EXPECT_EQ(aborts.count(item_id), 1);
    if (c.way == Way::kDeliveredAgain) {
      EXPECT_EQ(outputs_for(*held, item_id), 0u);
      EXPECT_TRUE(log.contains("Item " + item_id + " was cancelled by the platform earlier"));
    }
    shutdown_abort_executor();
  }
}

// The platform cancels an item whose output waits for room in the send queue: the runner cancels
// the item's call and goes on, and says so below the error level.
TEST(WorkLoopRedelivery, APlatformCancellationOfAnItemWaitingForRoomIsNoError) {
  quorvane::LogCapture log(quorvane::LogLevel::kDebug);
  RunnerHarness h;
  h.clock->cap_sleeps(50ms);
  h.runner->work_loop_timings.max_queued_send_bytes = 64 * 1024;
  h.runner->work_loop_timings.per_message_timeout = 0.05;
  const std::string item_id = fresh_id("waiting");
  const std::string next_id = fresh_id("after-waiting");
  std::atomic<int> produced{0};
  h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < 40 && item.id() == item_id; ++i) {
      produced = i + 1;
      co_yield one_text(std::string(16 * 1024, 'x'));
    }
  };
  h.runner->predict = [](const RunnerItem&) { return one_text("done"); };
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
    call.wait_for_cancel(quorvane::testing::kDefaultWait);
  });
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY));
    call.wait_for_client_end();
  });
  h.start();
  const auto held = h.platform.wait_for_stream_call(1);
  ASSERT_NE(held, nullptr);
  // Held: the model stops producing while the platform reads nothing.
  int seen = -1;
  ASSERT_TRUE(eventually([&] {
    const int now = produced.load();
    if (now > 1 && now == seen && StreamCall::process_queued_bytes() > 0) return true;
    seen = now;
    std::this_thread::sleep_for(100ms);
    return false;
  })) << "the output did not wait for room";
  // As the control connection hands the platform's cancellation on.
  _trigger_abort(h.runner, item_id, AbortCause::kCancelledByPlatform);
  ASSERT_TRUE(h.platform.wait_until([&] { return held->client_cancelled(); }));
  const auto next = h.platform.wait_for_stream_call(2);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(h.platform.wait_until([&] { return outputs_for(*next, next_id) == 1; }));
  h.stop();
  EXPECT_TRUE(log.contains("Abort item id '" + item_id + "'"));
  // The waiting output saw the cancellation.
  EXPECT_TRUE(log.contains("Item " + item_id + " found in recently aborted IDs"));
  EXPECT_EQ(log.messages(quorvane::LogLevel::kError), std::vector<std::string>{});
  shutdown_abort_executor();
}

}  // namespace
