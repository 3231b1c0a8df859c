// The reason given for bytes that do not parse as a platform record, checked against what the record
// library itself refuses.
#include "quorvane_protocol/runtime/parse_failure.h"
#include "quorvane_protocol/runtime/utf8.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "tests/support/fake_platform.h"
#include "tests/support/self_exec.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::runtime::describe_parse_failure;
using quorvane_protocol::runtime::is_valid_utf8;
using namespace std::chrono_literals;

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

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
    const std::string bytes = quorvane::testing::work_item_bytes_with_raw_id(c.text, api::UNARY_UNARY);
    api::MultiRunnerItemResponse parsed;
    EXPECT_EQ(parsed.ParseFromString(bytes), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(parsed.runner_items(0).id(), c.text) << c.name;
    } else {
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
  response.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(1)->mutable_data()->mutable_text()->set_raw("ok");
  std::string bytes = response.SerializeAsString();
  const std::string good = "ok";
  bytes.replace(bytes.rfind(good), good.size(), "\xc3\x28");
  api::MultiRunnerItemResponse parsed;
  ASSERT_FALSE(parsed.ParseFromString(bytes));
  EXPECT_EQ(describe_parse_failure(*type, bytes), "field quorvane.api.Text.raw holds invalid UTF-8");

  // Cut short in the middle of the item.
  const std::string whole = quorvane::testing::work_item_response("item-1", api::UNARY_UNARY).SerializeAsString();
  const std::string cut = whole.substr(0, whole.size() - 3);
  ASSERT_FALSE(parsed.ParseFromString(cut));
  EXPECT_EQ(describe_parse_failure(*type, cut), "the bytes are not valid wire data");

  // Bytes the record library accepts leave nothing to name.
  EXPECT_EQ(describe_parse_failure(*type, whole), "the record library rejected them");
}

// --- large and deep records -------------------------------------------------------------------

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A length-delimited field's tag and length.
std::string field_head(int number, std::size_t length) {
  std::string head;
  append_varint(head, (static_cast<std::uint64_t>(number) << 3) | 2);
  append_varint(head, length);
  return head;
}

constexpr std::size_t kPayloadBytes = std::size_t{10} << 20;

// A work message of about 10 MiB whose one input nests `levels` records deep (input data, part,
// data, part, ...), the innermost data holding a text whose last byte is no UTF-8 and then an image
// of 10 MiB. Built in one piece: each level is only a head in front of the rest.
std::string deep_large_bytes(int levels, bool valid_text = false) {
  std::string inner;
  api::Data text;
  text.mutable_text()->set_raw(valid_text ? "deep-ok" : "deep-x");
  inner = text.SerializeAsString();
  if (!valid_text) inner.back() = '\xff';
  inner += field_head(api::Data::kImageFieldNumber, kPayloadBytes + 1 + 4);
  inner += field_head(api::Image::kBase64FieldNumber, kPayloadBytes);
  const std::size_t payload_at = inner.size();

  // From the inside out: (field number, ) of each level around the innermost data.
  std::vector<int> numbers;
  for (int level = 4; level < levels; level += 2) {
    numbers.push_back(api::Part::kDataFieldNumber);
    numbers.push_back(api::Data::kPartsFieldNumber);
  }
  numbers.push_back(api::Input::kDataFieldNumber);
  numbers.push_back(api::PostModelOutputsRequest::kInputsFieldNumber);
  numbers.push_back(api::RunnerItem::kPostModelOutputsRequestFieldNumber);
  numbers.push_back(api::MultiRunnerItemResponse::kRunnerItemsFieldNumber);
  std::vector<std::string> heads;
  std::size_t length = inner.size() + kPayloadBytes;
  for (int number : numbers) {
    heads.push_back(field_head(number, length));
    length += heads.back().size();
  }
  std::string out;
  out.reserve(length);
  for (auto head = heads.rbegin(); head != heads.rend(); ++head) out += *head;
  out += inner.substr(0, payload_at);
  out.append(kPayloadBytes, 'P');
  return out;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// Starts a measure of the peak resident memory from now on; returns the memory resident now.
std::size_t start_peak_measure() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

// The peak resident memory since start_peak_measure().
std::size_t peak_since_start() { return status_bytes("VmHWM"); }

// The bytes in pieces of 16 KiB, as gRPC hands over a received message.
class Pieces final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit Pieces(const std::string& bytes) : bytes_(bytes) {}
  bool Next(const void** data, int* size) override {
    if (at_ == bytes_.size()) return false;
    *data = bytes_.data() + at_;
    *size = static_cast<int>(std::min<std::size_t>(16384, bytes_.size() - at_));
    at_ += static_cast<std::size_t>(*size);
    last_ = *size;
    return true;
  }
  void BackUp(int count) override { at_ -= static_cast<std::size_t>(count); }
  bool Skip(int count) override {
    const std::size_t left = bytes_.size() - at_;
    const std::size_t step = std::min<std::size_t>(left, static_cast<std::size_t>(count));
    at_ += step;
    return step == static_cast<std::size_t>(count);
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(at_); }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
  int last_ = 0;
};

// Explaining a failure of a large, deep record reads it in place: no copy per level, and the time
// of a parse, not of one per level.
TEST(ParseFailure, LargeDeepRecordIsExplainedInPlace) {
  const std::string bytes = deep_large_bytes(90);
  api::MultiRunnerItemResponse parsed;
  ASSERT_FALSE(parsed.ParseFromString(bytes));
  parsed.Clear();

  const std::size_t before = start_peak_measure();
  const auto start = std::chrono::steady_clock::now();
  Pieces pieces(bytes);
  const std::string why = describe_parse_failure(*api::MultiRunnerItemResponse::descriptor(), pieces);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::size_t grown = peak_since_start() - before;

  EXPECT_EQ(why, "field quorvane.api.Text.raw holds invalid UTF-8");
  EXPECT_LT(grown, bytes.size()) << "the explanation copied the record";
  EXPECT_LT(took, 100ms);
  std::cout << "explained " << bytes.size() << " bytes in "
            << std::chrono::duration<double, std::milli>(took).count() << " ms, peak memory grew by " << grown
            << " bytes" << std::endl;
}

TEST(ParseFailure, TooDeepAndTooMuchAreSaidSo) {
  const auto* type = api::MultiRunnerItemResponse::descriptor();
  api::MultiRunnerItemResponse parsed;

  // Deeper than the record library parses.
  api::MultiRunnerItemResponse deep = quorvane::testing::work_item_response("deep", api::UNARY_UNARY);
  api::Data* data = deep.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data();
  for (int i = 0; i < 60; ++i) data = data->add_parts()->mutable_data();
  std::string bytes = deep.SerializeAsString();
  ASSERT_FALSE(parsed.ParseFromString(bytes));
  EXPECT_EQ(describe_parse_failure(*type, bytes), "the record nests deeper than 100 levels");

  // More text than a look examines, the fault beyond it.
  api::MultiRunnerItemResponse wide = quorvane::testing::work_item_response("wide", api::UNARY_UNARY);
  auto* inputs = wide.mutable_runner_items(0)->mutable_post_model_outputs_request();
  for (int i = 0; i < 5; ++i) inputs->add_inputs()->mutable_data()->mutable_text()->set_raw(std::string(1 << 20, 't'));
  inputs->add_inputs()->mutable_data()->mutable_text()->set_raw("fault-x");
  bytes = wide.SerializeAsString();
  bytes[bytes.rfind("fault-x") + 6] = '\xff';
  ASSERT_FALSE(parsed.ParseFromString(bytes));
  EXPECT_EQ(describe_parse_failure(*type, bytes),
            "the record library rejected them, no fault found in the first 4194304 bytes examined");
}

// The runner's side of a call that receives the large, deep record (the platform is the parent
// process): prints how long the read took and how much the process grew.
TEST(ParseFailureChild, DISABLED_ReceiveLargeDeepRecord) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(std::getenv("QUORVANE_TEST_PLATFORM"), grpc::InsecureChannelCredentials(), args);
  auto call = quorvane_protocol::transport::StreamCall::open(channel, {});
  ASSERT_TRUE(call->initial_metadata(10s).has_value());
  const std::size_t before = start_peak_measure();
  const auto start = std::chrono::steady_clock::now();
  call->send({});
  const quorvane_protocol::transport::StreamCall::Read read = call->next(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "kind=" << static_cast<int>(read.kind) << " details=" << read.details << "\n"
            << "read_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << "\n"
            << "grown=" << peak_since_start() - before << std::endl;
}

std::string value_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

// The runner process that gets a 10 MiB record nested 90 levels with a bad text deep inside cancels
// the call promptly and grows by less than twice the record.
TEST(ParseFailure, LargeDeepResponseIsCancelledPromptlyAndCheaply) {
  // gRPC stays initialised for the rest of the process: the platform's server is its last user,
  // and shutting gRPC down after a large write waits out one of its timers (about 10 s).
  grpc_init();
  const std::string bytes = deep_large_bytes(90);
  quorvane::testing::FakePlatform platform;
  std::chrono::steady_clock::duration to_cancel{};
  bool cancelled = false;
  platform.push_stream_handler([&](quorvane::testing::PlatformCall& call) {
    call.send_initial_metadata({});
    call.read();
    call.write_raw(bytes);
    const auto written = std::chrono::steady_clock::now();
    cancelled = call.wait_for_cancel(30s);
    to_cancel = std::chrono::steady_clock::now() - written;
  });
  const auto child = quorvane_test::run_test_in_child("ParseFailureChild.DISABLED_ReceiveLargeDeepRecord",
                                                      {{"QUORVANE_TEST_PLATFORM", platform.address()}});
  ASSERT_TRUE(child.exited_ok()) << child.output;
  // Waits for the handler.
  platform.stop();
  EXPECT_EQ(value_after(child.output, "kind="),
            std::to_string(static_cast<int>(quorvane_protocol::transport::StreamCall::Read::Kind::kMalformed)) +
                " details=could not parse a quorvane.api.MultiRunnerItemResponse of " + std::to_string(bytes.size()) +
                " bytes: field quorvane.api.Text.raw holds invalid UTF-8")
      << child.output;
  const std::size_t grown = std::stoull("0" + value_after(child.output, "grown="));
  EXPECT_LT(grown, 2 * bytes.size()) << child.output;
  EXPECT_TRUE(cancelled);
  // Generous: the cancel comes within milliseconds of the record's arrival.
  EXPECT_LT(to_cancel, 1s);
  std::cout << "record of " << bytes.size() << " bytes: cancelled "
            << std::chrono::duration<double, std::milli>(to_cancel).count() << " ms after the platform wrote it; "
            << child.output.substr(child.output.find("read_ms=")) << std::endl;
}

}  // namespace
