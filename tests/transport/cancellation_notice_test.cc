// The platform's cancellation of an item told from a response's wire bytes: exactly one item whose
// processing status is RUNNER_ITEM_CANCELLED in a response the record library would parse, fields
// taken as that library takes them, and nothing at all for bytes it rejects, without allocating by
// what the bytes declare.
#include "quorvane_protocol/transport/cancellation_notice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "tests/support/fake_platform.h"
#include "tests/support/self_exec.h"
#include "tests/support/wire_bytes.h"

namespace {

namespace api = quorvane::api;
namespace wire = quorvane_test::wire;
using quorvane_protocol::transport::cancelled_item;
using quorvane_protocol::transport::kMaxCancelledItemIdBytes;

constexpr std::uint64_t kCancelled = api::RUNNER_ITEM_CANCELLED;

// The path to the item's status, field by field.
std::string status_with_code(std::uint64_t code) { return wire::varint_field(1, code); }
std::string info_with_status(const std::string& status) { return wire::delimited(2, status); }
std::string item_field(const std::string& item) { return wire::delimited(2, item); }
std::string id_field(const std::string& id) { return wire::delimited(1, id); }
std::string info_field(const std::string& info) { return wire::delimited(3, info); }
std::string cancelled_info() { return info_field(info_with_status(status_with_code(kCancelled))); }
// One cancelled item, `extra` (whole fields) after its id.
std::string cancellation(const std::string& id, const std::string& extra = "") {
  return item_field(id_field(id) + cancelled_info() + extra);
}

// `depth` groups nested in one another, as an unknown field of the record they start in.
std::string nested_groups(int depth) {
  std::string fields;
  for (int i = 0; i < depth; ++i) fields = wire::group(9, fields);
  return fields;
}

// A cancelled item whose request nests records down to depth `depth` from the response: values
// and lists of values in one another, under a concept's metadata.
std::string cancellation_with_records_down_to(int depth) {
  // Response 0, item 1, request 2, input 3, data 4, concept 5, struct 6, entry 7, value 8; then a
  // list at each odd depth and a value at each even one.
  std::string value;
  for (int at = depth; at > 8; --at) value = wire::delimited(at % 2 == 1 ? 6 : 1, value);
  const std::string entry = wire::delimited(1, "k") + wire::delimited(2, value);
  const std::string concept_ = wire::delimited(4, wire::delimited(1, entry));
  const std::string data = wire::delimited(5, concept_);
  const std::string request = wire::delimited(4, wire::delimited(2, data));
  return item_field(id_field("deep") + cancelled_info() + wire::delimited(4, request));
}

// Judges `bytes` whole and in slices of one byte, which must agree.
std::optional<std::string> judge(const std::string& bytes) {
  grpc::ByteBuffer whole = wire::buffer(bytes);
  std::optional<std::string> verdict = cancelled_item(whole);
  grpc::ByteBuffer sliced = wire::buffer(bytes, 1);
  EXPECT_EQ(cancelled_item(sliced), verdict) << "in slices of one byte";
  return verdict;
}

struct Case {
  const char* what;
  std::string bytes;
  std::optional<std::string> cancels;
};

// Each case's verdict is also the record library's: the receive side judges the same bytes so.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.bytes), c.cancels) << c.what;
    grpc::ByteBuffer bytes = wire::buffer(c.bytes);
    EXPECT_EQ(wire::judged_by_parser(bytes), c.cancels) << c.what << " (record library)";
  }
}

TEST(CancellationNotice, FieldsAreTakenAsTheRecordLibraryTakesThem) {
  const std::string code_field = wire::key(1, wire::kVarint);
  expect_cases({
      {"one cancelled item", cancellation("item-1"), "item-1"},
      {"an item that names no id", item_field(cancelled_info()), ""},
      {"the last id wins", item_field(id_field("first") + cancelled_info() + id_field("last")), "last"},
      {"a second processing info merges into the first",
       item_field(id_field("a") + cancelled_info() + info_field(wire::varint_field(1, 2))), "a"},
      {"a later status code replaces the cancellation",
       item_field(id_field("a") + cancelled_info() + info_field(info_with_status(status_with_code(api::SUCCESS)))),
       std::nullopt},
      {"an enum keeps the low 32 bits of its varint",
       item_field(id_field("a") + info_field(info_with_status(status_with_code(kCancelled | (1ULL << 40))))), "a"},
      {"the code as a varint of ten bytes", item_field(id_field("a") + info_field(info_with_status(code_field + wire::varint(kCancelled, 10)))), "a"},
      {"keys and lengths written wider than they need",
       wire::key(2, wire::kDelimited, 5) +
           wire::varint(id_field("a").size() + cancelled_info().size(), 5) + id_field("a") + cancelled_info(),
       "a"},
      {"an item number with another wire type is no item", wire::varint_field(2, 7) + cancellation("a"), "a"},
      {"an id with another wire type is an unknown field", item_field(wire::varint_field(1, 5) + cancelled_info()), ""},
      {"a code with another wire type is an unknown field",
       item_field(id_field("a") + info_field(info_with_status(wire::delimited(1, "x")))), std::nullopt},
      {"unknown fields of every wire type, a group among them",
       cancellation("a", wire::varint_field(99, ~0ULL) + wire::key(98, wire::kFixed64) + "12345678" +
                             wire::key(97, wire::kFixed32) + "1234" + wire::delimited(96, "\xff\xfe") +
                             wire::group(95, wire::varint_field(1, 1) + wire::group(2, ""))),
       "a"},
      {"two items", cancellation("a") + cancellation("b"), std::nullopt},
      {"no item", wire::delimited(1, status_with_code(kCancelled)), std::nullopt},
      {"groups nested 100 deep", cancellation("a") + nested_groups(100), "a"},
      {"records nested 100 deep", cancellation_with_records_down_to(100), "deep"},
  });
}

TEST(CancellationNotice, WhatTheRecordLibraryRejectsIsNoCancellation) {
  const std::string item = id_field("a") + cancelled_info();
  const std::string info = info_with_status(status_with_code(kCancelled));
  expect_cases({
      {"the item's length past the end of the bytes", cancellation("a").substr(0, cancellation("a").size() - 1),
       std::nullopt},
      {"a nested length past the end of its parent (the bytes go on)",
       // The info claims two bytes more than the item holds: a whole field, after the item.
       wire::key(2, wire::kDelimited) + wire::varint(item.size()) + id_field("a") + wire::key(3, wire::kDelimited) +
           wire::varint(info.size() + 2) + info + wire::varint_field(7, 0),
       std::nullopt},
      {"the item's length as five bytes with bits above 31",
       wire::key(2, wire::kDelimited) + wire::varint(item.size() + (1ULL << 32)) + item, std::nullopt},
      {"an id that is not UTF-8", cancellation("a\xff"), std::nullopt},
      {"an id with an overlong form", cancellation("\xc0\x80"), std::nullopt},
      {"an id with a surrogate", cancellation("\xed\xa0\x80"), std::nullopt},
      {"an id past U+10FFFF", cancellation("\xf4\x90\x80\x80"), std::nullopt},
      {"an id that ends within a character", cancellation("a\xe2\x82"), std::nullopt},
      {"another string, outside the item, that is not UTF-8",
       wire::delimited(1, wire::delimited(2, "\xff")) + cancellation("a"), std::nullopt},
      {"a tag 0", cancellation("a", std::string(1, '\0')), std::nullopt},
      {"an end of group that no group opened", cancellation("a") + wire::key(5, wire::kEndGroup), std::nullopt},
      {"wire type 6", cancellation("a") + wire::key(5, 6) + "\x01", std::nullopt},
      {"field number 0", cancellation("a") + wire::key(0, wire::kDelimited) + "\x00", std::nullopt},
      {"a group left open", cancellation("a") + wire::key(5, wire::kStartGroup), std::nullopt},
      {"a group closed by another field's end",
       cancellation("a") + wire::key(5, wire::kStartGroup) + wire::key(6, wire::kEndGroup), std::nullopt},
      {"a group that runs past its record's end", cancellation("a", wire::key(5, wire::kStartGroup)) +
                                                      wire::key(5, wire::kEndGroup), std::nullopt},
      {"groups nested 101 deep", cancellation("a") + nested_groups(101), std::nullopt},
      {"records nested 101 deep", cancellation_with_records_down_to(101), std::nullopt},
      {"a varint of eleven bytes", cancellation("a") + wire::key(9, wire::kVarint) + wire::varint(1, 11), std::nullopt},
      {"a key of six bytes", cancellation("a") + wire::key(9, wire::kVarint, 6) + "\x01", std::nullopt},
      {"a fixed value cut short", cancellation("a") + wire::key(9, wire::kFixed64) + "1234567", std::nullopt},
  });
}

// The response that once made the reader reserve 2 GiB: an item and its id that declare about
// that much in 13 bytes. Judged with the address space capped well below it, in a child process.
const std::string kThirteenBytes("\x12\xf0\xff\xff\xff\x07\x0a\x80\xfe\xff\xff\x07\x78", 13);

TEST(CancellationNotice, DISABLED_ThirteenBytesUnderAnAddressSpaceLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  // What the process maps now, and 256 MiB on top: far from 2 GiB.
  std::size_t pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  ASSERT_GT(pages, 0u);
  limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{256} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  for (std::size_t slice : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    grpc::ByteBuffer bytes = wire::buffer(kThirteenBytes, slice);
    EXPECT_EQ(cancelled_item(bytes), std::nullopt) << "slices of " << slice;
  }
}

TEST(CancellationNotice, ThirteenBytesThatDeclare2GiBAllocateNothingLarge) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
  const quorvane_test::ChildResult child =
      quorvane_test::run_test_in_child("CancellationNotice.DISABLED_ThirteenBytesUnderAnAddressSpaceLimit");
  EXPECT_TRUE(child.exited_ok()) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  grpc::ByteBuffer bytes = wire::buffer(kThirteenBytes);
  EXPECT_EQ(wire::judged_by_parser(bytes), std::nullopt);
}

TEST(CancellationNotice, LargeResponsesAndLongIds) {
  // A large input beside the status, in several slices, and the response's own status another.
  api::MultiRunnerItemResponse large = quorvane::testing::cancellation_response("item-2");
  large.mutable_status()->set_code(api::SUCCESS);
  large.mutable_runner_items(0)->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      std::string(3 << 20, 'x'));
  grpc::ByteBuffer bytes = wire::buffer(large.SerializeAsString(), 64 << 10);
  EXPECT_EQ(cancelled_item(bytes), "item-2");

  // The id's bound: the longest id is taken, a longer one makes no cancellation and is told apart
  // from bytes that are no cancellation at all.
  const std::string longest(kMaxCancelledItemIdBytes, 'i');
  EXPECT_TRUE(judge(cancellation(longest)) == longest);
  EXPECT_FALSE(judge(cancellation(longest + "i")).has_value());
  bool id_too_long = true;
  grpc::ByteBuffer shorter = wire::buffer(cancellation(longest));
  EXPECT_TRUE(cancelled_item(shorter, &id_too_long).has_value());
  EXPECT_FALSE(id_too_long);
  grpc::ByteBuffer longer = wire::buffer(cancellation(longest + "i"));
  EXPECT_FALSE(cancelled_item(longer, &id_too_long).has_value());
  EXPECT_TRUE(id_too_long);
  grpc::ByteBuffer broken = wire::buffer(cancellation(longest + "i") + "\xff");
  EXPECT_FALSE(cancelled_item(broken, &id_too_long).has_value());
  EXPECT_FALSE(id_too_long);
}

}  // namespace
