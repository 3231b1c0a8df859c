// The work loop end to end against the fake platform (real gRPC on 127.0.0.1): the stream-start
// message and request metadata, predict, generate and stream round trips under input permits, the
// receive side's status table, the gap check, recently aborted items, the auto-annotation hand-off
// and the item-level failure outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/transport/send_budget_testing.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/transport/stream_call_testing.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::FakeTask;
using runtime::Generator;

std::string text_of(const api::Input& input) { return input.data().text().raw(); }

RunnerItemOutput texts_output(const std::vector<std::string>& texts) {
  RunnerItemOutput output;
  auto* response = output.mutable_multi_output_response();
  response->mutable_status()->set_code(api::SUCCESS);
  for (const std::string& text : texts) response->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
  return output;
}

RunnerItemOutput one_text(std::string text) { return texts_output(std::vector<std::string>{std::move(text)}); }

std::vector<std::string> texts_of(const RunnerItemOutput& output) {
  std::vector<std::string> texts;
  for (const auto& o : output.multi_output_response().outputs()) texts.push_back(o.data().text().raw());
  return texts;
}

// The outputs the platform received on a call, in order, without the stream-start message.
std::vector<api::PostRunnerItemOutputsRequest> results_of(const PlatformCall& call) {
  std::vector<api::PostRunnerItemOutputsRequest> results = call.requests();
  if (!results.empty()) results.erase(results.begin());
  return results;
}

api::MultiRunnerItemResponse with_status(api::MultiRunnerItemResponse response, api::StatusCode code) {
  response.mutable_status()->set_code(code);
  return response;
}

// "runner-" + 32 lower-case hex digits, with "-p" on the primary worker.
bool is_request_id(const std::string& id) {
  std::string digits = id.substr(0, 7) == "runner-" ? id.substr(7) : "";
  if (digits.size() == 34 && digits.substr(32) == "-p") digits.resize(32);
  return digits.size() == 32 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `prefix` made unique within the process: aborted ids stay recorded process-wide, so a test that
// runs again (or after another) must not meet an id it recorded before.
std::string fresh_id(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

using quorvane_protocol::testing::eventually;

// A model whose methods the test scripts.
class ScriptedRunner : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  std::function<RunnerItemOutput(const RunnerItem&)> predict = [](const RunnerItem& item) {
    std::vector<std::string> texts;
    for (const auto& input : item.post_model_outputs_request().inputs()) texts.push_back(text_of(input));
    return texts_output(texts);
  };
  std::function<Generator<RunnerItemOutput>(const RunnerItem&)> generate;
  std::function<Generator<RunnerItemOutput>(Generator<RunnerItem>)> stream;
  std::function<bool()> admission;

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override { return predict(request); }
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override { return generate(request); }
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> requests) override {
    return stream(std::move(requests));
  }
  RunnerItemOutput get_runner_item_output_for_status(const Status& status) override {
    RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
  bool check_admission() override { return admission ? admission() : BaseRunner::check_admission(); }
};

// A runner started against a fake platform on a thread of its own; stopped and joined at the end.
class Harness {
 public:
  explicit Harness(int polls, std::map<std::string, std::string> env = {{"QUORVANE_MAX_BATCH_SIZE", "4"}},
                   bool extra_logs = false, std::shared_ptr<runtime::Clock> clock = nullptr,
                   bool control_connection = false) {
    RunnerConfig config = quorvane_protocol::testing::test_config("r1");
    config.clock = std::move(clock);
    config.settings->EXTRA_LOGS = extra_logs;
    config.settings->QUORVANE_CONTROL_CHANNEL_ENABLE = control_connection;
    config.base_url = platform.base();
    config.num_parallel_polls = polls;
    config.environment = quorvane_protocol::testing::map_environment(std::move(env));
    runner = std::make_shared<ScriptedRunner>(std::move(config));
    runner->work_loop_timings.time_before_retry = 0.01;
    runner->work_loop_timings.time_to_wait_for_deletion = 0.01;
    runner->work_loop_timings.time_delay_between_thread_starts = 0.001;
  }
  ~Harness() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      try {
        runner->start();
      } catch (...) {
        start_error = std::current_exception();
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    runner->stop();
    thread_.join();
  }

  // Waits until the call number `n` (from 1) has arrived and its handler has seen the client end
  // its request side; returns it.
  std::shared_ptr<PlatformCall> finished_call(size_t n) {
    auto call = platform.wait_for_stream_call(n);
    EXPECT_NE(call, nullptr);
    if (call) {
      EXPECT_TRUE(platform.wait_until([&] { return call->client_half_closed() || call->done(); }));
    }
    return call;
  }

  // Waits until a call has posted results for `item_id` and the client has ended its side of it;
  // returns that call (nullptr after the wait).
  std::shared_ptr<PlatformCall> call_answering(const std::string& item_id) {
    std::shared_ptr<PlatformCall> found;
    platform.wait_until([&] {
      for (const auto& call : platform.stream_calls()) {
        if (!call->client_half_closed()) continue;
        for (const auto& request : call->requests()) {
          if (request.runner_item_id() == item_id) found = call;
        }
      }
      return found != nullptr;
    });
    return found;
  }
  // The number of messages posted so far for `item_id`.
  size_t results_for(const std::string& item_id) {
    size_t n = 0;
    for (const auto& call : platform.stream_calls()) {
      for (const auto& request : call->requests()) n += request.runner_item_id() == item_id;
    }
    return n;
  }

  FakePlatform platform;
  std::shared_ptr<ScriptedRunner> runner;
  std::exception_ptr start_error;

 private:
  std::thread thread_;
};

// A handler that sends `response`, then reads until the client ends its side and ends the call.
FakePlatform::StreamHandler serve(api::MultiRunnerItemResponse response) {
  return [response](PlatformCall& call) {
    call.read();
    call.write(response);
    call.wait_for_client_end();
  };
}

// A handler that sends `messages` one by one, each after the runner's previous output, then the
// end of the client's request stream, and reads until the client ends its side.
FakePlatform::StreamHandler serve_stream(std::vector<api::MultiRunnerItemResponse> messages) {
  return [messages](PlatformCall& call) {
    call.read();
    for (const auto& message : messages) call.write(message);
    call.write(with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END));
    call.wait_for_client_end();
  };
}

TEST(WorkLoop, StreamStartMessageAndRequestMetadata) {
  Harness h(2);
  auto task = std::make_shared<FakeTask>("task-ghi-1", /*running=*/true);
  {
    std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
    h.runner->auto_annotation_tasks.insert_or_assign("ghi", task);
  }
  h.start();
  ASSERT_NE(h.platform.wait_for_stream_call(2), nullptr);
  ASSERT_TRUE(h.platform.wait_until([&] {
    for (const auto& call : h.platform.stream_calls()) {
      if (call->request_count() == 0) return false;
    }
    return true;
  }));
  int primaries = 0;
  for (const auto& call : h.platform.stream_calls()) {
    const std::string id = call->metadata_value("x-request-id");
    EXPECT_TRUE(is_request_id(id)) << id;
    EXPECT_EQ(call->metadata_value("authorization"), "Key test-pat");
    const api::PostRunnerItemOutputsRequest start = call->requests().at(0);
    EXPECT_EQ(start.user_app_id().user_id(), "test-user");
    EXPECT_EQ(start.runner_id(), "r1");
    EXPECT_EQ(start.runner_replica_id(), h.runner->runner_replica_id());
    EXPECT_EQ(start.nodepool_id(), "nodepool-1");
    EXPECT_EQ(start.compute_cluster_id(), "cluster-1");
    EXPECT_EQ(start.status().code(), api::RUNNER_STREAM_START);
    EXPECT_EQ(start.status().description(), "Success");
    EXPECT_EQ(start.runner_item_id(), "");
    EXPECT_EQ(start.runner_item_outputs_size(), 0);
    const bool primary = id.size() == 41 && id.substr(39) == "-p";
    primaries += primary;
    EXPECT_EQ(start.status().internal_details(), primary ? "task runner item ids: task-ghi-1" : "");
  }
  EXPECT_EQ(primaries, 1);
  h.stop();
  task->stop(true);
}

TEST(WorkLoop, PredictSplitsIntoChunksUnderPermitsAndMergesInInputOrder) {
  Harness h(2);
  std::mutex mu;
  std::vector<int> chunk_sizes;
  std::vector<long> free_permits;
  std::vector<std::optional<std::string>> item_ids_in_model;
  std::vector<std::optional<std::string>> item_ids_between_items;
  h.runner->predict = [&](const RunnerItem& item) {
    std::lock_guard lock(mu);
    chunk_sizes.push_back(item.post_model_outputs_request().inputs_size());
    free_permits.push_back(h.runner->input_semaphore()->value());
    item_ids_in_model.push_back(get_item_id());
    std::vector<std::string> texts;
    for (const auto& input : item.post_model_outputs_request().inputs()) texts.push_back(text_of(input) + "!");
    return texts_output(texts);
  };
  h.runner->admission = [&] {
    std::lock_guard lock(mu);
    item_ids_between_items.push_back(get_item_id());
    return true;
  };
  // Only the non-primary worker gets the item, so its admission checks run before and after it.
  std::atomic<bool> given{false};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    if (call.metadata_value("x-request-id").size() == 41 || given.exchange(true)) {
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response("item-1", api::UNARY_UNARY, 10))(call);
  });
  h.start();
  std::shared_ptr<PlatformCall> served;
  ASSERT_TRUE(h.platform.wait_until([&] {
    for (const auto& call : h.platform.stream_calls()) {
      if (call->request_count() >= 2 && call->client_half_closed()) served = call;
    }
    return served != nullptr;
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return item_ids_between_items.size() >= 2;
  }));
  h.stop();

  EXPECT_EQ(chunk_sizes, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(free_permits, (std::vector<long>{0, 0, 2}));
  EXPECT_EQ(h.runner->input_semaphore()->value(), 4);
  for (const auto& id : item_ids_in_model) EXPECT_EQ(id, "item-1");
  for (const auto& id : item_ids_between_items) EXPECT_EQ(id, std::nullopt);
  const auto results = results_of(*served);
  ASSERT_EQ(results.size(), 1u);
  const api::PostRunnerItemOutputsRequest& result = results[0];
  EXPECT_EQ(result.runner_item_id(), "item-1");
  EXPECT_EQ(result.runner_id(), "r1");
  EXPECT_EQ(result.runner_replica_id(), "");
  EXPECT_EQ(result.status().code(), api::SUCCESS);
  EXPECT_EQ(result.status().description(), "Success");
  ASSERT_EQ(result.runner_item_outputs_size(), 1);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("input " + std::to_string(i) + "!");
  EXPECT_EQ(texts_of(result.runner_item_outputs(0)), expected);
}

TEST(WorkLoop, SplitGenerateItemCompletesWhileOtherWorkersServe) {
  // Set once the generate item holds its permits (its first chunk has paused); the predict item is
  // handed out only then. Declared before the platform, whose handlers read it.
  std::atomic<bool> generate_paused{false};
  Harness h(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Each chunk produces two outputs per input; the first chunk pauses after its first output.
  h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
    const auto& inputs = item.post_model_outputs_request().inputs();
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> texts;
      for (const auto& input : inputs) texts.push_back(text_of(input) + "/" + std::to_string(pass));
      co_yield texts_output(texts);
      if (pass == 0 && text_of(inputs.Get(0)) == "input 0") {
        std::unique_lock lock(mu);
        generate_paused = true;
        cv.wait(lock, [&] { return release; });
      }
    }
  };
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("streamed");
  };
  h.platform.push_stream_handler(serve(quorvane::testing::work_item_response("gen-1", api::UNARY_STREAMING, 9)));
  h.platform.push_stream_handler(serve_stream({quorvane::testing::work_item_response("stream-1", api::STREAMING_STREAMING)}));
  h.platform.push_stream_handler([&generate_paused](PlatformCall& call) {
    while (!generate_paused) call.wait_for_cancel(1ms);
    serve(quorvane::testing::work_item_response("predict-after", api::UNARY_UNARY, 3))(call);
  });
  h.start();
  // The other worker answers a stream item while the generate item holds its permits; a predict
  // item waits for permits until the generate item has given them back.
  auto stream_call = h.call_answering("stream-1");
  ASSERT_NE(stream_call, nullptr);
  EXPECT_EQ(results_of(*stream_call).size(), 1u);
  EXPECT_EQ(h.results_for("predict-after"), 0u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto generate_call = h.call_answering("gen-1");
  auto predict_call = h.call_answering("predict-after");
  ASSERT_NE(generate_call, nullptr);
  ASSERT_NE(predict_call, nullptr);
  h.stop();

  const auto results = results_of(*generate_call);
  ASSERT_EQ(results.size(), 2u);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i) expected.push_back("input " + std::to_string(i) + "/" + std::to_string(pass));
    EXPECT_EQ(texts_of(results[pass].runner_item_outputs(0)), expected);
    EXPECT_EQ(results[pass].runner_item_id(), "gen-1");
  }
  EXPECT_EQ(h.runner->input_semaphore()->value(), 4);
}

TEST(WorkLoop, GenerateChunksOfUnequalLengthsAreMergedPassByPass) {
  // Six inputs in chunks of two: A (inputs 0, 1), B (2, 3), C (4, 5). Each output of a chunk holds
  // one text per input and names its chunk and pass in its status, so the base of a pass shows.
  struct Case {
    std::vector<int> outputs_per_chunk;  // A, B, C
    // Per pass: the base's status, then the texts of the merged output.
    std::vector<std::pair<std::string, std::vector<std::string>>> passes;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2},
       {{"A1", {"input 0/1", "input 1/1", "input 2/1", "input 3/1", "input 4/1", "input 5/1"}},
        {"A2", {"input 0/2", "input 1/2", "input 4/2", "input 5/2"}},
        {"A3", {"input 0/3", "input 1/3"}}}},
      // The first chunk ends early: the second one is the base from then on.
      {{1, 3, 2},
       {{"A1", {"input 0/1", "input 1/1", "input 2/1", "input 3/1", "input 4/1", "input 5/1"}},
        {"B2", {"input 2/2", "input 3/2", "input 4/2", "input 5/2"}},
        {"B3", {"input 2/3", "input 3/3"}}}},
      {{0, 0, 0}, {}},
  };
  Harness h(1, {{"QUORVANE_MAX_BATCH_SIZE", "2"}});
  // Item "gen-<case>", chunk by its first input.
  h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
    const auto& inputs = item.post_model_outputs_request().inputs();
    const int chunk = std::stoi(text_of(inputs.Get(0)).substr(6)) / 2;
    const int outputs = cases.at(std::stoul(item.id().substr(4))).outputs_per_chunk[chunk];
    for (int pass = 1; pass <= outputs; ++pass) {
      std::vector<std::string> texts;
      for (const auto& input : inputs) texts.push_back(text_of(input) + "/" + std::to_string(pass));
      RunnerItemOutput output = texts_output(texts);
      output.mutable_multi_output_response()->mutable_status()->set_description(std::string(1, char('A' + chunk)) +
                                                                               std::to_string(pass));
      co_yield std::move(output);
    }
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    h.platform.push_stream_handler(
        serve(quorvane::testing::work_item_response("gen-" + std::to_string(i), api::UNARY_STREAMING, 6)));
  }
  h.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    auto call = h.finished_call(i + 1);
    ASSERT_NE(call, nullptr);
    const auto results = results_of(*call);
    ASSERT_EQ(results.size(), cases[i].passes.size());
    for (size_t pass = 0; pass < results.size(); ++pass) {
      ASSERT_EQ(results[pass].runner_item_outputs_size(), 1);
      const RunnerItemOutput& merged = results[pass].runner_item_outputs(0);
      EXPECT_EQ(merged.multi_output_response().status().description(), cases[i].passes[pass].first);
      EXPECT_EQ(texts_of(merged), cases[i].passes[pass].second);
    }
  }
  h.stop();
  EXPECT_EQ(h.runner->input_semaphore()->value(), 2);
}

// The platform stops reading while a generate item produces 100k outputs: the call's queued bytes
// stay within the bound, the model is held (and a warning says so) until the platform reads again,
// and then every output arrives, in order.
TEST(WorkLoop, GenerateItemIsHeldWhileThePlatformDoesNotRead) {
  constexpr int kOutputs = 100000;
  constexpr std::size_t kBound = 64 * 1024;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  Harness h(1);
  h.runner->work_loop_timings.max_queued_send_bytes = kBound;
  // The warning comes after one wait of this length.
  h.runner->work_loop_timings.per_message_timeout = 0.05;
  std::mutex mu;
  std::shared_ptr<StreamCall> work_call;
  auto the_work_call = [&] {
    std::lock_guard lock(mu);
    return work_call;
  };
  std::atomic<int> produced{0};
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < kOutputs; ++i) {
      if (i == 0) {
        // The worker's one registered call is the item's.
        std::lock_guard lock(mu);
        for (const auto& call : h.runner->_registered_streams()) work_call = std::dynamic_pointer_cast<StreamCall>(call);
      }
      produced.store(i + 1);
      co_yield one_text("output " + std::to_string(i));
    }
  };
  const std::string item_id = fresh_id("held-generate");
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.pause_reading();
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
    // Polled: a wait on the platform's condition would wake for every one of the outputs.
    for (int i = 0; i < 60000 && !call.client_half_closed() && !call.done(); ++i) std::this_thread::sleep_for(1ms);
  });
  h.start();
  std::shared_ptr<PlatformCall> platform_call = h.platform.wait_for_stream_call(1);
  ASSERT_NE(platform_call, nullptr);
  ASSERT_TRUE(eventually([&] { return log.contains("Platform is not reading the outputs of item " + item_id); }))
      << "the model was never held back";
  const std::shared_ptr<StreamCall> call = the_work_call();
  ASSERT_NE(call, nullptr);
  // The model is held: it has not run through its outputs while nothing is read.
  EXPECT_LT(produced.load(), kOutputs);
  EXPECT_LE(StreamCallTesting::queued_bytes(*call), kBound);

  platform_call->resume_reading();
  ASSERT_TRUE(eventually([&] { return platform_call->client_half_closed(); }, 60s));
  EXPECT_EQ(produced.load(), kOutputs);
  EXPECT_GT(StreamCallTesting::queued_bytes_high_water(*call), 0u);
  EXPECT_LE(StreamCallTesting::queued_bytes_high_water(*call), kBound);
  EXPECT_EQ(StreamCallTesting::queued_bytes(*call), 0u);
  const auto results = results_of(*platform_call);
  ASSERT_EQ(results.size(), static_cast<size_t>(kOutputs));
  for (int i = 0; i < kOutputs; ++i) {
    ASSERT_EQ(results[i].runner_item_id(), item_id);
    ASSERT_EQ(texts_of(results[i].runner_item_outputs(0)), std::vector<std::string>{"output " + std::to_string(i)})
        << "output " << i;
  }
  h.stop();
}

// The platform stops reading while a single poll serves generate items, call after call: the
// outputs queued by all the calls of the process, those the runner has finished with included,
// stay within the one send bound; the runner takes no new work while that bound is spent; once
// the platform reads again every output of every item arrives, in order. With outputs smaller
// than the bound the model is held within the bound. An output larger than the bound goes into an
// empty queue all the same, and then no new call is opened until it has gone out. (The platform
// takes in each call's first output, for which it has a read pending, and what its flow-control
// window lets through; the rest stays queued in the runner.)
TEST(WorkLoop, OutputsQueuedByAllCallsStayWithinOneBound) {
  struct Case {
    const char* name;
    int outputs_per_item;
    std::size_t output_bytes;
  };
  constexpr std::size_t kBound = 256 * 1024;
  constexpr int kItems = 12;
  for (const Case& c : {Case{"outputs smaller than the bound", 8, 32 * 1024},
                        Case{"an output larger than the bound", 2, 2 * kBound}}) {
    SCOPED_TRACE(c.name);
    quorvane::LogCapture log(quorvane::LogLevel::kWarning);
    Harness h(1);
    h.runner->work_loop_timings.max_queued_send_bytes = kBound;
    // The warnings come after one wait of this length; the platform does not read at all, and a
    // write in flight gets hardly any allowance.
    h.runner->work_loop_timings.per_message_timeout = 0.05;
    h.runner->work_loop_timings.min_read_rate = 1e9;
    const std::string prefix = fresh_id("queued");
    h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
      for (int j = 0; j < c.outputs_per_item; ++j) {
        std::string text = item.id() + ":" + std::to_string(j) + ":";
        text.resize(c.output_bytes, '.');
        co_yield one_text(std::move(text));
      }
    };
    std::atomic<int> work_calls{0};
    std::atomic<bool> read_again{false};
    h.platform.set_stream_handler([&](PlatformCall& call) {
      call.read();
      const int k = ++work_calls;
      if (k > kItems) {
        call.hang();
        return;
      }
      call.pause_reading();
      call.write(quorvane::testing::work_item_response(prefix + "-" + std::to_string(k), api::UNARY_STREAMING));
      eventually([&] { return read_again.load(); }, 60s);
      call.resume_reading();
      call.wait_for_client_end(60s);
    });
    SendBudgetTesting::reset_high_water();
    h.start();
    const bool larger = c.output_bytes > kBound;
    // The worker waits before it asks for more work (the queue holds one output larger than the
    // bound), or the model waits to queue an output.
    const std::string held = larger ? "Platform is not reading the outputs already sent"
                                    : "Platform is not reading the outputs of item";
    ASSERT_TRUE(eventually([&] { return log.contains(held); }));
    const int opened = work_calls.load();
    if (larger) {
      EXPECT_EQ(opened, 1);
    } else {
      EXPECT_LE(opened, 3) << "the runner took new work while its queue was full";
    }
    EXPECT_LE(StreamCall::process_queued_bytes(), kBound + c.output_bytes + 1024);
    EXPECT_EQ(work_calls.load(), opened);

    read_again = true;
    ASSERT_TRUE(eventually([&] { return work_calls.load() > kItems; }, 60s));
    const auto calls = h.platform.stream_calls();
    ASSERT_GT(calls.size(), static_cast<size_t>(kItems));
    for (int k = 1; k <= kItems; ++k) {
      SCOPED_TRACE("item " + std::to_string(k));
      const std::string item_id = prefix + "-" + std::to_string(k);
      ASSERT_TRUE(h.platform.wait_until([&] { return calls[k - 1]->client_half_closed(); }));
      const auto results = results_of(*calls[k - 1]);
      ASSERT_EQ(results.size(), static_cast<size_t>(c.outputs_per_item));
      for (int j = 0; j < c.outputs_per_item; ++j) {
        ASSERT_EQ(results[j].runner_item_id(), item_id);
        const std::vector<std::string> texts = texts_of(results[j].runner_item_outputs(0));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].substr(0, texts[0].find_first_of('.')), item_id + ":" + std::to_string(j) + ":");
        EXPECT_EQ(texts[0].size(), c.output_bytes);
      }
    }
    h.stop();
    if (c.output_bytes > kBound) {
      // One output at a time, admitted into an empty queue.
      EXPECT_LT(SendBudgetTesting::high_water(), 2 * c.output_bytes);
    } else {
      EXPECT_LE(SendBudgetTesting::high_water(), kBound);
    }
  }
}

// One call whose output the platform never reads holds the others back only while its item runs:
// once the item is finished, and the platform has taken none of its queued output for the
// unread-call time-out while the next message waits for room, the call is cancelled and its bytes
// freed, with one warning naming its item; the next item is served. A live item's own call is held
// as long as the platform does not read, and not cancelled for it.
TEST(WorkLoop, AFinishedCallThatThePlatformNeverReadsIsCancelledWhenOthersWaitForRoom) {
  constexpr std::size_t kBound = 1 << 20;
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "the unread call's item is finished" : "the unread call's item still runs");
    quorvane::LogCapture log(quorvane::LogLevel::kWarning);
    Harness h(1);
    h.runner->work_loop_timings.max_queued_send_bytes = kBound;
    h.runner->work_loop_timings.per_message_timeout = 0.02;
    h.runner->work_loop_timings.unread_call_timeout = 0.1;
    // A write in flight gets hardly any allowance here: the platform does not read at all.
    h.runner->work_loop_timings.min_read_rate = 1e9;
    const std::string unread_id = fresh_id("never-read");
    const std::string next_id = fresh_id("next");
    // The platform takes in the first output, for which it has a read pending; the second spends
    // the bound. A third, while the item runs, waits for room; the item then runs on until the
    // platform has all three (a platform that reads again does so at its own pace, and the
    // unread-call time-out here is short).
    std::atomic<bool> item_may_end{finished};
    h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < (finished ? 2 : 3); ++i) co_yield one_text(std::string(kBound - 300, 'x'));
      eventually([&] { return item_may_end.load(); });
    };
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      call.pause_reading();
      call.write(quorvane::testing::work_item_response(unread_id, api::UNARY_STREAMING));
      call.hang();
    });
    h.platform.set_stream_handler(serve(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY)));
    h.start();
    const auto unread_call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(unread_call, nullptr);
    const std::string cancelled = "Platform is not reading the outputs of item " + unread_id +
                                  ": it took none of them for 0.1s while other outputs waited for room. "
                                  "Cancelling its call";
    if (finished) {
      ASSERT_TRUE(h.platform.wait_until([&] { return unread_call->client_cancelled(); }))
          << "the unread call of a finished item held the runner";
      ASSERT_NE(h.call_answering(next_id), nullptr) << "the next item was not served";
      EXPECT_EQ(log.count(cancelled), 1u) << ::testing::PrintToString(log.messages());
    } else {
      ASSERT_TRUE(eventually([&] {
        return log.contains("Platform is not reading the outputs of item " + unread_id + ": waited");
      }));
      // Many unread-call time-outs.
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(unread_call->client_cancelled()) << "a live item's own call was cancelled";
      EXPECT_FALSE(log.contains(cancelled));
      EXPECT_EQ(h.platform.stream_calls().size(), 1u);
      unread_call->resume_reading();
      EXPECT_TRUE(h.platform.wait_until([&] { return results_of(*unread_call).size() == 3; }))
          << "an output of the held item was lost";
      item_may_end = true;
      ASSERT_NE(h.call_answering(next_id), nullptr);
    }
    h.stop();
  }
}

// A worker's waits end at once when what they wait out no longer matters: a model held by a full
// send queue when its item is cancelled (the call is cancelled, not a receive budget later), and
// the pauses after a failure or a vanished connection when the runner stops (stop returns at once).
TEST(WorkLoop, WaitsEndAtOnceOnCancellationOrStop) {
  constexpr double kLong = 600;
  {
    SCOPED_TRACE("cancellation while the model waits for room");
    Harness h(1);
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
      if (now > 1 && now == seen && StreamCall::process_queued_bytes() > 0) return true;
      seen = now;
      std::this_thread::sleep_for(20ms);
      return false;
    }));
    quorvane::LogCapture capture;
    const auto cancelled_at = std::chrono::steady_clock::now();
    _trigger_abort_job(item_id, [](const std::string&, const AbortCallback&) {});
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
    Harness h(1);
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
      return log.contains("Platform is not reading the outputs of item " + item_id + ": waited 0.1s to queue one");
    })) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains("Holding the next request until it reads them."));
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
    Harness h(1);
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

TEST(WorkLoop, RefusedAdmissionPausesWithoutOpeningACall) {
  // The back-off pauses are recorded on the runner's clock and cut short in real time.
  auto clock = std::make_shared<quorvane_protocol::testing::TestClock>();
  clock->cap_sleeps(5ms);
  Harness h(2, {{"QUORVANE_MAX_BATCH_SIZE", "4"}}, false, clock);
  // Three refusals, one admission, then refusals until the runner stops.
  constexpr int kRefusalsFirst = 3;
  std::mutex mu;
  int asked = 0;
  std::set<long> asking_threads;
  h.runner->admission = [&] {
    std::lock_guard lock(mu);
    asking_threads.insert(static_cast<long>(::gettid()));
    return asked++ == kRefusalsFirst;
  };
  // The primary worker's calls are held; the other worker's call is served.
  h.platform.set_stream_handler([](PlatformCall& call) {
    if (call.metadata_value("x-request-id").size() == 41) return call.hang();
    serve(quorvane::testing::work_item_response("admitted-1", api::UNARY_UNARY, 1))(call);
  });
  quorvane::LogCapture capture;
  h.start();
  ASSERT_NE(h.call_answering("admitted-1"), nullptr);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return asked > kRefusalsFirst + 1;
  }));
  h.stop();

  size_t other_calls = 0;
  for (const auto& call : h.platform.stream_calls()) other_calls += call->metadata_value("x-request-id").size() == 39;
  EXPECT_EQ(other_calls, 1u) << "a refused pass opens no call";
  std::lock_guard lock(mu);
  ASSERT_EQ(asking_threads.size(), 1u) << "the primary worker never asks";
  const std::string tid = std::to_string(*asking_threads.begin());
  const size_t refusals = static_cast<size_t>(asked - 1);
  EXPECT_EQ(capture.count("Model busy. Thread " + tid + " sleeping for admission control backoff 1 seconds"), refusals);
  EXPECT_EQ(clock->sleeps_of(1.0), refusals);
  // The admitted pass is the worker's first iteration: the refused ones were not counted.
  const auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loop iteration: 0 for thread " + tid), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loop iteration: 1 for thread " + tid), 0);
}

TEST(WorkLoop, StreamItemWithTwentyFiveOutputs) {
  Harness h(1);
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    auto item = items.next();
    for (int i = 0; i < 25; ++i) co_yield one_text(std::to_string(i));
  };
  api::MultiRunnerItemResponse item = quorvane::testing::work_item_response("s-1", api::STREAMING_STREAMING);
  h.platform.push_stream_handler([item](PlatformCall& call) {
    call.read();
    call.write(item);
    api::MultiRunnerItemResponse end;
    end.mutable_status()->set_code(api::RUNNER_STREAM_END);
    call.write(end);
    call.wait_for_client_end();
  });
  h.start();
  auto call = h.finished_call(1);
  h.stop();
  const auto results = results_of(*call);
  ASSERT_EQ(results.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(results[i].runner_item_id(), "s-1");
    EXPECT_EQ(results[i].status().code(), api::SUCCESS);
    EXPECT_EQ(texts_of(results[i].runner_item_outputs(0)), std::vector<std::string>{std::to_string(i)});
  }
}

TEST(WorkLoop, ReceiveSideStatusTable) {
  struct Case {
    const char* name;
    api::MultiRunnerItemResponse first;
    bool client_cancels;
    const char* log_line;
  };
  api::MultiRunnerItemResponse no_items;
  no_items.mutable_status()->set_code(api::SUCCESS);
  const std::vector<Case> cases = {
      {"retry", with_status(quorvane::testing::work_item_response("a", api::UNARY_UNARY), api::RUNNER_NEEDS_RETRY),
       true, "Signalled to retry. Starting a new request..."},
      {"connection gone", with_status(quorvane::testing::work_item_response("b", api::UNARY_UNARY), api::CONN_DOES_NOT_EXIST),
       true, "Runner got a CONN_DOES_NOT_EXIST status: "},
      {"other code", with_status(quorvane::testing::work_item_response("c", api::UNARY_UNARY), api::FAILURE), true,
       "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: "},
      {"no items", no_items, true, "No work to do. Waiting then starting a new request..."},
      {"stream end", with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END), false,
       "Signalled the end of request from the client. Breaking out of loop..."},
  };
  Harness h(1);
  int predicts = 0;
  h.runner->predict = [&](const RunnerItem&) {
    ++predicts;
    return texts_output({});
  };
  for (const Case& c : cases) {
    h.platform.push_stream_handler([first = c.first](PlatformCall& call) {
      call.read();
      call.write(first);
      call.wait_for_client_end();
    });
  }
  quorvane::LogCapture capture;
  h.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto call = h.finished_call(i + 1);
    ASSERT_NE(call, nullptr) << cases[i].name;
    EXPECT_TRUE(h.platform.wait_until([&] { return call->done(); })) << cases[i].name;
    EXPECT_EQ(call->client_cancelled(), cases[i].client_cancels) << cases[i].name;
    EXPECT_EQ(call->request_count(), 1u) << cases[i].name;
    EXPECT_TRUE(capture.contains(cases[i].log_line)) << cases[i].name;
  }
  h.stop();
  EXPECT_EQ(predicts, 0);
}

TEST(WorkLoop, CancelledItemOnTheWorkStreamReachesTheAbortCallback) {
  Harness h(1);
  std::mutex mu;
  std::vector<std::string> aborted;
  register_item_abort_callback([&](const std::string& id) {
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
    // The runner drains the call until the platform ends it.
  });
  h.start();
  auto call = h.finished_call(1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !aborted.empty();
  }));
  h.stop();
  register_item_abort_callback(_default_abort_callback);
  EXPECT_EQ(aborted, std::vector<std::string>{item_id});
  EXPECT_TRUE(_is_recently_aborted(item_id));
  EXPECT_FALSE(call->client_cancelled());
}

TEST(WorkLoop, GapBetweenTwoMessagesEndsTheItemWithUserTooSlow) {
  // The gap is measured on the runner's clock, whose wall time stands still except when the
  // platform moves it between the two messages: after the runner has answered the first one, so
  // the runner took the first message's time before the move and takes the second's after it.
  struct Case {
    double gap;
    bool too_slow;
  };
  for (const Case& c : {Case{0.3, true}, Case{0.0, false}}) {
    SCOPED_TRACE("gap " + std::to_string(c.gap));
    constexpr double kStart = 1'700'000'000.0;
    auto clock = std::make_shared<quorvane_protocol::testing::TestClock>();
    clock->freeze_wall(kStart);
    Harness h(1, {{"QUORVANE_MAX_BATCH_SIZE", "4"}}, false, clock);
    h.runner->work_loop_timings.time_between_stream_requests = 0.1;
    h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      while (auto item = items.next()) co_yield one_text("got one");
    };
    const std::string item_id = fresh_id("slow");
    h.platform.push_stream_handler([clock, c, item_id](PlatformCall& call) {
      call.read();
      api::MultiRunnerItemResponse item = quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING);
      call.write(item);
      call.read();  // the answer to the first message
      clock->freeze_wall(kStart + c.gap);
      call.write(item);
      if (!c.too_slow) {
        call.read();
        call.write(with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END));
      }
      call.wait_for_client_end();
    });
    h.start();
    auto call = h.finished_call(1);
    ASSERT_NE(call, nullptr);
    h.stop();
    const auto results = results_of(*call);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(texts_of(results[0].runner_item_outputs(0)), std::vector<std::string>{"got one"});
    const api::Status& status = results[1].status();
    EXPECT_EQ(results[1].runner_item_id(), item_id);
    if (!c.too_slow) {
      EXPECT_EQ(status.code(), api::SUCCESS);
      EXPECT_EQ(texts_of(results[1].runner_item_outputs(0)), std::vector<std::string>{"got one"});
      continue;
    }
    EXPECT_EQ(status.code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(status.description(),
              "Receive queue in runner timed out waiting on a request from customer. Please send requests faster "
              "to the API.");
    EXPECT_EQ(status.details(),
              "Timeout waiting for runner item after 0.1 seconds. This could indicate the user is sending a "
              "request stream too slowly between chunks.");
  }
}

TEST(WorkLoop, RecentlyAbortedItemIsDrainedWithoutRunningTheModel) {
  Harness h(1);
  int predicts = 0;
  h.runner->predict = [&](const RunnerItem&) {
    ++predicts;
    return texts_output({});
  };
  const std::string item_id = fresh_id("aborted-before");
  _trigger_abort_job(item_id, [](const std::string&, const AbortCallback&) {});
  h.platform.push_stream_handler([item_id](PlatformCall& call) {
    call.read();
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
    // The runner reads on until the platform ends the call.
    call.wait_for_cancel(100ms);
  });
  quorvane::LogCapture capture;
  h.start();
  auto call = h.finished_call(1);
  ASSERT_TRUE(h.platform.wait_until([&] { return call->done(); }));
  ASSERT_NE(h.platform.wait_for_stream_call(2), nullptr);
  h.stop();
  EXPECT_EQ(predicts, 0);
  EXPECT_EQ(call->request_count(), 1u);
  EXPECT_FALSE(call->client_cancelled());
  EXPECT_TRUE(capture.contains("Item " + item_id + " found in recently aborted IDs, cancelling request stream"));
}

TEST(WorkLoop, ItemLevelFailuresAreAnsweredWithFailureOutputs) {
  Harness h(1);
  h.runner->predict = [](const RunnerItem& item) -> RunnerItemOutput {
    throw runtime::RuntimeError("model broke on " + item.id());
  };
  api::MultiRunnerItemResponse two = quorvane::testing::work_item_response("two-1", api::UNARY_UNARY);
  *two.add_runner_items() = two.runner_items(0);
  struct Case {
    api::MultiRunnerItemResponse first;
    std::string item_id;
    std::string details;
  };
  const std::vector<Case> cases = {
      {quorvane::testing::work_item_response("boom-1", api::UNARY_UNARY), "boom-1", "model broke on boom-1"},
      {quorvane::testing::work_item_response("odd-1", api::RUNNER_METHOD_TYPE_UNSPECIFIED), "odd-1",
       "Unsupported runner method type: 0"},
      {two, "", "More than one item is not supported currently. Please contact " + std::string(kSupportContact)},
  };
  for (const Case& c : cases) h.platform.push_stream_handler(serve(c.first));
  h.start();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto call = h.finished_call(i + 1);
    ASSERT_NE(call, nullptr);
    const auto results = results_of(*call);
    ASSERT_EQ(results.size(), 1u) << cases[i].details;
    const api::PostRunnerItemOutputsRequest& failure = results[0];
    EXPECT_EQ(failure.runner_item_id(), cases[i].item_id);
    EXPECT_EQ(failure.status().code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(failure.status().description(), "Failed to process with runner");
    EXPECT_EQ(failure.status().details(), cases[i].details);
    EXPECT_EQ(failure.status().internal_details(), cases[i].details);
    ASSERT_GE(failure.status().stack_trace_size(), 2);
    EXPECT_EQ(failure.status().stack_trace(failure.status().stack_trace_size() - 1), "");
    ASSERT_EQ(failure.runner_item_outputs_size(), 1);
    EXPECT_EQ(failure.runner_item_outputs(0).multi_output_response().status().details(), cases[i].details);
  }
  h.stop();
}

TEST(WorkLoop, ItemThatProducedEverythingIsNotAbortedWhenTheCallEndsAfterIt) {
  Harness h(1);
  std::atomic<int> aborts{0};
  register_item_abort_callback([&](const std::string&) { ++aborts; });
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
  register_item_abort_callback(_default_abort_callback);
  EXPECT_EQ(results_of(*platform_call).size(), 9u);
  EXPECT_EQ(aborts.load(), 0);
  EXPECT_FALSE(_is_recently_aborted(item_id));
}

TEST(WorkLoop, StreamingItemStopsAtTheNextTenthOutputOnceAbortedOrItsCallEnded) {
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
    Harness h(1, {}, /*extra_logs=*/true);
    const std::string item_id = fresh_id(platform_ends_call ? "ended" : "aborted-mid");
    std::mutex mu;
    std::vector<std::string> aborted;
    register_item_abort_callback([&](const std::string& id) {
      std::lock_guard lock(mu);
      aborted.push_back(id);
    });
    std::atomic<int> produced{0};
    std::shared_ptr<PlatformCall> platform_call;
    // The runner's side of its call has taken in the platform's end (that happens on gRPC's
    // threads, some time after the platform's side is done).
    auto runner_saw_end = [&] {
      for (const auto& registered : h.runner->_registered_streams()) {
        const auto call = std::dynamic_pointer_cast<quorvane_protocol::StreamCall>(registered);
        if (call && call->done()) return true;
      }
      return false;
    };
    auto produce = [&]() -> Generator<RunnerItemOutput> {
      for (int i = 1; i <= 25; ++i) {
        if (!platform_ends_call && i == 6) _trigger_abort_job(item_id, [](const std::string&, const AbortCallback&) {});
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
    register_item_abort_callback(_default_abort_callback);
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

TEST(WorkLoop, RecordsReachLogsAndStdoutOnlyWithCredentialsMasked) {
  Harness h(1, {{"QUORVANE_MAX_BATCH_SIZE", "4"}}, /*extra_logs=*/true);
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("echo");
  };
  // A stream whose second message holds two items, one of them carrying a credential.
  api::MultiRunnerItemResponse first = quorvane::testing::work_item_response("masked-1", api::STREAMING_STREAMING);
  first.mutable_runner_items(0)->mutable_processing_info()->set_runner_method_type(api::STREAMING_STREAMING);
  api::MultiRunnerItemResponse second = first;
  api::RunnerItem* secret = second.add_runner_items();
  secret->set_id("masked-2");
  secret->mutable_auto_annotation_request()->set_authorization_value("secret-key");
  first.mutable_runner_items(0)->mutable_auto_annotation_request()->set_authorization_value("secret-key");
  first.mutable_runner_items(0)->mutable_processing_info()->set_runner_method_type(api::STREAMING_STREAMING);
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write(first);
    call.read();
    call.write(second);
    call.wait_for_client_end();
  });
  quorvane::LogCapture capture;
  ::testing::internal::CaptureStdout();
  h.start();
  auto call = h.finished_call(1);
  h.stop();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(call, nullptr);
  const auto results = results_of(*call);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].status().details(), "Expected one item. Please contact " + std::string(kSupportContact));
  EXPECT_NE(printed.find("masked-2"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secret-key"), std::string::npos) << printed;
  EXPECT_TRUE(capture.contains("Got multi_runner_item_response: "));
  EXPECT_TRUE(capture.contains("send_iterator got item: "));
  EXPECT_TRUE(capture.contains("Posting result for item masked-1 "));
  EXPECT_FALSE(capture.contains("secret-key"));
}

// --- auto-annotation hand-off -----------------------------------------------------------------

api::MultiRunnerItemResponse annotation_item(const std::string& item_id, const std::string& task_id) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  item->mutable_auto_annotation_request()->mutable_task()->set_id(task_id);
  item->mutable_auto_annotation_request()->set_authorization_value("secret-key");
  return response;
}

TEST(WorkLoop, AutoAnnotationHandOffStartsRefreshesAndReplacesTasks) {
  Harness h(1);
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTask>> created;
  h.runner->set_auto_annotation_task_factory(
      [&](const std::string& item_id, const api::AutoAnnotationRequest&, const std::shared_ptr<BaseRunner>&,
          const std::string& base_url) {
        EXPECT_EQ(base_url, h.platform.base());
        auto task = std::make_shared<FakeTask>(item_id, /*running=*/true);
        std::lock_guard lock(mu);
        created.push_back(task);
        return task;
      });
  auto task_in_map = [&] {
    std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
    return h.runner->auto_annotation_tasks.find("abc");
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
class FailingStartTask : public AutoAnnotationTaskInterface {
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

TEST(WorkLoop, AutoAnnotationHandOffFailures) {
  Harness h(2);
  auto failing = std::make_shared<FailingStartTask>();
  h.runner->set_auto_annotation_task_factory(
      [&](const std::string& item_id, const api::AutoAnnotationRequest&, const std::shared_ptr<BaseRunner>&,
          const std::string&) -> std::shared_ptr<AutoAnnotationTaskInterface> {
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
  std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
  EXPECT_TRUE(h.runner->auto_annotation_tasks.empty());
}

// A task whose start() blocks until the task is stopped, as one probing a video that never answers
// does, and then fails as such a start does.
class BlockingStartTask : public AutoAnnotationTaskInterface {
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

TEST(WorkLoop, AutoAnnotationHandOffLetsStopsReachATaskThatIsStarting) {
  struct Case {
    const char* name;
    bool by_runner_stop;  // else by a cancellation of the task's item
  };
  for (const Case& c : {Case{"cancellation", false}, Case{"runner stop", true}}) {
    SCOPED_TRACE(c.name);
    Harness h(1);
    const std::string item_id = "task-slow-" + fresh_id("start");
    auto task = std::make_shared<BlockingStartTask>(item_id);
    h.runner->set_auto_annotation_task_factory(
        [task](const std::string&, const api::AutoAnnotationRequest&, const std::shared_ptr<BaseRunner>&,
               const std::string&) { return task; });
    h.platform.push_stream_handler(serve(annotation_item(item_id, "slow")));
    h.start();
    ASSERT_TRUE(task->wait_until_starting());
    {
      // Stored while it starts, and the map's lock is not held across the start.
      std::unique_lock lock(h.runner->auto_annotation_tasks_lock, std::try_to_lock);
      ASSERT_TRUE(lock.owns_lock());
      EXPECT_EQ(h.runner->auto_annotation_tasks.find("slow"), task);
    }
    auto stopping = std::async(std::launch::async, [&] {
      if (c.by_runner_stop) {
        h.runner->stop();
      } else {
        _trigger_abort(h.runner, item_id, AbortCause::kCancelledByPlatform);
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
    std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
    EXPECT_TRUE(h.runner->auto_annotation_tasks.empty());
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
  register_item_abort_callback([](const std::string& item_id) {
    std::printf("abort callback for %s\n", item_id.c_str());
    std::fflush(stdout);
    if (item_id == "cut-off-at-exit") ++callbacks;
    if (item_id == "marker-at-exit") marker_seen = true;
  });
  Harness h(1, {{"QUORVANE_MAX_BATCH_SIZE", "4"}}, false, nullptr, /*control_connection=*/platform_ends);
  std::atomic<bool> running{false};
  std::atomic<bool> end_call{false};
  std::atomic<PlatformCall*> work_call{nullptr};
  // Once the stop has cancelled the item's call (it sets its flag first), or the runner has taken
  // in the platform's end.
  auto stop_cancelled_the_call = [&] {
    if (!h.runner->is_stop.load()) return false;
    for (const auto& registered : h.runner->_registered_streams()) {
      const auto call = std::dynamic_pointer_cast<quorvane_protocol::StreamCall>(registered);
      if (call && call->done()) return true;
    }
    return false;
  };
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

TEST(WorkLoop, AnAbortWhileTheProcessExitsStillReachesTheCallbackOnce) {
  for (const char* at_exit : {"stop during the predict", "call ended during the predict"}) {
    SCOPED_TRACE(at_exit);
    const auto child = quorvane_test::run_test_in_child("AbortAtExitChild.DISABLED_Run", {{"ABORT_AT_EXIT", at_exit}});
    EXPECT_TRUE(child.exited_ok()) << child.output;
    EXPECT_NE(child.output.find("Abort item id 'cut-off-at-exit'"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("abort callbacks: 1\n"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("ExecutorShutdownError"), std::string::npos) << child.output;
  }
}

// With one polling worker the runner's stop does not wait for the worker, which may be handing a
// task item over just then: it stops the finished task that the item replaces, and stops the new
// task without waiting once the stop refuses to store it. A real task leaves the rest of such a
// stop to a thread of its own, so each of these stops must come before the runner's stop returns.
TEST(WorkLoop, AutoAnnotationHandOffDuringTheRunnersStopStopsNoTaskAfterIt) {
  Harness h(1);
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
    std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
    h.runner->auto_annotation_tasks.insert_or_assign("abc", finished);
  }
  h.runner->set_auto_annotation_task_factory(
      [stops](const std::string& item_id, const api::AutoAnnotationRequest&, const std::shared_ptr<BaseRunner>&,
              const std::string&) -> std::shared_ptr<AutoAnnotationTaskInterface> {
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

// A task whose start lasts until `gate` holds, then succeeds; records its stops.
class GatedStartTask : public AutoAnnotationTaskInterface {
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

TEST(WorkLoop, PredictItemWhoseCallEndsWhileTheModelRunsIsAborted) {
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
    Harness h(1, {{"QUORVANE_MAX_BATCH_SIZE", "4"}}, false, nullptr,
              /*control_connection=*/c.end != End::kRunnerStop);
    const std::string task_id = "ends" + std::to_string(++run);
    const std::string item_id = c.task ? "task-" + task_id + "-1" : fresh_id("ends-while-running");
    const std::string marker_id = fresh_id("after-the-end");
    std::mutex mu;
    std::vector<std::string> aborted;
    register_item_abort_callback([&](const std::string& id) {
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
    auto runner_saw_end = [&] {
      for (const auto& registered : h.runner->_registered_streams()) {
        const auto call = std::dynamic_pointer_cast<quorvane_protocol::StreamCall>(registered);
        if (call && call->done()) return true;
      }
      return false;
    };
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
        gate = [&] { return h.runner->is_stop.load() && runner_saw_end(); };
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
          [task](const std::string&, const api::AutoAnnotationRequest&, const std::shared_ptr<BaseRunner>&,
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
      register_item_abort_callback(_default_abort_callback);
      EXPECT_EQ(aborted_ids(), std::vector<std::string>{});
      EXPECT_FALSE(_is_recently_aborted(item_id));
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
      std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
      EXPECT_EQ(h.runner->auto_annotation_tasks.find(task_id), nullptr);
    }
    if (stopping.valid()) stopping.get();
    h.stop();
    register_item_abort_callback(_default_abort_callback);
    EXPECT_EQ(aborted_ids(), std::vector<std::string>{item_id});
    EXPECT_TRUE(_is_recently_aborted(item_id));
    if (c.end == End::kPlatform) {
      ASSERT_NE(work_call.load(), nullptr);
      EXPECT_TRUE(results_of(*work_call.load()).empty());
    }
  }
}

// --- abort path with a runner -------------------------------------------------------------------

TEST(AbortPathOnRunner, StopsATaskOnlyWhenItsItemIdMatches) {
  Harness h(1);
  const std::string run = fresh_id("run");
  const std::string def_item = "task-def-" + run, raise_item = "raise-" + run;
  auto def = std::make_shared<FakeTask>(def_item, true);
  auto xyz = std::make_shared<FakeTask>("task-xyz-1-" + run, true);
  {
    std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
    h.runner->auto_annotation_tasks.insert_or_assign("def", def);
    h.runner->auto_annotation_tasks.insert_or_assign("xyz", xyz);
  }
  std::mutex mu;
  std::vector<std::string> called;
  register_item_abort_callback([&](const std::string& id) {
    std::lock_guard lock(mu);
    called.push_back(id);
    if (id == raise_item) throw runtime::RuntimeError("callback failed");
  });
  quorvane::LogCapture capture;
  for (const std::string& id :
       {def_item, "task-xyz-2-" + run, "task--" + run, "task-nope-" + run, raise_item}) {
    _trigger_abort(h.runner, id, AbortCause::kCancelledByPlatform);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return called.size() == 5;
  }));
  EXPECT_TRUE(eventually([&] { return capture.contains("Abort callback raised exception for item_id " + raise_item); }));
  register_item_abort_callback(_default_abort_callback);
  EXPECT_EQ(def->stop_calls(), std::vector<bool>{false});
  EXPECT_TRUE(xyz->stop_calls().empty());
  {
    std::lock_guard lock(h.runner->auto_annotation_tasks_lock);
    EXPECT_EQ(h.runner->auto_annotation_tasks.find("def"), nullptr);
    EXPECT_EQ(h.runner->auto_annotation_tasks.find("xyz"), xyz);
  }
  EXPECT_TRUE(capture.contains("Stopping auto-annotation task 'def'"));
  EXPECT_TRUE(capture.contains("Ignoring request to stop auto-annotation task with ID 'xyz' because cancellation item_id task-xyz-2-" +
                               run + " does not match current task item_id task-xyz-1-" + run + "."));
  // An id with no task id in it ("task--..."): the task half fails, the callback still runs.
  EXPECT_TRUE(capture.contains("Stopping auto-annotation task raised exception for item_id task--" + run));
  xyz->stop(true);
}

}  // namespace
