// Records built from named options: known names set their field, anything else is a clear error.
#include "quorvane_protocol/runtime/record_fields.h"

#include <gtest/gtest.h>

#include "quorvane/api/service.pb.h"
#include "quorvane_protocol/runtime/errors.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::runtime::FieldValue;
using quorvane_protocol::runtime::set_field_by_name;
using quorvane_protocol::runtime::ValueError;

// Each call names a field by its text name and passes a FieldValue whose alternative must fit that
// field's kind: a string for a string field, a vector of strings for a repeated field, and a
// double or bool for the scalar fields further down.
TEST(RecordFields, SetsEachKindOfField) {
  api::Runner runner;
  set_field_by_name(runner, "id", FieldValue{std::string("r1")});
  set_field_by_name(runner, "labels", FieldValue{std::vector<std::string>{"a", "b"}});
  EXPECT_EQ(runner.id(), "r1");
  ASSERT_EQ(runner.labels_size(), 2);
  EXPECT_EQ(runner.labels(1), "b");

  api::Status status;
  // An enum field takes either the name of one of its values, as here, or the value's number as an
  // int64, as two lines down.
  set_field_by_name(status, "code", FieldValue{std::string("FAILURE")});
  EXPECT_EQ(status.code(), api::FAILURE);
  set_field_by_name(status, "code", FieldValue{std::int64_t{api::SUCCESS}});
  EXPECT_EQ(status.code(), api::SUCCESS);

  api::TaskConceptAutoAnnotationConfig config;
  // An int64 is accepted for this unsigned field when it fits its range; 3 is stored as 3u.
  set_field_by_name(config, "annotation_data_types", FieldValue{std::int64_t{3}});
  EXPECT_EQ(config.annotation_data_types(), 3u);

  api::ThresholdRange range;
  // 0.25 is exactly representable in float, so the float field compares equal to 0.25f.
  set_field_by_name(range, "lower", FieldValue{0.25});
  set_field_by_name(range, "is_lower_inclusive", FieldValue{true});
  EXPECT_FLOAT_EQ(range.lower(), 0.25f);
  EXPECT_TRUE(range.is_lower_inclusive());
}

TEST(RecordFields, BadNamesAndValuesAreValueErrorsAndChangeNothing) {
  api::Runner runner;
  runner.set_id("r1");
  try {
    set_field_by_name(runner, "no_such_field", FieldValue{std::string("x")});
    FAIL() << "unknown field accepted";
  } catch (const ValueError& e) {
    // The message names the record's type and quotes the unknown field name.
    EXPECT_STREQ(e.what(), "Protocol message Runner has no \"no_such_field\" field.");
  }
  api::TaskConceptAutoAnnotationConfig config;
  api::Status status;
  struct Case {
    google::protobuf::Message* record;
    const char* field;
    FieldValue value;
  };
  // Each case pairs a known field with a value of the wrong kind or out of range: an int for a
  // string, one string for a repeated field, a string for metadata, -1 and 2^40 for the unsigned
  // field, and an unknown name and a bool for the enum.
  const Case cases[] = {
      {&runner, "id", FieldValue{std::int64_t{7}}},
      {&runner, "labels", FieldValue{std::string("one")}},
      {&runner, "metadata", FieldValue{std::string("{}")}},
      {&config, "annotation_data_types", FieldValue{std::int64_t{-1}}},
      {&config, "annotation_data_types", FieldValue{std::int64_t{1} << 40}},
      {&status, "code", FieldValue{std::string("NOT_A_CODE")}},
      {&status, "code", FieldValue{true}},
  };
  for (const auto& c : cases) {
    // Comparing the serialized bytes before and after shows that a rejected value leaves the
    // record unchanged, not only that an error was thrown.
    const std::string before = c.record->SerializeAsString();
    EXPECT_THROW(set_field_by_name(*c.record, c.field, c.value), ValueError) << c.field;
    EXPECT_EQ(c.record->SerializeAsString(), before) << c.field;
  }
}

}  // namespace
