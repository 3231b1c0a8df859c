// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Splitting of a work item with many inputs into chunk items of at most the batch size, each carrying
// all other request data of the item.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/runtime/generator.h"

namespace quorvane_protocol::work_loop {

// Copies the field `field` of `source` into the same field of `target` (both of one message type):
// a map field gets the source's entries added by key, any other repeated field gets the source's
// elements appended after its own, a singular message field becomes a copy of the source's, and any
// other field is assigned. Throws what the record library throws for mismatched types.
void safe_copy_field(google::protobuf::Message& target, const google::protobuf::FieldDescriptor* field,
                     const google::protobuf::Message& source);

// The number of inputs of a work item: the entries of its post_model_outputs_request.inputs, 0 when it
// holds no such request.
int input_count(const quorvane::api::RunnerItem& item);

// Walks the chunks of one work item. An item is split when the batch size is set, positive and
// smaller than the item's input count; otherwise its only "chunk" is the item itself. The chunk
// carries a copy of the item's other data, made once per item on the first call of next(), and
// the inputs of its slice lent by the item: they are moved into the chunk, not copied, and moved
// back by give_back(), at the latest when next() builds the following chunk or the splitter goes.
// Once they are back, the item is as it was given; while a chunk is out, its lent inputs in the
// item are empty. Not safe for concurrent use; the item must outlive the splitter and must not be
// changed while it lives.
class ChunkSplitter {
 public:
  // A batch size of 0 or below, like none, means no split (the configuration rejects negatives; a
  // negative size would otherwise make no chunk at all and the item would never reach the model).
  ChunkSplitter(quorvane::api::RunnerItem& item, std::optional<int64_t> max_batch_inputs);
  ~ChunkSplitter();
  ChunkSplitter(const ChunkSplitter&) = delete;
  ChunkSplitter& operator=(const ChunkSplitter&) = delete;

  // The next chunk: the item itself when it is not split (once), else the splitter's chunk item
  // holding the next slice of the item's inputs. Returns nullptr after the last one. The returned
  // item stays valid, and the slice lent, until the next call.
  const quorvane::api::RunnerItem* next();

  // Moves the inputs lent to the current chunk back into the item; the chunk is not to be used
  // afterwards. next() and the destructor do it too.
  void give_back() noexcept;

  // Hands the current chunk over as an item of its own instead of lending it: its inputs leave the
  // item for good (their places in the item stay empty, and give_back() gives nothing back) and the
  // chunk's other data is copied; an item that is not split is moved out whole. For a caller that
  // is done with the item: no input is held twice. Call only after next() returned a chunk.
  quorvane::api::RunnerItem take();

 private:
  quorvane::api::RunnerItem& item_;
  int64_t batch_ = 0;
  int num_inputs_ = 0;
  bool splits_ = false;
  bool started_ = false;
  int position_ = 0;
  // The first input of the item lent to the chunk, or -1 when none is out.
  int lent_from_ = -1;
  quorvane::api::RunnerItem chunk_;
};

// A lazy sequence of func(chunk), one per chunk of `item` in chunk order (func(item) once when the
// item is not split). func is called only when the consumer asks for its value; an error of func or
// of the copy reaches the consumer and ends the sequence. `item` must outlive the sequence and is
// as it was given whenever the sequence is suspended or gone (see ChunkSplitter). func receives a
// reference that is valid for the duration of its call only.
template <typename F>
auto process_chunked_request(quorvane::api::RunnerItem& item, std::optional<int64_t> max_batch_inputs, F func)
    -> runtime::Generator<std::invoke_result_t<F&, const quorvane::api::RunnerItem&>> {
  ChunkSplitter chunks(item, max_batch_inputs);
  while (const quorvane::api::RunnerItem* chunk = chunks.next()) {
    auto result = func(*chunk);
    chunks.give_back();
    co_yield std::move(result);
  }
}

}  // namespace quorvane_protocol::work_loop
