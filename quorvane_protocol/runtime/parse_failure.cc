#include "quorvane_protocol/runtime/parse_failure.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <optional>

namespace quorvane_protocol::runtime {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// Deeper nesting than the record library parses is not looked into.
constexpr int kMaxDepth = 100;

constexpr char kNotWireData[] = "the bytes are not valid wire data";

// The first fault found in `bytes` read as a record of `type`, or none.
std::optional<std::string> find_fault(const Descriptor& type, std::string_view bytes, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  UnknownFieldSet fields;
  if (!fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::string(kNotWireData);
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    // A number the record does not know, or a known one with another wire type, is kept as an
    // unknown field by the parser: never a failure.
    const FieldDescriptor* descriptor = type.FindFieldByNumber(field.number());
    if (descriptor == nullptr) continue;
    const std::string& value = field.length_delimited();
    if (descriptor->type() == FieldDescriptor::TYPE_STRING) {
      if (descriptor->file()->syntax() == FileDescriptor::SYNTAX_PROTO3 && !is_valid_utf8(value)) {
        return "field " + descriptor->full_name() + " holds invalid UTF-8";
      }
    } else if (descriptor->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (auto fault = find_fault(*descriptor->message_type(), value, depth + 1)) return fault;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    unsigned int lowest = 0;
    unsigned int code = 0;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      lowest = 0x80;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      lowest = 0x800;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      lowest = 0x10000;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (n - i < static_cast<size_t>(length)) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string describe_parse_failure(const Descriptor& type, std::string_view bytes) {
  try {
    if (auto fault = find_fault(type, bytes, 0)) return *fault;
  } catch (const std::exception&) {
    // Out of memory while looking: the plain answer below still holds.
  }
  return "the record library rejected them";
}

}  // namespace quorvane_protocol::runtime
