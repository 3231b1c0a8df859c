// The fake platform behaves as scripted towards a plain gRPC client: metadata, responses, final
// statuses, calls held open until the client cancels, stops that never hang, restarts on one port.
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <thread>

#include "quorvane/api/service.grpc.pb.h"

namespace {

namespace api = quorvane::api;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;

// Each stub gets its own insecure channel to the platform's current address.
std::unique_ptr<api::V2Api::Stub> connect(const FakePlatform& platform) {
  return api::V2Api::NewStub(grpc::CreateChannel(platform.address(), grpc::InsecureChannelCredentials()));
}

// The first message of every stream here: the runner id with a RUNNER_STREAM_START status.
api::PostRunnerItemOutputsRequest start_message(const std::string& runner_id) {
  api::PostRunnerItemOutputsRequest request;
  request.set_runner_id(runner_id);
  request.mutable_status()->set_code(api::RUNNER_STREAM_START);
  return request;
}

TEST(FakePlatform, ScriptedStreamCallRoundTrip) {
  FakePlatform platform;
  platform.push_stream_handler([](PlatformCall& call) {
    // The handler's steps mirror the client's: start message, metadata, one response, one output,
    // then half-close.
    auto first = call.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(call.send_initial_metadata({{"req_id", "rpc-1"}, {"tracing-span-info", "span-1"}}));
    EXPECT_TRUE(call.write(quorvane::testing::multi_item_response_of_each_method_type("w")));
    auto output = call.read();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->runner_item_id(), "w-predict");
    // Finishing only after WritesDone means the client's last Read returns false and Finish sees
    // NOT_FOUND.
    EXPECT_TRUE(call.wait_for_client_end());
    call.finish(grpc::StatusCode::NOT_FOUND, "no more work");
  });
  auto stub = connect(platform);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-id", "runner-abc");
  ctx.AddMetadata("authorization", "Key p");
  auto stream = stub->ProcessRunnerItems(&ctx);
  ASSERT_TRUE(stream->Write(start_message("r1")));
  // Blocks until the handler has sent its initial metadata.
  stream->WaitForInitialMetadata();
  const auto& md = ctx.GetServerInitialMetadata();
  ASSERT_EQ(md.count("req_id"), 1u);
  EXPECT_EQ(std::string(md.find("req_id")->second.data(), md.find("req_id")->second.size()), "rpc-1");
  api::MultiRunnerItemResponse response;
  ASSERT_TRUE(stream->Read(&response));
  // One item per method type; the one at index 1 is expected to be UNARY_STREAMING.
  ASSERT_EQ(response.runner_items_size(), 3);
  EXPECT_EQ(response.runner_items(1).processing_info().runner_method_type(), api::UNARY_STREAMING);
  api::PostRunnerItemOutputsRequest output;
  output.set_runner_item_id("w-predict");
  ASSERT_TRUE(stream->Write(output));
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&response));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no more work");

  // The records are read after Finish, so the handler has finished with this call.
  auto call = platform.wait_for_stream_call(1);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->metadata_value("x-request-id"), "runner-abc");
  // "authorization" sorts before "x-request-id", although it was added second.
  EXPECT_EQ(call->metadata().front().first, "authorization") << "metadata arrive sorted by key";
  // The start message and the output.
  EXPECT_EQ(call->request_count(), 2u);
  EXPECT_EQ(call->requests().front().runner_id(), "r1");
  EXPECT_TRUE(call->client_half_closed());
  EXPECT_FALSE(call->client_cancelled());
}

TEST(FakePlatform, HeldCallsEndOnClientCancelAndOnStop) {
  FakePlatform platform;  // default handler: hold the call open
  auto stub = connect(platform);

  grpc::ClientContext cancelled_ctx;
  auto cancelled = stub->ProcessRunnerItems(&cancelled_ctx);
  ASSERT_TRUE(cancelled->Write(start_message("r1")));
  auto first = platform.wait_for_stream_call(1);
  ASSERT_NE(first, nullptr);
  // Cancelling the held call should mark it done and cancelled, and the client's Finish reports
  // CANCELLED.
  cancelled_ctx.TryCancel();
  EXPECT_TRUE(platform.wait_until([&] { return first->done(); }));
  EXPECT_TRUE(first->client_cancelled());
  EXPECT_EQ(cancelled->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // Several calls held open at once; stop() ends them all promptly and reports them as not cancelled.
  constexpr int kHeld = 4;
  // Each context sits behind a unique_ptr so its address stays fixed while the vector grows; every
  // stream refers to its own context.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse>>>
      streams;
  for (int i = 0; i < kHeld; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub->ProcessRunnerItems(contexts.back().get()));
    ASSERT_TRUE(streams.back()->Write(start_message("r" + std::to_string(i))));
  }
  // The cancelled call above is recorded too, so five calls in all.
  ASSERT_NE(platform.wait_for_stream_call(1 + kHeld), nullptr);
  // stop() ends each held call: every client Read fails and its Finish is not ok.
  platform.stop();
  for (auto& stream : streams) {
    api::MultiRunnerItemResponse ignored;
    EXPECT_FALSE(stream->Read(&ignored));
    EXPECT_FALSE(stream->Finish().ok());
  }
  // Every record, the cancelled one included, is done.
  for (const auto& call : platform.stream_calls()) EXPECT_TRUE(call->done());
  // The last held call was ended by stop(), not by the client, unlike the first.
  EXPECT_FALSE(platform.stream_calls().back()->client_cancelled());
}

TEST(FakePlatform, RestartServesTheSamePortAndKeepsRecords) {
  FakePlatform platform;
  const int port = platform.port();
  // The fallback handler, used once the queued handlers run out.
  platform.set_stream_handler([](PlatformCall& call) { call.finish(grpc::StatusCode::OK); });
  // A queued handler, used for the next call only.
  platform.push_stream_handler([](PlatformCall& call) { call.finish(grpc::StatusCode::UNAVAILABLE, "first"); });
  auto run_call = [&] {
    auto stub = connect(platform);
    grpc::ClientContext ctx;
    auto stream = stub->ProcessRunnerItems(&ctx);
    // Half-closes and drains the responses, so Finish returns the handler's status.
    stream->Write(start_message("r1"));
    stream->WritesDone();
    api::MultiRunnerItemResponse ignored;
    while (stream->Read(&ignored)) {
    }
    return stream->Finish();
  };
  EXPECT_EQ(run_call().error_message(), "first") << "queued handlers come first";
  // Restarting keeps the port, so a stub connected afterwards dials the same address.
  platform.restart();
  EXPECT_EQ(platform.port(), port);
  EXPECT_TRUE(run_call().ok());
  // Records from before the restart survive: the second call has index 1.
  ASSERT_EQ(platform.stream_calls().size(), 2u);
  EXPECT_EQ(platform.stream_calls()[1]->index(), 1);
}

TEST(FakePlatform, UnaryCallCanBeHeldUntilTheClientGivesUp) {
  FakePlatform platform;
  // The handler hangs, so no reply reaches the client before its deadline.
  platform.set_metrics_handler([](const api::PostRunnerReplicaTaskMetricsRequest&, quorvane::testing::UnaryCall& call) {
    call.hang();
    return quorvane::testing::UnaryOutcome<api::BaseResponse>{};
  });
  auto stub = connect(platform);
  grpc::ClientContext ctx;
  // A 200 ms deadline makes the client give up with DEADLINE_EXCEEDED.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  api::BaseResponse reply;
  EXPECT_EQ(stub->PostRunnerReplicaTaskMetrics(&ctx, {}, &reply).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(platform.wait_for_metrics_requests(1));
  // On the server side, the client's giving up shows as a cancellation of the held call.
  EXPECT_TRUE(platform.wait_until([&] { return platform.metrics_requests()[0].call->client_cancelled(); }));
}

}  // namespace
