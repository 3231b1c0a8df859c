// A bounded soak: several workers and the control connection serve predict, generate and stream
// items for a few seconds while the fake platform fails calls, cuts them off mid-item and cancels
// items on the work streams and on the control stream, at random. Afterwards no item was answered
// twice, every item on a call that stayed healthy got its answer or its abort, and nothing the
// runner started (calls, pools, the control thread) is left after stop.
#include <dirent.h>
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "tests/support/fake_platform.h"
#include "tests/support/runner_harness.h"

namespace {

namespace api = quorvane::api;
namespace runtime = quorvane_protocol::runtime;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;
using quorvane_protocol::BaseRunnerTesting;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::input_texts;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::texts_output;
using quorvane::testing::PlatformCall;

constexpr auto kSoakTime = 3s;
constexpr int kMaxItems = 400;

// What the platform did with one work call.
enum class Action { kPredict, kGenerate, kStream, kModelFails, kFailCall, kCutMidItem, kCancelOnStream };

struct SentItem {
  Action action;
  int call_index;
};

// The platform's side of the soak. Safe to use from the platform's handler threads.
class Script {
 public:
  explicit Script(unsigned seed) : random_(seed), run_tag_(std::to_string(seed) + "-" + std::to_string(++runs_)) {}

  void handle(PlatformCall& call) {
    auto start = call.read();
    if (!start) return;
    if (start->runner_id() == "control-r1") return control(call);
    if (draining_.load()) return call.hang();
    const Action action = pick();
    if (action == Action::kFailCall) {
      call.finish(chance(0.5) ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::CANCELLED, "soak");
      return;
    }
    // In flight from before the write, so the test's wait for quiet cannot miss it.
    const std::string item_id = new_item_id(action, call.index());
    struct Landed {
      Script* script;
      std::string item_id;
      ~Landed() { script->in_flight(item_id, false); }
    } landed{this, item_id};
    if (!call.write(first_message(action, item_id))) return;
    switch (action) {
      case Action::kCutMidItem:
        call.finish(grpc::StatusCode::UNAVAILABLE, "cut off by the soak");
        break;
      case Action::kCancelOnStream:
        // The predict path reads nothing after its item: the runner answers and ends its side.
        call.write(quorvane::testing::cancellation_response(item_id));
        await_end(call, item_id);
        break;
      case Action::kStream: {
        call.write(quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING));
        api::MultiRunnerItemResponse end;
        end.mutable_status()->set_code(api::RUNNER_STREAM_END);
        call.write(end);
        await_end(call, item_id);
        break;
      }
      default:
        await_end(call, item_id);
    }
  }

  // The control call: cancels a random item in flight every few milliseconds, and now and then
  // ends the call so the runner reconnects. A cancellation counts as in flight until it has been
  // written, so the test's wait for quiet does not stop the runner before it was sent.
  void control(PlatformCall& call) {
    for (int sent = 0; !call.wait_for_cancel(5ms);) {
      std::optional<std::string> victim;
      {
        std::lock_guard lock(mu_);
        if (draining_.load()) continue;
        victim = random_in_flight_locked();
        if (!victim) continue;
        control_cancelled_.insert(*victim);
        cancelled_.insert(*victim);
        ++control_writes_;
      }
      const bool written = call.write(quorvane::testing::cancellation_response(*victim));
      {
        std::lock_guard lock(mu_);
        --control_writes_;
      }
      if (!written) return;
      if (++sent % 15 == 0) return call.finish(grpc::StatusCode::UNAVAILABLE, "control reconnect");
    }
  }

  void drain() { draining_ = true; }
  int items_sent() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(sent_.size());
  }
  bool idle() const {
    std::lock_guard lock(mu_);
    return in_flight_.empty() && control_writes_ == 0;
  }
  std::set<std::string> in_flight_items() const {
    std::lock_guard lock(mu_);
    return in_flight_;
  }
  std::map<std::string, SentItem> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::set<std::string> control_cancelled() const {
    std::lock_guard lock(mu_);
    return control_cancelled_;
  }

 private:
  // Waits until the runner ends its side of the call. The call of an item cancelled on the control
  // stream is ended by the platform instead: a runner that learns of the cancellation reads its
  // call to the end without ending its own side.
  void await_end(PlatformCall& call, const std::string& item_id) {
    while (!call.wait_for_client_end(2ms)) {
      std::lock_guard lock(mu_);
      if (cancelled_.count(item_id) > 0) return;
    }
  }

  Action pick() {
    std::lock_guard lock(mu_);
    const double r = std::uniform_real_distribution<double>(0, 1)(random_);
    if (r < 0.40) return Action::kPredict;
    if (r < 0.50) return Action::kGenerate;
    if (r < 0.60) return Action::kStream;
    if (r < 0.70) return Action::kModelFails;
    if (r < 0.80) return Action::kFailCall;
    if (r < 0.90) return Action::kCutMidItem;
    return Action::kCancelOnStream;
  }
  bool chance(double p) {
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0, 1)(random_) < p;
  }
  std::string new_item_id(Action action, int call_index) {
    static const char* kPrefix[] = {"p", "g", "s", "f", "", "x", "c"};
    std::lock_guard lock(mu_);
    // The record of aborted ids is process-wide: ids must not repeat across runs in one process.
    std::string id = std::string(kPrefix[static_cast<int>(action)]) + "-" + std::to_string(sent_.size()) + "-" +
                     run_tag_;
    sent_[id] = SentItem{action, call_index};
    in_flight_.insert(id);
    return id;
  }
  static api::MultiRunnerItemResponse first_message(Action action, const std::string& item_id) {
    switch (action) {
      case Action::kGenerate:
        return quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING, 2);
      case Action::kStream:
        return quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING);
      default:
        return quorvane::testing::work_item_response(item_id, api::UNARY_UNARY, 6);
    }
  }
  void in_flight(const std::string& item_id, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      in_flight_.insert(item_id);
    } else {
      in_flight_.erase(item_id);
    }
  }
  std::optional<std::string> random_in_flight_locked() {
    if (in_flight_.empty()) return std::nullopt;
    auto it = in_flight_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, in_flight_.size() - 1)(random_));
    return *it;
  }

  static inline std::atomic<int> runs_{0};
  mutable std::mutex mu_;
  std::mt19937 random_;
  const std::string run_tag_;
  std::atomic<bool> draining_{false};
  std::map<std::string, SentItem> sent_;
  std::set<std::string> in_flight_;
  std::set<std::string> control_cancelled_;
  // Items cancelled on the control stream whose calls the platform ends.
  std::set<std::string> cancelled_;
  // Cancellations being written on the control stream.
  int control_writes_ = 0;
};

// The names of the process's threads that the runner starts.
std::vector<std::string> runner_threads() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const char* prefix : {"control-connec", "abort-", "ThreadPoolExec"}) {
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

// A small pause that keeps a model busy long enough for cancellations to meet it.
void busy(const std::string& item_id) {
  if (item_id[0] == 'x' || item_id[0] == 'c') std::this_thread::sleep_for(3ms);
}

TEST(Soak, ServesThroughRandomFailuresAndCancellations) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RunnerHarness::Options options;
  options.polls = 4;
  options.control_connection = true;
  options.batch_size = "4";
  RunnerHarness h(options);
  h.runner->control_connection_timings = {0.01, 0.01, 0.01};
  Script script(seed);
  h.platform.set_stream_handler([&script](PlatformCall& call) { script.handle(call); });

  h.runner->predict = [](const RunnerItem& item) -> RunnerItemOutput {
    busy(item.id());
    if (item.id()[0] == 'f') throw runtime::ValueError("the model refuses " + item.id());
    return texts_output(input_texts(item));
  };
  h.runner->generate = [](const RunnerItem& item) -> runtime::Generator<RunnerItemOutput> {
    return [](std::string id) -> runtime::Generator<RunnerItemOutput> {
      for (int i = 0; i < 3; ++i) {
        std::vector<std::string> texts{id + "#" + std::to_string(i)};
        co_yield texts_output(texts);
      }
    }(item.id());
  };
  h.runner->stream = [](runtime::Generator<RunnerItem> items) -> runtime::Generator<RunnerItemOutput> {
    int n = 0;
    for (auto& item : items) {
      std::vector<std::string> texts{item.id() + "@" + std::to_string(n++)};
      co_yield texts_output(texts);
    }
  };
  std::mutex aborted_mu;
  std::set<std::string> aborted;
  quorvane_protocol::register_item_abort_callback([&](const std::string& item_id) {
    std::lock_guard lock(aborted_mu);
    aborted.insert(item_id);
  });

  h.start();
  const auto end = std::chrono::steady_clock::now() + kSoakTime;
  while (std::chrono::steady_clock::now() < end && script.items_sent() < kMaxItems && !h.start_returned()) {
    std::this_thread::sleep_for(10ms);
  }
  script.drain();
  ASSERT_TRUE(eventually([&] { return script.idle(); }));
  // The platform ends the call of an item that it cancelled on the control stream without waiting
  // for the runner, and a cancellation written is not yet read: stop cancels the control call, and
  // one still in transit would be lost with it. The runner is stopped once every cancellation has
  // reached the abort callback (which the checks below require anyway).
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(aborted_mu);
    for (const std::string& item_id : script.control_cancelled()) {
      if (aborted.count(item_id) == 0) return false;
    }
    return true;
  })) << "a cancellation on the control stream did not reach the abort callback";
  EXPECT_EQ(h.stop(), nullptr);
  EXPECT_TRUE(eventually([&] { return BaseRunnerTesting::active_stream_count(*h.runner) == 0; }));
  EXPECT_TRUE(eventually([&] { return runner_threads().empty(); })) << ::testing::PrintToString(runner_threads());
  quorvane_protocol::shutdown_abort_executor();
  quorvane_protocol::register_item_abort_callback(quorvane_protocol::_default_abort_callback);

  // Every output the runner posted, by item, with the calls they came on.
  const auto calls = h.platform.stream_calls();
  std::map<std::string, std::multiset<std::string>> outputs;  // item -> output texts
  std::map<std::string, int> failures;
  for (const auto& call : calls) {
    for (const auto& request : call->requests()) {
      if (request.runner_item_id().empty()) continue;
      if (request.status().code() == api::RUNNER_PROCESSING_FAILED) {
        ++failures[request.runner_item_id()];
        continue;
      }
      for (const auto& output : request.runner_item_outputs()) {
        for (const auto& o : output.multi_output_response().outputs()) {
          outputs[request.runner_item_id()].insert(o.data().text().raw());
        }
      }
    }
  }
  const auto sent = script.sent();
  const auto control_cancelled = script.control_cancelled();
  EXPECT_GT(sent.size(), 20u);
  int healthy = 0;
  for (const auto& [item_id, item] : sent) {
    // Nothing twice.
    const auto& texts = outputs[item_id];
    for (const auto& text : texts) EXPECT_EQ(texts.count(text), 1u) << item_id << " " << text;
    EXPECT_LE(failures[item_id], 1) << item_id;

    const bool control_cancel = control_cancelled.count(item_id) > 0;
    const bool cancelled = control_cancel || item.action == Action::kCancelOnStream;
    const bool cut = item.action == Action::kCutMidItem;
    if (cut) continue;
    std::lock_guard lock(aborted_mu);
    const bool was_aborted = aborted.count(item_id) > 0;
    size_t expected_outputs = 0;
    switch (item.action) {
      case Action::kPredict:
      case Action::kCancelOnStream:
        expected_outputs = 6;
        break;
      case Action::kGenerate:
        expected_outputs = 3;
        break;
      case Action::kStream:
        expected_outputs = 2;
        break;
      default:
        break;
    }
    const bool answered = item.action == Action::kModelFails ? failures[item_id] == 1 && texts.empty()
                                                              : texts.size() == expected_outputs;
    // A cancellation on the control stream always reaches the callback.
    if (control_cancel) {
      EXPECT_TRUE(was_aborted) << item_id << " call " << item.call_index;
    }
    if (cancelled) {
      EXPECT_TRUE(answered || was_aborted) << item_id << " got neither its answer nor its abort"
          << " call " << item.call_index << " requests " << calls[item.call_index]->request_count()
          << " half " << calls[item.call_index]->client_half_closed() << " cancelled "
          << calls[item.call_index]->client_cancelled() << " texts " << texts.size();
    } else {
      ++healthy;
      EXPECT_TRUE(answered) << item_id << " on a healthy call was not answered"
          << " call " << item.call_index << " requests " << calls[item.call_index]->request_count()
          << " half " << calls[item.call_index]->client_half_closed() << " cancelled "
          << calls[item.call_index]->client_cancelled() << " texts " << texts.size();
      EXPECT_FALSE(was_aborted) << item_id;
    }
  }
  EXPECT_GT(healthy, 10);
}

}  // namespace
