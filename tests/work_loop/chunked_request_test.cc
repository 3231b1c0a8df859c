// Splitting a work item into chunks: what every chunk carries, which items stay whole, laziness and
// failures, and the field copy behind the chunk template.
#include "quorvane_protocol/work_loop/chunked_request.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace api = quorvane::api;
using quorvane_protocol::work_loop::ChunkSplitter;
using quorvane_protocol::work_loop::process_chunked_request;
using quorvane_protocol::work_loop::safe_copy_field;

// Builds an item whose request holds `n` inputs with ids "in0" to "in{n-1}" in order. With
// `with_settings` false the request holds nothing but those inputs, so a chunk that carries any
// extra field shows up as a difference.
api::RunnerItem item_with_inputs(int n, bool with_settings = true) {
  api::RunnerItem item;
  item.set_id("item-1");
  item.set_description("d");
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  api::PostModelOutputsRequest* request = item.mutable_post_model_outputs_request();
  if (with_settings) {
    request->set_model_id("m");
    request->set_use_predict_cache(true);
    request->mutable_model()->mutable_model_version()->set_id("v1");
    (*request->mutable_request_params())["temperature"] = "0.5";
    (*request->mutable_request_params())["top_k"] = "3";
  }
  for (int i = 0; i < n; ++i) request->add_inputs()->set_id("in" + std::to_string(i));
  return item;
}

// The ids come back in request order, so comparing them checks both which inputs a chunk holds and
// their order.
std::vector<std::string> input_ids(const api::RunnerItem& item) {
  std::vector<std::string> ids;
  for (const auto& input : item.post_model_outputs_request().inputs()) ids.push_back(input.id());
  return ids;
}

// Where the bytes of each input's id live: a chunk that shares the item's inputs shows the same.
std::vector<const char*> id_bytes(const api::RunnerItem& item) {
  std::vector<const char*> where;
  // Records the address of each id's character data, not its value, so equal vectors mean the same
  // string storage and not equal text.
  for (const auto& input : item.post_model_outputs_request().inputs()) where.push_back(input.id().data());
  return where;
}

TEST(ChunkedRequest, SplitsIntoChunksThatCarryEverythingButTheOtherInputs) {
  api::RunnerItem item = item_with_inputs(9);
  const api::RunnerItem before = item;
  const std::vector<const char*> item_bytes = id_bytes(item);
  std::vector<api::RunnerItem> chunks;
  std::vector<const char*> chunk_bytes;
  // With a batch size of 4, nine inputs split as 4 + 4 + 1, giving three chunks. The lambda
  // returns each chunk's input count, so the results read back as those sizes. The byte addresses
  // are taken from the chunk as passed in, because the copy pushed into `chunks` has storage of
  // its own.
  auto results = process_chunked_request(item, 4, [&](const api::RunnerItem& chunk) {
    chunks.push_back(chunk);
    for (const char* where : id_bytes(chunk)) chunk_bytes.push_back(where);
    return chunk.post_model_outputs_request().inputs_size();
  });
  std::vector<int> sizes;
  // The results are pulled one at a time, so the check inside the loop runs after each chunk's
  // lambda has returned and before the next chunk is built.
  for (int size : results) {
    sizes.push_back(size);
    // Between two chunks the item is whole again.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(item, before));
  }
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 1}));
  // The chunks were given the item's own inputs, not copies, and the item has them back.
  EXPECT_EQ(chunk_bytes, item_bytes);
  EXPECT_EQ(id_bytes(item), item_bytes);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(input_ids(chunks[0]), (std::vector<std::string>{"in0", "in1", "in2", "in3"}));
  EXPECT_EQ(input_ids(chunks[1]), (std::vector<std::string>{"in4", "in5", "in6", "in7"}));
  EXPECT_EQ(input_ids(chunks[2]), (std::vector<std::string>{"in8"}));
  // Every chunk repeats the item's id, description, method type and request settings, including
  // both entries of the map.
  for (const api::RunnerItem& chunk : chunks) {
    EXPECT_EQ(chunk.id(), "item-1");
    EXPECT_EQ(chunk.description(), "d");
    EXPECT_EQ(chunk.processing_info().runner_method_type(), api::UNARY_UNARY);
    EXPECT_EQ(chunk.post_model_outputs_request().model().model_version().id(), "v1");
    EXPECT_TRUE(chunk.post_model_outputs_request().use_predict_cache());
    EXPECT_EQ(chunk.post_model_outputs_request().request_params().size(), 2u);
    EXPECT_EQ(chunk.post_model_outputs_request().request_params().at("top_k"), "3");
  }
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(item, before));
}

TEST(ChunkedRequest, ItemsThatAreNotSplitReachFuncThemselvesOnce) {
  api::RunnerItem no_request;
  no_request.set_id("x");
  api::RunnerItem empty_inputs = item_with_inputs(0);
  api::RunnerItem annotation;
  annotation.mutable_auto_annotation_request()->mutable_task()->set_id("t");
  api::RunnerItem five = item_with_inputs(5);
  api::RunnerItem four = item_with_inputs(4);
  // Each case expects the lambda to run exactly once and to receive the caller's own object,
  // compared by address. That shows an unsplit item is passed through as is, with no chunk built
  // from it.
  struct Case {
    const char* name;
    api::RunnerItem* item;
    std::optional<int64_t> batch;
  } cases[] = {
      {"exactly the batch size", &four, 4},
      {"batch size unset", &five, std::nullopt},
      {"batch size 0", &five, 0},
      {"negative batch size", &five, -2},
      {"no predict request", &no_request, 1},
      {"no inputs", &empty_inputs, 1},
      {"auto-annotation request", &annotation, 1},
  };
  for (const Case& c : cases) {
    std::vector<const api::RunnerItem*> seen;
    // The results must be drained for the lambda to run at all, because chunks are produced only
    // as they are pulled.
    for (auto r : process_chunked_request(*c.item, c.batch, [&](const api::RunnerItem& chunk) {
           seen.push_back(&chunk);
           return 0;
         })) {
      (void)r;
    }
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], c.item) << c.name;
  }
}

TEST(ChunkedRequest, RequestHoldingOnlyInputsGivesChunksHoldingOnlyTheirInputs) {
  api::RunnerItem item = item_with_inputs(3, /*with_settings=*/false);
  // Three inputs with a batch size of 2 give two chunks. `next` returns a pointer to the current
  // chunk, or nullptr once the chunks run out.
  ChunkSplitter chunks(item, 2);
  const api::RunnerItem* first = chunks.next();
  ASSERT_NE(first, nullptr);
  api::PostModelOutputsRequest expected;
  expected.add_inputs()->set_id("in0");
  expected.add_inputs()->set_id("in1");
  // An exact match with a request holding only two inputs shows that the chunk template adds no
  // fields the item's request lacked.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(first->post_model_outputs_request(), expected));
  ASSERT_NE(chunks.next(), nullptr);
  // Calling `next` again after the end keeps returning nullptr.
  EXPECT_EQ(chunks.next(), nullptr);
  EXPECT_EQ(chunks.next(), nullptr);
}

TEST(ChunkedRequest, RunsFuncOnlyWhenAskedAndStopsAtItsFailure) {
  api::RunnerItem item = item_with_inputs(9);
  const api::RunnerItem before = item;
  int calls = 0;
  auto results = process_chunked_request(item, 4, [&](const api::RunnerItem&) {
    if (++calls == 2) throw std::runtime_error("model failed");
    return calls;
  });
  // No call has happened yet, because building the results runs nothing until `next` is called.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(results.next(), 1);
  // The second call's exception comes out of `next` itself. The call after it returns nullopt, and
  // `calls` stays at 2, so no later chunk is run after the failure.
  EXPECT_THROW(results.next(), std::runtime_error);
  EXPECT_EQ(results.next(), std::nullopt);
  EXPECT_EQ(calls, 2);
  // The inputs lent to the failed chunk are back.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(item, before));
}

TEST(ChunkedRequest, SplitterGoneWithAChunkOutGivesTheInputsBack) {
  api::RunnerItem item = item_with_inputs(9);
  const api::RunnerItem before = item;
  {
    // The splitter is destroyed at the end of this scope while the second chunk is still out, and
    // the check after the scope shows the item whole again.
    ChunkSplitter chunks(item, 4);
    ASSERT_NE(chunks.next(), nullptr);
    const api::RunnerItem* second = chunks.next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(input_ids(*second), (std::vector<std::string>{"in4", "in5", "in6", "in7"}));
  }
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(item, before));
}

// Chunks handed over for good (the generate path's): each owns its inputs, the item's own bytes,
// with the item's other data; the item keeps nothing of them. An item that is not split is handed
// over whole.
TEST(ChunkedRequest, TakenChunksOwnTheItemsInputsWithoutCopies) {
  api::RunnerItem item = item_with_inputs(9);
  const api::RunnerItem before = item;
  const std::vector<const char*> item_bytes = id_bytes(item);
  std::vector<api::RunnerItem> taken;
  {
    ChunkSplitter chunks(item, 4);
    while (chunks.next()) taken.push_back(chunks.take());
  }
  ASSERT_EQ(taken.size(), 3u);
  std::vector<const char*> taken_bytes;
  // The chunks are rejoined in order onto the first chunk's non-input fields. An exact match with
  // `before` shows the chunks together hold every input once and the item's other data unchanged.
  api::RunnerItem joined = taken[0];
  joined.mutable_post_model_outputs_request()->clear_inputs();
  for (const api::RunnerItem& chunk : taken) {
    for (const char* where : id_bytes(chunk)) taken_bytes.push_back(where);
    for (const auto& input : chunk.post_model_outputs_request().inputs()) {
      *joined.mutable_post_model_outputs_request()->add_inputs() = input;
    }
  }
  EXPECT_EQ(taken_bytes, item_bytes);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(joined, before));
  EXPECT_EQ(input_ids(taken[2]), (std::vector<std::string>{"in8"}));
  for (const auto& input : item.post_model_outputs_request().inputs()) EXPECT_EQ(input.id(), "");

  // Three inputs under a batch size of 4 are not split. `take` hands over the whole item with the
  // same string storage, and the splitter then reports no more chunks.
  api::RunnerItem whole = item_with_inputs(3);
  const api::RunnerItem whole_before = whole;
  const std::vector<const char*> whole_bytes = id_bytes(whole);
  ChunkSplitter one(whole, 4);
  ASSERT_NE(one.next(), nullptr);
  const api::RunnerItem moved = one.take();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(moved, whole_before));
  EXPECT_EQ(id_bytes(moved), whole_bytes);
  EXPECT_EQ(one.next(), nullptr);
}

TEST(SafeCopyField, CopiesEachKindOfField) {
  api::PostModelOutputsRequest source;
  source.set_model_id("m");
  source.mutable_model()->set_id("from-source");
  source.add_inputs()->set_id("s1");
  (*source.mutable_request_params())["a"] = "source";
  (*source.mutable_request_params())["b"] = "2";

  api::PostModelOutputsRequest target;
  target.set_model_id("old");
  target.mutable_model()->set_app_id("kept-only-if-merged");
  target.add_inputs()->set_id("t1");
  (*target.mutable_request_params())["a"] = "target";
  (*target.mutable_request_params())["c"] = "3";

  const auto* descriptor = api::PostModelOutputsRequest::descriptor();
  // Each field is copied through its descriptor: a scalar is overwritten, a message is replaced, a
  // repeated field is appended to, and a map is merged key by key.
  for (const char* name : {"model_id", "model", "inputs", "request_params"}) {
    safe_copy_field(target, descriptor->FindFieldByName(name), source);
  }
  EXPECT_EQ(target.model_id(), "m");
  // A singular message becomes a copy, not a merge.
  EXPECT_EQ(target.model().id(), "from-source");
  EXPECT_EQ(target.model().app_id(), "");
  ASSERT_EQ(target.inputs_size(), 2);
  // The target's own input stays first and the source's is added after it, so repeated fields are
  // appended and not replaced.
  EXPECT_EQ(target.inputs(0).id(), "t1");
  EXPECT_EQ(target.inputs(1).id(), "s1");
  // The map ends with three keys. "a" takes the source's value, "c" keeps the target's, and "b"
  // comes from the source.
  EXPECT_EQ(target.request_params().size(), 3u);
  EXPECT_EQ(target.request_params().at("a"), "source");
  EXPECT_EQ(target.request_params().at("c"), "3");
}

}  // namespace
