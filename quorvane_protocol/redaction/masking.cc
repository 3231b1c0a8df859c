#include "quorvane_protocol/redaction/masking.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/redaction/secret_names.h"

namespace quorvane_protocol::runtime {
namespace {

using redaction::is_secret_field_name;

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool is_text(const FieldDescriptor* f) { return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING; }

bool is_message(const FieldDescriptor* f) { return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE; }

// True when a map entry's key names a credential, so its value is one.
bool entry_key_is_secret(const Message& entry) {
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  if (key == nullptr || !is_text(key)) return false;
  std::string scratch;
  return is_secret_field_name(entry.GetReflection()->GetStringReference(entry, key, &scratch));
}

// Visits `msg` and, when `mask` is true, replaces credentials; returns how many it found. With
// `mask` false this is a read-only scan (the const_cast is never written through).
int walk(Message& msg, bool mask, bool everything_secret);

// What a string value is printed as, or nullopt when it prints as it is: a credential's non-empty
// value is hidden whole; any other string loses the user info and query values of its URLs.
std::optional<std::string> replacement(const std::string& value, bool secret) {
  if (secret) return value.empty() ? std::nullopt : std::optional<std::string>(kMaskedValue);
  // A value that is a URL as a whole is taken to its end: its password may hold a blank or a quote,
  // which would end a URL inside text.
  std::string redacted = redaction::redact_value(value);
  if (redacted == value) return std::nullopt;
  return redacted;
}

// Replaces (when `mask`) the values of a string or bytes field that need it; returns how many do.
// Bytes carry payloads (images, audio) and are replaced only when their field names a credential.
int handle_text_field(Message& msg, const FieldDescriptor* f, bool mask, bool secret) {
  if (!secret && f->type() == FieldDescriptor::TYPE_BYTES) return 0;
  const Reflection* r = msg.GetReflection();
  int found = 0;
  std::string scratch;
  if (f->is_repeated()) {
    const int n = r->FieldSize(msg, f);
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> value = replacement(r->GetRepeatedStringReference(msg, f, i, &scratch), secret);
      if (!value) continue;
      ++found;
      if (mask) r->SetRepeatedString(&msg, f, i, std::move(*value));
    }
  } else if (std::optional<std::string> value = replacement(r->GetStringReference(msg, f, &scratch), secret)) {
    ++found;
    if (mask) r->SetString(&msg, f, std::move(*value));
  }
  return found;
}

int walk(Message& msg, bool mask, bool everything_secret) {
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  int found = 0;
  // A map entry's own fields are named "key" and "value": what its key says is judged by the
  // map's walk, and the name "key" itself names no credential here.
  const bool map_entry = msg.GetDescriptor()->map_key() != nullptr;
  for (const FieldDescriptor* f : fields) {
    const bool secret = everything_secret || (!map_entry && is_secret_field_name(f->name()));
    if (is_text(f)) {
      found += handle_text_field(msg, f, mask, secret);
      continue;
    }
    if (!is_message(f)) continue;
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        Message& child = mask ? *r->MutableRepeatedMessage(&msg, f, i)
                              : const_cast<Message&>(r->GetRepeatedMessage(msg, f, i));
        // A map entry whose key names a credential (e.g. a metadata "token") hides its value.
        const bool child_secret = secret || (f->is_map() && entry_key_is_secret(child));
        if (f->is_map() && child_secret && !secret) {
          const FieldDescriptor* value = child.GetDescriptor()->map_value();
          if (is_text(value)) {
            found += handle_text_field(child, value, mask, true);
          } else if (is_message(value) && child.GetReflection()->HasField(child, value)) {
            Message& inner = mask ? *child.GetReflection()->MutableMessage(&child, value)
                                  : const_cast<Message&>(child.GetReflection()->GetMessage(child, value));
            found += walk(inner, mask, true);
          }
          continue;
        }
        found += walk(child, mask, child_secret);
      }
    } else {
      Message& child = mask ? *r->MutableMessage(&msg, f) : const_cast<Message&>(r->GetMessage(msg, f));
      found += walk(child, mask, secret);
    }
  }
  return found;
}

std::string print(const Message& record, bool single_line) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  printer.SetHideUnknownFields(true);
  std::string out;
  if (!printer.PrintToString(record, &out)) out.clear();
  if (single_line && !out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string render(const Message& record, bool single_line) {
  if (walk(const_cast<Message&>(record), false, false) == 0) return print(record, single_line);
  std::unique_ptr<Message> copy(record.New());
  copy->CopyFrom(record);
  walk(*copy, true, false);
  return print(*copy, single_line);
}

}  // namespace

int mask_secrets(Message& record) { return walk(record, true, false); }

std::string masked_text(const Message& record) { return render(record, false); }

std::string masked_short_text(const Message& record) { return render(record, true); }

}  // namespace quorvane_protocol::runtime
