/*
 * Splits a work item's prediction request into chunks of at most a given number of inputs, and
 * lends each chunk's inputs out of the item by swapping messages instead of copying them. next()
 * hands out either the whole item once, or one reused chunk message that holds a single copy of
 * the item's other fields plus the current run of inputs. Each next() first swaps the previous run
 * back into the item, and so does the destructor, so the item ends up whole unless take() kept a
 * chunk. take() turns the current chunk, or the whole item, into a message the caller owns. The
 * reflection helpers copy one field between messages by its kind.
 */
#include "quorvane_protocol/work_loop/chunked_request.h"

#include <vector>

namespace quorvane_protocol::work_loop {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using quorvane::api::RunnerItem;

namespace {

// Adds each of source's elements of the repeated `field` to target, in source order and after the
// elements target already has.
void append_repeated(Message& target, const FieldDescriptor* field, const Message& source) {
  const Reflection* to = target.GetReflection();
  const Reflection* from = source.GetReflection();
  const int n = from->FieldSize(source, field);
  for (int i = 0; i < n; ++i) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        to->AddInt32(&target, field, from->GetRepeatedInt32(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        to->AddInt64(&target, field, from->GetRepeatedInt64(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        to->AddUInt32(&target, field, from->GetRepeatedUInt32(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        to->AddUInt64(&target, field, from->GetRepeatedUInt64(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        to->AddDouble(&target, field, from->GetRepeatedDouble(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        to->AddFloat(&target, field, from->GetRepeatedFloat(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        to->AddBool(&target, field, from->GetRepeatedBool(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        to->AddEnumValue(&target, field, from->GetRepeatedEnumValue(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        to->AddString(&target, field, from->GetRepeatedString(source, field, i));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // A message element goes into a newly added element of target, so target's existing
        // elements stay as they were.
        to->AddMessage(&target, field)->CopyFrom(from->GetRepeatedMessage(source, field, i));
        break;
    }
  }
}

// Sets target's singular `field` to source's value. A message field is replaced by CopyFrom rather
// than merged, so subfields that only target had set are cleared.
void assign_singular(Message& target, const FieldDescriptor* field, const Message& source) {
  const Reflection* to = target.GetReflection();
  const Reflection* from = source.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      to->SetInt32(&target, field, from->GetInt32(source, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      to->SetInt64(&target, field, from->GetInt64(source, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      to->SetUInt32(&target, field, from->GetUInt32(source, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      to->SetUInt64(&target, field, from->GetUInt64(source, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      to->SetDouble(&target, field, from->GetDouble(source, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      to->SetFloat(&target, field, from->GetFloat(source, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      to->SetBool(&target, field, from->GetBool(source, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      to->SetEnumValue(&target, field, from->GetEnumValue(source, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      to->SetString(&target, field, from->GetString(source, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      to->MutableMessage(&target, field)->CopyFrom(from->GetMessage(source, field));
      break;
  }
}

}  // namespace

// Copies one field of a given kind. A map is merged by key, any other repeated field is appended,
// and a singular field is overwritten. `field` must describe a field of both messages' type,
// because it is used with both reflections.
void safe_copy_field(Message& target, const FieldDescriptor* field, const Message& source) {
  if (field->is_map()) {
    // Entries are added after the target's own; the map keeps the last value of a repeated key.
    const Reflection* from = source.GetReflection();
    const Reflection* to = target.GetReflection();
    const FieldDescriptor* key = field->message_type()->map_key();
    std::vector<const Message*> entries;
    for (int i = 0; i < from->FieldSize(source, field); ++i) {
      entries.push_back(&from->GetRepeatedMessage(source, field, i));
    }
    // A key that the target already holds is overwritten in place, so the map stays duplicate free.
    for (const Message* entry : entries) {
      bool replaced = false;
      // Each entry is compared with every target entry, including those added earlier in this
      // loop. For example, target {a:1} with source {a:2, b:3, b:4} gives {a:2, b:4}.
      for (int j = 0; j < to->FieldSize(target, field); ++j) {
        Message* existing = to->MutableRepeatedMessage(&target, field, j);
        const Reflection* er = existing->GetReflection();
        const Reflection* nr = entry->GetReflection();
        bool same = false;
        switch (key->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            same = er->GetString(*existing, key) == nr->GetString(*entry, key);
            break;
          case FieldDescriptor::CPPTYPE_INT32:
            same = er->GetInt32(*existing, key) == nr->GetInt32(*entry, key);
            break;
          case FieldDescriptor::CPPTYPE_INT64:
            same = er->GetInt64(*existing, key) == nr->GetInt64(*entry, key);
            break;
          case FieldDescriptor::CPPTYPE_UINT32:
            same = er->GetUInt32(*existing, key) == nr->GetUInt32(*entry, key);
            break;
          case FieldDescriptor::CPPTYPE_UINT64:
            same = er->GetUInt64(*existing, key) == nr->GetUInt64(*entry, key);
            break;
          case FieldDescriptor::CPPTYPE_BOOL:
            same = er->GetBool(*existing, key) == nr->GetBool(*entry, key);
            break;
          // A key of any other type never matches, so its entry is appended.
          default:
            break;
        }
        if (same) {
          // The whole entry is overwritten, so the value becomes the source's value and the key
          // stays equal.
          existing->CopyFrom(*entry);
          replaced = true;
          break;
        }
      }
      if (!replaced) to->AddMessage(&target, field)->CopyFrom(*entry);
    }
    return;
  }
  if (field->is_repeated()) {
    append_repeated(target, field, source);
    return;
  }
  assign_singular(target, field, source);
}

// An item without a prediction request counts 0 inputs, so it is never split.
int input_count(const RunnerItem& item) {
  if (!item.has_post_model_outputs_request()) return 0;
  return item.post_model_outputs_request().inputs_size();
}

ChunkSplitter::ChunkSplitter(RunnerItem& item, std::optional<int64_t> max_batch_inputs) : item_(item) {
  num_inputs_ = input_count(item);
  // Splitting needs a positive bound below the input count. For example, 10 inputs with a bound of
  // 4 give chunks of 4, 4 and 2. An absent bound, a bound of zero or less, or a bound of 10 or
  // more gives the whole item once.
  if (max_batch_inputs && *max_batch_inputs > 0 && num_inputs_ > *max_batch_inputs) {
    splits_ = true;
    batch_ = *max_batch_inputs;
  }
}

// Puts any lent inputs back into their slots before the splitter goes away.
ChunkSplitter::~ChunkSplitter() { give_back(); }

void ChunkSplitter::give_back() noexcept {
  // A lent_from_ of -1 means no run of inputs is out of the item, so there is nothing to swap
  // back.
  if (lent_from_ < 0) return;
  auto* inputs = item_.mutable_post_model_outputs_request()->mutable_inputs();
  auto* lent = chunk_.mutable_post_model_outputs_request()->mutable_inputs();
  // Swapping messages of one arena (here: none) exchanges their contents without copying.
  for (int i = 0; i < lent->size(); ++i) inputs->Mutable(lent_from_ + i)->Swap(lent->Mutable(i));
  // The emptied messages stay allocated for the next chunk.
  lent->Clear();
  // Clearing the marker makes a second call, for example from the destructor after next(), do
  // nothing.
  lent_from_ = -1;
}

// Without splitting, moves the caller's item out. With splitting, the current run's inputs are
// swapped into a local and the marker cleared, so give_back leaves them out: those slots of the
// item keep empty messages. The chunk is copied while it holds no inputs, and the inputs are then
// swapped into the copy. next() continues with the following run.
RunnerItem ChunkSplitter::take() {
  if (!splits_) return std::move(item_);
  google::protobuf::RepeatedPtrField<quorvane::api::Input> inputs;
  inputs.Swap(chunk_.mutable_post_model_outputs_request()->mutable_inputs());
  lent_from_ = -1;
  RunnerItem taken(chunk_);
  taken.mutable_post_model_outputs_request()->mutable_inputs()->Swap(&inputs);
  return taken;
}

// The returned pointer is to item_ or chunk_. Its inputs change at the next call to next() or
// take(), or when the splitter is destroyed.
const RunnerItem* ChunkSplitter::next() {
  if (!splits_) {
    if (started_) return nullptr;
    started_ = true;
    return &item_;
  }
  // Returns the previous run first, so at most one run is out of the item at any time.
  give_back();
  if (!started_) {
    started_ = true;
    // The chunk's other data: every field the item has set, its request's settings without the
    // inputs. Copied once; the chunks differ in their inputs only.
    const Reflection* reflection = item_.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(item_, &fields);
    for (const FieldDescriptor* field : fields) {
      // The request is copied field by field so that its inputs stay out of the chunk.
      if (field->number() == RunnerItem::kPostModelOutputsRequestFieldNumber) {
        const Message& request = item_.post_model_outputs_request();
        std::vector<const FieldDescriptor*> request_fields;
        request.GetReflection()->ListFields(request, &request_fields);
        for (const FieldDescriptor* request_field : request_fields) {
          if (request_field->number() == quorvane::api::PostModelOutputsRequest::kInputsFieldNumber) {
            continue;
          }
          safe_copy_field(*chunk_.mutable_post_model_outputs_request(), request_field, request);
        }
        continue;
      }
      safe_copy_field(chunk_, field, item_);
    }
  }
  // Once every input has been lent, this returns nullptr, and the last run has already been given
  // back above.
  if (position_ >= num_inputs_) return nullptr;
  auto* inputs = item_.mutable_post_model_outputs_request()->mutable_inputs();
  // The sum is taken as int64_t and capped at the input count. For example, position 8 with a
  // batch of 4 and 10 inputs gives an end of 10.
  const int end = static_cast<int>(std::min<int64_t>(position_ + batch_, num_inputs_));
  auto* lent = chunk_.mutable_post_model_outputs_request()->mutable_inputs();
  lent->Reserve(end - position_);
  // Records where the run starts, so give_back returns each input to its own slot.
  lent_from_ = position_;
  // After the swap, each lent slot in the item holds the empty message that Add() returned.
  for (int i = position_; i < end; ++i) lent->Add()->Swap(inputs->Mutable(i));
  position_ = end;
  return &chunk_;
}

}  // namespace quorvane_protocol::work_loop
