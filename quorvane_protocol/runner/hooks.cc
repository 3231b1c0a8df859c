// The model hooks' base bodies, the admission hooks, the task report and the text form.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include <string>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/health/probe_flags.h"
#include "quorvane_protocol/health/probe_server.h"

namespace quorvane_protocol::runner {

// The base bodies only throw, so a subclass must override each model hook its runner is asked to
// use.
RunnerItemOutput BaseRunner::get_runner_item_output_for_status(const Status&) {
  throw runtime::NotImplementedError("set_runner_item_output_status() not implemented in base class.");
}

RunnerItemOutput BaseRunner::runner_item_predict(const RunnerItem&) {
  throw runtime::NotImplementedError("runner_item_predict() not implemented");
}

runtime::Generator<RunnerItemOutput> BaseRunner::runner_item_generate(const RunnerItem&) {
  throw runtime::NotImplementedError("runner_item_generate() not implemented");
}

runtime::Generator<RunnerItemOutput> BaseRunner::runner_item_stream(runtime::Generator<RunnerItem>) {
  throw runtime::NotImplementedError("runner_item_stream() not implemented");
}

// Without a probe server every poll is admitted; with one, admission follows is_ready, which the
// runner's construction clears and only the program sets again.
bool BaseRunner::check_admission() {
  if (!health::is_server_running()) return true;
  return health::ProbeFlags::is_ready.load();
}

// A fixed wait taken from the shared retry constant, the same whatever the runner's state.
double BaseRunner::admission_control_backoff() const { return utils::TIME_BEFORE_RETRY; }

std::string BaseRunner::_task_runner_item_ids() {
  // Whether a task runs is counted apart from the text: a running task may have an empty item id,
  // and it is still reported.
  std::string ids;
  bool any_running = false;
  // The lock is held for the whole walk, so the task map cannot change while item ids are read.
  std::lock_guard lock(auto_annotation_tasks_lock);
  for (const auto& [task_id, task] : auto_annotation_tasks) {
    // Empty slots and finished tasks are passed over; only running ones are listed.
    if (!task || task->is_done()) continue;
    if (any_running) ids += ", ";
    any_running = true;
    ids += task->item_id();
  }
  // Running tasks with item ids "a" and "" give "task runner item ids: a, "; with none running,
  // the result is empty.
  return any_running ? "task runner item ids: " + ids : std::string();
}

namespace {

// One field of a record as text: a text field unchanged, a number in decimal, a boolean as
// "True"/"False", an enum by its name, and anything else in the record library's one-line text form.
std::string field_text(const google::protobuf::Message& record,
                       const google::protobuf::FieldDescriptor& field) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = record.GetReflection();
  // Singular scalars are formatted here; message fields and every repeated field fall through to
  // the text printer below.
  if (!field.is_repeated()) {
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: return reflection->GetString(record, &field);
      case FieldDescriptor::CPPTYPE_INT32: return std::to_string(reflection->GetInt32(record, &field));
      case FieldDescriptor::CPPTYPE_INT64: return std::to_string(reflection->GetInt64(record, &field));
      case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(reflection->GetUInt32(record, &field));
      case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(reflection->GetUInt64(record, &field));
      case FieldDescriptor::CPPTYPE_BOOL:
        return std::string(runtime::format_bool(reflection->GetBool(record, &field)));
      case FieldDescriptor::CPPTYPE_DOUBLE: return runtime::format_float(reflection->GetDouble(record, &field));
      case FieldDescriptor::CPPTYPE_FLOAT: return runtime::format_float(reflection->GetFloat(record, &field));
      // GetEnum yields the value's descriptor, whose name is used rather than its number.
      case FieldDescriptor::CPPTYPE_ENUM: return reflection->GetEnum(record, &field)->name();
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  if (!field.is_repeated()) {
    std::string text;
    // Index -1 selects a singular field; trailing spaces the single-line printer leaves are
    // trimmed below.
    printer.PrintFieldValueToString(record, &field, -1, &text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  // Elements are joined in brackets, so a repeated field holding 1 and 2 gives "[1, 2]" and an
  // empty one gives "[]".
  std::string text = "[";
  for (int i = 0; i < reflection->FieldSize(record, &field); ++i) {
    std::string element;
    printer.PrintFieldValueToString(record, &field, i, &element);
    while (!element.empty() && element.back() == ' ') element.pop_back();
    if (i > 0) text += ", ";
    text += element;
  }
  return text + "]";
}

}  // namespace

// Entries follow the order of kwargs_, with "id" where the caller gave it or last, and their
// values are read back from runner_info_.
std::string BaseRunner::to_string() const {
  std::string entries;
  const auto* descriptor = runner_info_.GetDescriptor();
  for (const auto& [key, value] : kwargs_) {
    const auto* field = descriptor->FindFieldByName(key);
    // A named argument that is not a field of the Runner record is left out of the text.
    if (field == nullptr) continue;
    if (!entries.empty()) entries += ", ";
    entries += key + "=" + field_text(runner_info_, *field);
  }
  return "Runner Details: \n" + entries + "\n";
}

}  // namespace quorvane_protocol::runner
