// A call whose item is finished when memory runs out while it reads the platform's cancellation:
// no error leaves a reaction or the handle's release, and the call reads on, so that the
// platform's next cancellation still ends it. And a response whose lengths declare far more than
// its bytes hold, read where no large block can be had: it is refused as bytes that do not parse,
// nothing being reserved by those lengths. A program of its own: it replaces the process's
// operator new, to fail one allocation of a chosen size, or every one above a size.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <new>
#include <string>

#include "quorvane/api/runner.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/transport/stream_call_testing.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"

namespace {

// The size of the next allocation to fail (0: none), and how many were failed.
std::atomic<std::size_t> fail_size{0};
std::atomic<int> failed{0};
// Every allocation above this size fails (0: none), as under a tight address-space limit.
std::atomic<std::size_t> fail_above{0};

void* allocate(std::size_t size) {
  const std::size_t above = fail_above.load(std::memory_order_relaxed);
  if (above != 0 && size > above) {
    failed.fetch_add(1);
    throw std::bad_alloc();
  }
  std::size_t armed = fail_size.load(std::memory_order_relaxed);
  if (armed != 0 && size == armed && fail_size.compare_exchange_strong(armed, 0)) {
    failed.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the plain delete, so that no block is freed by another allocator's.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

namespace api = quorvane::api;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::transport::StreamCall;
using quorvane_protocol::transport::StreamCallTesting;
using namespace std::chrono_literals;

// An item id whose copy is the only allocation of its size (its length and the terminating NUL)
// while the platform sends its cancellation.
const std::string kItemId(777, 'c');
constexpr std::size_t kIdCopySize = 778;

// The platform serves one item, then cancels it twice on its call; `before_first` runs before the
// first cancellation goes out, `before_second` before the second one.
void serve_then_cancel_twice(FakePlatform& platform, std::function<void(PlatformCall&)> before_first,
                             std::function<void(PlatformCall&)> before_second) {
  platform.push_stream_handler([=](PlatformCall& call) {
    // Made before any allocation is failed: it copies the id.
    const api::MultiRunnerItemResponse cancellation = quorvane::testing::cancellation_response(kItemId);
    call.read();
    call.write(quorvane::testing::work_item_response(kItemId, api::UNARY_UNARY));
    before_first(call);
    call.write(cancellation);
    before_second(call);
    call.write(cancellation);
    call.wait_for_cancel(quorvane::testing::kDefaultWait);
  });
}

// Opens a call, reads its item, names it and, once `release` (given the call) returns, lets go of
// the call.
void take_item_then_let_go(FakePlatform& platform, const std::function<void(const StreamCall&)>& release) {
  StreamCall::Options options;
  options.timeout = 60s;
  auto call = StreamCall::open(grpc::CreateChannel(platform.address(), grpc::InsecureChannelCredentials()), options);
  api::PostRunnerItemOutputsRequest start;
  start.mutable_status()->set_code(api::RUNNER_STREAM_START);
  ASSERT_TRUE(call->send(start));
  const StreamCall::Read read = call->next(10s);
  ASSERT_EQ(read.kind, StreamCall::Read::Kind::kMessage);
  call->set_item(kItemId, "req", "orig");
  release(*call);
}

bool warned_out_of_memory(const quorvane::LogCapture& capture) {
  for (const quorvane::CapturedLine& line : capture.lines()) {
    if (line.message.find("Out of memory while reading a response") != std::string::npos) return true;
  }
  return false;
}

// The cancellation arrives after the handle is gone: read in the read's reaction.
TEST(StreamCallOutOfMemory, ACancellationReadAfterTheHandleIsGoneStillLeavesTheCallReading) {
  quorvane::LogCapture capture(quorvane::LogLevel::kWarning);
  FakePlatform platform;
  failed = 0;
  serve_then_cancel_twice(
      platform,
      [](PlatformCall& call) {
        // The client half-closes as it lets go of the call.
        call.wait_for_client_end();
        fail_size = kIdCopySize;
      },
      [](PlatformCall&) { eventually([] { return failed.load() == 1; }); });
  take_item_then_let_go(platform, [](const StreamCall&) {});
  const auto call = platform.wait_for_stream_call(1);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(platform.wait_until([&] { return call->client_cancelled(); }, 10s))
      << "the second cancellation did not end the call";
  EXPECT_EQ(failed.load(), 1);
  EXPECT_TRUE(warned_out_of_memory(capture));
}

// The cancellation waits, read ahead, when the handle goes: read in the handle's release, on the
// application's thread, from the handle's destructor.
TEST(StreamCallOutOfMemory, ACancellationWaitingWhenTheHandleGoesStillLeavesTheCallReading) {
  quorvane::LogCapture capture(quorvane::LogLevel::kWarning);
  FakePlatform platform;
  failed = 0;
  std::atomic<bool> first_sent{false};
  serve_then_cancel_twice(
      platform, [](PlatformCall&) {},
      [&first_sent](PlatformCall& call) {
        first_sent = true;
        call.wait_for_client_end();
      });
  take_item_then_let_go(platform, [&](const StreamCall& call) {
    // The cancellation has crossed the loopback and waits for the reader, who never takes it.
    ASSERT_TRUE(eventually([&] { return first_sent.load() && StreamCallTesting::response_waiting(call); }));
    fail_size = kIdCopySize;
  });
  const auto call = platform.wait_for_stream_call(1);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(platform.wait_until([&] { return call->client_cancelled(); }, 10s))
      << "the second cancellation did not end the call";
  EXPECT_EQ(failed.load(), 1);
  EXPECT_TRUE(warned_out_of_memory(capture));
}

// A first response of 21 bytes whose item holds a processing status that declares 768 MiB, holding a
// status of 768 MiB, holding a description of 512 MiB. The record library, trusting the nested
// lengths, reserves 50 MB for the description before it finds the bytes missing; with no block over
// 8 MiB to be had, that reservation would fail and its std::bad_alloc leave the read.
TEST(StreamCallOutOfMemory, ADeclaredLengthBeyondTheBytesReservesNothingAndIsRefused) {
  const std::string bytes("\x12\x13"                      // runner_items, 19 bytes
                          "\x1a\x80\x80\x80\x80\x03"  // processing_info, 768 MiB
                          "\x12\x80\x80\x80\x80\x03"  // status, 768 MiB
                          "\x12\x80\x80\x80\x80\x02"  // description, 512 MiB
                          "x",
                          21);
  FakePlatform platform;
  platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.write_raw(bytes);
    call.wait_for_cancel(quorvane::testing::kDefaultWait);
  });
  StreamCall::Options options;
  options.timeout = 60s;
  auto call = StreamCall::open(grpc::CreateChannel(platform.address(), grpc::InsecureChannelCredentials()), options);
  api::PostRunnerItemOutputsRequest start;
  start.mutable_status()->set_code(api::RUNNER_STREAM_START);
  ASSERT_TRUE(call->send(start));
  failed = 0;
  fail_above = std::size_t{8} << 20;
  StreamCall::Read read;
  try {
    read = call->next(10s);
  } catch (const std::bad_alloc&) {
    fail_above = 0;
    FAIL() << "the read reserved a block by a declared length";
  }
  fail_above = 0;
  EXPECT_EQ(read.kind, StreamCall::Read::Kind::kMalformed);
  EXPECT_EQ(failed.load(), 0);
  const auto platform_call = platform.wait_for_stream_call(1);
  ASSERT_NE(platform_call, nullptr);
  EXPECT_TRUE(platform.wait_until([&] { return platform_call->client_cancelled(); }, 10s));
}

}  // namespace
