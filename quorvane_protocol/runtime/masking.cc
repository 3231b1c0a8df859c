/*
 * Finds credentials in protobuf messages by reflection and either counts them or overwrites their
 * text with kMaskedValue. walk recurses through the fields that are present. A string field counts
 * as a credential when its own name, or the name of an enclosing field, looks like one; a map
 * entry whose string key looks like one hides only its value. render scans first and prints the
 * original when nothing is found; otherwise it masks and prints a copy, leaving the caller's
 * message untouched. mask_secrets edits in place.
 */
#include "quorvane_protocol/runtime/masking.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include <cctype>
#include <memory>
#include <vector>

namespace quorvane_protocol::runtime {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool is_text(const FieldDescriptor* f) { return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING; }

bool is_message(const FieldDescriptor* f) { return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE; }

// True when a map entry's key names a credential, so its value is one.
bool entry_key_is_secret(const Message& entry) {
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  // Only string keys are judged, so an integer-keyed map never marks its entries by key.
  if (key == nullptr || !is_text(key)) return false;
  std::string scratch;
  return is_secret_field_name(entry.GetReflection()->GetStringReference(entry, key, &scratch));
}

// Visits `msg` and, when `mask` is true, replaces credentials; returns how many it found. With
// `mask` false this is a read-only scan (the const_cast is never written through).
int walk(Message& msg, bool mask, bool everything_secret);

int handle_text_field(Message& msg, const FieldDescriptor* f, bool mask) {
  const Reflection* r = msg.GetReflection();
  int found = 0;
  std::string scratch;
  if (f->is_repeated()) {
    const int n = r->FieldSize(msg, f);
    for (int i = 0; i < n; ++i) {
      // Empty strings are neither counted nor masked: repeated ["", "abc"] counts 1.
      if (r->GetRepeatedStringReference(msg, f, i, &scratch).empty()) continue;
      ++found;
      if (mask) r->SetRepeatedString(&msg, f, i, std::string(kMaskedValue));
    }
  } else if (!r->GetStringReference(msg, f, &scratch).empty()) {
    ++found;
    if (mask) r->SetString(&msg, f, std::string(kMaskedValue));
  }
  return found;
}

int walk(Message& msg, bool mask, bool everything_secret) {
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only present fields, so unset messages are never visited or created.
  r->ListFields(msg, &fields);
  int found = 0;
  for (const FieldDescriptor* f : fields) {
    // everything_secret is inherited from an enclosing secret field, so under a field named e.g.
    // "secret_config" every string is masked, whatever its name.
    const bool secret = everything_secret || is_secret_field_name(f->name());
    if (is_text(f)) {
      if (secret) found += handle_text_field(msg, f, mask);
      continue;
    }
    // Numbers, bools and enums are never masked.
    if (!is_message(f)) continue;
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        Message& child = mask ? *r->MutableRepeatedMessage(&msg, f, i)
                              : const_cast<Message&>(r->GetRepeatedMessage(msg, f, i));
        // A map entry whose key names a credential (e.g. a metadata "token") hides its value.
        const bool child_secret = secret || (f->is_map() && entry_key_is_secret(child));
        // Applies only when the key alone made the entry secret. The value is handled directly and
        // the key is left readable, so metadata {"token": "abc"} keeps "token" and masks "abc".
        // When the map field itself is secret, the whole entry, key included, is walked at the
        // next line instead.
        if (f->is_map() && child_secret && !secret) {
          const FieldDescriptor* value = child.GetDescriptor()->map_value();
          if (is_text(value)) {
            found += handle_text_field(child, value, mask);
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
  // A failed print yields an empty string.
  if (!printer.PrintToString(record, &out)) out.clear();
  // Drops the trailing space that single-line mode leaves after the last field.
  if (single_line && !out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string render(const Message& record, bool single_line) {
  // The read-only scan comes first, so a message with nothing to hide is printed without being
  // copied.
  if (walk(const_cast<Message&>(record), false, false) == 0) return print(record, single_line);
  std::unique_ptr<Message> copy(record.New());
  copy->CopyFrom(record);
  walk(*copy, true, false);
  return print(*copy, single_line);
}

bool has_word(std::string_view lower, std::string_view word) {
  size_t start = 0;
  // Matches whole underscore-separated words: "access_token" matches "token", while "tokens" does
  // not and "path" does not match "pat". Using <= lets an empty last word after a trailing
  // underscore be checked, and the loop ends at size + 1.
  while (start <= lower.size()) {
    size_t end = lower.find('_', start);
    if (end == std::string_view::npos) end = lower.size();
    if (lower.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_secret_field_name(std::string_view name) noexcept {
  std::string lower;
  try {
    lower.reserve(name.size());
    for (char c : name) {
      // Lowercases and turns hyphens into underscores, so "X-Api-Key" becomes "x_api_key".
      lower.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  } catch (...) {
    return true;  // Could not even look at it: hide it.
  }
  // Exact names only here: "authorization_header" is not caught by this test.
  if (lower == "authorization_value" || lower == "authorization") return true;
  // Substring tests, so "myapikey2" matches anywhere in the name.
  if (lower.find("api_key") != std::string::npos || lower.find("apikey") != std::string::npos) return true;
  for (std::string_view word : {"pat", "token", "password", "secret"}) {
    if (has_word(lower, word)) return true;
  }
  return false;
}

int mask_secrets(Message& record) { return walk(record, true, false); }

std::string masked_text(const Message& record) { return render(record, false); }

std::string masked_short_text(const Message& record) { return render(record, true); }

}  // namespace quorvane_protocol::runtime
