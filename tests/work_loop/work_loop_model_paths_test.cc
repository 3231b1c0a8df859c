// The work loop's model paths end to end against the fake platform (real gRPC on 127.0.0.1):
// predict, generate and stream round trips, items split into chunks under input permits and merged
// back in input order, admission control that refuses a pass, and the failure outputs that answer
// an item the model or the message cannot serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"
#include "quorvane_protocol/runner/multi_acquire_semaphore_testing.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::serve;
using quorvane_protocol::testing::serve_stream;
using quorvane_protocol::testing::texts_of;
using runtime::Generator;

using quorvane_protocol::testing::texts_output;

std::string text_of(const api::Input& input) { return input.data().text().raw(); }

TEST(WorkLoopModelPaths, PredictSplitsIntoChunksUnderPermitsAndMergesInInputOrder) {
  RunnerHarness h({.polls = 2, .batch_size = "4"});
  std::mutex mu;
  std::vector<int> chunk_sizes;
  std::vector<long> free_permits;
  std::vector<std::optional<std::string>> item_ids_in_model;
  std::vector<std::optional<std::string>> item_ids_between_items;
  // Records three things for each chunk: its size, the permits left free while the model runs, and
  // the item id seen inside the model. It then answers each input with its text plus "!", so the
  // merged order can be checked.
  h.runner->predict = [&](const RunnerItem& item) {
    std::lock_guard lock(mu);
    chunk_sizes.push_back(item.post_model_outputs_request().inputs_size());
    free_permits.push_back(runner::MultiAcquireSemaphoreTesting::value(*h.runner->input_semaphore()));
    item_ids_in_model.push_back(cancellation::get_item_id());
    std::vector<std::string> texts;
    for (const auto& input : item.post_model_outputs_request().inputs()) texts.push_back(text_of(input) + "!");
    return texts_output(texts);
  };
  // Admission checks run outside any item, so the id recorded here is expected to be empty
  // (nullopt).
  h.runner->admission = [&] {
    std::lock_guard lock(mu);
    item_ids_between_items.push_back(cancellation::get_item_id());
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
  // A call that has sent at least two requests and half-closed its side is taken as the one that
  // carried the item and posted its result.
  ASSERT_TRUE(h.platform.wait_until([&] {
    for (const auto& call : h.platform.stream_calls()) {
      if (call->request_count() >= 2 && call->client_half_closed()) served = call;
    }
    return served != nullptr;
  }));
  // Waits for the admission checks before and after the item, so the recorded vectors are complete
  // before stop.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return item_ids_between_items.size() >= 2;
  }));
  h.stop();

  // Ten inputs with batch_size 4 split as 4, 4 and 2.
  EXPECT_EQ(chunk_sizes, (std::vector<int>{4, 4, 2}));
  // Each chunk holds one permit per input: a chunk of 4 leaves 0 of the 4 permits free, and the
  // final chunk of 2 leaves 2.
  EXPECT_EQ(free_permits, (std::vector<long>{0, 0, 2}));
  // After stop, all four permits have been handed back.
  EXPECT_EQ(runner::MultiAcquireSemaphoreTesting::value(*h.runner->input_semaphore()), 4);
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
  // The chunk outputs are merged into one output in input order, "input 0!" through "input 9!".
  EXPECT_EQ(texts_of(result.runner_item_outputs(0)), expected);
}

// Nine generate inputs with batch_size 4 give chunks of 4, 4 and 1. The first chunk takes all four
// permits and pauses, which blocks permit-needing work but not the stream path.
TEST(WorkLoopModelPaths, SplitGenerateItemCompletesWhileOtherWorkersServe) {
  // Set once the generate item holds its permits (its first chunk has paused); the predict item is
  // handed out only then. Declared before the platform, whose handlers read it.
  std::atomic<bool> generate_paused{false};
  RunnerHarness h({.polls = 2, .batch_size = "4"});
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
      // Only the chunk whose first input is "input 0" pauses, and it does so after yielding pass
      // 0.
      if (pass == 0 && text_of(inputs.Get(0)) == "input 0") {
        std::unique_lock lock(mu);
        generate_paused = true;
        // Blocks the generator with its permits still held until the test sets release.
        cv.wait(lock, [&] { return release; });
      }
    }
  };
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    while (auto item = items.next()) co_yield one_text("streamed");
  };
  // The handlers are queued in this order: the generate item, then a stream item ended by the
  // stream-end message, then a predict item held back until the generate item has paused.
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
  // With no permits free, the predict item has produced no result yet.
  EXPECT_EQ(h.results_for("predict-after"), 0u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Releases the paused first chunk, which lets the generate item finish and return its permits to
  // the predict item.
  cv.notify_all();
  auto generate_call = h.call_answering("gen-1");
  auto predict_call = h.call_answering("predict-after");
  ASSERT_NE(generate_call, nullptr);
  ASSERT_NE(predict_call, nullptr);
  h.stop();

  const auto results = results_of(*generate_call);
  // There is one result per pass, and each one merges all nine inputs, e.g. "input 0/1" … "input
  // 8/1" for pass 1.
  ASSERT_EQ(results.size(), 2u);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i) expected.push_back("input " + std::to_string(i) + "/" + std::to_string(pass));
    EXPECT_EQ(texts_of(results[pass].runner_item_outputs(0)), expected);
    EXPECT_EQ(results[pass].runner_item_id(), "gen-1");
  }
  // All four permits are back once both items are done.
  EXPECT_EQ(runner::MultiAcquireSemaphoreTesting::value(*h.runner->input_semaphore()), 4);
}

TEST(WorkLoopModelPaths, GenerateChunksOfUnequalLengthsAreMergedPassByPass) {
  // Six inputs in chunks of two: A (inputs 0, 1), B (2, 3), C (4, 5). Each output of a chunk holds
  // one text per input and names its chunk and pass in its status, so the base of a pass shows.
  struct Case {
    std::vector<int> outputs_per_chunk;  // A, B, C
    // Per pass: the base's status, then the texts of the merged output.
    std::vector<std::pair<std::string, std::vector<std::string>>> passes;
  };
  // Case 0: pass 2 drops chunk B, which had one output, and pass 3 keeps only A. The base of each
  // pass is the first chunk, in input order, that still yields. Case 2 yields nothing, so no
  // result is posted.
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
  // batch_size 2 turns six inputs into three chunks of two.
  RunnerHarness h({.batch_size = "2"});
  // Item "gen-<case>", chunk by its first input.
  h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
    const auto& inputs = item.post_model_outputs_request().inputs();
    // Strips the six-character prefix of "input N" and halves the number, e.g. "input 5" gives 5 /
    // 2 = 2, chunk C.
    const int chunk = std::stoi(text_of(inputs.Get(0)).substr(6)) / 2;
    // Item ids are "gen-<case>", so substr(4) yields the index into cases.
    const int outputs = cases.at(std::stoul(item.id().substr(4))).outputs_per_chunk[chunk];
    for (int pass = 1; pass <= outputs; ++pass) {
      std::vector<std::string> texts;
      for (const auto& input : inputs) texts.push_back(text_of(input) + "/" + std::to_string(pass));
      RunnerItemOutput output = texts_output(texts);
      // The description names the chunk and pass, e.g. chunk 1, pass 2 gives "B2". The merged
      // status shows which chunk was the base.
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
    // Case i is expected on finished call i + 1, following the order the handlers are queued in.
    auto call = h.finished_call(i + 1);
    ASSERT_NE(call, nullptr);
    const auto results = results_of(*call);
    // A pass produces a result only while some chunk still yields, so case 2 expects zero results.
    ASSERT_EQ(results.size(), cases[i].passes.size());
    for (size_t pass = 0; pass < results.size(); ++pass) {
      ASSERT_EQ(results[pass].runner_item_outputs_size(), 1);
      const RunnerItemOutput& merged = results[pass].runner_item_outputs(0);
      EXPECT_EQ(merged.multi_output_response().status().description(), cases[i].passes[pass].first);
      EXPECT_EQ(texts_of(merged), cases[i].passes[pass].second);
    }
  }
  h.stop();
  // Both permits are returned after every case, including the one that yields nothing.
  EXPECT_EQ(runner::MultiAcquireSemaphoreTesting::value(*h.runner->input_semaphore()), 2);
}

TEST(WorkLoopModelPaths, RefusedAdmissionPausesWithoutOpeningACall) {
  // The back-off pauses are recorded on the runner's clock and cut short in real time.
  RunnerHarness h({.polls = 2, .batch_size = "4"});
  const auto clock = h.clock;
  clock->cap_sleeps(5ms);
  // Three refusals, one admission, then refusals until the runner stops.
  constexpr int kRefusalsFirst = 3;
  std::mutex mu;
  int asked = 0;
  std::set<long> asking_threads;
  // Asks 0, 1 and 2 are refused and ask 3 is admitted; every later ask is refused. The thread ids
  // show which workers consult admission.
  h.runner->admission = [&] {
    std::lock_guard lock(mu);
    asking_threads.insert(static_cast<long>(::gettid()));
    return asked++ == kRefusalsFirst;
  };
  // The primary worker's calls are held; the other worker's call is served.
  h.platform.set_stream_handler([](PlatformCall& call) {
    // The primary worker's calls are held open forever, so only the other worker serves the item.
    if (call.metadata_value("x-request-id").size() == 41) return call.hang();
    serve(quorvane::testing::work_item_response("admitted-1", api::UNARY_UNARY, 1))(call);
  });
  quorvane::LogCapture capture;
  h.start();
  ASSERT_NE(h.call_answering("admitted-1"), nullptr);
  // Requires at least one refusal after the admitted pass, e.g. asked reaching 5.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return asked > kRefusalsFirst + 1;
  }));
  h.stop();

  size_t other_calls = 0;
  // A 39-character request id marks the other worker's calls. Exactly one means the four refused
  // passes opened none.
  for (const auto& call : h.platform.stream_calls()) other_calls += call->metadata_value("x-request-id").size() == 39;
  EXPECT_EQ(other_calls, 1u) << "a refused pass opens no call";
  std::lock_guard lock(mu);
  ASSERT_EQ(asking_threads.size(), 1u) << "the primary worker never asks";
  const std::string tid = std::to_string(*asking_threads.begin());
  // Every ask except the single admitted one was a refusal, e.g. 5 asks give 4 refusals. Each
  // refusal should produce one back-off log line and one recorded 1.0-second sleep.
  const size_t refusals = static_cast<size_t>(asked - 1);
  EXPECT_EQ(capture.count("Model busy. Thread " + tid + " sleeping for admission control backoff 1 seconds"), refusals);
  EXPECT_EQ(clock->sleeps_of(1.0), refusals);
  // The admitted pass is the worker's first iteration: the refused ones were not counted.
  const auto messages = capture.messages();
  // The iteration counter only advances on admitted passes, so iteration 0 is logged once and
  // iteration 1 never appears.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loop iteration: 0 for thread " + tid), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loop iteration: 1 for thread " + tid), 0);
}

TEST(WorkLoopModelPaths, StreamItemWithTwentyFiveOutputs) {
  RunnerHarness h({.batch_size = "4"});
  h.runner->stream = [](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
    // Reads only the first streamed item, then yields 25 outputs for it.
    auto item = items.next();
    for (int i = 0; i < 25; ++i) co_yield one_text(std::to_string(i));
  };
  api::MultiRunnerItemResponse item = quorvane::testing::work_item_response("s-1", api::STREAMING_STREAMING);
  // Reads one request, sends the item, then sends a message with status RUNNER_STREAM_END and
  // waits for the client to end its side.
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
  // Each yielded output is posted as its own result, in yield order, all tagged "s-1".
  ASSERT_EQ(results.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(results[i].runner_item_id(), "s-1");
    EXPECT_EQ(results[i].status().code(), api::SUCCESS);
    EXPECT_EQ(texts_of(results[i].runner_item_outputs(0)), std::vector<std::string>{std::to_string(i)});
  }
}

TEST(WorkLoopModelPaths, ItemLevelFailuresAreAnsweredWithFailureOutputs) {
  RunnerHarness h({.batch_size = "4"});
  // Every predict throws, which turns a model failure into a failure output for the item.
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
  // Cases are a model exception, method type 0, and a two-item response. The last has no single
  // item to name, so the expected item id is empty.
  const std::vector<Case> cases = {
      {quorvane::testing::work_item_response("boom-1", api::UNARY_UNARY), "boom-1", "model broke on boom-1"},
      {quorvane::testing::work_item_response("odd-1", api::RUNNER_METHOD_TYPE_UNSPECIFIED), "odd-1",
       "Unsupported runner method type: 0"},
      {two, "", "More than one item is not supported currently. Please contact " + std::string(work_loop::kSupportContact)},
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
    // A failure carries a stack trace of at least two entries whose last entry is empty.
    ASSERT_GE(failure.status().stack_trace_size(), 2);
    EXPECT_EQ(failure.status().stack_trace(failure.status().stack_trace_size() - 1), "");
    ASSERT_EQ(failure.runner_item_outputs_size(), 1);
    // The failure output's own status repeats the same details as the request status.
    EXPECT_EQ(failure.runner_item_outputs(0).multi_output_response().status().details(), cases[i].details);
  }
  h.stop();
}

}  // namespace
