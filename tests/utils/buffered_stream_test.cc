/*
 * Tests the two stream wrappers that pull items from a coroutine Generator. UnbufferedStream reads
 * in the caller's thread, while BufferedStream runs the producer on a shared pool and hands items
 * through a bounded buffer. The scripted generator yields a fixed list and then ends, throws one
 * of several errors, or blocks until its Probe's release event is set. The Probe's atomics let the
 * test see from outside how far the producer read and whether its clean-up ran. Timing tests pass
 * a FakeClock through BufferedStreamBase::Timing so waits expire without real delay, and
 * LogCapture with LogLevelVariable checks what is logged under a given LOG_LEVEL.
 */
#include "quorvane_protocol/utils/buffered_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/event.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace {

using quorvane::LogCapture;
using quorvane::LogLevel;
using quorvane_protocol::runtime::Event;
using quorvane_protocol::testing::FakeClock;
using quorvane_protocol::runtime::Generator;
using quorvane_protocol::runtime::GrpcError;
using quorvane_protocol::runtime::KeyboardInterrupt;
using quorvane_protocol::utils::BufferedStream;
using quorvane_protocol::utils::BufferedStreamBase;
using quorvane_protocol::utils::RequestStreamEmpty;
using quorvane_protocol::utils::RequestStreamTimeout;
using quorvane_protocol::utils::RequestStreamUserTooSlow;
using quorvane_protocol::utils::UnbufferedStream;
using quorvane_protocol::testing::eventually;
using namespace std::chrono_literals;

// What a scripted sequence does after its items.
enum class Then { kEnd, kUserTooSlow, kGrpcCancelled, kGrpcDeadline, kGrpcUnavailable, kGrpcInternal,
                  kOtherError, kInterrupt, kHold };

// Observes a scripted sequence from the test.
struct Probe {
  std::atomic<int> taken{0};       // items handed out so far
  std::atomic<bool> closed{false};  // the sequence's clean-up ran
  std::atomic<bool> holding{false};  // a kHold sequence waits for `release`
  Event release;                    // lets a kHold sequence end
};

// A local of the coroutine body, so its destructor runs when the body finishes, when it throws, or
// when a suspended frame is destroyed; `closed` therefore marks every way the sequence can be torn
// down.
struct CloseMark {
  std::shared_ptr<Probe> probe;
  ~CloseMark() { probe->closed = true; }
};

// `taken` is bumped before each co_yield, so a producer that is blocked handing over item n
// already shows taken == n.
Generator<int> scripted(std::vector<int> items, Then then, std::shared_ptr<Probe> probe) {
  CloseMark mark{probe};
  for (int item : items) {
    ++probe->taken;
    co_yield item;
  }
  switch (then) {
    case Then::kEnd: break;
    case Then::kUserTooSlow: throw RequestStreamUserTooSlow("too slow");
    case Then::kGrpcCancelled: throw GrpcError(1, "cancelled by client");
    case Then::kGrpcDeadline: throw GrpcError(4, "deadline");
    case Then::kGrpcUnavailable: throw GrpcError(14, "unavailable");
    case Then::kGrpcInternal: throw GrpcError(13, "broken");
    case Then::kOtherError: throw std::runtime_error("bad read");
    case Then::kInterrupt: throw KeyboardInterrupt{};
    // Models an input that never sends more: the producer stays parked here, holding its pool
    // thread, until the test calls release.set().
    case Then::kHold:
      probe->holding = true;
      probe->release.wait();
      break;
  }
}

// For tests that need no observation; the Probe is reachable only from the generator itself.
Generator<int> scripted(std::vector<int> items, Then then = Then::kEnd) {
  return scripted(std::move(items), then, std::make_shared<Probe>());
}

// Reads through the stream's range interface until it ends; an exception from the stream leaves
// drain and the partly filled vector is lost.
template <typename Stream>
std::vector<int> drain(Stream& stream) {
  std::vector<int> out;
  for (int item : stream) out.push_back(item);
  return out;
}

// Sets LOG_LEVEL (nullptr: unset) for one scope.
class LogLevelVariable {
 public:
  explicit LogLevelVariable(const char* value) {
    // Saves the previous value first, so the destructor can put it back, or remove the variable if
    // it was unset before.
    if (const char* old = std::getenv("LOG_LEVEL")) saved_ = old;
    value ? setenv("LOG_LEVEL", value, 1) : unsetenv("LOG_LEVEL");
  }
  ~LogLevelVariable() { saved_ ? setenv("LOG_LEVEL", saved_->c_str(), 1) : unsetenv("LOG_LEVEL"); }

 private:
  std::optional<std::string> saved_;
};

TEST(UnbufferedStream, PassesItemsAndEndThrough) {
  LogCapture capture;
  UnbufferedStream<int> stream(scripted({1, 2, 3}));
  EXPECT_EQ(drain(stream), (std::vector<int>{1, 2, 3}));
  // After the end, further next() calls keep returning nullopt rather than throwing.
  EXPECT_EQ(stream.next(), std::nullopt);
  UnbufferedStream<int> empty(scripted({}));
  EXPECT_EQ(empty.next(), std::nullopt);
  // A normal end, with items or with none, must write no log output at all.
  EXPECT_TRUE(capture.messages().empty());
}

// LOG_LEVEL read as the shared logger reads it: a debug level in any case, nothing else.
TEST(UnbufferedStream, LogsFailuresOnlyWhenLogLevelNamesDebug) {
  struct Case {
    const char* log_level;
    bool logs;
  };
  // " DEBUG" and "DEBUGGING" show that the match ignores only case: there is no trimming and no
  // prefix match.
  for (const Case& c : {Case{"DEBUG", true}, Case{"debug", true}, Case{nullptr, false}, Case{"INFO", false},
                        Case{" DEBUG", false}, Case{"DEBUGGING", false}}) {
    SCOPED_TRACE(c.log_level ? c.log_level : "unset");
    // Each iteration sets its own LOG_LEVEL and restores the old value when `level` leaves scope
    // at the end of that iteration.
    LogLevelVariable level(c.log_level);
    LogCapture capture;
    UnbufferedStream<int> stream(scripted({7}, Then::kOtherError));
    EXPECT_EQ(stream.next(), 7);
    // The unbuffered stream rethrows the generator's own exception unchanged, and logs it first
    // only when debug is named.
    try {
      stream.next();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad read");
    }
    auto lines = capture.lines();
    if (c.logs) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, LogLevel::kError);
      // The logged text is the message, a newline, then the exception type and its message again.
      EXPECT_EQ(lines[0].message, "bad read\nstd::runtime_error: bad read");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(UnbufferedStream, InterruptPassesWithoutLogging) {
  // Debug logging is on here, so the empty capture shows that KeyboardInterrupt is deliberately
  // left unlogged.
  LogLevelVariable level("DEBUG");
  LogCapture capture;
  UnbufferedStream<int> stream(scripted({}, Then::kInterrupt));
  EXPECT_THROW(stream.next(), KeyboardInterrupt);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(BufferedStream, ItemsInOrderThenEnd) {
  BufferedStream<int> stream(scripted({1, 2, 3}));
  EXPECT_EQ(drain(stream), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(BufferedStream, UserTooSlowReachesTheConsumerInPlace) {
  // RequestStreamUserTooSlow is not swallowed: the consumer gets it on the read after the last
  // item, and the stream reports its end after that.
  BufferedStream<int> stream(scripted({5}, Then::kUserTooSlow));
  EXPECT_EQ(stream.next(), 5);
  EXPECT_THROW(stream.next(), RequestStreamUserTooSlow);
  EXPECT_EQ(stream.next(), std::nullopt);
}

// Every other failure looks like a normal end to the consumer, since drain sees the item and then
// the end; only the log says why. gRPC codes 1, 4 and 14 log a fixed explanation at debug level,
// while code 13 and non-gRPC errors log at error level with the type.
TEST(BufferedStream, OtherFailuresEndTheStreamWithALogLine) {
  struct Case {
    Then then;
    LogLevel level;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Then::kGrpcCancelled, LogLevel::kDebug,
       "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping."},
      {Then::kGrpcDeadline, LogLevel::kDebug,
       "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall."},
      {Then::kGrpcUnavailable, LogLevel::kDebug, "RPC UNAVAILABLE. Likely due to the API being down."},
      {Then::kGrpcInternal, LogLevel::kError, "gRPC error INTERNAL: broken\nGrpcError: gRPC error INTERNAL: broken"},
      {Then::kOtherError, LogLevel::kError, "Error fetching from stream\nstd::runtime_error: bad read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture capture;
    {
      BufferedStream<int> stream(scripted({1}, c.then));
      EXPECT_EQ(drain(stream), std::vector<int>{1});
    }
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
  }
}

TEST(BufferedStream, WaitTimeoutsAgainstTheBudget) {
  FakeClock clock;
  auto probe = std::make_shared<Probe>();
  // Buffer size 2; Timing gives a 63-second wait for a single item, an 1840-second overall limit,
  // and the fake clock.
  BufferedStream<int> stream(scripted({}, Then::kHold, probe), 2,
                             BufferedStreamBase::Timing{63, 1840, &clock});
  // With nothing arriving, the first read waits out the 63-second single limit and throws
  // RequestStreamEmpty instead of ending the stream.
  try {
    stream.next();
    ADD_FAILURE() << "an entry arrived";
  } catch (const RequestStreamEmpty& e) {
    EXPECT_STREQ(e.what(),
                 "Timeout waiting for runner item after 63 seconds. This could indicate the user is "
                 "sending a request stream too slowly between chunks.");
  }
  // 63 seconds have passed; the next wait ends exactly at the overall limit.
  clock.advance(std::chrono::seconds(1840 - 63 - 63));
  // Advancing 1840 - 63 - 63 = 1714 seconds puts the clock at 1777, so one more 63-second wait
  // lands on 1840 and the read reports the overall timeout.
  try {
    stream.next();
    ADD_FAILURE() << "an entry arrived";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(),
                 "Timeout waiting for runner item after 1840 seconds. Took 1840.0 seconds which is too "
                 "long to complete the overall request of streamed requests from the user.");
  }
  // Lets the held producer finish, so no pool thread stays blocked after the test.
  probe->release.set();
}

// With room for 2 items, the producer pulls a third that it cannot store and must then stop.
TEST(BufferedStream, ReadAheadIsBounded) {
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> stream(scripted({1, 2, 3, 4, 5, 6}, Then::kEnd, probe), 2);
  ASSERT_TRUE(eventually([&] { return probe->taken == 3; }));
  std::this_thread::sleep_for(20ms);  // give an unbounded producer the chance to show itself
  EXPECT_EQ(probe->taken, 3) << "two in the buffer, one waiting to be put";
  EXPECT_EQ(drain(stream), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// A size of 0 means no bound: the producer reads the whole sequence and closes it before anything
// is read.
TEST(BufferedStream, ZeroBufferSizeNeverWaitsForRoom) {
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> stream(scripted({1, 2, 3, 4, 5, 6}, Then::kEnd, probe), 0);
  ASSERT_TRUE(eventually([&] { return probe->closed.load(); }));
  EXPECT_EQ(drain(stream), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(BufferedStream, StopReleasesAProducerWaitingForRoom) {
  auto probe = std::make_shared<Probe>();
  {
    // Size 1: one item is buffered and a second is taken and waiting for room when the stream is
    // destroyed.
    BufferedStream<int> stream(scripted({1, 2, 3, 4, 5, 6}, Then::kEnd, probe), 1);
    ASSERT_TRUE(eventually([&] { return probe->taken == 2; }));
  }  // leaving the scope stops it
  // The producer gave up, closed the sequence and left the pool: shutting the pool down returns.
  ASSERT_TRUE(eventually([&] { return probe->closed.load(); }));
  EXPECT_EQ(probe->taken, 2);
  BufferedStreamBase::shutdown_executor();
}

TEST(BufferedStream, ReadsAfterStopGiveWhatWasBufferedThenTheEnd) {
  // A wait on this clock that is not satisfied at once spends the whole single-item wait: without
  // the end after stop(), next() would raise RequestStreamEmpty.
  FakeClock clock;
  const BufferedStreamBase::Timing timing{63, 1840, &clock};

  auto held = std::make_shared<Probe>();
  BufferedStream<int> nothing_buffered(scripted({}, Then::kHold, held), 2, timing);
  ASSERT_TRUE(eventually([&] { return held->holding.load(); }));
  // stop() while the producer is held and nothing is buffered: each read returns the end at once,
  // without waiting on the clock.
  nothing_buffered.stop();
  EXPECT_EQ(nothing_buffered.next(), std::nullopt);
  EXPECT_EQ(nothing_buffered.next(), std::nullopt);
  held->release.set();

  auto probe = std::make_shared<Probe>();
  BufferedStream<int> two_buffered(scripted({1, 2, 3, 4, 5, 6}, Then::kEnd, probe), 2, timing);
  ASSERT_TRUE(eventually([&] { return probe->taken == 3; }));  // two buffered, one waiting for room
  two_buffered.stop();
  // Items already buffered stay readable after stop(); the third item, taken but never stored, is
  // dropped.
  EXPECT_EQ(drain(two_buffered), (std::vector<int>{1, 2}));
  EXPECT_EQ(two_buffered.next(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return probe->closed.load(); }));
  EXPECT_EQ(probe->taken, 3) << "a stopped producer reads no further";
}

TEST(BufferedStream, StopFromAnotherThreadEndsAWaitingRead) {
  FakeClock clock(FakeClock::Mode::kBlock);  // time moves only when the test says so
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> stream(scripted({}, Then::kHold, probe), 2, BufferedStreamBase::Timing{63, 1840, &clock});
  std::atomic<bool> returned{false};
  // Starts at -1, so a nullopt after join shows that next() really returned the end.
  std::optional<int> read = -1;
  std::thread consumer([&] {
    try {
      read = stream.next();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    returned = true;
  });
  // Makes sure the consumer is actually blocked in a clock wait before stop() is called, so the
  // stop has to wake a waiting read.
  EXPECT_TRUE(clock.wait_for_waiters(1));
  stream.stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  clock.advance(std::chrono::seconds(63));  // ends a wait that the stop did not
  consumer.join();
  EXPECT_EQ(read, std::nullopt);
  probe->release.set();
}

// Never ends by itself; only the destruction of its frame, which runs CloseMark, stops it.
Generator<int> endless(std::shared_ptr<Probe> probe) {
  CloseMark mark{probe};
  for (int i = 0;; ++i) {
    ++probe->taken;
    co_yield i;
  }
}

TEST(BufferedStream, StopEndsTheReadingOfAnUnboundedProducer) {
  auto probe = std::make_shared<Probe>();
  {
    BufferedStream<int> stream(endless(probe), 0);
    // 100 items show the producer is running freely before the stream is destroyed.
    ASSERT_TRUE(eventually([&] { return probe->taken >= 100; }));
  }
  // Without a wait for room to release it, the producer must see the stop between two items.
  EXPECT_TRUE(eventually([&] { return probe->closed.load(); }));
}

TEST(BufferedStream, StopWithdrawsAQueuedProducer) {
  // One held producer per pool thread fills the pool, so the producers of later streams can only
  // queue.
  constexpr int kPoolSize = quorvane_protocol::utils::BUFFERED_STREAM_THREAD_POOL_SIZE;
  auto hold = std::make_shared<Probe>();
  std::vector<std::unique_ptr<BufferedStream<int>>> busy;
  for (int i = 0; i < kPoolSize; ++i) {
    // All share the probe `hold`, so a single release frees every one of them.
    busy.push_back(std::make_unique<BufferedStream<int>>(scripted({}, Then::kHold, hold)));
  }
  auto queued = std::make_shared<Probe>();
  {
    BufferedStream<int> stopped(scripted({1}, Then::kEnd, queued));
    stopped.stop();
    EXPECT_EQ(stopped.next(), std::nullopt) << "a withdrawn producer puts no end marker";
  }
  // Destroying a stream while unwinding from an exception must also withdraw its queued producer.
  try {
    BufferedStream<int> stream(scripted({1}, Then::kEnd, queued));
    throw std::runtime_error("leaving the scope by an error");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "leaving the scope by an error");
  }
  hold->release.set();
  busy.clear();
  BufferedStreamBase::shutdown_executor();  // every producer that was going to run has finished
  // Both queued producers used this probe, and neither ever started, so neither pulled an item.
  EXPECT_EQ(queued->taken, 0);
}

TEST(BufferedStream, ExecutorLifecycle) {
  // get_executor creates the shared pool on first use and returns the same pool until it is shut
  // down, by shutdown_executor or directly; the next call after that builds a new one.
  BufferedStreamBase::shutdown_executor();
  BufferedStreamBase::shutdown_executor();  // no pool: nothing happens
  auto first = BufferedStreamBase::get_executor();
  EXPECT_EQ(BufferedStreamBase::get_executor(), first);
  BufferedStreamBase::shutdown_executor();
  EXPECT_TRUE(first->is_shutdown());
  auto second = BufferedStreamBase::get_executor();
  EXPECT_NE(second, first);
  second->shutdown(false);  // shut down elsewhere: replaced at the next use
  EXPECT_NE(BufferedStreamBase::get_executor(), second);
}

}  // namespace
