// The control connection against the fake platform: what it announces, which messages reach the
// abort path, how it reconnects after an end or a failure, and how a stop ends it. Pauses run on a
// fake clock that records them.
#include "quorvane_protocol/cancellation/control_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quorvane/auth_helper.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/transport/stream_call_testing.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/runner_harness.h"
#include "tests/support/abort_record.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/throttled_proxy.h"

namespace {

namespace api = quorvane::api;
namespace runtime = quorvane_protocol::runtime;
using quorvane::LogCapture;
using quorvane::LogLevel;
using quorvane::testing::FakePlatform;
using quorvane_protocol::cancellation::ControlConnectionContext;
using ServerCall = quorvane::testing::PlatformCall;
using ClientCall = quorvane_protocol::transport::StreamCall;
using quorvane_protocol::transport::StreamCallTesting;
using namespace std::chrono_literals;

// A fake clock in advance mode that also records every sleep, in seconds.
class RecordingClock final : public runtime::Clock {
 public:
  runtime::SteadyTime now() const override { return inner_.now(); }
  runtime::WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_for(runtime::Duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(runtime::to_seconds(d));
    }
    inner_.sleep_for(d);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  runtime::SteadyTime deadline, const std::function<bool()>& pred) override {
    return inner_.wait_until(lock, cv, deadline, pred);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  quorvane_protocol::testing::FakeClock inner_{quorvane_protocol::testing::FakeClock::Mode::kAdvance};
  mutable std::mutex mu_;
  std::vector<double> sleeps_;
};

using quorvane_protocol::testing::eventually;

// ^runner-control-[0-9a-f]{32}$ (std::regex draws false warnings from g++ 12 under the sanitizers).
bool is_control_request_id(const std::string& id) {
  const std::string prefix = "runner-control-";
  if (id.size() != prefix.size() + 32 || id.compare(0, prefix.size(), prefix) != 0) return false;
  return id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// A runner stand-in: stop flag, stub, call registry and abort path, shared with the daemon thread.
struct RunnerState {
  std::atomic<bool> is_stop{false};
  std::shared_ptr<const quorvane::StubAndChannel> stub;
  // Replaces the plain stub read when set.
  std::function<std::shared_ptr<const quorvane::StubAndChannel>()> stub_source;
  // Runs inside trigger_abort after the id is recorded (may throw).
  std::function<void(const std::string&)> on_abort;

  mutable std::mutex mu;
  std::set<std::shared_ptr<ClientCall>> registered;
  // Every call ever registered, in order.
  std::vector<std::shared_ptr<ClientCall>> seen_calls;
  std::vector<std::string> aborted;
  bool finished = false;
  std::exception_ptr error;

  size_t registered_count() const {
    std::lock_guard lock(mu);
    return registered.size();
  }
  std::vector<std::string> aborted_ids() const {
    std::lock_guard lock(mu);
    return aborted;
  }
  bool has_finished() const {
    std::lock_guard lock(mu);
    return finished;
  }
  // What the runner's stop does to the control connection: set the flag, cancel what is
  // registered.
  void stop() {
    is_stop = true;
    std::set<std::shared_ptr<ClientCall>> calls;
    {
      std::lock_guard lock(mu);
      calls = registered;
    }
    for (const auto& call : calls) call->cancel();
  }
};

class ControlConnectionTest : public ::testing::Test {
 protected:
  ControlConnectionTest() {
    state_->stub = std::make_shared<quorvane::StubAndChannel>(
        quorvane::default_stub_factory(quorvane::parse_api_base(platform_.base())));
  }

  ~ControlConnectionTest() override {
    state_->stop();
    EXPECT_TRUE(eventually([this] { return state_->has_finished(); }));
    if (thread_.started()) thread_.join();
  }

  void start(const std::string& runner_id = "r1") {
    ControlConnectionContext context;
    context.user_app_id.set_user_id("user-1");
    context.user_app_id.set_app_id("app-1");
    context.runner_id = runner_id;
    context.runner_replica_id = "replica-1";
    context.nodepool_id = "pool-1";
    context.compute_cluster_id = "cluster-1";
    context.credential = {"authorization", "Key secret-pat"};
    auto state = state_;
    context.is_stop = [state] { return state->is_stop.load(); };
    context.stub = [state] { return state->stub_source ? state->stub_source() : state->stub; };
    context.register_call = [state](const std::shared_ptr<ClientCall>& call) {
      std::lock_guard lock(state->mu);
      state->registered.insert(call);
      state->seen_calls.push_back(call);
    };
    context.unregister_call = [state](const std::shared_ptr<ClientCall>& call) {
      std::lock_guard lock(state->mu);
      state->registered.erase(call);
    };
    context.trigger_abort = [state](const std::string& item_id) {
      {
        std::lock_guard lock(state->mu);
        state->aborted.push_back(item_id);
      }
      if (state->on_abort) state->on_abort(item_id);
    };
    context.clock = clock_;
    thread_ = runtime::Thread::spawn(
        "control-connection",
        [state, context] {
          std::exception_ptr error;
          try {
            quorvane_protocol::cancellation::run_control_connection(context);
          } catch (...) {
            error = std::current_exception();
          }
          std::lock_guard lock(state->mu);
          state->error = error;
          state->finished = true;
        },
        /*daemon=*/false);
  }

  std::shared_ptr<ServerCall> call(size_t index) { return platform_.wait_for_stream_call(index + 1); }

  LogCapture log_{LogLevel::kDebug};
  FakePlatform platform_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<RunnerState> state_ = std::make_shared<RunnerState>();
  runtime::Thread thread_;
};

TEST_F(ControlConnectionTest, AnnouncesItselfOnceAndListens) {
  start("r1");
  auto first = call(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return state_->registered_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return first->request_count() >= 1; }));

  auto requests = first->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& start_message = requests[0];
  EXPECT_EQ(start_message.runner_id(), "control-r1");
  EXPECT_EQ(start_message.user_app_id().user_id(), "user-1");
  EXPECT_EQ(start_message.user_app_id().app_id(), "app-1");
  EXPECT_EQ(start_message.runner_replica_id(), "replica-1");
  EXPECT_EQ(start_message.nodepool_id(), "pool-1");
  EXPECT_EQ(start_message.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(start_message.status().code(), api::RUNNER_STREAM_START);
  EXPECT_EQ(start_message.status().description(), "Control connection");
  EXPECT_TRUE(start_message.runner_item_id().empty());
  EXPECT_EQ(start_message.runner_item_outputs_size(), 0);

  EXPECT_TRUE(is_control_request_id(first->metadata_value("x-request-id")))
      << first->metadata_value("x-request-id");
  EXPECT_EQ(first->metadata_value("authorization"), "Key secret-pat");
  // The request side stays open while the connection listens.
  EXPECT_FALSE(first->client_half_closed());
  EXPECT_TRUE(log_.contains("Starting control connection with runner_id: control-r1"));
  EXPECT_TRUE(eventually(
      [&] { return log_.contains("Control connection established, listening for cancellations..."); }));
  EXPECT_FALSE(log_.contains("secret-pat"));
}

TEST_F(ControlConnectionTest, HandsOnlySingleItemCancellationsToTheAbortPath) {
  platform_.push_stream_handler([](ServerCall& server) {
    auto cancelled_pair = quorvane::testing::cancellation_response("pair-cancelled");
    *cancelled_pair.add_runner_items() = quorvane::testing::work_item_response("pair-other", api::UNARY_UNARY).runner_items(0);
    auto other_code = quorvane::testing::work_item_response("other-code", api::UNARY_UNARY);
    other_code.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(api::SUCCESS);
    // The message's own status says cancelled, the item's does not.
    api::MultiRunnerItemResponse message_status_only;
    message_status_only.mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
    message_status_only.add_runner_items()->set_id("message-status-only");
    api::MultiRunnerItemResponse no_items;
    no_items.mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);

    // One that names no item cancels nothing.
    for (const auto& message :
         {quorvane::testing::cancellation_response("a"), cancelled_pair, other_code, message_status_only,
          no_items, quorvane::testing::cancellation_response(""), quorvane::testing::cancellation_response("b"),
          quorvane::testing::cancellation_response("b")}) {
      if (!server.write(message)) return;
    }
    server.hang();
  });
  start();
  ASSERT_TRUE(eventually([&] { return state_->aborted_ids().size() == 3; }));
  // The repeat is handed on too: dropping duplicates is the abort path's job.
  EXPECT_EQ(state_->aborted_ids(), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(log_.count("Cancellation received on control connection for item_id: "), 3u);
  EXPECT_TRUE(log_.contains("Cancellation received on control connection for item_id: a"));
  EXPECT_EQ(log_.messages(quorvane::LogLevel::kWarning),
            std::vector<std::string>{"Cancellation received on control connection names no item: nothing is cancelled"});
  EXPECT_EQ(platform_.stream_calls().size(), 1u);
}

TEST(ControlConnectionMessages, CancelledItemId) {
  EXPECT_EQ(quorvane_protocol::cancellation::cancelled_item_id(quorvane::testing::cancellation_response("x")), "x");
  // An empty id is still a cancellation: the abort path ignores it.
  EXPECT_EQ(quorvane_protocol::cancellation::cancelled_item_id(quorvane::testing::cancellation_response("")), "");
  EXPECT_EQ(quorvane_protocol::cancellation::cancelled_item_id(api::MultiRunnerItemResponse()), std::nullopt);
}

// How an attempt ends, and what the connection does before the next one.
struct EndCase {
  const char* name;
  // Ends the first call from the platform's side.
  std::function<void(ServerCall&)> handler;
  // Makes the hand-off to the abort path fail.
  bool abort_fails;
  LogLevel level;
  const char* line;
  std::vector<double> pauses;
};

// Shown as its name in test listings.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ControlConnectionEndTest : public ControlConnectionTest,
                                 public ::testing::WithParamInterface<EndCase> {};

TEST_P(ControlConnectionEndTest, ReconnectsAfterThePause) {
  const EndCase& c = GetParam();
  platform_.push_stream_handler(c.handler);
  if (c.abort_fails) {
    state_->on_abort = [](const std::string&) {
      throw runtime::ExecutorShutdownError();
    };
  }
  start();
  auto first = call(0);
  auto second = call(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(eventually([&] { return state_->registered_count() == 1; }));

  EXPECT_EQ(clock_->sleeps(), c.pauses);
  EXPECT_EQ(log_.count(c.line), 1u);
  bool at_level = false;
  for (const auto& line : log_.lines()) {
    if (line.message.rfind(c.line, 0) == 0) at_level = line.level == c.level;
  }
  EXPECT_TRUE(at_level);
  // The first call's request side was ended, not cancelled.
  EXPECT_TRUE(first->wait_for_client_end());
  EXPECT_FALSE(first->client_cancelled());
  EXPECT_NE(first->metadata_value("x-request-id"), second->metadata_value("x-request-id"));
  ASSERT_TRUE(eventually([&] { return second->request_count() >= 1; }));
  EXPECT_EQ(second->requests()[0].runner_id(), "control-r1");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ControlConnectionEndTest,
    ::testing::Values(
        EndCase{"NormalEnd", [](ServerCall& server) { server.finish(grpc::StatusCode::OK); }, false,
                LogLevel::kInfo, "Control connection stream ended, reconnecting...", {1.0}},
        EndCase{"CallFails",
                [](ServerCall& server) { server.finish(grpc::StatusCode::UNAVAILABLE, "gone"); }, false,
                LogLevel::kWarning, "Control connection gRPC error, reconnecting in 5s...", {5.0, 1.0}},
        EndCase{"AbortHandOffFails",
                [](ServerCall& server) {
                  server.write(quorvane::testing::cancellation_response("c"));
                  server.wait_for_client_end();
                },
                true, LogLevel::kError, "Control connection error, reconnecting in 5s...", {5.0, 1.0}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(ControlConnectionTest, WaitsQuietlyForAStub) {
  auto stub = state_->stub;
  auto reads = std::make_shared<std::atomic<int>>(0);
  state_->stub_source = [reads, stub]() -> std::shared_ptr<const quorvane::StubAndChannel> {
    return ++*reads <= 3 ? nullptr : stub;
  };
  start();
  ASSERT_NE(call(0), nullptr);
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(platform_.stream_calls().size(), 1u);
  auto messages = log_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "Starting control connection with runner_id: control-r1");
}

TEST_F(ControlConnectionTest, StopWhileListeningEndsTheThread) {
  start();
  auto first = call(0);
  ASSERT_TRUE(eventually([&] { return state_->registered_count() == 1; }));
  state_->stop();
  ASSERT_TRUE(eventually([&] { return state_->has_finished(); }));
  EXPECT_EQ(state_->error, nullptr);
  EXPECT_TRUE(eventually([&] { return first->client_cancelled(); }));
  EXPECT_EQ(state_->registered_count(), 0u);
  // No reconnection is waited for, and no line says one follows.
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{}));
  auto messages = log_.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Control connection cancelled by the runner's stop");
  EXPECT_EQ(log_.count("reconnecting"), 0u);
  EXPECT_EQ(messages.back(), "Control connection stopped");
  EXPECT_EQ(platform_.stream_calls().size(), 1u);
}

TEST_F(ControlConnectionTest, CallOpenedAfterTheStopIsCancelledAtOnce) {
  // The stop runs between the attempt's stop test and the registration of its call, so its pass
  // over the registry misses the call.
  auto stub = state_->stub;
  // Not a shared_ptr: the state would own itself. The fixture outlives the thread.
  RunnerState* state = state_.get();
  state_->stub_source = [state, stub] {
    state->stop();
    return stub;
  };
  start();
  ASSERT_TRUE(eventually([&] { return state_->has_finished(); }));
  EXPECT_EQ(state_->error, nullptr);
  std::lock_guard lock(state_->mu);
  ASSERT_EQ(state_->seen_calls.size(), 1u);
  EXPECT_TRUE(state_->seen_calls[0]->cancelled());
  EXPECT_TRUE(StreamCallTesting::wait_done(*state_->seen_calls[0], 10s));
  EXPECT_TRUE(state_->registered.empty());
  EXPECT_EQ(log_.messages().back(), "Control connection stopped");
}

TEST_F(ControlConnectionTest, ExitRequestEndsTheThreadAfterUnregistering) {
  platform_.push_stream_handler([](ServerCall& server) {
    server.write(quorvane::testing::cancellation_response("bye"));
    server.hang();
  });
  state_->on_abort = [](const std::string&) { throw runtime::SystemExit{3}; };
  start();
  ASSERT_TRUE(eventually([&] { return state_->has_finished(); }));
  ASSERT_NE(state_->error, nullptr);
  try {
    std::rethrow_exception(state_->error);
  } catch (const runtime::SystemExit& exit) {
    EXPECT_EQ(exit.code, 3);
  } catch (...) {
    ADD_FAILURE() << "unexpected error";
  }
  EXPECT_EQ(state_->registered_count(), 0u);
  EXPECT_TRUE(eventually([&] { return call(0)->client_cancelled(); }));
  EXPECT_FALSE(log_.contains("Control connection stopped"));
  EXPECT_FALSE(log_.contains("reconnecting"));
}

// --- on a runner ---------------------------------------------------------------------------------

TEST(ControlConnectionOnARunner, CancellationReachesTheAbortCallbackAndStopEndsTheThread) {
  LogCapture log(LogLevel::kInfo);
  quorvane_protocol::testing::RunnerHarness::Options options;
  options.control_connection = true;
  quorvane_protocol::testing::RunnerHarness h(options);
  h.runner->control_connection_timings = {0.01, 0.01, 0.01};

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<ServerCall> control;
  h.platform.set_stream_handler([&](ServerCall& call) {
    auto start = call.read();
    if (start && start->runner_id() == "control-r1") {
      {
        std::lock_guard lock(mu);
        control = h.platform.stream_calls()[call.index()];
      }
      cv.notify_all();
    }
    call.hang();
  });
  std::map<std::string, std::chrono::steady_clock::time_point> called;
  std::vector<std::string> thread_names;
  quorvane_protocol::cancellation::register_item_abort_callback([&](const std::string& item_id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    called.emplace(item_id, now);
    thread_names.push_back(runtime::current_thread_name());
    cv.notify_all();
  });
  h.start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return control != nullptr; }));
  }

  // Latency from the platform's write to the model's callback, one cancellation at a time.
  std::vector<double> latencies_us;
  // The record of aborted ids is process-wide: a repeated run needs fresh ids.
  static int run = 0;
  for (int i = 0; i < 25; ++i) {
    const std::string item_id = "latency-" + std::to_string(run) + "-" + std::to_string(i);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(control->write(quorvane::testing::cancellation_response(item_id)));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return called.count(item_id) > 0; }));
    latencies_us.push_back(std::chrono::duration<double, std::micro>(called[item_id] - sent).count());
  }
  ++run;
  std::sort(latencies_us.begin(), latencies_us.end());
  std::cout << "cancel -> abort callback latency: median " << latencies_us[latencies_us.size() / 2]
            << " us, max " << latencies_us.back() << " us over " << latencies_us.size() << std::endl;
  {
    std::lock_guard lock(mu);
    for (const auto& name : thread_names) EXPECT_EQ(name.rfind("abort-", 0), 0u) << name;
  }

  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_TRUE(eventually([&] { return log.contains("Control connection stopped"); }));
  EXPECT_TRUE(eventually([&] { return control->client_cancelled(); }));
  EXPECT_EQ(log.count("Cancellation received on control connection for item_id: latency-" + std::to_string(run - 1) + "-"), 25u);
  quorvane_protocol::cancellation::register_item_abort_callback(quorvane_protocol::cancellation::_default_abort_callback);
  quorvane_protocol::cancellation::shutdown_abort_executor();
}

// On a slow uplink the runner's kernel send buffer and gRPC's write in progress hold a megabyte or
// more of an output, and whatever else goes on that connection waits behind it. The control
// connection has a connection of its own: reopened while an output of a finished item is on its
// way, its start reaches the platform before the output does, and a cancellation of that item on it
// aborts the item. The link is the test's own, slow enough that the output takes it many seconds.
TEST(ControlConnectionOnARunner, ReconnectsPastTheOutputsQueuedOnASlowUplink) {
  constexpr std::size_t kLink = 64 * 1024;
  constexpr std::size_t kOutput = 768 * 1024;
  quorvane_protocol::testing::AbortRecord aborts;
  quorvane_protocol::testing::RunnerHarness::Options options;
  options.control_connection = true;
  quorvane_protocol::testing::RunnerHarness h(options);
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), kLink);
  h.point_at(proxy.base());
  h.runner->control_connection_timings = {0.01, 0.01, 0.01};
  static int run = 0;
  const std::string item_id = "uplink-" + std::to_string(run++);
  std::atomic<bool> produced{false};
  h.runner->predict = [&](const quorvane_protocol::RunnerItem&) {
    produced = true;
    return quorvane_protocol::testing::one_text(std::string(kOutput, 'x'));
  };
  std::atomic<int> control_calls{0};
  std::atomic<bool> output_in_before_reconnect{false};
  std::atomic<bool> reconnected{false};
  std::atomic<int> served{0};
  h.platform.set_stream_handler([&](ServerCall& call) {
    auto start = call.read(10s);
    if (!start) return;
    if (start->runner_id() != "control-r1") {
      if (served.fetch_add(1) == 0) {
        call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
        call.wait_for_client_end(60s);
      } else {
        call.hang();
      }
      return;
    }
    if (++control_calls == 1) {
      // Ends once the output is on its way: the runner reconnects.
      eventually([&] { return produced.load() && proxy.forwarded() > 64 * 1024; }, 10s);
      return;
    }
    output_in_before_reconnect = h.results_for(item_id) > 0;
    reconnected = true;
    call.write(quorvane::testing::cancellation_response(item_id));
    call.hang();
  });
  h.start();
  ASSERT_TRUE(eventually([&] { return reconnected.load(); }, 60s));
  EXPECT_FALSE(output_in_before_reconnect.load()) << "the control connection waited behind the output";
  EXPECT_TRUE(eventually([&] { return aborts.count(item_id) == 1; }));
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_EQ(aborts.count(item_id), 1);
}

}  // namespace
