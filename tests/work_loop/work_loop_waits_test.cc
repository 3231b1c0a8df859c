// The bounded waits of a polling worker on a live call, with small injected budgets: when they give
// up and with which texts, the replacement of the reader pool, the mapping of an expired deadline,
// errors that pass through, a refusing reader pool, and the request id read from the initial
// metadata; and, on a running runner, the waits that end at once when what they wait out no
// longer matters (a cancelled item, a stop).
#include <gtest/gtest.h>

#include <cctype>
#include <atomic>
#include <future>
#include <numeric>

#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "quorvane_protocol/work_loop/polling_worker_testing.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using Kind = work_loop::PollingWorker::Next::Kind;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::with_status;
using runtime::Generator;

// True when `text` is `prefix`, a number of seconds with one decimal, then `suffix`.
bool has_elapsed(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.size() < prefix.size() + 3 + suffix.size()) return false;
  if (text.substr(0, prefix.size()) != prefix || text.substr(text.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  const size_t point = number.find('.');
  return point != std::string::npos && point > 0 && point == number.size() - 2 &&
         number.find_first_not_of("0123456789.") == std::string::npos;
}

bool is_made_up_request_id(const std::string& id) {
  return id.size() == 42 && id.substr(0, 10) == "unset-rpc-" &&
         id.find_first_not_of("0123456789abcdef", 10) == std::string::npos;
}

class BoundedWaits : public ::testing::Test {
 protected:
  BoundedWaits() {
    runner::RunnerConfig config = quorvane_protocol::testing::test_config("r1");
    config.base_url = platform.base();
    config.clock = clock;
    runner = std::make_shared<quorvane_protocol::testing::FakeRunner>(std::move(config));
    // Short slices. A budget and a last wait that only the tests about giving up make small: once
    // a call has ended, the last wait is what lets the reader thread deliver its outcome, and that
    // thread may be slow to run.
    runner->work_loop_timings.per_message_timeout = 0.05;
    runner->work_loop_timings.last_wait = 30;
    runner->work_loop_timings.request_stream_total_timeout = 30;
    make_worker();
  }

  // Budgets for a test in which nothing arrives and the wait gives up.
  void give_up_after(double budget) {
    runner->work_loop_timings.request_stream_total_timeout = budget;
    runner->work_loop_timings.last_wait = 0.05;
    make_worker();
  }

  // A worker that has just begun an iteration; it takes the runner's timings as they are now.
  void make_worker() {
    worker = std::make_unique<work_loop::PollingWorker>(runner, true);
    worker->executor = std::make_shared<runtime::ThreadPool>(1);
    worker->iteration_start = runner->clock().time();
  }

  // Opens a call on the runner's stub; `deadline` none means the iteration's usual one.
  std::shared_ptr<transport::StreamCall> open(std::optional<std::chrono::duration<double>> deadline = 10s) {
    transport::StreamCall::Options options;
    options.timeout = deadline;
    return transport::StreamCall::open(runner::RunnerContext(*runner).stub().load()->channel, options);
  }

  FakePlatform platform;
  // Real time unless a test freezes its wall clock.
  std::shared_ptr<quorvane_protocol::testing::TestClock> clock =
      std::make_shared<quorvane_protocol::testing::TestClock>();
  std::shared_ptr<quorvane_protocol::testing::FakeRunner> runner;
  std::unique_ptr<work_loop::PollingWorker> worker;
};

TEST_F(BoundedWaits, GivesUpWhenNothingArrivesAndReplacesTheReaderPool) {
  give_up_after(0.2);
  platform.set_stream_handler([](PlatformCall& call) { call.hang(); });
  auto call = open();
  auto old_executor = worker->executor;
  quorvane::LogCapture capture;
  try {
    work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, call, 65);
    FAIL() << "expected RequestStreamTimeout";
  } catch (const runtime::RequestStreamTimeout& e) {
    EXPECT_TRUE(has_elapsed(e.what(), "Timed out after ", " seconds waiting for a message from gRPC stream."))
        << e.what();
  }
  EXPECT_NE(worker->executor, old_executor);
  EXPECT_TRUE(old_executor->is_shutdown());
  EXPECT_FALSE(worker->executor->is_shutdown());
  const auto warnings = capture.messages(quorvane::LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(has_elapsed(warnings[0], "Timed out getting message after ",
                                "s. Stream active: True. Server may be slow or unresponsive."))
      << warnings[0];
  call->cancel();
}

TEST_F(BoundedWaits, BudgetCountsFromTheStartOfTheIteration) {
  // The wall clock stands still, so the time spent is exactly what the iteration had used before.
  clock->freeze_wall(1'700'000'000.0);
  give_up_after(30);
  platform.set_stream_handler([](PlatformCall& call) { call.hang(); });
  auto call = open();
  worker->iteration_start -= 100;
  try {
    work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, call, 3);
    FAIL() << "expected RequestStreamTimeout";
  } catch (const runtime::RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(), "Timed out after 100.0 seconds waiting for a message from gRPC stream.");
  }
  call->cancel();
}

TEST_F(BoundedWaits, DeadlineExceededBecomesAStreamTimeout) {
  platform.set_stream_handler([](PlatformCall& call) { call.hang(); });
  auto call = open(100ms);
  auto old_executor = worker->executor;
  try {
    work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, call, 3);
    FAIL() << "expected RequestStreamTimeout";
  } catch (const runtime::RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(), "Deadline exceeded while waiting for message from gRPC stream.");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the gRPC error is kept as the cause";
    } catch (const runtime::GrpcError& cause) {
      EXPECT_EQ(cause.code(), 4);  // DEADLINE_EXCEEDED
    }
  }
  EXPECT_NE(worker->executor, old_executor);
}

TEST_F(BoundedWaits, ResponsesEndsAndOtherErrorsPassThrough) {
  platform.push_stream_handler([](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response("item-1", api::UNARY_UNARY));
  });
  platform.push_stream_handler([](PlatformCall& call) { call.finish(grpc::StatusCode::INTERNAL, "broken"); });
  auto call = open();
  work_loop::PollingWorker::Next next = work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, call, 3);
  ASSERT_EQ(next.kind, Kind::kResponse);
  EXPECT_EQ(next.response.runner_items(0).id(), "item-1");
  EXPECT_EQ(work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, call, 65).kind, Kind::kEnd);

  auto failing = open();
  try {
    work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, failing, 3);
    FAIL() << "expected GrpcError";
  } catch (const runtime::GrpcError& e) {
    EXPECT_EQ(e.code(), 13);  // INTERNAL
    EXPECT_EQ(e.details(), "broken");
  }
}

TEST_F(BoundedWaits, ARefusingReaderPoolIsReportedOrSwallowed) {
  platform.set_stream_handler([](PlatformCall& call) { call.hang(); });
  auto call = open();
  worker->executor->shutdown();
  quorvane::LogCapture capture;
  EXPECT_THROW(work_loop::PollingWorkerTesting::get_next_with_timeout(*worker, call, 3), runtime::ExecutorShutdownError);
  EXPECT_TRUE(capture.contains("RuntimeError getting next message: cannot schedule new futures after"));
  auto [req_id, span] = work_loop::PollingWorkerTesting::check_for_metadata(*worker, call, 3);
  EXPECT_EQ(req_id, std::nullopt);
  EXPECT_EQ(span, std::nullopt);
  EXPECT_TRUE(capture.contains("RuntimeError getting initial metadata: cannot schedule new futures after"));
  call->cancel();
}

TEST_F(BoundedWaits, RequestIdAndSpanFromTheInitialMetadata) {
  struct Case {
    const char* name;
    quorvane::testing::Metadata metadata;
    std::optional<std::string> expected_req_id;  // none: a made-up one
    std::optional<std::string> expected_span;
  };
  const std::vector<Case> cases = {
      {"both", {{"req_id", "platform-7"}, {"tracing-span-info", "span-3"}}, "platform-7", "span-3"},
      {"none", {{"other", "x"}}, std::nullopt, std::nullopt},
      {"empty id", {{"req_id", ""}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    platform.push_stream_handler([metadata = c.metadata](PlatformCall& call) {
      call.send_initial_metadata(metadata);
      call.hang();
    });
    auto call = open();
    auto [req_id, span] = work_loop::PollingWorkerTesting::check_for_metadata(*worker, call, 3);
    ASSERT_TRUE(req_id.has_value()) << c.name;
    if (c.expected_req_id) {
      EXPECT_EQ(*req_id, *c.expected_req_id) << c.name;
    } else {
      EXPECT_TRUE(is_made_up_request_id(*req_id)) << c.name << ": " << *req_id;
    }
    EXPECT_EQ(span, c.expected_span) << c.name;
    call->cancel();
  }
}

TEST_F(BoundedWaits, MetadataThatNeverArrivesGivesUp) {
  give_up_after(0.2);
  platform.set_stream_handler([](PlatformCall& call) { call.hang(); });
  auto call = open();
  try {
    work_loop::PollingWorkerTesting::check_for_metadata(*worker, call, 3);
    FAIL() << "expected RequestStreamTimeout";
  } catch (const runtime::RequestStreamTimeout& e) {
    EXPECT_TRUE(has_elapsed(e.what(), "Timed out after ", " seconds waiting for metadata from gRPC stream."))
        << e.what();
  }
  call->cancel();
}

// --- a platform that sends only what does not parse ----------------------------------------------

// 1000 messages in a row that do not parse: after the first few the runner asks for work and logs
// at most about once per retry pause (one line per message: the record library's own line about
// the bad text goes to debug), and the item that follows them is served within that pause. The
// pauses are recorded on the clock, not waited for; the rates are taken over recorded pauses plus
// real time.
TEST(UnparsableMessages, ARunOfThemIsThrottledToTheRetryPause) {
  constexpr int kBad = 1000;
  constexpr double kCap = 1.0;
  const std::string bad = quorvane::testing::work_item_bytes_with_raw_id("bad-\xff-id", api::UNARY_UNARY);
  quorvane_protocol::testing::RunnerHarness h;
  h.runner->work_loop_timings.time_before_retry = kCap;
  h.clock->cap_sleeps(runtime::Duration::zero());
  // The pauses taken before the first call after the bad messages (later ones belong to the item).
  std::atomic<size_t> pauses_before_item{0};
  h.platform.set_stream_handler([&bad, &h, &pauses_before_item](PlatformCall& call) {
    call.read();
    if (call.index() < kBad) {
      call.write_raw(bad);
      call.hang();
      return;
    }
    if (call.index() == kBad) pauses_before_item = h.clock->sleeps().size();
    call.write(quorvane::testing::work_item_response("after-bad", api::UNARY_UNARY));
    call.wait_for_client_end();
  });

  quorvane::LogCapture capture(quorvane::LogLevel::kInfo);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  h.start();
  const auto served = h.platform.wait_for_stream_call(kBad + 1, 300s);
  const bool answered = served && h.platform.wait_until([&] { return served->request_count() >= 2; });
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  h.stop();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered) << "the item after the bad messages was not served";

  std::vector<double> pauses = h.clock->sleeps();
  ASSERT_EQ(pauses_before_item.load(), static_cast<size_t>(kBad - 1)) << "a pause after each failure but the first";
  pauses.resize(pauses_before_item);
  EXPECT_GT(pauses.front(), 0);
  EXPECT_EQ(*std::max_element(pauses.begin(), pauses.end()), kCap);
  EXPECT_LE(pauses.back(), kCap) << "the item after them waited longer than the cap";

  // After the first ten failures.
  const double later = std::accumulate(pauses.begin() + 9, pauses.end(), 0.0) + real;
  const double calls_per_second = (kBad - 10) / later;
  size_t lines = 0;
  size_t bad_text_lines = 0;
  for (size_t at = 0, end; at < printed.size(); at = end + 1) {
    end = std::min(printed.find('\n', at), printed.size());
    ++lines;
    if (printed.substr(at, end - at).find("invalid UTF-8") != std::string::npos) ++bad_text_lines;
  }
  const double lines_per_second = lines / (std::accumulate(pauses.begin(), pauses.end(), 0.0) + real);
  EXPECT_LT(calls_per_second, 5);
  EXPECT_LT(lines_per_second, 5);
  EXPECT_EQ(bad_text_lines, static_cast<size_t>(kBad)) << "one line per message";
  std::cout << kBad << " bad messages: " << calls_per_second << " calls/s and " << lines_per_second
            << " lines/s after the first few, " << real << " s of real time" << std::endl;
}

// --- waits of a running runner -------------------------------------------------------------------

// A worker's waits end at once when what they wait out no longer matters: a model held by a full
// send queue when its item is cancelled (the call is cancelled, not a receive budget later), and
// the pauses after a failure or a vanished connection when the runner stops (stop returns at once).
TEST(WorkLoopWaits, WaitsEndAtOnceOnCancellationOrStop) {
  constexpr double kLong = 600;
  {
    SCOPED_TRACE("cancellation while the model waits for room");
    RunnerHarness h({.batch_size = "4"});
    h.runner->work_loop_timings.max_queued_send_bytes = 64 * 1024;
    h.runner->work_loop_timings.per_message_timeout = kLong;
    const std::string item_id = fresh_id("held-then-cancelled");
    std::atomic<int> produced{0};
    h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < 1000; ++i) {
        produced = i + 1;
        co_yield one_text(std::string(16 * 1024, 'x'));
      }
    };
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      call.pause_reading();
      call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
      call.wait_for_cancel(quorvane::testing::kDefaultWait);
    });
    h.start();
    auto platform_call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(platform_call, nullptr);
    // Held: the model stops producing while nothing is read.
    int seen = -1;
    ASSERT_TRUE(eventually([&] {
      const int now = produced.load();
      if (now > 1 && now == seen && transport::StreamCall::process_queued_bytes() > 0) return true;
      seen = now;
      std::this_thread::sleep_for(20ms);
      return false;
    }));
    quorvane::LogCapture capture;
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancellation::_trigger_abort_job(item_id, [](const std::string&, const cancellation::AbortCallback&) {});
    ASSERT_TRUE(h.platform.wait_until([&] { return platform_call->client_cancelled(); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
    EXPECT_TRUE(capture.contains("found in recently aborted IDs while waiting to send"));
    h.stop();
  }
  // A finished item's output that the platform never reads spends the bound: the next call's
  // stream-start message waits for room, before its call is registered, with no item of its own.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "force stop while the stream-start message waits for room"
                       : "stop while the stream-start message waits for room");
    constexpr std::size_t kBound = 1 << 20;
    quorvane::LogCapture log(quorvane::LogLevel::kWarning);
    RunnerHarness h({.batch_size = "4"});
    h.runner->work_loop_timings.max_queued_send_bytes = kBound;
    // Short, for the warning that shows the wait; the wait itself goes on until something ends it.
    h.runner->work_loop_timings.per_message_timeout = 0.1;
    h.runner->work_loop_timings.unread_call_timeout = kLong;
    // The platform does not read at all: the warning need not wait for a write in flight.
    h.runner->work_loop_timings.min_read_rate = 1e9;
    const std::string item_id = fresh_id("fills-the-bound");
    // The platform takes in the first output, for which it has a read pending; the second stays
    // queued.
    h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < 2; ++i) co_yield one_text(std::string(kBound - 300, 'x'));
    };
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      call.pause_reading();
      call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
      call.hang();
    });
    h.start();
    // The warning names the item whose output is not read, not the waiting start message's.
    ASSERT_TRUE(eventually([&] {
      return log.contains("The outputs of item " + item_id) && log.contains("to queue one");
    })) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains("Holding the next request until they go out"));
    auto stopping = std::async(std::launch::async, [&] {
      if (force) {
        h.runner->force_stop();
      } else {
        h.runner->stop();
      }
      h.stop();
    });
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stop waited for room in the send queue";
    EXPECT_EQ(h.platform.stream_calls().size(), 1u) << "the waiting call reached the platform";
  }
  struct Pause {
    const char* name;
    std::function<void(PlatformCall&)> handler;
  };
  for (const Pause& pause :
       {Pause{"pause before a retry", [](PlatformCall& call) { call.finish(grpc::StatusCode::UNAVAILABLE); }},
        Pause{"pause after the connection is gone", [](PlatformCall& call) {
                call.read();
                call.write(with_status(api::MultiRunnerItemResponse(), api::CONN_DOES_NOT_EXIST));
                call.wait_for_cancel(quorvane::testing::kDefaultWait);
              }}}) {
    SCOPED_TRACE(pause.name);
    RunnerHarness h({.batch_size = "4"});
    h.runner->work_loop_timings.time_before_retry = kLong;
    h.runner->work_loop_timings.time_to_wait_for_deletion = kLong;
    std::atomic<bool> served{false};
    h.platform.set_stream_handler([&](PlatformCall& call) {
      if (served.exchange(true)) {
        call.hang();
        return;
      }
      pause.handler(call);
    });
    quorvane::LogCapture capture;
    h.start();
    ASSERT_TRUE(eventually([&] {
      return capture.contains("Encountered a recoverable gRPC error: UNAVAILABLE") ||
             capture.contains("Runner got a CONN_DOES_NOT_EXIST status");
    }));
    const auto stopped_at = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { h.stop(); });
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
  }
}

}  // namespace
