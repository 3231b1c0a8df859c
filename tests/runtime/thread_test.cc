/*
 * An error escaping a Thread's body is reported on stderr with the thread's name and the error's
 * type. The name is visible inside the body through current_thread_name, and start and join
 * enforce their order. A thread never joins itself, and a daemon whose owner is destroyed keeps
 * running.
 */
#include "quorvane_protocol/runtime/thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/thread_name.h"

namespace {

using namespace std::chrono_literals;
using namespace quorvane_protocol::runtime;

TEST(Thread, ReportsEveryEscapedErrorWithTheThreadName) {
  const struct {
    std::function<void()> body;
    std::string report;
  } cases[] = {
      {[] { throw ValueError("bad value"); }, "Exception in thread worker-1: ValueError: bad value\n"},
      {[] { throw std::runtime_error("plain"); }, "Exception in thread worker-1: std::runtime_error: plain\n"},
      {[] { throw KeyboardInterrupt{}; }, "Exception in thread worker-1: KeyboardInterrupt"},
      {[] { throw SystemExit{2}; }, "Exception in thread worker-1: SystemExit"},
      {[] {}, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // spawn creates and starts the thread, and join waits for it, so the whole report is captured
    // before it is read.
    Thread::spawn("worker-1", c.body).join();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.report.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // rfind at position 0 checks that the report is a prefix; for KeyboardInterrupt and
      // SystemExit only this first part is fixed.
      EXPECT_EQ(err.rfind(c.report, 0), 0u) << err;
    }
  }
}

TEST(Thread, NamesTheThreadAndTracksItsLife) {
  Event release;
  std::string seen;
  Thread thread("concept-filter-time-of-day-refresh", [&] {
    seen = current_thread_name();
    release.wait();
  });
  EXPECT_FALSE(thread.is_alive());
  // join before start is a RuntimeError, as is a second start.
  EXPECT_THROW(thread.join(), RuntimeError);  // not started
  thread.start();
  EXPECT_TRUE(thread.is_alive());
  EXPECT_THROW(thread.start(), RuntimeError);
  release.set();
  thread.join();
  EXPECT_FALSE(thread.is_alive());
  EXPECT_EQ(seen, "concept-filter-time-of-day-refresh");
}

TEST(Thread, NeverJoinsItselfAndDaemonsOutliveTheirOwner) {
  // A thread whose owner lets go of it from inside the thread detaches instead of self-joining.
  auto owner = std::make_shared<Thread>();
  Event done;
  std::string join_error;
  *owner = Thread("self", [&done, &join_error, owner] () mutable {
    try {
      owner->join();
    } catch (const RuntimeError& e) {
      join_error = e.what();
    }
    // Dropping the last reference destroys the Thread on its own thread, where it must detach
    // rather than join.
    owner.reset();
    done.set();
  });
  Thread* raw = owner.get();
  raw->start();
  owner.reset();  // the thread now holds the last reference
  ASSERT_TRUE(done.wait_for(30s));
  EXPECT_EQ(join_error, "cannot join current thread");

  // A daemon owner destroyed while its thread runs detaches; the thread only touches shared state.
  auto state = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  {
    Thread daemon = Thread::spawn("daemon", [state, finished] {
      state->wait();
      finished->set();
    }, /*daemon=*/true);
  }
  state->set();
  EXPECT_TRUE(finished->wait_for(30s));
}

}  // namespace
