#include "quorvane_protocol/runtime/parse_failure.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace quorvane_protocol::runtime {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr char kNotWireData[] = "the bytes are not valid wire data";

// Checks UTF-8 fed in pieces: a character may span two pieces.
class Utf8Checker {
 public:
  // Feeds the next piece; false once the text is known to be invalid.
  bool feed(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char byte = data[i];
      if (pending_ > 0) {
        if ((byte & 0xC0) != 0x80) return false;
        code_ = (code_ << 6) | (byte & 0x3F);
        if (--pending_ == 0 && (code_ < lowest_ || code_ > 0x10FFFF || (code_ >= 0xD800 && code_ <= 0xDFFF))) {
          return false;
        }
        continue;
      }
      if (byte < 0x80) continue;
      if ((byte & 0xE0) == 0xC0) {
        pending_ = 1;
        lowest_ = 0x80;
        code_ = byte & 0x1F;
      } else if ((byte & 0xF0) == 0xE0) {
        pending_ = 2;
        lowest_ = 0x800;
        code_ = byte & 0x0F;
      } else if ((byte & 0xF8) == 0xF0) {
        pending_ = 3;
        lowest_ = 0x10000;
        code_ = byte & 0x07;
      } else {
        return false;
      }
    }
    return true;
  }

  // Whether the text fed so far ends on a whole character.
  bool complete() const { return pending_ == 0; }

 private:
  int pending_ = 0;
  std::uint32_t lowest_ = 0;
  std::uint32_t code_ = 0;
};

// One look at the bytes: a walk of the wire data guided by the record's descriptors, stepping into
// nested records in place.
class Walk {
 public:
  explicit Walk(CodedInputStream& in) : in_(in) {}

  // Walks one record of `type` up to the current limit. Returns false once the look is over (a
  // fault found, or the budget spent); `result_` then says why.
  bool record(const Descriptor& type, int depth) {
    if (depth > kParseFailureMaxDepth) {
      return stop("the record nests deeper than " + std::to_string(kParseFailureMaxDepth) + " levels");
    }
    for (;;) {
      const std::uint32_t tag = in_.ReadTag();
      if (tag == 0) {
        // The end of the record, or a tag that is no tag.
        return in_.ConsumedEntireMessage() || stop(kNotWireData);
      }
      if (!spend(1)) return false;
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
      // A number the record does not know, or a known one with another wire type, is kept as an
      // unknown field by the parser: never a failure, only stepped over.
      const bool delimited = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      if (field != nullptr && delimited && field->type() == FieldDescriptor::TYPE_MESSAGE) {
        if (!nested(*field->message_type(), depth)) return false;
      } else if (field != nullptr && delimited && field->type() == FieldDescriptor::TYPE_STRING &&
                 field->file()->syntax() == FileDescriptor::SYNTAX_PROTO3) {
        if (!text(*field)) return false;
      } else if (!WireFormatLite::SkipField(&in_, tag)) {
        return stop(kNotWireData);
      }
    }
  }

  const std::string& result() const { return result_; }
  bool budget_spent() const { return budget_spent_; }

 private:
  bool nested(const Descriptor& type, int depth) {
    std::uint32_t length = 0;
    if (!in_.ReadVarint32(&length) || length > static_cast<std::uint32_t>(INT32_MAX)) return stop(kNotWireData);
    const CodedInputStream::Limit limit = in_.PushLimit(static_cast<int>(length));
    if (!record(type, depth + 1)) return false;
    // The input ended before the record did.
    if (in_.BytesUntilLimit() != 0) return stop(kNotWireData);
    in_.PopLimit(limit);
    return true;
  }

  bool text(const FieldDescriptor& field) {
    std::uint32_t length = 0;
    if (!in_.ReadVarint32(&length)) return stop(kNotWireData);
    Utf8Checker checker;
    while (length > 0) {
      const void* data = nullptr;
      int size = 0;
      if (!in_.GetDirectBufferPointer(&data, &size) || size <= 0) return stop(kNotWireData);
      const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(size), length);
      if (!spend(piece)) return false;
      if (!checker.feed(static_cast<const unsigned char*>(data), piece)) return invalid(field);
      in_.Skip(static_cast<int>(piece));
      length -= static_cast<std::uint32_t>(piece);
    }
    return checker.complete() || invalid(field);
  }

  bool invalid(const FieldDescriptor& field) { return stop("field " + field.full_name() + " holds invalid UTF-8"); }

  bool spend(std::size_t bytes) {
    if (bytes > budget_) {
      budget_spent_ = true;
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  bool stop(std::string why) {
    result_ = std::move(why);
    return false;
  }

  CodedInputStream& in_;
  std::size_t budget_ = kParseFailureByteBudget;
  bool budget_spent_ = false;
  std::string result_;
};

}  // namespace

std::string describe_parse_failure(const Descriptor& type, google::protobuf::io::ZeroCopyInputStream& input) {
  try {
    CodedInputStream in(&input);
    Walk walk(in);
    walk.record(type, 0);
    if (!walk.result().empty()) return walk.result();
    if (walk.budget_spent()) {
      return "the record library rejected them, no fault found in the first " +
             std::to_string(kParseFailureByteBudget) + " bytes examined";
    }
  } catch (const std::exception&) {
    // Out of memory while looking: the plain answer below still holds.
  }
  return "the record library rejected them";
}

std::string describe_parse_failure(const Descriptor& type, std::string_view bytes) {
  google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
  return describe_parse_failure(type, input);
}

}  // namespace quorvane_protocol::runtime
