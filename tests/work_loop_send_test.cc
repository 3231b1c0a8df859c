// The work loop's send path end to end against the fake platform (real gRPC on 127.0.0.1), with a
// platform that reads slowly (a throttling TCP proxy between them) or stops reading (gRPC's flow
// control): a slow but steady reader of large outputs loses none; a live item whose call is never
// read holds back only its own poll; every output the platform's end of a call cuts off is
// reported, once, and the model is pulled no further; a cancelled item's queued output frees its
// room.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "tests/support/fake_platform.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"
#include "tests/support/runner_harness.h"
#include "tests/support/throttled_proxy.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using runtime::Generator;

constexpr std::size_t kKiB = 1024;

RunnerItemOutput one_text(std::string text) { return quorvane_protocol::testing::texts_output({std::move(text)}); }

std::string text_of(const api::PostRunnerItemOutputsRequest& request) {
  if (request.runner_item_outputs_size() == 0) return {};
  const auto& outputs = request.runner_item_outputs(0).multi_output_response().outputs();
  return outputs.empty() ? std::string() : outputs[0].data().text().raw();
}

std::string fresh_id(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::ScriptedRunner;

// The items the model's abort callback was called for, each with its count.
class Aborts {
 public:
  Aborts() {
    register_item_abort_callback([this](const std::string& id) {
      std::lock_guard lock(mu_);
      ++counts_[id];
    });
  }
  ~Aborts() { register_item_abort_callback(_default_abort_callback); }
  int of(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(id);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// A runner with `polls` polls started against the platform.
class Harness {
 public:
  Harness(int polls, std::size_t bound) { build(polls, bound, platform.base()); }
  // A new runner that talks to the platform through `base`.
  void build(int polls, std::size_t bound, const std::string& base) {
    RunnerConfig config = quorvane_protocol::testing::test_config("r1");
    config.base_url = base;
    config.num_parallel_polls = polls;
    config.environment = quorvane_protocol::testing::map_environment({{"QUORVANE_MAX_BATCH_SIZE", "4"}});
    runner = std::make_shared<ScriptedRunner>(std::move(config));
    runner->predict = [](const RunnerItem&) { return one_text("ok"); };
    WorkLoopTimings& t = runner->work_loop_timings;
    t.time_before_retry = 0.01;
    t.time_to_wait_for_deletion = 0.01;
    t.time_delay_between_thread_starts = 0.001;
    t.per_message_timeout = 0.05;
    t.max_queued_send_bytes = bound;
  }
  ~Harness() { stop(); }
  void start() {
    thread_ = std::thread([this] { runner->start(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    runner->stop();
    thread_.join();
  }
  // The number of outputs posted for `item_id` so far.
  std::size_t results_for(const std::string& item_id) {
    std::size_t n = 0;
    for (const auto& call : platform.stream_calls()) {
      for (const auto& request : call->requests()) n += request.runner_item_id() == item_id;
    }
    return n;
  }

  FakePlatform platform;
  std::shared_ptr<ScriptedRunner> runner;

 private:
  std::thread thread_;
};

// A handler that hands out `item` and reads until the client ends its side.
FakePlatform::StreamHandler serve(api::MultiRunnerItemResponse item) {
  return [item](PlatformCall& call) {
    call.read();
    call.write(item);
    call.wait_for_client_end(30s);
  };
}

// A slow but steady link: each predict output is above half the bound and takes the link more than
// a second (it is larger than what the sockets' buffers take in), far longer than the unread-call
// time-out; the next item's output waits for room behind it. The platform reads all the time, so no
// call is cancelled and every output arrives whole.
TEST(WorkLoopSend, ASlowButSteadyReaderLosesNothing) {
  constexpr std::size_t kBound = 16 * 1024 * kKiB;
  constexpr std::size_t kOutput = 12 * 1024 * kKiB;
  constexpr int kItems = 2;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  Aborts aborts;
  const std::string prefix = fresh_id("slow");
  Harness h(1, kBound);
  // The runner talks through a link of 8 MiB/s.
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), 8 * 1024 * kKiB);
  h.build(1, kBound, proxy.base());
  h.runner->work_loop_timings.unread_call_timeout = 0.1;
  h.runner->predict = [&](const RunnerItem& item) { return one_text(item.id() + std::string(kOutput, '.')); };
  std::atomic<int> handed{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const int k = ++handed;
    if (k > kItems) {
      call.read();
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response(prefix + "-" + std::to_string(k), api::UNARY_UNARY))(call);
  });
  h.start();
  for (int k = 1; k <= kItems; ++k) {
    const std::string id = prefix + "-" + std::to_string(k);
    ASSERT_TRUE(eventually([&] { return h.results_for(id) == 1; }, 60s)) << id << " was lost";
  }
  for (const auto& call : h.platform.stream_calls()) {
    EXPECT_FALSE(call->client_cancelled()) << "a call the platform was reading was cancelled";
    for (const auto& request : call->requests()) {
      if (request.runner_item_id().empty()) continue;
      EXPECT_EQ(text_of(request), request.runner_item_id() + std::string(kOutput, '.'));
      EXPECT_EQ(aborts.of(request.runner_item_id()), 0);
    }
  }
  EXPECT_FALSE(log.contains("Cancelling its call")) << ::testing::PrintToString(log.messages());
  h.stop();
}

// A generate item through a slow but steady link: after the sockets' buffers fill, every output
// waits for room behind the last; the poll warns once for the whole stalled period, saying that
// the platform reads slowly, and no output is lost.
TEST(WorkLoopSend, ASlowLinkWarnsOncePerStalledPeriod) {
  constexpr std::size_t kBound = 1024 * kKiB;
  constexpr int kOutputs = 64;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  Harness h(1, kBound);
  // 16 MiB in all at 8 MiB/s: each output waits about 30 ms for the one before it.
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), 8 * 1024 * kKiB);
  h.build(1, kBound, proxy.base());
  h.runner->work_loop_timings.per_message_timeout = 0.01;
  const std::string item_id = fresh_id("slow-generate");
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < kOutputs; ++i) co_yield one_text(std::to_string(i) + std::string(256 * kKiB, '.'));
  };
  h.platform.push_stream_handler(serve(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING)));
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  ASSERT_TRUE(eventually([&] { return h.results_for(item_id) == kOutputs; }, 60s)) << "an output was lost";
  h.stop();
  EXPECT_EQ(log.count("Platform is"), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.count("Platform is reading the outputs of item " + item_id + " slowly"), 1u);
}

// One poll's live generate item whose call the platform never reads, beside another poll: the
// other poll's items are asked for and served, while the unread item's model is held.
TEST(WorkLoopSend, ALiveItemNeverReadHoldsBackOnlyItsOwnPoll) {
  constexpr std::size_t kBound = 256 * kKiB;
  Harness h(2, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 0.05;
  const std::string unread_id = fresh_id("never-read");
  const std::string prefix = fresh_id("beside");
  std::atomic<int> produced{0};
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < 100000; ++i) {
      produced = i + 1;
      co_yield one_text(std::string(16 * kKiB, 'x'));
    }
  };
  h.runner->predict = [](const RunnerItem& item) { return one_text(item.id() + std::string(96 * kKiB, '.')); };
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(unread_id, api::UNARY_STREAMING));
    call.hang();
  });
  std::atomic<int> handed{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const int k = ++handed;
    if (k > 3) {
      call.read();
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response(prefix + "-" + std::to_string(k), api::UNARY_UNARY))(call);
  });
  h.start();
  for (int k = 1; k <= 3; ++k) {
    const std::string id = prefix + "-" + std::to_string(k);
    EXPECT_TRUE(eventually([&] { return h.results_for(id) == 1; })) << id << " was held by the unread item";
  }
  EXPECT_LT(produced.load(), 100000) << "the unread item's model was not held";
  const auto first = h.platform.wait_for_stream_call(1);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->client_cancelled()) << "a live item's call was cancelled";
  h.stop();
}

// The platform ends a call before it reads an output that is queued or in flight: the item is
// aborted once; a generate item that still produces is pulled no further.
TEST(WorkLoopSend, EveryOutputTheCallsEndCutsOffIsReportedOnce) {
  struct Case {
    const char* name;
    api::RunnerMethodType type;
    grpc::StatusCode code;
    int read_before_end;
  };
  for (const Case& c : {Case{"a predict output never read, then UNAVAILABLE", api::UNARY_UNARY,
                             grpc::StatusCode::UNAVAILABLE, 0},
                        Case{"a generate item ended with OK after 3 outputs", api::UNARY_STREAMING,
                             grpc::StatusCode::OK, 3},
                        Case{"a generate item ended with CANCELLED after 3 outputs", api::UNARY_STREAMING,
                             grpc::StatusCode::CANCELLED, 3}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kBound = 256 * kKiB;
    constexpr int kOutputs = 1500;
    Aborts aborts;
    Harness h(1, kBound);
    h.runner->work_loop_timings.unread_call_timeout = 600;
    const std::string item_id = fresh_id("cut-off");
    std::atomic<int> produced{0};
    h.runner->predict = [&](const RunnerItem&) { return one_text(std::string(192 * kKiB, 'p')); };
    h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < kOutputs; ++i) {
        produced = i + 1;
        co_yield one_text(std::string(16 * kKiB, 'g'));
      }
    };
    auto handler = [&](PlatformCall& call) {
      if (c.read_before_end > 0) call.read();
      call.write(quorvane::testing::work_item_response(item_id, c.type));
      if (c.read_before_end == 0) {
        // The output is queued or on its way, and nothing of it is read.
        eventually([&] { return StreamCall::process_queued_bytes() > 0; });
      } else {
        for (int i = 0; i < c.read_before_end; ++i) call.read();
      }
      call.finish(c.code, c.code == grpc::StatusCode::OK ? "" : "ended by the platform");
    };
    // Never read: the platform takes in the stream-start message and nothing more.
    if (c.read_before_end == 0) {
      h.platform.push_paused_stream_handler(handler);
    } else {
      h.platform.push_stream_handler(handler);
    }
    h.platform.set_stream_handler([](PlatformCall& call) {
      call.read();
      call.hang();
    });
    h.start();
    ASSERT_TRUE(eventually([&] { return aborts.of(item_id) > 0; })) << "the loss was not reported";
    ASSERT_TRUE(h.platform.wait_for_stream_call(2) != nullptr);
    // Given the time for a second report to come.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(aborts.of(item_id), 1);
    if (c.type == api::UNARY_STREAMING) {
      EXPECT_LT(produced.load(), kOutputs) << "the model was drained after the platform ended the call";
    }
    h.stop();
  }
}

// The platform cancels a finished item whose output it has not read: the call that still holds
// that output is cancelled, its bytes are freed, and the next item is served at once (the
// unread-call time-out here is long).
TEST(WorkLoopSend, ACancelledFinishedItemFreesItsQueuedBytes) {
  constexpr std::size_t kBound = 512 * kKiB;
  Aborts aborts;
  Harness h(1, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 600;
  const std::string held_id = fresh_id("cancelled-while-queued");
  const std::string next_id = fresh_id("next");
  h.runner->predict = [](const RunnerItem&) { return one_text(std::string(384 * kKiB, 'q')); };
  // The platform takes in the stream-start message and nothing more.
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(held_id, api::UNARY_UNARY));
    call.hang();
  });
  h.platform.push_stream_handler(serve(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY)));
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  const auto held = h.platform.wait_for_stream_call(1);
  ASSERT_NE(held, nullptr);
  // The held item is finished, its output queued, and the next item's output waits behind it.
  ASSERT_TRUE(h.platform.wait_for_stream_call(2) != nullptr);
  ASSERT_TRUE(eventually([&] { return StreamCall::process_queued_bytes() > kBound / 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.results_for(next_id), 0u);
  _trigger_abort(h.runner, held_id, AbortCause::kCancelledByPlatform);
  ASSERT_TRUE(h.platform.wait_until([&] { return held->client_cancelled(); })) << "the held call kept its bytes";
  EXPECT_TRUE(eventually([&] { return h.results_for(next_id) == 1; })) << "the next item was not served";
  EXPECT_EQ(aborts.of(held_id), 1);
  h.stop();
}

}  // namespace
