// The cancellation read from a response's wire bytes judged against the receive side: many
// generated responses (fields in any order, repeated, merged, with other wire types, unknown fields
// and groups, keys and numbers written wider than needed), the same with faults sown in, and
// random mutations of them, each in slices of several sizes. The reader's answer must be what the
// record library's parse followed by the receive side's test gives, every time; and the check of the
// lengths that goes before a parse never refuses what the record library takes.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/transport/cancellation_notice.h"
#include "tests/support/wire_bytes.h"

namespace cancellation_differential {

namespace api = quorvane::api;
namespace wire = quorvane_test::wire;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Random wire data for a response, built field by field from the records' descriptors, biased
// towards a single item whose status says it is cancelled.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // With `faults`, now and then a field carries a fault that the record library may reject.
  std::string response(bool faults) {
    faults_ = faults;
    std::vector<std::string> fields;
    for (int items = pick({10, 75, 10, 5}); items > 0; --items) fields.push_back(delimited(2, item()));
    for (int n = below(3); n > 0; --n) {
      fields.push_back(chance(0.5) ? unknown(1) : field(*api::MultiRunnerItemResponse::descriptor()->field(0), 1));
    }
    // An item number with another wire type is no item.
    if (chance(0.05)) fields.push_back(wire::varint_field(2, below(1000)));
    if (faults_ && chance(0.05)) fields.push_back(nested_groups(97 + below(7)));
    return joined(fields, faults_);
  }

  // `bytes` with one random change, now and then two or three.
  std::string mutated(std::string bytes) {
    for (int n = pick({0, 70, 20, 10}); n > 0 && !bytes.empty(); --n) {
      const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(bytes.size())));
      switch (below(6)) {
        case 0:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
          break;
        case 1:
          bytes[at] = static_cast<char>(below(256));
          break;
        case 2:
          bytes.insert(at, 1 + below(3), static_cast<char>(below(256)));
          break;
        case 3:
          bytes.erase(at, 1 + below(4));
          break;
        case 4:
          bytes.resize(at);
          break;
        default:
          bytes.insert(static_cast<std::size_t>(below(static_cast<int>(bytes.size()))), bytes.substr(at, 1 + below(8)));
          break;
      }
    }
    return bytes;
  }

  int below(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // An index drawn with the given weights.
  int pick(std::initializer_list<double> weights) { return std::discrete_distribution<int>(weights)(rng_); }

  std::string item() {
    std::vector<std::string> fields = fields_of(*api::RunnerItem::descriptor(), 1);
    for (int n = pick({20, 60, 20}); n > 0; --n) fields.push_back(delimited(1, text()));
    for (int n = pick({15, 60, 25}); n > 0; --n) fields.push_back(delimited(3, info()));
    return joined(fields, faults_);
  }

  std::string info() {
    std::vector<std::string> fields = fields_of(*api::ProcessingInfo::descriptor(), 2);
    for (int n = pick({10, 70, 20}); n > 0; --n) fields.push_back(delimited(2, status()));
    return joined(fields, faults_);
  }

  std::string status() {
    std::vector<std::string> fields = fields_of(*api::Status::descriptor(), 3);
    for (int n = pick({10, 70, 20}); n > 0; --n) fields.push_back(key(1, wire::kVarint) + number(code()));
    return joined(fields, faults_);
  }

  std::uint64_t code() {
    switch (pick({60, 5, 10, 5, 10, 10})) {
      case 0:
        return api::RUNNER_ITEM_CANCELLED;
      case 1:
        // An enum keeps the low 32 bits.
        return api::RUNNER_ITEM_CANCELLED | (static_cast<std::uint64_t>(1 + below(1000)) << 32);
      case 2:
        return api::SUCCESS;
      case 3:
        return 0;
      case 4:
        return rng_();
      default:
        return static_cast<std::uint64_t>(below(30000));
    }
  }

  // A few fields of a record of `type` at `depth`: known ones (some with another wire type) and
  // unknown ones.
  std::vector<std::string> fields_of(const Descriptor& type, int depth) {
    std::vector<std::string> fields;
    for (int n = below(depth < 4 ? 4 : 2); n > 0; --n) {
      if (type.field_count() == 0 || chance(0.15)) {
        fields.push_back(unknown(depth));
      } else {
        fields.push_back(field(*type.field(below(type.field_count())), depth));
      }
    }
    return fields;
  }

  std::string field(const FieldDescriptor& descriptor, int depth) {
    const std::uint32_t number = static_cast<std::uint32_t>(descriptor.number());
    if (chance(0.05)) {
      // Another wire type: an unknown field for the record library.
      const std::uint32_t natural = wire_type_of(descriptor);
      for (;;) {
        std::string value = any_value(number, depth);
        if ((static_cast<std::uint8_t>(value[0]) & 7) != natural) return value;
      }
    }
    switch (descriptor.type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
        return key(number, wire::kFixed64) + raw(8);
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
        return key(number, wire::kFixed32) + raw(4);
      case FieldDescriptor::TYPE_STRING:
        return delimited(number, text());
      case FieldDescriptor::TYPE_BYTES:
        return delimited(number, raw(below(6)));
      case FieldDescriptor::TYPE_MESSAGE:
        return delimited(number, depth >= 6 ? "" : joined(fields_of(*descriptor.message_type(), depth + 1), faults_));
      default:
        return key(number, wire::kVarint) + number_value();
    }
  }

  static std::uint32_t wire_type_of(const FieldDescriptor& descriptor) {
    switch (descriptor.type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
        return wire::kFixed64;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
        return wire::kFixed32;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
        return wire::kDelimited;
      default:
        return wire::kVarint;
    }
  }

  // A field the records do not know, of any wire type; a group holds more of them.
  std::string unknown(int depth) { return any_value(100 + static_cast<std::uint32_t>(below(20)), depth); }

  std::string any_value(std::uint32_t number, int depth) {
    switch (below(depth < 8 ? 5 : 4)) {
      case 0:
        return key(number, wire::kVarint) + number_value();
      case 1:
        return key(number, wire::kFixed64) + raw(8);
      case 2:
        return key(number, wire::kFixed32) + raw(4);
      case 3:
        return delimited(number, raw(below(6)));
      default: {
        std::string fields;
        for (int n = below(3); n > 0; --n) fields += unknown(depth + 1);
        return key(number, wire::kStartGroup) + fields + key(number, wire::kEndGroup);
      }
    }
  }

  std::string number_value() {
    const std::uint64_t value = chance(0.5) ? static_cast<std::uint64_t>(below(300)) : rng_();
    return number(value);
  }

  // A varint, sometimes wider than it needs (up to the 10 bytes allowed); with faults now and then
  // 11 bytes.
  std::string number(std::uint64_t value) {
    std::size_t width = chance(0.05) ? static_cast<std::size_t>(1 + below(10)) : 0;
    if (faults_ && chance(0.01)) width = 11;
    return wire::varint(value, width);
  }

  // A key, sometimes wider than it needs (up to 5 bytes); with faults now and then 6.
  std::string key(std::uint32_t number, std::uint32_t wire_type) {
    std::size_t width = chance(0.05) ? static_cast<std::size_t>(1 + below(5)) : 0;
    if (faults_ && chance(0.01)) width = 6;
    return wire::key(number, wire_type, width);
  }

  // A length-delimited field; with faults now and then a length one or two past its payload or
  // short of it, or written with bits above 31.
  std::string delimited(std::uint32_t number, const std::string& payload) {
    std::uint64_t length = payload.size();
    std::size_t width = chance(0.05) ? static_cast<std::size_t>(1 + below(5)) : 0;
    if (faults_ && chance(0.03)) {
      switch (below(3)) {
        case 0:
          length += 1 + static_cast<std::uint64_t>(below(2));
          break;
        case 1:
          length -= length > 0 ? 1 : 0;
          break;
        default:
          length |= std::uint64_t{1} << (32 + below(3));
          break;
      }
    }
    return key(number, wire::kDelimited) + wire::varint(length, width) + payload;
  }

  // Short UTF-8 text of one- to four-byte characters; with faults now and then a byte sequence
  // that is not UTF-8.
  std::string text() {
    static const char* const kCharacters[] = {"a", "Z", "0", "-", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    static const char* const kNotUtf8[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    std::string out;
    for (int n = below(10); n > 0; --n) out += kCharacters[below(7)];
    if (faults_ && chance(0.03)) out.insert(static_cast<std::size_t>(below(static_cast<int>(out.size()) + 1)), kNotUtf8[below(6)]);
    return out;
  }

  std::string raw(int size) {
    std::string out;
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(below(256)));
    return out;
  }

  std::string nested_groups(int depth) {
    std::string fields;
    for (int i = 0; i < depth; ++i) fields = wire::group(9, fields);
    return fields;
  }

  // The fields in random order; with faults now and then a tag the record library refuses at
  // some place among them.
  std::string joined(std::vector<std::string> fields, bool faults) {
    static const char* const kBadTags[] = {"\x00", "\x2c", "\x2e\x01", "\x2f\x01", "\x02\x00", "\x2b", "\x2b\x34"};
    static const std::size_t kBadTagSizes[] = {1, 1, 2, 2, 2, 1, 2};
    if (faults && chance(0.02)) {
      const int bad = below(7);
      fields.emplace_back(kBadTags[bad], kBadTagSizes[bad]);
    }
    std::shuffle(fields.begin(), fields.end(), rng_);
    std::string out;
    for (const std::string& f : fields) out += f;
    return out;
  }

  std::mt19937_64 rng_;
  bool faults_ = false;
};

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

// Per kind of input: how many the record library took, and how many of those were cancellations.
struct Tally {
  int cases = 0;
  int parsed = 0;
  int cancellations = 0;
  int disagreements = 0;
};

// Judges `bytes` both ways in slices of a random size; a disagreement fails the test (the first few
// are printed whole). Returns whether the record library's verdict is a cancellation.
bool judge_both_ways(const std::string& bytes, Generator& generator, Tally& tally) {
  const std::size_t slice = static_cast<std::size_t>(generator.below(3) == 0 ? 0 : 1 + generator.below(17));
  grpc::ByteBuffer buffer = wire::buffer(bytes, slice);
  const std::optional<std::string> expected = wire::judged_by_parser(buffer);
  const std::optional<std::string> read = quorvane_protocol::transport::cancelled_item(buffer);
  ++tally.cases;
  api::MultiRunnerItemResponse parsed;
  bool parses = false;
  {
    google::protobuf::LogSilencer silence;
    parses = parsed.ParseFromString(bytes);
    if (parses) ++tally.parsed;
  }
  // The check before a parse refuses only what the record library refuses too.
  if (parses && !quorvane_protocol::transport::lengths_fit(buffer) && ++tally.disagreements <= 5) {
    ADD_FAILURE() << "the lengths were found not to fit bytes that parse, slices of " << slice << ", bytes "
                  << hex(bytes);
  }
  if (expected) ++tally.cancellations;
  if (read == expected) return expected.has_value();
  if (++tally.disagreements <= 5) {
    ADD_FAILURE() << "reader: " << (read ? "\"" + *read + "\"" : "none")
                  << ", record library: " << (expected ? "\"" + *expected + "\"" : "none") << ", slices of " << slice
                  << ", bytes " << hex(bytes);
  }
  return expected.has_value();
}

TEST(CancellationNoticeDifferential, TheReaderJudgesEveryResponseAsTheRecordLibraryDoes) {
  constexpr int kResponses = 20000;
  Generator generator(0x5eed0045);
  Tally valid, faulty, mutated;
  std::string last_cancellation = quorvane_test::wire::delimited(2, "");
  for (int i = 0; i < kResponses; ++i) {
    const std::string response = generator.response(false);
    if (judge_both_ways(response, generator, valid)) last_cancellation = response;
    judge_both_ways(generator.response(true), generator, faulty);
    // Mutations of cancellations, where a fault decides most.
    judge_both_ways(generator.mutated(last_cancellation), generator, mutated);
  }
  EXPECT_EQ(valid.disagreements + faulty.disagreements + mutated.disagreements, 0);
  // The generator reaches both sides of the verdict in each kind.
  EXPECT_EQ(valid.parsed, valid.cases) << "a response meant to be valid did not parse";
  EXPECT_GT(valid.cancellations, kResponses / 5);
  for (const Tally* tally : {&faulty, &mutated}) {
    EXPECT_GT(tally->cancellations, kResponses / 20);
    EXPECT_GT(tally->cases - tally->parsed, kResponses / 10);
  }
  std::printf("valid: %d cancellations; with faults: %d rejected, %d cancellations; mutated: %d rejected, %d "
              "cancellations (of %d each)\n",
              valid.cancellations, faulty.cases - faulty.parsed, faulty.cancellations, mutated.cases - mutated.parsed,
              mutated.cancellations, kResponses);
}

}  // namespace cancellation_differential
