// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Setting fields of a platform record by name, for records built from named options (the runner's
// `Runner` record is built from its further constructor arguments).
//
// Free functions without state; safe from several threads on distinct records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace quorvane_protocol::runtime {

// A value given for a record field: a scalar, a text, or a list of texts for a repeated text field.
using FieldValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// Sets the field `name` of `record` to `value`. A text sets a text, bytes or enum field (an enum by
// its value name); an integer sets any integer or enum field when it fits, and a float or double
// field; a double sets a float or double field; a bool sets a bool field; a list of texts replaces a
// repeated text field. Returns normally on success; on failure `record` is unchanged and it throws
// ValueError: 'Protocol message Runner has no "name" field.' for an unknown name, or a text naming
// the field and the expected kind for a value that does not fit.
void set_field_by_name(google::protobuf::Message& record, std::string_view name, const FieldValue& value);

}  // namespace quorvane_protocol::runtime
