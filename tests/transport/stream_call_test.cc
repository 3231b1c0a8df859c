// StreamCall against a real gRPC server on 127.0.0.1: order of requests, half-close, reads with
// end, error and time-out, cancellation, deadlines, and that nothing queued is lost when the handle
// goes away.
#include "quorvane_protocol/transport/stream_call.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (g++ installs no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/api/service.grpc.pb.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/transport/stream_call_testing.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::transport::StreamCall;
using quorvane_protocol::transport::StreamCallTesting;
using quorvane_protocol::testing::eventually;
using Kind = StreamCall::Read::Kind;
using ServerStream = grpc::ServerReaderWriter<api::MultiRunnerItemResponse,
                                              api::PostRunnerItemOutputsRequest>;
using namespace std::chrono_literals;

// A server whose ProcessRunnerItems runs the test's script.
class ScriptedServer final : public api::V2Api::Service {
 public:
  using Script = std::function<grpc::Status(grpc::ServerContext*, ServerStream*)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // A fixed flow-control window: a script that does not read holds the client back after a
    // small, known amount of data.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  ~ScriptedServer() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }

  grpc::Status ProcessRunnerItems(grpc::ServerContext* context, ServerStream* stream) override {
    return script_(context, stream);
  }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  int port() const { return port_; }

 private:
  Script script_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

api::PostRunnerItemOutputsRequest request(const std::string& runner_item_id) {
  api::PostRunnerItemOutputsRequest r;
  r.set_runner_item_id(runner_item_id);
  return r;
}

// What a script saw: request ids in order and whether the client cancelled.
struct Seen {
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> metadata;
  bool cancelled = false;
  std::atomic<bool> finished{false};

  void read_all(grpc::ServerContext* context, ServerStream* stream) {
    api::PostRunnerItemOutputsRequest r;
    while (stream->Read(&r)) {
      std::lock_guard lock(mu);
      ids.push_back(r.runner_item_id());
    }
    std::lock_guard lock(mu);
    cancelled = context->IsCancelled();
  }
};

// A script that reads nothing until `read` is set (or the client cancels), then reads every request
// into the Seen that `seen_for_call` picks for the call.
ScriptedServer::Script read_once_allowed(const std::atomic<bool>& read, std::function<Seen*()> seen_for_call) {
  return [&read, seen_for_call](grpc::ServerContext* context, ServerStream* stream) {
    Seen& seen = *seen_for_call();
    while (!read && !context->IsCancelled()) std::this_thread::sleep_for(1ms);
    seen.read_all(context, stream);
    seen.finished = true;
    return grpc::Status::OK;
  };
}

TEST(StreamCall, RoundTripKeepsOrderMetadataAndEndsCleanly) {
  Seen seen;
  ScriptedServer server([&](grpc::ServerContext* context, ServerStream* stream) {
    for (const auto& [k, v] : context->client_metadata()) {
      if (std::string(k.data(), k.size()).rfind("x-", 0) == 0) {
        seen.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    context->AddInitialMetadata("req_id", "platform-1");
    api::PostRunnerItemOutputsRequest first;
    EXPECT_TRUE(stream->Read(&first));
    seen.ids.push_back(first.runner_item_id());
    api::MultiRunnerItemResponse item;
    item.add_runner_items()->set_id("item-1");
    stream->Write(item);
    seen.read_all(context, stream);
    return grpc::Status::OK;
  });

  auto call = StreamCall::open(server.channel(), {{{"x-request-id", "runner-abc"}, {"x-b", "2"}}, 10s, false, std::nullopt});
  ASSERT_TRUE(call->send(request("start")));
  StreamCall::Read read = call->next(10s);
  ASSERT_EQ(read.kind, Kind::kMessage);
  EXPECT_EQ(read.message.runner_items(0).id(), "item-1");
  auto metadata = call->initial_metadata(10s);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_NE(std::find(metadata->begin(), metadata->end(),
                      std::make_pair(std::string("req_id"), std::string("platform-1"))),
            metadata->end());
  EXPECT_TRUE(call->running());

  call->send(request("out-1"));
  call->send(request("out-2"));
  call->half_close();
  EXPECT_FALSE(call->send(request("after-half-close")));
  EXPECT_EQ(call->next(10s).kind, Kind::kEnd);
  EXPECT_EQ(call->next(10s).kind, Kind::kEnd);
  EXPECT_TRUE(call->done());
  EXPECT_FALSE(call->cancelled());
  EXPECT_EQ(StreamCallTesting::status(*call)->first, 0);
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"start", "out-1", "out-2"}));
  EXPECT_EQ(seen.metadata, (StreamCall::Metadata{{"x-b", "2"}, {"x-request-id", "runner-abc"}}));
}

TEST(StreamCall, FailuresArriveAsErrorsAndRepeat) {
  ScriptedServer server([](grpc::ServerContext*, ServerStream*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  });
  auto call = StreamCall::open(server.channel(), {});
  for (int i = 0; i < 2; ++i) {
    StreamCall::Read read = call->next(10s);
    ASSERT_EQ(read.kind, Kind::kError);
    EXPECT_EQ(read.code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(read.details, "boom");
  }
  EXPECT_TRUE(call->done());
  try {
    call->drain();
    FAIL() << "drain of a failed call must throw";
  } catch (const quorvane_protocol::runtime::GrpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::INTERNAL);
  }
}

TEST(StreamCall, TimedOutReadStaysPendingAndCancelEndsIt) {
  Seen seen;
  std::atomic<bool> release{false};
  ScriptedServer server([&](grpc::ServerContext* context, ServerStream* stream) {
    while (!context->IsCancelled() && !release) std::this_thread::sleep_for(1ms);
    if (release) {
      api::MultiRunnerItemResponse late;
      late.add_runner_items()->set_id("late");
      stream->Write(late);
      while (!context->IsCancelled()) std::this_thread::sleep_for(1ms);
    }
    seen.cancelled = context->IsCancelled();
    seen.finished = true;
    return grpc::Status::OK;
  });
  auto call = StreamCall::open(server.channel(), {});
  EXPECT_EQ(call->next(50ms).kind, Kind::kTimeout);
  EXPECT_FALSE(call->initial_metadata(10ms).has_value());
  // A response that arrives after a read gave up is handed to the next read, not lost.
  release = true;
  StreamCall::Read late = call->next(10s);
  ASSERT_EQ(late.kind, Kind::kMessage);
  EXPECT_EQ(late.message.runner_items(0).id(), "late");

  call->cancel();
  EXPECT_TRUE(call->done());
  EXPECT_TRUE(call->cancelled());
  EXPECT_FALSE(call->running());
  StreamCall::Read read = call->next(10s);
  ASSERT_EQ(read.kind, Kind::kError);
  EXPECT_EQ(read.code, grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return seen.finished.load(); }));
  EXPECT_TRUE(seen.cancelled);
}

TEST(StreamCall, DeadlineAndUnreachablePlatformEndTheCall) {
  ScriptedServer server([](grpc::ServerContext* context, ServerStream*) {
    while (!context->IsCancelled()) std::this_thread::sleep_for(1ms);
    return grpc::Status::OK;
  });
  auto call = StreamCall::open(server.channel(), {{}, 100ms, false, std::nullopt});
  StreamCall::Read read = call->next(10s);
  ASSERT_EQ(read.kind, Kind::kError);
  EXPECT_EQ(read.code, grpc::StatusCode::DEADLINE_EXCEEDED);

  // Port 1 on loopback refuses connections; without wait-for-ready the call fails at once.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto unreachable = StreamCall::open(channel, {});
  unreachable->send(request("start"));
  read = unreachable->next(10s);
  ASSERT_EQ(read.kind, Kind::kError);
  EXPECT_EQ(read.code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(unreachable->initial_metadata(10s)->empty());
}

TEST(StreamCall, EndIsSeenWhileTheReaderHoldsTheLastResponse) {
  ScriptedServer server([](grpc::ServerContext*, ServerStream* stream) {
    api::MultiRunnerItemResponse item;
    item.add_runner_items()->set_id("only");
    stream->Write(item);
    return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
  });
  auto call = StreamCall::open(server.channel(), {});
  ASSERT_EQ(call->next(10s).kind, Kind::kMessage);
  EXPECT_TRUE(StreamCallTesting::wait_done(*call, 10s));
  EXPECT_TRUE(call->done());
  EXPECT_FALSE(call->cancelled());
  EXPECT_EQ(StreamCallTesting::status(*call)->first, grpc::StatusCode::CANCELLED);
}

// `bytes` as one response, unchecked (see FakePlatform's write_raw).
api::MultiRunnerItemResponse raw_response(const std::string& bytes) {
  api::MultiRunnerItemResponse response;
  EXPECT_TRUE(response.GetReflection()->MutableUnknownFields(&response)->ParseFromString(bytes));
  return response;
}

TEST(StreamCall, AResponseThatDoesNotParseCancelsTheCallAtOnce) {
  Seen seen;
  ScriptedServer server([&](grpc::ServerContext* context, ServerStream* stream) {
    api::MultiRunnerItemResponse before;
    before.add_runner_items()->set_id("before");
    stream->Write(before);
    stream->Write(raw_response(quorvane::testing::work_item_bytes_with_raw_id("bad-\xff", api::UNARY_UNARY)));
    // Never ended by the platform: only the client's cancel ends it.
    while (!context->IsCancelled()) std::this_thread::sleep_for(1ms);
    seen.cancelled = true;
    seen.finished = true;
    return grpc::Status::OK;
  });
  auto call = StreamCall::open(server.channel(), {});
  StreamCall::Read read = call->next(10s);
  ASSERT_EQ(read.kind, Kind::kMessage);
  EXPECT_EQ(read.message.runner_items(0).id(), "before");
  for (int i = 0; i < 2; ++i) {
    read = call->next(10s);
    ASSERT_EQ(read.kind, Kind::kMalformed);
    EXPECT_NE(read.details.find("could not parse a quorvane.api.MultiRunnerItemResponse"), std::string::npos)
        << read.details;
    EXPECT_NE(read.details.find("field quorvane.api.RunnerItem.id holds invalid UTF-8"), std::string::npos)
        << read.details;
  }
  EXPECT_TRUE(call->done());
  EXPECT_TRUE(call->cancelled());
  EXPECT_FALSE(call->send(request("after")));
  ASSERT_TRUE(eventually([&] { return seen.finished.load(); }));
  EXPECT_TRUE(seen.cancelled);
  try {
    call->drain();
    FAIL() << "drain after a response that did not parse must throw";
  } catch (const quorvane_protocol::runtime::GrpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::INTERNAL);
  }
}

TEST(StreamCall, LastRequestCarriesTheEndOfTheRequestSide) {
  // The last request alone (no write in flight; the call's headers held back for it), and behind
  // requests still queued.
  for (const int before : {0, 1, 30}) {
    SCOPED_TRACE(before);
    Seen seen;
    ScriptedServer server([&](grpc::ServerContext* context, ServerStream* stream) {
      seen.read_all(context, stream);
      // The client's end arrived: the call ends here, not at the deadline.
      seen.finished = true;
      return grpc::Status::OK;
    });
    StreamCall::Options options;
    options.timeout = 10s;
    options.headers_with_first_request = before == 0;
    auto call = StreamCall::open(server.channel(), options);
    std::vector<std::string> sent;
    for (int i = 0; i < before; ++i) {
      sent.push_back("r" + std::to_string(i));
      ASSERT_TRUE(call->send(request(sent.back())));
    }
    sent.push_back("last");
    ASSERT_TRUE(call->send(request("last"), /*last=*/true));
    EXPECT_FALSE(call->send(request("after-last")));
    EXPECT_FALSE(call->send(request("after-last"), /*last=*/true));
    call->half_close();
    EXPECT_EQ(call->next(10s).kind, Kind::kEnd);
    EXPECT_EQ(StreamCallTesting::status(*call)->first, 0);
    ASSERT_TRUE(eventually([&] { return seen.finished.load(); }));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.ids, sent);
    EXPECT_FALSE(seen.cancelled);
  }
}

TEST(StreamCall, WithoutReadAheadTheEndIsFoundByTheNextRead) {
  ScriptedServer server([](grpc::ServerContext*, ServerStream* stream) {
    api::MultiRunnerItemResponse item;
    item.add_runner_items()->set_id("only");
    stream->Write(item);
    return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
  });
  for (const bool turn_on : {false, true}) {
    SCOPED_TRACE(turn_on ? "read-ahead turned on" : "drained");
    StreamCall::Options options;
    options.read_ahead = false;
    auto call = StreamCall::open(server.channel(), options);
    StreamCall::Read read = call->next(10s);
    ASSERT_EQ(read.kind, Kind::kMessage);
    EXPECT_EQ(read.message.runner_items(0).id(), "only");
    // Nothing reads on: the platform's end stays unseen (with read-ahead it shows, see
    // EndIsSeenWhileTheReaderHoldsTheLastResponse).
    EXPECT_FALSE(StreamCallTesting::wait_done(*call, 100ms));
    EXPECT_TRUE(call->running());
    if (turn_on) {
      // A read starts at once and finds the end without a reader.
      call->set_read_ahead(true);
      EXPECT_TRUE(StreamCallTesting::wait_done(*call, 10s));
      EXPECT_EQ(call->next(10s).kind, Kind::kError);
    } else {
      EXPECT_THROW(call->drain(), quorvane_protocol::runtime::GrpcError);
    }
    EXPECT_TRUE(call->done());
    EXPECT_EQ(StreamCallTesting::status(*call)->first, grpc::StatusCode::CANCELLED);
  }
}

// Counts the reports of a lost request.
struct LossCount final : quorvane_protocol::transport::LostRequestListener {
  std::atomic<int> reports{0};
  void request_lost(std::string_view, std::string_view, std::string_view, bool) override { ++reports; }
};

// The platform ends the call with OK, having read the output or not. gRPC completes a write that
// the end cut off as a success, and may run that reaction before the end's: the output is still
// reported lost, once, whatever its size, while one that the platform read, or that its
// transport took in whole (it fits the flow-control window), is not; with read-ahead and without
// it (no read is in flight after the item then, and the call reads on by itself). The handle goes
// right after the send, as the work loop's does, and responses that arrive after it are dropped:
// after a small output that went out whole too (gRPC holds an OK end back while a response is
// unread, so without a read the call would last until its deadline, whose end gives up the output
// that the platform read).
TEST(StreamCall, AnOutputThatTheOkEndCutOffIsReportedLostOnce) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool platform_reads;
    int responses_after;
    int reports;
    // The handle goes only once the transport has let go of the output.
    bool handle_after_sent = false;
  };
  const Case cases[] = {
      {"128 KiB, unread", 128 << 10, false, 0, 1},
      {"2 MiB, unread", 2 << 20, false, 0, 1},
      {"3 MiB, unread, responses after the handle went", 3 << 20, false, 3, 1},
      {"8 KiB, unread but taken in by the transport", 8 << 10, false, 0, 0},
      {"128 KiB, read", 128 << 10, true, 0, 0},
      {"2 MiB, read", 2 << 20, true, 2, 0},
      {"8 KiB, read, responses after, handle gone after it went out", 8 << 10, true, 2, 0, true},
  };
  for (const Case& c : cases) for (const bool read_ahead : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (read_ahead ? ", read-ahead" : ", no read-ahead"));
    std::atomic<bool> sent{false};
    ScriptedServer server([&](grpc::ServerContext*, ServerStream* stream) {
      api::MultiRunnerItemResponse item;
      item.add_runner_items()->set_id("item");
      stream->Write(item);
      if (c.platform_reads) {
        api::PostRunnerItemOutputsRequest output;
        EXPECT_TRUE(stream->Read(&output));
      } else {
        EXPECT_TRUE(eventually([&] { return sent.load(); }));
      }
      for (int i = 0; i < c.responses_after; ++i) stream->Write(api::MultiRunnerItemResponse());
      return grpc::Status::OK;
    });
    auto losses = std::make_shared<LossCount>();
    std::weak_ptr<const void> state;
    {
      StreamCall::Options options;
      options.timeout = 10s;
      options.max_queued_bytes = 64u << 20;
      options.read_ahead = read_ahead;
      auto call = StreamCall::open(server.channel(), options);
      // As the work loop does: the item first, then its output.
      ASSERT_EQ(call->next(10s).kind, Kind::kMessage);
      call->on_lost_request(losses);
      api::PostRunnerItemOutputsRequest output = request("out");
      output.mutable_status()->set_description(std::string(c.bytes, 'x'));
      ASSERT_TRUE(call->send(std::move(output), /*last=*/true));
      if ((!c.platform_reads && c.reports == 0) || c.handle_after_sent) {
        // The platform ends the call once the transport has written the output: under load that
        // write may otherwise come after the end, which then cuts it off.
        ASSERT_TRUE(eventually([&] { return StreamCallTesting::last_bytes_held(*call) == 0; }))
            << "the transport did not take the output in";
      }
      state = StreamCallTesting::state(*call);
    }
    sent = true;
    ASSERT_TRUE(eventually([&] { return state.expired(); })) << "the call did not end";
    EXPECT_EQ(losses->reports.load(), c.reports);
  }
}

// The platform ends the call with OK without reading an output, while the handle is kept and no
// read is in flight (read-ahead off): gRPC completes the cut-off write as if it had gone out, and
// the call reads on by itself to find the end that decides its fate, so the loss is reported before
// the handle goes.
TEST(StreamCall, TheEndThatDecidesAWritesFateIsFoundWhileTheHandleIsKept) {
  std::atomic<bool> sent{false};
  ScriptedServer server([&](grpc::ServerContext*, ServerStream* stream) {
    api::MultiRunnerItemResponse item;
    item.add_runner_items()->set_id("item");
    stream->Write(item);
    EXPECT_TRUE(eventually([&] { return sent.load(); }));
    return grpc::Status::OK;
  });
  auto losses = std::make_shared<LossCount>();
  StreamCall::Options options;
  options.timeout = 30s;
  options.max_queued_bytes = 64u << 20;
  options.read_ahead = false;
  auto call = StreamCall::open(server.channel(), options);
  ASSERT_EQ(call->next(10s).kind, Kind::kMessage);
  call->on_lost_request(losses);
  api::PostRunnerItemOutputsRequest output = request("out");
  output.mutable_status()->set_description(std::string(2 << 20, 'x'));
  ASSERT_TRUE(call->send(std::move(output), /*last=*/true));
  sent = true;
  EXPECT_TRUE(eventually([&] { return losses->reports.load() == 1; })) << "the end was not found";
  EXPECT_TRUE(StreamCallTesting::wait_done(*call, 10s));
  EXPECT_EQ(losses->reports.load(), 1);
}

// An output that the platform does not read stays queued while the reader takes a response. No
// response is read ahead of the reader then, unless the fate of a request hangs on the call's end
// (the transport holds the last byte of a write whose reaction has run; the test holds one so), or
// a listener hears of the platform's cancellations: a read then starts, read-ahead on or off, and
// takes in one response, no more until the reader takes that one.
TEST(StreamCall, AReadForTheEndGoesBeforeQueuedOutputsOneResponseAtATime) {
  // Beyond the flow-control window of either side.
  constexpr std::size_t kLarge = 1 << 20;
  struct Case {
    const char* name;
    bool read_ahead;
    bool fate_hangs;
    bool listener;
  };
  const Case cases[] = {
      {"read-ahead, nobody listens", true, false, false},
      {"read-ahead, a listener hears", true, false, true},
      {"read-ahead, a fate hangs on the end", true, true, true},
      {"no read-ahead, a fate hangs on the end", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> go{false};
    std::atomic<bool> finish{false};
    std::atomic<int> large_taken{0};
    ScriptedServer server([&](grpc::ServerContext*, ServerStream* stream) {
      for (const char* id : {"item", "next"}) {
        api::MultiRunnerItemResponse message;
        message.add_runner_items()->set_id(id);
        stream->Write(message);
      }
      EXPECT_TRUE(eventually([&] { return go.load(); }));
      // Each write returns once the client's transport has taken the response in, which only a
      // read in flight lets it do.
      for (int i = 0; i < 2 && !finish.load(); ++i) {
        api::MultiRunnerItemResponse large;
        large.add_runner_items()->set_id(std::string(kLarge, 'i'));
        if (!stream->Write(large)) break;
        ++large_taken;
      }
      EXPECT_TRUE(eventually([&] { return finish.load(); }));
      return grpc::Status::OK;
    });
    // A fixed receive window, as the library's own channels have.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                             grpc::InsecureChannelCredentials(), args);
    StreamCall::Options options;
    options.timeout = 30s;
    options.max_queued_bytes = 64u << 20;
    options.read_ahead = c.read_ahead;
    auto call = StreamCall::open(channel, options);
    if (c.listener) call->on_lost_request(std::make_shared<LossCount>());
    ASSERT_EQ(call->next(10s).kind, Kind::kMessage);
    api::PostRunnerItemOutputsRequest output = request("out");
    output.mutable_status()->set_description(std::string(kLarge, 'o'));
    ASSERT_TRUE(call->send(std::move(output)));
    grpc::Slice held;
    if (c.fate_hangs) held = StreamCallTesting::hold_last_byte(*call);
    go = true;
    StreamCall::Read read = call->next(10s);
    ASSERT_EQ(read.kind, Kind::kMessage);
    EXPECT_EQ(read.message.runner_items(0).id(), "next");
    EXPECT_GT(StreamCallTesting::queued_bytes(*call), 0u) << "the platform took the output";
    if (c.listener) {
      EXPECT_TRUE(eventually([&] { return large_taken.load() == 1; })) << "no read went for the end";
    }
    // Given the time for a read of one more response to complete.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(large_taken.load(), c.listener ? 1 : 0) << "a response was read ahead beside the queued output";
    finish = true;
    call->cancel();
  }
}

TEST(StreamCall, DroppingTheHandleStillDeliversWhatWasQueued) {
  Seen seen;
  ScriptedServer server([&](grpc::ServerContext* context, ServerStream* stream) {
    seen.read_all(context, stream);
    seen.finished = true;
    return grpc::Status::OK;
  });
  {
    auto call = StreamCall::open(server.channel(), {{}, 10s, false, std::nullopt});
    for (int i = 0; i < 50; ++i) call->send(request("r" + std::to_string(i)));
  }
  ASSERT_TRUE(eventually([&] { return seen.finished.load(); }));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.ids.size(), 50u);
  EXPECT_EQ(seen.ids.back(), "r49");
  EXPECT_FALSE(seen.cancelled);
}

// Large requests go out of blocks that the next large requests reuse once gRPC has dropped them:
// every request arrives whole with its own bytes, over calls one after another and side by side.
TEST(StreamCall, LargeRequestsArriveWholeThroughReusedBlocks) {
  std::mutex mu;
  std::vector<std::string> bad;
  int good = 0;
  ScriptedServer server([&](grpc::ServerContext*, ServerStream* stream) {
    api::PostRunnerItemOutputsRequest r;
    while (stream->Read(&r)) {
      const std::string& id = r.runner_item_id();
      const std::string& body = r.status().description();
      const bool whole = body.size() == (std::size_t{1} << 20) + id.size() &&
                         body.compare(0, id.size(), id) == 0 && body.find_first_not_of(id.back(), id.size()) == std::string::npos;
      std::lock_guard lock(mu);
      if (whole) {
        ++good;
      } else {
        bad.push_back(id);
      }
    }
    return grpc::Status::OK;
  });
  constexpr std::size_t kBound = 8 << 20;
  auto send_calls = [&](int lane) {
    for (int c = 0; c < 4; ++c) {
      auto call = StreamCall::open(server.channel(), {{}, 30s, false, kBound});
      for (int i = 0; i < 6; ++i) {
        const std::string id = std::to_string(lane) + "-" + std::to_string(c) + "-" + std::to_string(i) +
                               static_cast<char>('a' + (lane + c + i) % 26);
        api::PostRunnerItemOutputsRequest r = request(id);
        r.mutable_status()->set_description(id + std::string(1 << 20, id.back()));
        ASSERT_TRUE(call->send(std::move(r), i == 5));
      }
      ASSERT_EQ(call->next(30s).kind, Kind::kEnd);
    }
  };
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 3; ++lane) lanes.emplace_back(send_calls, lane);
  for (auto& lane : lanes) lane.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(good, 3 * 4 * 6);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

TEST(StreamCall, QueuedBytesStayWithinTheBoundAndNothingIsLost) {
  Seen seen;
  std::atomic<bool> read{false};
  ScriptedServer server(read_once_allowed(read, [&] { return &seen; }));
  constexpr std::size_t kBound = 16 * 1024;
  auto call = StreamCall::open(server.channel(), {{}, 30s, false, kBound});

  // Far larger than the bound and than the platform's window, so it stays queued: an empty queue
  // takes it at once all the same.
  api::PostRunnerItemOutputsRequest big = request("big");
  big.mutable_status()->set_description(std::string(1 << 20, 'b'));
  const std::size_t big_bytes = big.ByteSizeLong();
  auto admitted = std::async(std::launch::async, [&] { return call->send(big); });
  ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready) << "a request into an empty queue waited";
  EXPECT_TRUE(admitted.get());

  api::PostRunnerItemOutputsRequest small = request("small");
  small.mutable_status()->set_description(std::string(1000, 's'));
  EXPECT_EQ(StreamCallTesting::wait_for_room(*call, small.ByteSizeLong(), 50ms), StreamCall::Room::kTimeout);

  // A sender held by the bound; it notes the queue after each of its requests.
  constexpr int kSmall = 200;
  std::atomic<std::size_t> most_after_small{0};
  std::thread sender([&] {
    for (int i = 0; i < kSmall; ++i) {
      api::PostRunnerItemOutputsRequest r = small;
      r.set_runner_item_id("small-" + std::to_string(i));
      call->send(std::move(r));
      most_after_small = std::max(most_after_small.load(), StreamCallTesting::queued_bytes(*call));
    }
    call->half_close();
  });
  std::this_thread::sleep_for(20ms);
  constexpr std::size_t kOverhead = StreamCall::kQueuedRequestOverhead;
  EXPECT_LE(StreamCallTesting::queued_bytes(*call), big_bytes + small.ByteSizeLong() + 2 * kOverhead);
  read = true;
  sender.join();
  ASSERT_EQ(call->next(10s).kind, Kind::kEnd);

  EXPECT_EQ(StreamCallTesting::queued_bytes(*call), 0u);
  // A reused block counts what it holds: at most an eighth more than the request.
  EXPECT_GE(StreamCallTesting::queued_bytes_high_water(*call), big_bytes + kOverhead);
  EXPECT_LE(StreamCallTesting::queued_bytes_high_water(*call), big_bytes + big_bytes / 8 + kOverhead);
  EXPECT_LE(most_after_small.load(), kBound);
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.ids.size(), static_cast<size_t>(kSmall + 1));
  EXPECT_EQ(seen.ids[0], "big");
  for (int i = 0; i < kSmall; ++i) EXPECT_EQ(seen.ids[i + 1], "small-" + std::to_string(i));
}

// The bytes the process has allocated right now.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// 100k small requests against a platform that does not read: what the queue holds in memory stays
// within the bound (a record in memory takes many times its serialized size, and the bound is on
// memory), and every request arrives, in order, once the platform reads.
TEST(StreamCall, QueueMemoryStaysWithinTheBound) {
  Seen seen;
  std::atomic<bool> read{false};
  ScriptedServer server(read_once_allowed(read, [&] { return &seen; }));
  constexpr std::size_t kBound = 8 << 20;
  constexpr int kRequests = 100000;
  auto call = StreamCall::open(server.channel(), {{}, 60s, false, kBound});
  auto small = [](int i) {
    api::PostRunnerItemOutputsRequest r = request("r" + std::to_string(i));
    r.set_runner_id("runner-1");
    r.mutable_status()->set_code(api::SUCCESS);
    r.mutable_status()->set_description("Success");
    r.add_runner_item_outputs()->mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()
        ->set_raw("out");
    return r;
  };
  const std::size_t before = allocated_bytes();
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      call->send(small(i));
      sent = i + 1;
    }
    call->half_close();
  });
  // Held by the bound: the queue has no room for one more.
  ASSERT_TRUE(eventually([&] {
    return sent.load() == kRequests ||
           StreamCallTesting::wait_for_room(*call, small(0).ByteSizeLong(), 20ms) == StreamCall::Room::kTimeout;
  }));
  const std::size_t held = allocated_bytes() - std::min(before, allocated_bytes());
  EXPECT_LT(sent.load(), kRequests);
  // The bound, and what the platform's transport and gRPC's connection took in on top (about a
  // megabyte).
  EXPECT_LT(held, kBound + kBound / 4) << "queued requests take " << held << " bytes for a bound of " << kBound;
  EXPECT_LE(StreamCallTesting::queued_bytes_high_water(*call), kBound);

  read = true;
  sender.join();
  ASSERT_EQ(call->next(30s).kind, Kind::kEnd);
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.ids.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(seen.ids[i], "r" + std::to_string(i));
}

// Two calls of one process share one bound: a call dropped with a large request still queued
// holds every other call back until the platform takes it; nothing it held is lost.
TEST(StreamCall, DroppedCallsHoldTheProcessBound) {
  std::atomic<bool> read{false};
  Seen first_seen;
  Seen second_seen;
  std::atomic<int> calls{0};
  ScriptedServer server(read_once_allowed(read, [&] { return calls.fetch_add(1) == 0 ? &first_seen : &second_seen; }));
  constexpr std::size_t kBound = 64 * 1024;
  auto first = StreamCall::open(server.channel(), {{}, 30s, false, kBound});
  // Larger than the bound and than the platform's window: it stays queued.
  api::PostRunnerItemOutputsRequest big = request("held");
  big.mutable_status()->set_description(std::string(4 * kBound, 'b'));
  ASSERT_TRUE(first->send(std::move(big)));
  first->half_close();
  ASSERT_TRUE(eventually([&] { return calls.load() == 1 && StreamCall::process_queued_bytes() >= kBound; }));
  first.reset();  // dropped with its request still queued

  auto second = StreamCall::open(server.channel(), {{}, 30s, false, kBound});
  EXPECT_EQ(StreamCallTesting::wait_for_room(*second, 100, 50ms), StreamCall::Room::kTimeout);
  EXPECT_EQ(StreamCallTesting::wait_for_process_room(kBound, 50ms), StreamCall::Room::kTimeout);
  // A give-up condition ends such a wait.
  EXPECT_EQ(StreamCallTesting::wait_for_room(*second, 100, 10s, [] { return true; }), StreamCall::Room::kGaveUp);

  read = true;
  EXPECT_EQ(StreamCallTesting::wait_for_room(*second, 100, 10s), StreamCall::Room::kReady);
  EXPECT_EQ(StreamCallTesting::wait_for_process_room(kBound, 10s), StreamCall::Room::kReady);
  ASSERT_TRUE(second->send(request("next")));
  second->half_close();
  ASSERT_EQ(second->next(10s).kind, Kind::kEnd);
  ASSERT_TRUE(eventually([&] { return first_seen.finished.load(); }));
  std::lock_guard lock(first_seen.mu);
  EXPECT_EQ(first_seen.ids, std::vector<std::string>{"held"});
  EXPECT_EQ(StreamCall::process_queued_bytes(), 0u);
}

// Senders on several threads race a reader and, every other round, a cancel: each send is either
// queued or refused, and refused only once the cancel has begun (and always after it returned);
// the platform gets each sender's queued requests in order, with nothing it did not queue; a
// cancelled call ends CANCELLED for its reader, and one left alone delivers everything and ends
// cleanly.
TEST(StreamCall, ConcurrentSendersAndCancelAreSafe) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 3;
  constexpr int kSends = 20;
  // What the platform saw of each round's call (a call cancelled at once may never reach it), and
  // what each sender of the round had queued.
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::vector<std::vector<std::string>>> queued(kRounds, std::vector<std::vector<std::string>>(kSenders));
  for (int round = 0; round < kRounds; ++round) seen.push_back(std::make_unique<Seen>());
  auto server = std::make_unique<ScriptedServer>([&](grpc::ServerContext* context, ServerStream* stream) {
    const auto round = context->client_metadata().find("x-round");
    Seen& round_seen = *seen.at(std::stoi(std::string(round->second.data(), round->second.size())));
    round_seen.read_all(context, stream);
    round_seen.finished = true;
    return grpc::Status::OK;
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool cancelling = round % 2 == 0;
    auto call = StreamCall::open(server->channel(), {{{"x-round", std::to_string(round)}}, 10s, false, std::nullopt});
    std::atomic<bool> cancel_begun{false};
    std::atomic<bool> cancel_returned{false};
    std::atomic<int> refused{0};
    std::atomic<int> refused_too_early{0};
    std::atomic<int> queued_after_cancel{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kSends; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          const bool after_cancel = cancel_returned.load();
          if (call->send(request(id))) {
            queued[round][t].push_back(id);
            if (after_cancel) ++queued_after_cancel;
          } else {
            ++refused;
            if (!cancel_begun.load()) ++refused_too_early;
          }
        }
      });
    }
    StreamCall::Read read;
    std::thread reader([&] { read = call->next(); });
    if (cancelling) {
      cancel_begun = true;
      call->cancel();
      cancel_returned = true;
    }
    for (auto& s : senders) s.join();
    call->half_close();
    reader.join();

    int queued_count = 0;
    for (const auto& ids : queued[round]) queued_count += static_cast<int>(ids.size());
    EXPECT_EQ(queued_count + refused.load(), kSenders * kSends);
    EXPECT_EQ(refused_too_early.load(), 0);
    EXPECT_EQ(queued_after_cancel.load(), 0);
    if (cancelling) {
      EXPECT_TRUE(call->cancelled());
      EXPECT_TRUE(call->done());
      EXPECT_EQ(read.kind, Kind::kError);
      EXPECT_EQ(read.code, grpc::StatusCode::CANCELLED);
    } else {
      EXPECT_EQ(refused.load(), 0);
      EXPECT_EQ(read.kind, Kind::kEnd);
      EXPECT_FALSE(call->cancelled());
      ASSERT_TRUE(eventually([&] { return seen[round]->finished.load(); }));
      EXPECT_FALSE(seen[round]->cancelled);
    }
  }
  // Every handler has returned once the server is gone.
  server.reset();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // What arrived of each sender is the start of what it queued, in order; all of it when the
    // call was left alone.
    std::vector<std::vector<std::string>> arrived(kSenders);
    for (const std::string& id : seen[round]->ids) arrived[std::stoi(id.substr(0, id.find('-')))].push_back(id);
    for (int t = 0; t < kSenders; ++t) {
      ASSERT_LE(arrived[t].size(), queued[round][t].size()) << t;
      EXPECT_TRUE(std::equal(arrived[t].begin(), arrived[t].end(), queued[round][t].begin())) << t;
      if (round % 2 != 0) {
        EXPECT_EQ(arrived[t], queued[round][t]) << t;
      }
    }
  }
}

}  // namespace
