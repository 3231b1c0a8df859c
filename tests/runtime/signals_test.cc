/*
 * Handlers set with set_signal_handler run on a thread named signal-dispatcher, outside signal
 * context. Setting a handler returns the one it replaced, so a new handler can chain to the old
 * one, and a handler that throws is reported on stderr while later signals are still delivered.
 * The tests also check the argument limits, that an empty handler restores the default action, and
 * that SIGINT becomes a KeyboardInterrupt on a thread marked by InterruptOnSigint. Tests that
 * install a handler restore the default through DefaultAfter, so no handler leaks into the next
 * test.
 */
#include "quorvane_protocol/runtime/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/thread_name.h"

namespace {

using namespace std::chrono_literals;
using namespace quorvane_protocol::runtime;

// Restores the default action of a signal after a test.
struct DefaultAfter {
  int signum;
  // An empty handler puts the signal back to its default action, as the death test below checks.
  ~DefaultAfter() { set_signal_handler(signum, {}); }
};

TEST(Signals, RealSigtermRunsTheHandlerOnTheDispatcherThread) {
  DefaultAfter restore{SIGTERM};
  std::mutex mu;
  std::vector<std::string> calls;
  Event handled;
  // Nothing was installed for SIGTERM before, so the returned previous handler is empty.
  EXPECT_FALSE(set_signal_handler(SIGTERM, [&](int signum) {
    // Outside signal context: taking a lock and allocating are fine here.
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::to_string(signum) + " on " + current_thread_name());
    handled.set();
  }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // The wait is bounded, so a signal that never arrives fails the test instead of hanging it.
  ASSERT_TRUE(handled.wait_for(30s));
  std::lock_guard<std::mutex> lock(mu);
  // Exactly one entry, carrying the signal number, shows that one kill gives one dispatch.
  EXPECT_EQ(calls, (std::vector<std::string>{std::to_string(SIGTERM) + " on signal-dispatcher"}));
}

TEST(Signals, ReplacingAHandlerGivesBackThePreviousOneToChainTo) {
  DefaultAfter restore{SIGTERM};
  std::mutex mu;
  std::vector<std::string> order;
  Event done;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(what);
  };
  set_signal_handler(SIGTERM, [&](int) {
    record("stop");
    done.set();
  });
  // get_signal_handler reads the installed handler without changing it.
  SignalHandler previous = get_signal_handler(SIGTERM);
  ASSERT_TRUE(previous);
  // The new handler captures the previous one by value, so it can still call it after the
  // replacement.
  SignalHandler replaced = set_signal_handler(SIGTERM, [&, previous](int signum) {
    record("clean up children");
    previous(signum);
  });
  ASSERT_TRUE(replaced);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(done.wait_for(30s));
  std::lock_guard<std::mutex> lock(mu);
  // The new handler's own step comes first, then the chained handler's.
  EXPECT_EQ(order, (std::vector<std::string>{"clean up children", "stop"}));
}

TEST(Signals, AHandlerThatThrowsIsReportedAndTheDispatcherGoesOn) {
  DefaultAfter restore{SIGUSR1};
  Event first, second;
  int calls = 0;
  set_signal_handler(SIGUSR1, [&](int) {
    if (++calls == 1) {
      first.set();
      throw ValueError("handler failed");
    }
    second.set();
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(first.wait_for(30s));  // so that the second signal cannot merge with the first
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(second.wait_for(30s));
  // The report carries the thread name and the error's type and message; reaching the second call
  // shows the dispatcher kept running.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Exception in thread signal-dispatcher: ValueError: handler failed"),
            std::string::npos);
}

TEST(Signals, RefusesSignalsThatCannotBeHandled) {
  // 0 and NSIG lie outside the signal range and are ValueErrors; SIGKILL is in range but cannot be
  // caught, so it is a RuntimeError and no handler is left installed.
  EXPECT_THROW(set_signal_handler(0, [](int) {}), ValueError);
  EXPECT_THROW(set_signal_handler(NSIG, [](int) {}), ValueError);
  EXPECT_THROW(set_signal_handler(SIGKILL, [](int) {}), RuntimeError);
  EXPECT_FALSE(get_signal_handler(SIGKILL));
}

TEST(SignalsDeathTest, AnEmptyHandlerRestoresTheDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sleeps after raising SIGTERM, so only the restored default action can end it with
  // the expected signal.
  EXPECT_EXIT(
      {
        set_signal_handler(SIGTERM, [](int) {});
        EXPECT_TRUE(set_signal_handler(SIGTERM, {}));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(30s);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(Signals, SigintBecomesAnInterruptOfTheMarkedThread) {
  {
    // While interrupts lives, SIGINT makes a blocking wait on this thread throw KeyboardInterrupt;
    // the Event is never set, so only the interrupt can end the wait.
    InterruptOnSigint interrupts;
    Event never;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_THROW(never.wait(), KeyboardInterrupt);
  }
  // Leaving the scope removes the handler and also resets the action to SIG_DFL, checked directly
  // through sigaction.
  EXPECT_FALSE(get_signal_handler(SIGINT));
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalsDeathTest, SigintWithNoInterruptibleThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler is installed, but no thread is marked interruptible, so SIGINT ends the process
  // with the signal itself.
  EXPECT_EXIT(
      {
        set_signal_handler(SIGINT, interrupt_signal_handler);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(30s);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
