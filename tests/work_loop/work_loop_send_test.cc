// The work loop's send path end to end against the fake platform (real gRPC on 127.0.0.1), with a
// platform that reads slowly (a throttling TCP proxy between them) or stops reading (gRPC's flow
// control): a slow but steady reader of large outputs loses none, also when several polls share
// the link; a stalled poll is told at once what is known; a live item whose call is never read
// holds back only its own poll; every output the platform's end of a call cuts off is
// reported, once, and the model is pulled no further; a cancelled item's queued output frees its
// room; a stream whose outputs wait has no further input read. And the bound itself: a model held
// while the platform does not read, the outputs of all calls within one bound, and a finished call
// that is never read cancelled when others wait for room.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/cancellation/item_abort.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "tests/support/abort_record.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"
#include "tests/support/item_ids.h"
#include "tests/support/platform_scripts.h"
#include "tests/support/runner_harness.h"
#include "tests/support/throttled_proxy.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "quorvane_protocol/transport/stream_call_testing.h"
#include "quorvane_protocol/transport/send_budget_testing.h"

namespace {

namespace api = quorvane::api;
using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using quorvane_protocol::testing::a_registered_call_has_ended;
using quorvane_protocol::testing::AbortRecord;
using quorvane_protocol::testing::eventually;
using quorvane_protocol::testing::fresh_id;
using quorvane_protocol::testing::one_text;
using quorvane_protocol::testing::results_of;
using quorvane_protocol::testing::RunnerHarness;
using quorvane_protocol::testing::serve;
using quorvane_protocol::testing::texts_of;
using runtime::Generator;

constexpr std::size_t kKiB = 1024;

// The first text of the first output of a posted message ("" when there is none).
std::string text_of(const api::PostRunnerItemOutputsRequest& request) {
  if (request.runner_item_outputs_size() == 0) return {};
  const auto& outputs = request.runner_item_outputs(0).multi_output_response().outputs();
  return outputs.empty() ? std::string() : outputs[0].data().text().raw();
}

// An output's text of `bytes` bytes that no other item's matches: a run of letters seeded by the
// item id.
std::string content_of(const std::string& item_id, std::size_t bytes) {
  std::string text = item_id + ":";
  std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(item_id)) | 1u;
  while (text.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text.push_back(static_cast<char>('a' + x % 26));
  }
  return text;
}

// The seconds that `pattern`'s one group reads in the first message of `log` that matches it; -1
// when none does.
double seconds_in(const quorvane::LogCapture& log, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& message : log.messages()) {
    std::smatch match;
    if (std::regex_search(message, match, re)) return std::stod(match[1].str());
  }
  return -1;
}

// Bounds the runner's send queue at `bound`, makes a wait for room warn after 0.05 s, and has the
// model answer "ok" to predict.
void bound_sends(RunnerHarness& h, std::size_t bound) {
  h.runner->predict = [](const RunnerItem&) { return one_text("ok"); };
  h.runner->work_loop_timings.per_message_timeout = 0.05;
  h.runner->work_loop_timings.max_queued_send_bytes = bound;
}

// A slow but steady link: each predict output is above half the bound and takes the link more than
// a second (it is larger than what the sockets' buffers take in), far longer than the unread-call
// time-out; the next item's output waits for room behind it. The platform reads all the time, so no
// call is cancelled and every output arrives whole.
TEST(WorkLoopSend, ASlowButSteadyReaderLosesNothing) {
  constexpr std::size_t kBound = 16 * 1024 * kKiB;
  constexpr std::size_t kOutput = 12 * 1024 * kKiB;
  constexpr int kItems = 2;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  AbortRecord aborts;
  const std::string prefix = fresh_id("slow");
  RunnerHarness h({.batch_size = "4"});
  // The runner talks through a link of 8 MiB/s.
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), 8 * 1024 * kKiB);
  h.point_at(proxy.base());
  bound_sends(h, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 0.1;
  h.runner->predict = [&](const RunnerItem& item) { return one_text(item.id() + std::string(kOutput, '.')); };
  std::atomic<int> handed{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const int k = ++handed;
    if (k > kItems) {
      call.read();
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response(prefix + "-" + std::to_string(k), api::UNARY_UNARY), 30s)(call);
  });
  h.start();
  for (int k = 1; k <= kItems; ++k) {
    const std::string id = prefix + "-" + std::to_string(k);
    ASSERT_TRUE(eventually([&] { return h.results_for(id) == 1; }, 60s)) << id << " was lost";
  }
  for (const auto& call : h.platform.stream_calls()) {
    EXPECT_FALSE(call->client_cancelled()) << "a call the platform was reading was cancelled";
    for (const auto& request : call->requests()) {
      if (request.runner_item_id().empty()) continue;
      EXPECT_EQ(text_of(request), request.runner_item_id() + std::string(kOutput, '.'));
      EXPECT_EQ(aborts.count(request.runner_item_id()), 0);
    }
  }
  EXPECT_FALSE(log.contains("Cancelling its call")) << ::testing::PrintToString(log.messages());
  h.stop();
}

// Four polls share one connection to the platform (one channel), and so its link. The link carries
// more than min_read_rate while each of the writes that share it goes slower than that: every
// output arrives whole and nothing is given up, where judging each call alone cancelled them. And
// a call the platform does not read at all on that connection, while others go out beside it, is
// still given up once due when an output needs its room, freeing its bytes. The link's pace is one
// that any machine carries however loaded, and three times min_read_rate: the margin is the
// test's own.
TEST(WorkLoopSend, PollsSharingASlowLinkLoseNothing) {
  constexpr std::size_t kMiB = 1024 * kKiB;
  constexpr std::size_t kLink = 2 * kMiB;
  struct Case {
    const char* name;
    std::size_t bound;
    // The output of item k + 1, each larger than a share (a quarter of the bound): each goes alone.
    std::vector<std::size_t> outputs;
    bool first_unread;
  };
  const std::size_t k1_2 = 1228 * kKiB;
  const Case cases[] = {
      // Three outputs go alone at once, and a fourth past the bound.
      {"the platform reads every call", 4 * kMiB, std::vector<std::size_t>(6, k1_2), false},
      {"the platform never reads the first call", 2560 * kKiB, {k1_2, k1_2, k1_2, 1638 * kKiB}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int items = static_cast<int>(c.outputs.size());
    quorvane::LogCapture log(quorvane::LogLevel::kWarning);
    AbortRecord aborts;
    const std::string prefix = fresh_id("shared-link");
    auto id_of = [&](int k) { return prefix + "-" + std::to_string(k); };
    // Past the listed outputs, the last one's size again.
    auto output_of = [&](const std::string& id) {
      const std::size_t k = std::stoul(id.substr(id.rfind('-') + 1));
      return content_of(id, c.outputs.at(std::min<std::size_t>(k, c.outputs.size()) - 1));
    };
    RunnerHarness h({.polls = 4, .batch_size = "4"});
    quorvane::testing::ThrottledProxy proxy(h.platform.port(), kLink);
    h.point_at(proxy.base());
    bound_sends(h, c.bound);
    h.runner->work_loop_timings.unread_call_timeout = 0.05;
    // The link's pace is three times this; each of the four writes that share it gets a quarter.
    h.runner->work_loop_timings.min_read_rate = static_cast<double>(kLink) / 3;
    h.runner->predict = [&](const RunnerItem& item) { return one_text(output_of(item.id())); };
    if (c.first_unread) {
      // The platform takes in the stream-start message and nothing more.
      h.platform.push_paused_stream_handler([&](PlatformCall& call) {
        call.write(quorvane::testing::work_item_response(id_of(1), api::UNARY_UNARY));
        call.hang();
      });
    }
    std::mutex mu;
    std::shared_ptr<PlatformCall> first_call;
    auto unread_given_up = [&] {
      std::lock_guard lock(mu);
      if (!first_call) first_call = h.platform.wait_for_stream_call(1, 0s);
      return first_call && first_call->client_cancelled();
    };
    std::atomic<int> handed{c.first_unread ? 1 : 0};
    h.platform.set_stream_handler([&](PlatformCall& call) {
      // The unread output is queued first.
      if (c.first_unread) eventually([&] { return transport::StreamCall::process_queued_bytes() >= c.outputs[0]; });
      // Beyond the listed items, more for as long as the unread call lasts: its own poll asks for
      // work while the bound has room, and its next output then needs the unread one's room.
      if (handed.load() >= items && !(c.first_unread && !unread_given_up())) {
        call.read();
        call.hang();
        return;
      }
      serve(quorvane::testing::work_item_response(id_of(++handed), api::UNARY_UNARY), 60s)(call);
    });
  h.start();
    if (c.first_unread) {
      ASSERT_TRUE(eventually(unread_given_up, 60s)) << "the unread call was never given up";
    }
    const int handed_out = handed.load();
    for (int k = c.first_unread ? 2 : 1; k <= handed_out; ++k) {
      ASSERT_TRUE(eventually([&] { return h.results_for(id_of(k)) == 1; }, 60s)) << id_of(k) << " was lost";
    }
    std::shared_ptr<PlatformCall> unread;
    if (c.first_unread) {
      unread = h.platform.wait_for_stream_call(1);
      ASSERT_NE(unread, nullptr);
      ASSERT_TRUE(h.platform.wait_until([&] { return unread->client_cancelled(); }, 60s))
          << "the unread call was never given up";
      EXPECT_TRUE(eventually([&] { return aborts.count(id_of(1)) == 1; })) << "its loss was not reported";
      EXPECT_EQ(log.count("The outputs of item " + id_of(1) + " have not gone out in "), 1u)
          << ::testing::PrintToString(log.messages());
    }
    for (const auto& call : h.platform.stream_calls()) {
      if (call == unread) continue;
      EXPECT_FALSE(call->client_cancelled()) << "a call the platform was reading was cancelled";
      for (const auto& request : call->requests()) {
        const std::string& id = request.runner_item_id();
        if (id.empty()) continue;
        EXPECT_TRUE(text_of(request) == output_of(id)) << id << " arrived changed";
        EXPECT_EQ(aborts.count(id), 0) << id;
      }
    }
    EXPECT_EQ(log.count("Cancelling its call"), c.first_unread ? 1u : 0u) << ::testing::PrintToString(log.messages());
    h.stop();
  }
}

// Three polls share the send queue. One poll's finished output, which the platform never reads,
// is queued alone in the room beyond the shares; the other polls' outputs, each larger than a
// share, are read at once: they go beside it while the room beyond the shares is not spent, and
// all arrive while the unread one waits (the unread-call time-out here is long); only the unread
// one's own poll holds an output back behind it. Only that poll names it in a warning: the others,
// holding nothing, name no other poll's item.
TEST(WorkLoopSend, OneUnreadOutputHoldsBackOnlyItsOwnPoll) {
  constexpr std::size_t kMiB = 1024 * kKiB;
  constexpr std::size_t kBound = 16 * kMiB;
  constexpr std::size_t kOutput = 12 * kMiB;
  constexpr int kRead = 4;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  AbortRecord aborts;
  const std::string unread_id = fresh_id("unread-alone");
  const std::string prefix = fresh_id("beside-unread");
  auto id_of = [&](int k) { return prefix + "-" + std::to_string(k); };
  RunnerHarness h({.polls = 3, .batch_size = "4"});
  // Each output takes the link half a second, many receive budgets: the polls that hold nothing
  // wait while another's goes.
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), 24 * kMiB);
  h.point_at(proxy.base());
  bound_sends(h, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 600;
  h.runner->predict = [&](const RunnerItem& item) { return one_text(content_of(item.id(), kOutput)); };
  // The platform takes in the stream-start message and nothing more.
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(unread_id, api::UNARY_UNARY));
    call.hang();
  });
  // One more item than are read: the unread output's own poll asks for work while the bound has
  // room, and holds that item's output behind its unread one.
  std::atomic<int> handed{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    // The unread output is queued first.
    eventually([&] { return transport::StreamCall::process_queued_bytes() >= kOutput; });
    const int k = ++handed;
    if (k > kRead + 1) {
      call.read();
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response(id_of(k), api::UNARY_UNARY), 60s)(call);
  });
  h.start();
  auto delivered = [&] {
    int n = 0;
    for (int k = 1; k <= kRead + 1; ++k) n += static_cast<int>(h.results_for(id_of(k)));
    return n;
  };
  ASSERT_TRUE(eventually([&] { return delivered() >= kRead; }, 60s))
      << delivered() << " of " << kRead << " outputs arrived: the others waited behind another poll's unread output";
  const std::shared_ptr<PlatformCall> unread = h.platform.wait_for_stream_call(1);
  ASSERT_NE(unread, nullptr);
  EXPECT_FALSE(unread->client_cancelled());
  for (const auto& call : h.platform.stream_calls()) {
    for (const auto& request : call->requests()) {
      const std::string& id = request.runner_item_id();
      if (id.empty() || call == unread) continue;
      EXPECT_TRUE(text_of(request) == content_of(id, kOutput)) << id << " arrived changed";
      EXPECT_EQ(aborts.count(id), 0) << id;
    }
  }
  EXPECT_EQ(log.count("outputs of item " + unread_id), 1u) << ::testing::PrintToString(log.messages());
  // A poll that holds nothing names no call: none of its own holds it back.
  EXPECT_FALSE(log.contains("(0 bytes queued by this poll")) << ::testing::PrintToString(log.messages());
  h.stop();
}

// Two polls share one connection. One poll's finished output, which the platform never reads,
// holds that poll's next output back; the other poll's outputs, read at once, go out beside it all
// the while. The unread call is given up once its bytes have not moved for the unread-call
// time-out while the others' moved a lap, whatever the slow-link allowance (here its bytes at one
// byte a second: days); one warning names it, its item is aborted once, and the held output goes.
TEST(WorkLoopSend, ACallNeverReadBesideOthersThatMoveIsGivenUp) {
  constexpr std::size_t kMiB = 1024 * kKiB;
  constexpr std::size_t kBound = 32 * kMiB;
  // The unread output fits in its poll's share; each next output needs more room than the bound
  // leaves beside it.
  constexpr std::size_t kUnread = 12 * kMiB;
  constexpr std::size_t kOutput = 24 * kMiB;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  AbortRecord aborts;
  const std::string unread_id = fresh_id("never-read-beside");
  const std::string prefix = fresh_id("read-beside");
  auto id_of = [&](int k) { return prefix + "-" + std::to_string(k); };
  RunnerHarness h({.polls = 2, .batch_size = "4"});
  // A link whose pace the test sets.
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), 24 * kMiB);
  h.point_at(proxy.base());
  bound_sends(h, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 0.05;
  h.runner->work_loop_timings.min_read_rate = 1;
  h.runner->predict = [&](const RunnerItem& item) {
    return one_text(content_of(item.id(), item.id() == unread_id ? kUnread : kOutput));
  };
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(unread_id, api::UNARY_UNARY));
    call.hang();
  });
  std::shared_ptr<PlatformCall> unread;
  std::mutex mu;
  auto given_up = [&] {
    std::lock_guard lock(mu);
    if (!unread) unread = h.platform.wait_for_stream_call(1, 0s);
    return unread && unread->client_cancelled();
  };
  std::atomic<int> handed{0};
  // Items for as long as the unread call lasts.
  h.platform.set_stream_handler([&](PlatformCall& call) {
    eventually([&] { return transport::StreamCall::process_queued_bytes() >= kUnread; });
    if (given_up()) {
      call.read();
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response(id_of(++handed), api::UNARY_UNARY), 60s)(call);
  });
  h.start();
  ASSERT_TRUE(eventually(given_up, 60s)) << "the unread call was never given up";
  EXPECT_TRUE(eventually([&] { return aborts.count(unread_id) == 1; })) << "its loss was not reported";
  EXPECT_EQ(log.count("The outputs of item " + unread_id + " have not gone out in "), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(log.contains("none of its bytes moved while its connection carried"));
  // Every item handed out is answered, the one whose output the unread call held back included.
  const int handed_out = handed.load();
  for (int k = 1; k <= handed_out; ++k) {
    EXPECT_TRUE(eventually([&] { return h.results_for(id_of(k)) == 1; }, 60s)) << id_of(k) << " was lost";
  }
  for (const auto& call : h.platform.stream_calls()) {
    if (call == unread) continue;
    EXPECT_FALSE(call->client_cancelled()) << "a call the platform was reading was cancelled";
    for (const auto& request : call->requests()) {
      const std::string& id = request.runner_item_id();
      if (id.empty()) continue;
      EXPECT_TRUE(text_of(request) == content_of(id, kOutput)) << id << " arrived changed";
      EXPECT_EQ(aborts.count(id), 0) << id;
    }
  }
  h.stop();
}

// One finished output that the platform never reads stops a one-poll replica. The poll is told
// after one receive budget of waiting, not once the write's allowance is spent: the warning names
// the item, says only what is known (its outputs have not gone out: its write has not completed,
// and its bytes may be moving), the time the poll has waited, and when the call is given up unless
// they go out; once for the stalled period.
TEST(WorkLoopSend, AStalledPollIsToldAfterOneReceiveBudget) {
  constexpr std::size_t kBound = 1024 * kKiB;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  RunnerHarness h({.batch_size = "4"});
  bound_sends(h, kBound);
  // Given up after 60 s plus its write at 64 KiB/s (16 s) of waiting: never within the test.
  h.runner->work_loop_timings.unread_call_timeout = 60;
  h.runner->work_loop_timings.min_read_rate = 64 * kKiB;
  const std::string item_id = fresh_id("unread");
  h.runner->predict = [](const RunnerItem&) { return one_text(std::string(kBound, 'u')); };
  // The platform takes in the stream-start message and nothing more.
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
    call.hang();
  });
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  const std::string told = "The outputs of item " + item_id + " have not gone out: its write of ";
  ASSERT_TRUE(eventually([&] { return log.contains(told); }, 5s)) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(log.contains("s ago and has not completed")) << ::testing::PrintToString(log.messages());
  const double waited = seconds_in(log, R"(this poll waited ([0-9.]+)s for them to go out)");
  EXPECT_GE(waited, 0.05);
  EXPECT_LT(waited, 5);
  EXPECT_TRUE(log.contains("Asking for no more work until they go out")) << ::testing::PrintToString(log.messages());
  const double left = seconds_in(log, R"(its call is cancelled after ([0-9.]+)s more of waiting)");
  EXPECT_GT(left, 60 + 16 - 5);
  EXPECT_LE(left, 60 + 16.1);
  // Many receive budgets later, still the one warning.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count("The outputs of item "), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(log.contains("slowly"));
  h.stop();
}

// A generate item whose platform reads nothing: its first output's write begins, the model then
// works a second before its next output, which waits for room. The warning counts the write's time
// from when the write began, not from when the poll began to wait, and the poll's wait as the
// poll measured it.
TEST(WorkLoopSend, AWarningCountsTheWriteFromWhenItBegan) {
  constexpr std::size_t kBound = 256 * kKiB;
  constexpr auto kWork = 1s;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  RunnerHarness h({.batch_size = "4"});
  bound_sends(h, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 600;
  const std::string item_id = fresh_id("write-began");
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    co_yield one_text(std::string(kBound - 1024, 'a'));
    std::this_thread::sleep_for(kWork);
    co_yield one_text(std::string(kBound - 1024, 'b'));
  };
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
    call.hang();
  });
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  const std::string told = "The outputs of item " + item_id + " have not gone out: its write of ";
  ASSERT_TRUE(eventually([&] { return log.contains(told); }, 30s)) << ::testing::PrintToString(log.messages());
  const double writing = seconds_in(log, R"(began ([0-9.]+)s ago and has not completed)");
  const double waited = seconds_in(log, R"(this poll waited ([0-9.]+)s to queue one)");
  EXPECT_GE(writing, std::chrono::duration<double>(kWork).count()) << ::testing::PrintToString(log.messages());
  EXPECT_GE(waited, 0.05);
  EXPECT_LT(waited, writing);
  h.stop();
}

// A generate item through a link that slows down twice, for longer than a receive budget, while
// the model is faster than the link: the poll warns once for the whole stalled period (its lane
// never empties), saying that the item's outputs go out slowly (writes of the item completed while
// the poll waited), and no output is lost. Between the slowdowns the link is steady but slow enough
// that the model always outruns it, however loaded the machine, and each output's write takes a
// small part of a receive budget there: the lane stays full, its writes complete, and only the
// slowdowns make a wait last a whole budget.
TEST(WorkLoopSend, ASlowLinkWarnsOncePerStalledPeriod) {
  constexpr std::size_t kOutput = 128 * kKiB;
  constexpr std::size_t kBound = 4 * kOutput;
  // Each output takes 125 ms.
  constexpr std::size_t kSteady = 1024 * kKiB;
  // Each output takes 4 s.
  constexpr std::size_t kCrawl = 32 * kKiB;
  constexpr int kOutputs = 48;
  constexpr auto kBudget = 1s;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  RunnerHarness h({.batch_size = "4"});
  quorvane::testing::ThrottledProxy proxy(h.platform.port(), kSteady);
  h.point_at(proxy.base());
  bound_sends(h, kBound);
  h.runner->work_loop_timings.per_message_timeout = std::chrono::duration<double>(kBudget).count();
  const std::string item_id = fresh_id("slow-generate");
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < kOutputs; ++i) co_yield one_text(std::to_string(i) + std::string(kOutput, '.'));
  };
  h.platform.push_stream_handler(serve(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING), 60s));
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  const std::string slowly = "The outputs of item " + item_id + " are going out slowly";
  for (int slowdown = 0; slowdown < 2; ++slowdown) {
    SCOPED_TRACE("slowdown " + std::to_string(slowdown + 1));
    // Some outputs went out at the steady pace first.
    const std::size_t from = proxy.forwarded();
    ASSERT_TRUE(eventually([&] { return proxy.forwarded() > from + 2 * kBound; }, 30s));
    ASSERT_LT(h.results_for(item_id), static_cast<std::size_t>(kOutputs) - 8);
    proxy.set_rate(kCrawl);
    if (slowdown == 0) {
      EXPECT_TRUE(eventually([&] { return log.contains(slowly); }, 30s)) << ::testing::PrintToString(log.messages());
    } else {
      // Two receive budgets: the warning would have come by now.
      std::this_thread::sleep_for(2 * kBudget + 500ms);
    }
    proxy.set_rate(kSteady);
  }
  ASSERT_TRUE(eventually([&] { return h.results_for(item_id) == kOutputs; }, 60s)) << "an output was lost";
  h.stop();
  EXPECT_EQ(log.count("The outputs of item "), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.count(slowly), 1u);
}

// One poll's live generate item whose call the platform never reads, beside another poll: the
// other poll's items are asked for and served, while the unread item's model is held.
TEST(WorkLoopSend, ALiveItemNeverReadHoldsBackOnlyItsOwnPoll) {
  constexpr std::size_t kBound = 256 * kKiB;
  RunnerHarness h({.polls = 2, .batch_size = "4"});
  bound_sends(h, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 0.05;
  const std::string unread_id = fresh_id("never-read");
  const std::string prefix = fresh_id("beside");
  std::atomic<int> produced{0};
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < 100000; ++i) {
      produced = i + 1;
      co_yield one_text(std::string(16 * kKiB, 'x'));
    }
  };
  h.runner->predict = [](const RunnerItem& item) { return one_text(item.id() + std::string(96 * kKiB, '.')); };
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(unread_id, api::UNARY_STREAMING));
    call.hang();
  });
  std::atomic<int> handed{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    const int k = ++handed;
    if (k > 3) {
      call.read();
      call.hang();
      return;
    }
    serve(quorvane::testing::work_item_response(prefix + "-" + std::to_string(k), api::UNARY_UNARY), 30s)(call);
  });
  h.start();
  for (int k = 1; k <= 3; ++k) {
    const std::string id = prefix + "-" + std::to_string(k);
    EXPECT_TRUE(eventually([&] { return h.results_for(id) == 1; })) << id << " was held by the unread item";
  }
  EXPECT_LT(produced.load(), 100000) << "the unread item's model was not held";
  const auto first = h.platform.wait_for_stream_call(1);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->client_cancelled()) << "a live item's call was cancelled";
  h.stop();
}

// A stream item whose platform takes none of its outputs: while they wait, the runner reads on,
// holding the inputs its model has not taken (each larger than what the transport takes in of a
// call ahead of a read, so the platform's write of an input returns only once the runner reads
// it). Within the bound every input is read, and once the platform takes the outputs every input
// is answered, in order. Past the bound (two held inputs pass it) the call is given up: the
// platform's further writes find it cancelled, the item is aborted once, with a warning naming it,
// and the poll asks for new work; an item of no id alike, no connection error counted for it.
TEST(WorkLoopSend, AStreamWhoseOutputsWaitHasItsInputsHeldWithinTheBound) {
  constexpr std::size_t kBound = 256 * kKiB;
  constexpr std::size_t kInput = 256 * kKiB;
  constexpr int kMessages = 4;
  const struct {
    bool past;
    bool no_id;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    const bool past = c.past;
    SCOPED_TRACE(!past ? "within the bound" : c.no_id ? "past the bound, an item of no id" : "past the bound");
    quorvane::LogCapture log(quorvane::LogLevel::kDebug);
    AbortRecord aborts;
    RunnerHarness h({.batch_size = "4"});
    h.runner->work_loop_timings.max_queued_send_bytes = kBound;
    h.runner->work_loop_timings.per_message_timeout = 0.05;
    // Two held inputs pass the small bound; one is always held, whatever its size.
    h.runner->work_loop_timings.max_held_input_bytes = past ? kInput : 32u << 20;
    const std::string item_id = c.no_id ? std::string() : fresh_id("stream-held");
    std::atomic<int> produced{0};
    // Each output is larger than the bound: the next one waits until the platform has taken it.
    h.runner->stream = [&](Generator<RunnerItem> items) -> Generator<RunnerItemOutput> {
      while (std::optional<RunnerItem> item = items.next()) {
        ++produced;
        co_yield one_text(quorvane_protocol::testing::input_texts(*item)[0].substr(0, 2) + std::string(2 * kBound, 'o'));
      }
    };
    std::atomic<int> taken{0};
    h.platform.push_paused_stream_handler([&](PlatformCall& call) {
      for (int m = 0; m < kMessages; ++m) {
        api::MultiRunnerItemResponse message = quorvane::testing::work_item_response(item_id, api::STREAMING_STREAMING);
        message.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()
            ->mutable_text()->set_raw("m" + std::to_string(m) + std::string(kInput, '.'));
        if (!call.write(message)) return;
        ++taken;
      }
      api::MultiRunnerItemResponse end;
      end.mutable_status()->set_code(api::RUNNER_STREAM_END);
      call.write(end);
      call.wait_for_client_end(30s);
    });
    h.platform.set_stream_handler([](PlatformCall& call) {
      call.read();
      call.hang();
    });
    h.start();
    const std::shared_ptr<PlatformCall> call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(call, nullptr);
    if (past) {
      // Two inputs held, while the model's outputs wait: past the bound.
      EXPECT_TRUE(h.platform.wait_until([&] { return call->client_cancelled(); })) << "the call was not given up";
      if (!c.no_id) {
        EXPECT_TRUE(eventually([&] { return aborts.count(item_id) == 1; })) << "the item was not aborted";
      }
      EXPECT_TRUE(log.contains("The inputs of item " + item_id + " have not been taken by its model"));
      EXPECT_NE(h.platform.wait_for_stream_call(2), nullptr) << "the poll did not go on";
      EXPECT_LE(produced.load(), 2);
      EXPECT_EQ(log.messages(quorvane::LogLevel::kError), std::vector<std::string>{});
      EXPECT_EQ(h.runner->conn_error_count(), 0);
      EXPECT_FALSE(log.contains("Encountered a recoverable gRPC error"));
      h.stop();
      EXPECT_EQ(aborts.count(item_id), c.no_id ? 0 : 1);
      continue;
    }
    // The second output waits behind the first, which the platform does not take.
    ASSERT_TRUE(eventually([&] { return produced.load() == 2; }));
    ASSERT_TRUE(eventually([&] { return taken.load() == kMessages; })) << "the call stopped reading";
    EXPECT_EQ(produced.load(), 2);
    call->resume_reading();
    ASSERT_TRUE(h.platform.wait_until([&] { return call->client_half_closed(); }, 30s));
    const auto results = results_of(*call);
    ASSERT_EQ(results.size(), static_cast<size_t>(kMessages));
    for (int m = 0; m < kMessages; ++m) {
      const std::vector<std::string> texts = texts_of(results[m].runner_item_outputs(0));
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0].substr(0, 2), "m" + std::to_string(m));
    }
    EXPECT_FALSE(call->client_cancelled());
    h.stop();
    EXPECT_EQ(aborts.count(item_id), 0);
  }
}

// The platform ends a call before it reads an output that is queued or in flight: the item is
// aborted once, whatever the status (gRPC completes a write that an end with OK cut off as if it
// had gone out); a generate item that still produces is pulled no further.
TEST(WorkLoopSend, EveryOutputTheCallsEndCutsOffIsReportedOnce) {
  struct Case {
    const char* name;
    api::RunnerMethodType type;
    grpc::StatusCode code;
    int read_before_end;
    std::size_t predict_bytes = 192 * kKiB;
  };
  for (const Case& c : {Case{"a predict output never read, then UNAVAILABLE", api::UNARY_UNARY,
                             grpc::StatusCode::UNAVAILABLE, 0},
                        Case{"a predict output of 128 KiB never read, then OK", api::UNARY_UNARY,
                             grpc::StatusCode::OK, 0, 128 * kKiB},
                        Case{"a predict output of 2 MiB never read, then OK", api::UNARY_UNARY,
                             grpc::StatusCode::OK, 0, 2048 * kKiB},
                        Case{"a predict output of 4 MiB never read, then OK", api::UNARY_UNARY,
                             grpc::StatusCode::OK, 0, 4096 * kKiB},
                        Case{"a generate item ended with OK after 3 outputs", api::UNARY_STREAMING,
                             grpc::StatusCode::OK, 3},
                        Case{"a generate item ended with CANCELLED after 3 outputs", api::UNARY_STREAMING,
                             grpc::StatusCode::CANCELLED, 3}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kBound = 256 * kKiB;
    constexpr int kOutputs = 1500;
    AbortRecord aborts;
    RunnerHarness h({.batch_size = "4"});
    bound_sends(h, kBound);
    h.runner->work_loop_timings.unread_call_timeout = 600;
    const std::string item_id = fresh_id("cut-off");
    std::atomic<int> produced{0};
    h.runner->predict = [&](const RunnerItem&) { return one_text(std::string(c.predict_bytes, 'p')); };
    h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < kOutputs; ++i) {
        // Outputs 4 to 8 are queued or in flight when the call ends. The 9th waits until the runner
        // has seen the end, so that its send meets the ended call before the 10th output's look at
        // the call (which would run the model to its end) can.
        if (i == 8) {
          const std::shared_ptr<PlatformCall> ended = h.platform.wait_for_stream_call(1);
          eventually([&] { return ended && ended->done() && a_registered_call_has_ended(*h.runner); });
        }
        produced = i + 1;
        co_yield one_text(std::string(16 * kKiB, 'g'));
      }
    };
    auto handler = [&](PlatformCall& call) {
      if (c.read_before_end > 0) call.read();
      call.write(quorvane::testing::work_item_response(item_id, c.type));
      if (c.read_before_end == 0) {
        // The output is queued or on its way, and nothing of it is read.
        eventually([&] { return transport::StreamCall::process_queued_bytes() > 0; });
      } else {
        for (int i = 0; i < c.read_before_end; ++i) call.read();
      }
      call.finish(c.code, c.code == grpc::StatusCode::OK ? "" : "ended by the platform");
    };
    // Never read: the platform takes in the stream-start message and nothing more.
    if (c.read_before_end == 0) {
      h.platform.push_paused_stream_handler(handler);
    } else {
      h.platform.push_stream_handler(handler);
    }
    h.platform.set_stream_handler([](PlatformCall& call) {
      call.read();
      call.hang();
    });
    h.start();
    ASSERT_TRUE(eventually([&] { return aborts.count(item_id) > 0; })) << "the loss was not reported";
    ASSERT_TRUE(h.platform.wait_for_stream_call(2) != nullptr);
    // Given the time for a second report to come.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(aborts.count(item_id), 1);
    if (c.type == api::UNARY_STREAMING) {
      EXPECT_LT(produced.load(), kOutputs) << "the model was drained after the platform ended the call";
    }
    h.stop();
  }
}

// The names of the process's abort threads.
std::vector<std::string> abort_threads() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("abort-", 0) == 0) names.push_back(name);
  }
  return names;
}

// An output still queued on a call the runner had let go of when the runner stops: the stop cuts it
// off once its workers have ended, and its item is aborted, once, before the stop returns; that
// abort leaves no abort thread behind (the stop has shut the abort pool down; a late abort must not
// start another), and the platform's later end of the call aborts nothing more.
TEST(WorkLoopSend, AnOutputCutOffByTheStopIsReportedAndLeavesNoAbortThread) {
  AbortRecord aborts;
  RunnerHarness h({.batch_size = "4"});
  h.runner->work_loop_timings.unread_call_timeout = 600;
  const std::string item_id = fresh_id("cut-after-stop");
  h.runner->predict = [](const RunnerItem&) { return one_text(std::string(2048 * kKiB, 'p')); };
  std::promise<void> stopped;
  std::shared_future<void> runner_stopped = stopped.get_future().share();
  // The platform's handler must not outlive a failed assertion: the server waits for it.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } release{stopped};
  // The handler keeps its own handle on the release: it may still run as the test's locals go.
  h.platform.push_paused_stream_handler([item_id, runner_stopped](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_UNARY));
    runner_stopped.wait();
    call.finish(grpc::StatusCode::OK, "");
  });
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  // The output waits, unread, on the first call while the poll has moved on to the next one.
  ASSERT_TRUE(h.platform.wait_for_stream_call(2) != nullptr);
  ASSERT_TRUE(eventually([] { return transport::StreamCall::process_queued_bytes() > 0; }));
  h.stop();
  EXPECT_EQ(aborts.count(item_id), 1) << "the loss was not reported by the time the stop returned";
  release();
  EXPECT_TRUE(eventually([] { return abort_threads().empty(); }))
      << ::testing::PrintToString(abort_threads());
  EXPECT_EQ(aborts.count(item_id), 1);
}

// Items whose outputs the platform reads in full before it ends their calls with OK, at once and
// at several polls, small and larger than the transport's flow-control window: none is aborted,
// however gRPC orders the reactions to the last write and to the end.
TEST(WorkLoopSend, ItemsThePlatformReadsInFullAreNeverAborted) {
  constexpr int kItems = 240;
  const std::size_t sizes[] = {kKiB, 64 * kKiB, 200 * kKiB, 1024 * kKiB};
  AbortRecord aborts;
  RunnerHarness h(RunnerHarness::with_polls(4));
  const std::string prefix = fresh_id("read-in-full");
  h.runner->predict = [&](const RunnerItem& item) {
    const std::size_t n = std::stoul(item.id().substr(prefix.size() + 1));
    return one_text(std::string(sizes[n % std::size(sizes)], 'r'));
  };
  std::atomic<int> handed_out{0};
  std::atomic<int> read_in_full{0};
  h.platform.set_stream_handler([&](PlatformCall& call) {
    call.read();
    const int n = handed_out++;
    if (n >= kItems) {
      call.hang();
      return;
    }
    call.write(quorvane::testing::work_item_response(prefix + "-" + std::to_string(n), api::UNARY_UNARY));
    // The output, whole; the call then ends with OK, without waiting for the runner's end of it.
    if (call.read()) ++read_in_full;
  });
  h.start();
  ASSERT_TRUE(eventually([&] { return read_in_full.load() == kItems; }, 60s)) << read_in_full.load();
  ASSERT_TRUE(h.platform.wait_until([&] {
    for (const auto& call : h.platform.stream_calls()) {
      if (call->request_count() > 1 && !call->done()) return false;
    }
    return true;
  }));
  h.stop();
  // Given the time for a late report to come.
  std::this_thread::sleep_for(200ms);
  for (int n = 0; n < kItems; ++n) EXPECT_EQ(aborts.count(prefix + "-" + std::to_string(n)), 0) << n;
}

// The platform cancels a finished item whose output it has not read: the call that still holds
// that output is cancelled, its bytes are freed, and the next item is served at once (the
// unread-call time-out here is long).
TEST(WorkLoopSend, ACancelledFinishedItemFreesItsQueuedBytes) {
  constexpr std::size_t kBound = 512 * kKiB;
  AbortRecord aborts;
  RunnerHarness h({.batch_size = "4"});
  bound_sends(h, kBound);
  h.runner->work_loop_timings.unread_call_timeout = 600;
  const std::string held_id = fresh_id("cancelled-while-queued");
  const std::string next_id = fresh_id("next");
  h.runner->predict = [](const RunnerItem&) { return one_text(std::string(384 * kKiB, 'q')); };
  // The platform takes in the stream-start message and nothing more.
  h.platform.push_paused_stream_handler([&](PlatformCall& call) {
    call.write(quorvane::testing::work_item_response(held_id, api::UNARY_UNARY));
    call.hang();
  });
  h.platform.push_stream_handler(serve(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY), 30s));
  h.platform.set_stream_handler([](PlatformCall& call) {
    call.read();
    call.hang();
  });
  h.start();
  const auto held = h.platform.wait_for_stream_call(1);
  ASSERT_NE(held, nullptr);
  // The held item is finished, its output queued, and the next item's output waits behind it.
  ASSERT_TRUE(h.platform.wait_for_stream_call(2) != nullptr);
  ASSERT_TRUE(eventually([&] { return transport::StreamCall::process_queued_bytes() > kBound / 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.results_for(next_id), 0u);
  cancellation::_trigger_abort(h.runner, held_id, cancellation::AbortCause::kCancelledByPlatform);
  ASSERT_TRUE(h.platform.wait_until([&] { return held->client_cancelled(); })) << "the held call kept its bytes";
  EXPECT_TRUE(eventually([&] { return h.results_for(next_id) == 1; })) << "the next item was not served";
  // The abort callback runs on an abort thread, some time after the trigger.
  EXPECT_TRUE(eventually([&] { return aborts.count(held_id) > 0; }));
  h.stop();
  EXPECT_EQ(aborts.count(held_id), 1);
}

// The platform stops reading while a generate item produces 100k outputs: the call's queued bytes
// stay within the bound, the model is held (and a warning says so) until the platform reads again,
// and then every output arrives, in order.
TEST(WorkLoopSend, GenerateItemIsHeldWhileThePlatformDoesNotRead) {
  constexpr int kOutputs = 100000;
  constexpr std::size_t kBound = 64 * 1024;
  quorvane::LogCapture log(quorvane::LogLevel::kWarning);
  RunnerHarness h({.batch_size = "4"});
  h.runner->work_loop_timings.max_queued_send_bytes = kBound;
  // The warning comes after one wait of this length.
  h.runner->work_loop_timings.per_message_timeout = 0.05;
  std::mutex mu;
  std::shared_ptr<transport::StreamCall> work_call;
  auto the_work_call = [&] {
    std::lock_guard lock(mu);
    return work_call;
  };
  std::atomic<int> produced{0};
  h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
    for (int i = 0; i < kOutputs; ++i) {
      if (i == 0) {
        // The worker's one registered call is the item's.
        std::lock_guard lock(mu);
        for (const auto& call : runner::BaseRunnerTesting::registered_streams(*h.runner)) work_call = std::dynamic_pointer_cast<transport::StreamCall>(call);
      }
      produced.store(i + 1);
      co_yield one_text("output " + std::to_string(i));
    }
  };
  const std::string item_id = fresh_id("held-generate");
  h.platform.push_stream_handler([&](PlatformCall& call) {
    call.read();
    call.pause_reading();
    call.write(quorvane::testing::work_item_response(item_id, api::UNARY_STREAMING));
    // Polled: a wait on the platform's condition would wake for every one of the outputs.
    for (int i = 0; i < 60000 && !call.client_half_closed() && !call.done(); ++i) std::this_thread::sleep_for(1ms);
  });
  h.start();
  std::shared_ptr<PlatformCall> platform_call = h.platform.wait_for_stream_call(1);
  ASSERT_NE(platform_call, nullptr);
  ASSERT_TRUE(eventually([&] { return log.contains("outputs of item " + item_id); }))
      << "the model was never held back";
  EXPECT_TRUE(log.contains("Holding the model until they go out; its item still runs, so its call ends when they "
                           "do, when the platform cancels or ends it, or at its deadline."))
      << ::testing::PrintToString(log.messages());
  const std::shared_ptr<transport::StreamCall> call = the_work_call();
  ASSERT_NE(call, nullptr);
  // The model is held: it has not run through its outputs while nothing is read.
  EXPECT_LT(produced.load(), kOutputs);
  EXPECT_LE(transport::StreamCallTesting::queued_bytes(*call), kBound);

  platform_call->resume_reading();
  ASSERT_TRUE(eventually([&] { return platform_call->client_half_closed(); }, 60s));
  EXPECT_EQ(produced.load(), kOutputs);
  EXPECT_GT(transport::StreamCallTesting::queued_bytes_high_water(*call), 0u);
  EXPECT_LE(transport::StreamCallTesting::queued_bytes_high_water(*call), kBound);
  EXPECT_EQ(transport::StreamCallTesting::queued_bytes(*call), 0u);
  const auto results = results_of(*platform_call);
  ASSERT_EQ(results.size(), static_cast<size_t>(kOutputs));
  for (int i = 0; i < kOutputs; ++i) {
    ASSERT_EQ(results[i].runner_item_id(), item_id);
    ASSERT_EQ(texts_of(results[i].runner_item_outputs(0)), std::vector<std::string>{"output " + std::to_string(i)})
        << "output " << i;
  }
  h.stop();
}

// The platform stops reading while a single poll serves generate items, call after call: the
// outputs queued by all the calls of the process, those the runner has finished with included,
// stay within the one send bound; the runner takes no new work while that bound is spent; once
// the platform reads again every output of every item arrives, in order. With outputs smaller
// than the bound the model is held within the bound. An output larger than the bound goes into an
// empty queue all the same, and then no new call is opened until it has gone out. (The platform
// takes in each call's first output, for which it has a read pending, and what its flow-control
// window lets through; the rest stays queued in the runner.)
TEST(WorkLoopSend, OutputsQueuedByAllCallsStayWithinOneBound) {
  struct Case {
    const char* name;
    int outputs_per_item;
    std::size_t output_bytes;
  };
  constexpr std::size_t kBound = 256 * 1024;
  constexpr int kItems = 12;
  for (const Case& c : {Case{"outputs smaller than the bound", 8, 32 * 1024},
                        Case{"an output larger than the bound", 2, 2 * kBound}}) {
    SCOPED_TRACE(c.name);
    quorvane::LogCapture log(quorvane::LogLevel::kWarning);
    RunnerHarness h({.batch_size = "4"});
    h.runner->work_loop_timings.max_queued_send_bytes = kBound;
    // The warnings come after one wait of this length; the platform does not read at all, and a
    // write in flight gets hardly any allowance.
    h.runner->work_loop_timings.per_message_timeout = 0.05;
    h.runner->work_loop_timings.min_read_rate = 1e9;
    const std::string prefix = fresh_id("queued");
    h.runner->generate = [&](const RunnerItem& item) -> Generator<RunnerItemOutput> {
      for (int j = 0; j < c.outputs_per_item; ++j) {
        std::string text = item.id() + ":" + std::to_string(j) + ":";
        text.resize(c.output_bytes, '.');
        co_yield one_text(std::move(text));
      }
    };
    std::atomic<int> work_calls{0};
    std::atomic<bool> read_again{false};
    h.platform.set_stream_handler([&](PlatformCall& call) {
      call.read();
      const int k = ++work_calls;
      if (k > kItems) {
        call.hang();
        return;
      }
      call.pause_reading();
      call.write(quorvane::testing::work_item_response(prefix + "-" + std::to_string(k), api::UNARY_STREAMING));
      eventually([&] { return read_again.load(); }, 60s);
      call.resume_reading();
      call.wait_for_client_end(60s);
    });
    transport::SendBudgetTesting::reset_high_water();
    h.start();
    const bool larger = c.output_bytes > kBound;
    // The worker waits before it asks for more work (the queue holds one output larger than the
    // bound), or the model waits to queue an output.
    const std::string held =
        larger ? "Asking for no more work until they go out" : "Holding the model until they go out";
    ASSERT_TRUE(eventually([&] { return log.contains(held); }));
    const int opened = work_calls.load();
    if (larger) {
      EXPECT_EQ(opened, 1);
    } else {
      EXPECT_LE(opened, 3) << "the runner took new work while its queue was full";
    }
    EXPECT_LE(transport::StreamCall::process_queued_bytes(), kBound + c.output_bytes + 1024);
    EXPECT_EQ(work_calls.load(), opened);

    read_again = true;
    ASSERT_TRUE(eventually([&] { return work_calls.load() > kItems; }, 60s));
    const auto calls = h.platform.stream_calls();
    ASSERT_GT(calls.size(), static_cast<size_t>(kItems));
    for (int k = 1; k <= kItems; ++k) {
      SCOPED_TRACE("item " + std::to_string(k));
      const std::string item_id = prefix + "-" + std::to_string(k);
      ASSERT_TRUE(h.platform.wait_until([&] { return calls[k - 1]->client_half_closed(); }));
      const auto results = results_of(*calls[k - 1]);
      ASSERT_EQ(results.size(), static_cast<size_t>(c.outputs_per_item));
      for (int j = 0; j < c.outputs_per_item; ++j) {
        ASSERT_EQ(results[j].runner_item_id(), item_id);
        const std::vector<std::string> texts = texts_of(results[j].runner_item_outputs(0));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].substr(0, texts[0].find_first_of('.')), item_id + ":" + std::to_string(j) + ":");
        EXPECT_EQ(texts[0].size(), c.output_bytes);
      }
    }
    h.stop();
    if (c.output_bytes > kBound) {
      // One output at a time, admitted into an empty queue.
      EXPECT_LT(transport::SendBudgetTesting::high_water(), 2 * c.output_bytes);
    } else {
      EXPECT_LE(transport::SendBudgetTesting::high_water(), kBound);
    }
  }
}

// One call whose output the platform never reads holds the others back only while its item runs:
// once the item is finished, and the platform has taken none of its queued output for the
// unread-call time-out while the next message waits for room, the call is cancelled and its bytes
// freed, with one warning naming its item; the next item is served. A live item's own call is held
// as long as the platform does not read, and not cancelled for it.
TEST(WorkLoopSend, AFinishedCallThatThePlatformNeverReadsIsCancelledWhenOthersWaitForRoom) {
  constexpr std::size_t kBound = 1 << 20;
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "the unread call's item is finished" : "the unread call's item still runs");
    quorvane::LogCapture log(quorvane::LogLevel::kWarning);
    RunnerHarness h({.batch_size = "4"});
    h.runner->work_loop_timings.max_queued_send_bytes = kBound;
    h.runner->work_loop_timings.per_message_timeout = 0.02;
    h.runner->work_loop_timings.unread_call_timeout = 0.1;
    // A write in flight gets hardly any allowance here: the platform does not read at all.
    h.runner->work_loop_timings.min_read_rate = 1e9;
    const std::string unread_id = fresh_id("never-read");
    const std::string next_id = fresh_id("next");
    // The platform takes in the first output, for which it has a read pending; the second spends
    // the bound. A third, while the item runs, waits for room; the item then runs on until the
    // platform has all three (a platform that reads again does so at its own pace, and the
    // unread-call time-out here is short).
    std::atomic<bool> item_may_end{finished};
    h.runner->generate = [&](const RunnerItem&) -> Generator<RunnerItemOutput> {
      for (int i = 0; i < (finished ? 2 : 3); ++i) co_yield one_text(std::string(kBound - 300, 'x'));
      eventually([&] { return item_may_end.load(); });
    };
    h.platform.push_stream_handler([&](PlatformCall& call) {
      call.read();
      call.pause_reading();
      call.write(quorvane::testing::work_item_response(unread_id, api::UNARY_STREAMING));
      call.hang();
    });
    h.platform.set_stream_handler(serve(quorvane::testing::work_item_response(next_id, api::UNARY_UNARY)));
    h.start();
    const auto unread_call = h.platform.wait_for_stream_call(1);
    ASSERT_NE(unread_call, nullptr);
    // What is known: its write has not completed (its bytes may have been moving).
    const std::string cancelled = "The outputs of item " + unread_id + " have not gone out in ";
    if (finished) {
      ASSERT_TRUE(h.platform.wait_until([&] { return unread_call->client_cancelled(); }))
          << "the unread call of a finished item held the runner";
      ASSERT_NE(h.call_answering(next_id), nullptr) << "the next item was not served";
      EXPECT_EQ(log.count(cancelled), 1u) << ::testing::PrintToString(log.messages());
      EXPECT_EQ(log.count("Cancelling its call to free its"), 1u);
      EXPECT_FALSE(log.contains("took none")) << ::testing::PrintToString(log.messages());
    } else {
      ASSERT_TRUE(eventually([&] {
        return log.contains("outputs of item " + unread_id) && log.contains("its item still runs");
      })) << ::testing::PrintToString(log.messages());
      // Many unread-call time-outs.
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(unread_call->client_cancelled()) << "a live item's own call was cancelled";
      EXPECT_FALSE(log.contains(cancelled));
      EXPECT_EQ(h.platform.stream_calls().size(), 1u);
      unread_call->resume_reading();
      EXPECT_TRUE(h.platform.wait_until([&] { return results_of(*unread_call).size() == 3; }))
          << "an output of the held item was lost";
      item_may_end = true;
      ASSERT_NE(h.call_answering(next_id), nullptr);
    }
    h.stop();
  }
}

}  // namespace
