// A libFuzzer target: the platform's cancellation read from a response's bytes must be the receive
// side's verdict on them (the record library's parse, then exactly one item whose processing status
// is RUNNER_ITEM_CANCELLED; an id past the reader's bound is none), whatever the bytes and however
// they are sliced. The first byte of an input picks the slice size, the rest is the response. A
// disagreement aborts with both verdicts printed.
//
// Not part of the normal build; needs clang:
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF \
//     -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_EXAMPLES=OFF
//   cmake --build build-fuzz --target cancellation_notice_fuzz
//   build-fuzz/bin/cancellation_notice_fuzz -max_len=4096 CORPUS_DIR
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/transport/cancellation_notice.h"

namespace {

namespace api = quorvane::api;

std::optional<std::string> judged_by_parser(grpc::ByteBuffer& bytes) {
  api::MultiRunnerItemResponse response;
  grpc::ProtoBufferReader reader(&bytes);
  if (!response.ParseFromZeroCopyStream(&reader)) return std::nullopt;
  if (response.runner_items_size() != 1) return std::nullopt;
  const api::RunnerItem& item = response.runner_items(0);
  if (item.processing_info().status().code() != api::RUNNER_ITEM_CANCELLED) return std::nullopt;
  if (item.id().size() > quorvane_protocol::transport::kMaxCancelledItemIdBytes) return std::nullopt;
  return item.id();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static google::protobuf::LogSilencer* const silence = new google::protobuf::LogSilencer();
  (void)silence;
  if (size == 0) return 0;
  const std::size_t slice = data[0] % 17;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<grpc::Slice> slices;
  const std::size_t piece = slice == 0 ? bytes.size() + 1 : slice;
  for (std::size_t at = 0; at < bytes.size(); at += piece) slices.emplace_back(bytes.data() + at, std::min(piece, bytes.size() - at));
  grpc::ByteBuffer buffer(slices.data(), slices.size());
  const std::optional<std::string> expected = judged_by_parser(buffer);
  const std::optional<std::string> read = quorvane_protocol::transport::cancelled_item(buffer);
  if (read != expected) {
    std::fprintf(stderr, "reader: %s, record library: %s\n", read ? read->c_str() : "(none)",
                 expected ? expected->c_str() : "(none)");
    std::abort();
  }
  return 0;
}
