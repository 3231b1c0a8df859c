/*
 * Tests the per-thread interrupt: InterruptibleScope marks the current thread, request_interrupt
 * leaves a pending interrupt that only the marked thread sees, and check_interrupt throws
 * KeyboardInterrupt once and clears it. Blocking waits of the marked thread must also end with
 * KeyboardInterrupt, and scopes restore the previous mark when they end.
 */
#include "quorvane_protocol/runtime/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "quorvane_protocol/runtime/blocking_queue.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"

namespace {

using namespace std::chrono_literals;
using namespace quorvane_protocol::runtime;

TEST(Interrupt, ReachesOnlyTheMarkedThreadAndIsTakenOnce) {
  EXPECT_FALSE(has_interruptible_thread());
  InterruptibleScope scope;
  EXPECT_TRUE(is_interruptible_thread());
  request_interrupt();
  // Another thread never sees it.
  std::async(std::launch::async, [] {
    EXPECT_FALSE(is_interruptible_thread());
    EXPECT_NO_THROW(check_interrupt());
  }).get();
  EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
  // Taking the interrupt clears it, so the next check passes.
  EXPECT_FALSE(interrupt_pending());
  EXPECT_NO_THROW(check_interrupt());
}

TEST(Interrupt, BreaksBlockingWaitsOfTheMarkedThread) {
  InterruptibleScope scope;
  Event never;
  BlockingQueue<int> empty;
  const struct {
    const char* name;
    std::function<void()> wait;
  } cases[] = {
      {"Event::wait", [&] { never.wait(); }},
      {"Event::wait_for", [&] { never.wait_for(1h); }},
      {"BlockingQueue::get", [&] { empty.get(); }},
      {"Clock::sleep_for", [] { real_clock().sleep_for(1h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto interrupter = std::async(std::launch::async, [] {
      // The pause lets the main thread block in its wait first, so the request breaks a wait
      // already under way.
      std::this_thread::sleep_for(5ms);
      request_interrupt();
    });
    EXPECT_THROW(c.wait(), KeyboardInterrupt);
    // Joining the helper before the next case keeps each request within its own case.
    interrupter.get();
  }
}

TEST(Interrupt, ScopeRestoresThePreviousMark) {
  {
    InterruptibleScope scope;
    std::async(std::launch::async, [] {
      InterruptibleScope inner;
      EXPECT_TRUE(is_interruptible_thread());
    }).get();
    EXPECT_TRUE(is_interruptible_thread());
  }
  // Both scopes have ended, leaving no thread marked.
  EXPECT_FALSE(has_interruptible_thread());
}

}  // namespace
