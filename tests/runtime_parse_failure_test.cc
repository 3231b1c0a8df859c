// The reason given for bytes that do not parse as a platform record, checked against what the record
// library itself refuses.
#include "quorvane_protocol/runtime/parse_failure.h"

#include <gtest/gtest.h>

#include "quorvane/api/runner.pb.h"
#include "tests/support/fake_platform.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::runtime::describe_parse_failure;
using quorvane_protocol::runtime::is_valid_utf8;

// A text to place in an item's id, and whether it is valid UTF-8.
struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

// is_valid_utf8 and the record library's parser must agree on the same text placed in a string
// field.
TEST(ParseFailure, Utf8CheckAgreesWithTheRecordLibrary) {
  const Utf8Case cases[] = {
      {"Empty", "", true},
      {"Ascii", "item-1", true},
      {"TwoBytes", "caf\xc3\xa9", true},
      {"FourBytes", "\xf0\x9f\x98\x80", true},
      {"HighestCodePoint", "\xf4\x8f\xbf\xbf", true},
      {"LoneContinuation", "\x80", false},
      {"BadContinuation", "\xc3\x28", false},
      {"Truncated", "\xe2\x82", false},
      {"Overlong", "\xc0\xaf", false},
      {"Surrogate", "\xed\xa0\x80", false},
      {"PastTheLastCodePoint", "\xf4\x90\x80\x80", false},
      {"Ff", "id-\xff", false},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    // The helper writes the text raw into the id field, so invalid bytes reach the wire unchanged.
    const std::string bytes = quorvane::testing::work_item_bytes_with_raw_id(c.text, api::UNARY_UNARY);
    api::MultiRunnerItemResponse parsed;
    // Parsing fails on exactly the invalid cases, since the library checks UTF-8 in string fields.
    EXPECT_EQ(parsed.ParseFromString(bytes), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(parsed.runner_items(0).id(), c.text) << c.name;
    } else {
      // describe_parse_failure names the fully qualified field that holds the bad string.
      EXPECT_EQ(describe_parse_failure(*api::MultiRunnerItemResponse::descriptor(), bytes),
                "field quorvane.api.RunnerItem.id holds invalid UTF-8")
          << c.name;
    }
  }
}

TEST(ParseFailure, NamesTheFieldOrTheBrokenWireData) {
  const auto* type = api::MultiRunnerItemResponse::descriptor();

  // Deep inside the item: its first input's text.
  api::MultiRunnerItemResponse response = quorvane::testing::work_item_response("item-1", api::UNARY_UNARY, 2);
  // Input 1's text is set to a marker whose bytes are overwritten below.
  response.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(1)->mutable_data()->mutable_text()->set_raw("ok");
  std::string bytes = response.SerializeAsString();
  const std::string good = "ok";
  // The last occurrence of the marker is replaced with two invalid bytes; the length stays the
  // same, so the wire framing stays intact and only the UTF-8 check fails.
  bytes.replace(bytes.rfind(good), good.size(), "\xc3\x28");
  api::MultiRunnerItemResponse parsed;
  ASSERT_FALSE(parsed.ParseFromString(bytes));
  // The reason names the nested Text.raw field, not the outer item.
  EXPECT_EQ(describe_parse_failure(*type, bytes), "field quorvane.api.Text.raw holds invalid UTF-8");

  // Cut short in the middle of the item.
  const std::string whole = quorvane::testing::work_item_response("item-1", api::UNARY_UNARY).SerializeAsString();
  // Dropping the last three bytes breaks the framing itself, so no field is named and the reason
  // is the wire data.
  const std::string cut = whole.substr(0, whole.size() - 3);
  ASSERT_FALSE(parsed.ParseFromString(cut));
  EXPECT_EQ(describe_parse_failure(*type, cut), "the bytes are not valid wire data");

  // Bytes the record library accepts leave nothing to name.
  EXPECT_EQ(describe_parse_failure(*type, whole), "the record library rejected them");
}

}  // namespace
