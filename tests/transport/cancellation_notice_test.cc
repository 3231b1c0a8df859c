// The platform's cancellation of an item told from a response's wire bytes: exactly one item whose
// processing status is RUNNER_ITEM_CANCELLED, whatever else the response holds, and nothing for
// bytes that are not wire data.
#include "quorvane_protocol/transport/cancellation_notice.h"

#include <gtest/gtest.h>
#include <grpcpp/support/slice.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "tests/support/fake_platform.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::transport::cancelled_item;

// `bytes` as a byte buffer of several slices, as gRPC hands a large message over.
grpc::ByteBuffer buffer_of(const std::string& bytes) {
  std::vector<grpc::Slice> slices;
  const size_t piece = bytes.size() / 3 + 1;
  for (size_t at = 0; at < bytes.size(); at += piece) slices.emplace_back(bytes.substr(at, piece));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::optional<std::string> of(const api::MultiRunnerItemResponse& response) {
  grpc::ByteBuffer bytes = buffer_of(response.SerializeAsString());
  return cancelled_item(bytes);
}

TEST(CancellationNotice, OneCancelledItemIsACancellationWhateverElseTheResponseHolds) {
  EXPECT_EQ(of(quorvane::testing::cancellation_response("item-1")), "item-1");

  // With a large input beside the status, and the response's own status something else.
  api::MultiRunnerItemResponse large = quorvane::testing::cancellation_response("item-2");
  large.mutable_status()->set_code(api::SUCCESS);
  large.mutable_runner_items(0)->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      std::string(3 << 20, 'x'));
  EXPECT_EQ(of(large), "item-2");

  // An item that names no id.
  EXPECT_EQ(of(quorvane::testing::cancellation_response("")), "");
}

TEST(CancellationNotice, AnythingElseIsNone) {
  api::MultiRunnerItemResponse two = quorvane::testing::cancellation_response("item-1");
  *two.add_runner_items() = two.runner_items(0);
  api::MultiRunnerItemResponse work = quorvane::testing::work_item_response("item-1", api::STREAMING_STREAMING);
  api::MultiRunnerItemResponse no_items = quorvane::testing::cancellation_response("item-1");
  no_items.clear_runner_items();
  for (const api::MultiRunnerItemResponse& response : {two, work, no_items}) {
    EXPECT_EQ(of(response), std::nullopt) << response.ShortDebugString();
  }
  // Bytes that are not wire data: a cancellation cut short, and a field of an unknown wire type.
  const std::string whole = quorvane::testing::cancellation_response("item-1").SerializeAsString();
  for (const std::string& bytes : {whole.substr(0, whole.size() - 1), std::string("\x0f\x01", 2)}) {
    grpc::ByteBuffer buffer = buffer_of(bytes);
    EXPECT_EQ(cancelled_item(buffer), std::nullopt);
  }
}

}  // namespace
