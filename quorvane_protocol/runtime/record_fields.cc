/*
 * Assigns a FieldValue to a protobuf message field found by its name, through the message's
 * descriptor and reflection. set_field_by_name looks the field up and handles repeated text fields
 * by replacing their whole contents. Other fields go through a visitor on the variant's held type,
 * and integers pass to set_integer, which checks the range of the field's C++ type. Every mismatch
 * between the value's kind and the field's type ends in mismatch, which throws ValueError with a
 * text built from kind_name.
 */
#include "quorvane_protocol/runtime/record_fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <limits>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::runtime {
namespace {

using google::protobuf::FieldDescriptor;

// Never returns, so callers can use it to leave a switch case or branch without a following
// return.
[[noreturn]] void mismatch(const FieldDescriptor* f, std::string_view expected) {
  throw ValueError("Field " + f->full_name() + " expects " + std::string(expected));
}

template <typename T>
bool fits(std::int64_t v) {
  // The upper bound is compared as unsigned so the same test works for signed and unsigned T, and
  // a negative v skips the cast that would turn -1 into a huge value. For T = uint32_t, v = -1
  // fails the lower bound of 0, and v = 4294967296 fails the upper bound.
  return v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
         (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
}

// A repeated field, map fields included, reads as "a list" before its element type is looked at;
// every integer C++ type falls to the default.
const char* kind_name(const FieldDescriptor* f) {
  if (f->is_repeated()) return "a list";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return "a boolean";
    case FieldDescriptor::CPPTYPE_STRING: return "a text";
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: return "a number";
    case FieldDescriptor::CPPTYPE_ENUM: return "an enum value name or number";
    case FieldDescriptor::CPPTYPE_MESSAGE: return "a message";
    default: return "an integer";
  }
}

// INT64 needs no check, and UINT64 only rejects negatives because an int64 can never exceed its
// range; float and double fields take the converted value.
void set_integer(google::protobuf::Message& m, const FieldDescriptor* f, std::int64_t v) {
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      if (!fits<std::int32_t>(v)) mismatch(f, "an integer in the 32-bit range");
      return r->SetInt32(&m, f, static_cast<std::int32_t>(v));
    case FieldDescriptor::CPPTYPE_INT64: return r->SetInt64(&m, f, v);
    case FieldDescriptor::CPPTYPE_UINT32:
      if (!fits<std::uint32_t>(v)) mismatch(f, "a non-negative integer in the 32-bit range");
      return r->SetUInt32(&m, f, static_cast<std::uint32_t>(v));
    case FieldDescriptor::CPPTYPE_UINT64:
      if (v < 0) mismatch(f, "a non-negative integer");
      return r->SetUInt64(&m, f, static_cast<std::uint64_t>(v));
    case FieldDescriptor::CPPTYPE_FLOAT: return r->SetFloat(&m, f, static_cast<float>(v));
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->SetDouble(&m, f, static_cast<double>(v));
    case FieldDescriptor::CPPTYPE_ENUM:
      // An enum number only has to fit an int; it is not compared with the enum's declared values
      // here.
      if (!fits<std::int32_t>(v)) mismatch(f, "an enum number");
      return r->SetEnumValue(&m, f, static_cast<int>(v));
    // Bool, string and message fields reach this case and are rejected.
    default: mismatch(f, kind_name(f));
  }
}

}  // namespace

void set_field_by_name(google::protobuf::Message& record, std::string_view name, const FieldValue& value) {
  const auto* d = record.GetDescriptor();
  // An unknown name throws before the record is touched.
  const FieldDescriptor* f = d->FindFieldByName(std::string(name));
  if (f == nullptr) {
    throw ValueError("Protocol message " + d->name() + " has no \"" + std::string(name) + "\" field.");
  }
  const auto* r = record.GetReflection();
  if (f->is_repeated()) {
    const auto* list = std::get_if<std::vector<std::string>>(&value);
    // Only a list of texts given for a repeated string or bytes field passes, and map fields are
    // excluded; a list given for a singular field reaches the visitor's last branch instead.
    if (list == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING || f->is_map()) {
      mismatch(f, kind_name(f));
    }
    // Clearing first makes the list replace the old elements instead of appending to them; an
    // empty list leaves the field empty.
    r->ClearField(&record, f);
    for (const auto& item : *list) r->AddString(&record, f, item);
    return;
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          if (f->cpp_type() != FieldDescriptor::CPPTYPE_BOOL) mismatch(f, kind_name(f));
          r->SetBool(&record, f, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          // An integer is also accepted by float and double fields, so a value written as 3 can
          // set a double.
          set_integer(record, f, v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
            r->SetDouble(&record, f, v);
          } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
            r->SetFloat(&record, f, static_cast<float>(v));
          } else {
            mismatch(f, kind_name(f));
          }
        } else if constexpr (std::is_same_v<V, std::string>) {
          if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            r->SetString(&record, f, v);
          } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
            // Enum text is matched against value names only, so a digit string such as "2" is
            // rejected rather than read as a number.
            const auto* ev = f->enum_type()->FindValueByName(v);
            if (ev == nullptr) mismatch(f, kind_name(f));
            r->SetEnum(&record, f, ev);
          } else {
            mismatch(f, kind_name(f));
          }
        } else {
          // Only a list of texts reaches this branch, given for a field that is not repeated.
          mismatch(f, kind_name(f));
        }
      },
      value);
}

}  // namespace quorvane_protocol::runtime
