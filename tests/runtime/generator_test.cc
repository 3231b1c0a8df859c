/*
 * Tests the lazy sequence type: a body runs only as far as next() asks, and its locals are
 * destroyed when it ends, is closed, destroyed or replaced. Guard writes its destruction into a
 * shared log, so each test checks the order of computed values and releases by comparing that log.
 * nested holds counted as a local to check that ending the outer sequence also ends the inner one.
 * Other tests check that a body's exception reaches next() once, and that move-only values work
 * with range-for and next().
 */
#include "quorvane_protocol/runtime/generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace {

using quorvane_protocol::runtime::Generator;
using quorvane_protocol::runtime::KeyboardInterrupt;
using quorvane_protocol::runtime::ValueError;

// Appends to `log` when destroyed: stands in for permits given back or a lock released.
struct Guard {
  std::vector<std::string>* log;
  std::string name;
  ~Guard() { log->push_back("release " + name); }
};

Generator<int> counted(int n, std::vector<std::string>* log) {
  // The guard outlives the loop, so "release outer" is logged only once the body finishes or is
  // ended early.
  Guard guard{log, "outer"};
  for (int i = 0; i < n; ++i) {
    log->push_back("make " + std::to_string(i));
    co_yield i;
  }
}

Generator<int> nested(std::vector<std::string>* log) {
  Guard guard{log, "wrapper"};
  // As a local declared after the guard, inner is destroyed first, which is why "release outer"
  // precedes "release wrapper".
  Generator<int> inner = counted(10, log);
  while (auto v = inner.next()) co_yield *v * 10;
}

TEST(Generator, ComputesOnlyWhatIsAskedForAndCleansUpAtTheEnd) {
  std::vector<std::string> log;
  Generator<int> gen = counted(2, &log);
  // Creating the sequence runs none of the body.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(gen.next(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"make 0"}));
  EXPECT_EQ(gen.next(), 1);
  // The third call resumes after yielding 1, leaves the loop and ends the body, destroying the
  // guard.
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_EQ(log.back(), "release outer");
  EXPECT_TRUE(gen.done());
  EXPECT_EQ(gen.next(), std::nullopt);
}

TEST(Generator, ClosingEarlyRunsTheCleanUpOfEveryNestedSequence) {
  struct Case {
    const char* name;
    void (*finish)(Generator<int>&);
  };
  const Case cases[] = {
      {"close()", [](Generator<int>& g) { g.close(); }},
      {"destroyed", [](Generator<int>& g) { Generator<int> gone = std::move(g); }},
      {"reassigned", [](Generator<int>& g) { g = Generator<int>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    Generator<int> gen = nested(&log);
    // Each outer value is the inner one times 10: 0 from 0, then 10 from 1; inner has made only
    // two values.
    EXPECT_EQ(gen.next(), 0);
    EXPECT_EQ(gen.next(), 10);
    c.finish(gen);
    // The inner sequence, a local of the outer one, is closed first; nothing more is computed.
    EXPECT_EQ(log, (std::vector<std::string>{"make 0", "make 1", "release outer", "release wrapper"}));
  }
}

Generator<int> failing(std::vector<std::string>* log, bool interrupt) {
  Guard guard{log, "failing"};
  co_yield 1;
  if (interrupt) throw KeyboardInterrupt{};
  throw ValueError("bad item");
}

TEST(Generator, RethrowsWhatTheBodyThrowsOnceThenEnds) {
  std::vector<std::string> log;
  Generator<int> gen = failing(&log, false);
  EXPECT_EQ(gen.next(), 1);
  // The body resumes after its yield and throws; unwinding releases the guard before the exception
  // reaches the caller.
  EXPECT_THROW(gen.next(), ValueError);
  EXPECT_EQ(log, (std::vector<std::string>{"release failing"}));
  EXPECT_EQ(gen.next(), std::nullopt);

  // Interrupts are not std::exceptions and pass through all the same.
  Generator<int> interrupted = failing(&log, true);
  EXPECT_EQ(interrupted.next(), 1);
  EXPECT_THROW(interrupted.next(), KeyboardInterrupt);
}

Generator<std::unique_ptr<std::string>> owned() {
  co_yield std::make_unique<std::string>("a");
  auto b = std::make_unique<std::string>("b");
  co_yield std::move(b);
}

TEST(Generator, IteratesMoveOnlyValuesWithRangeFor) {
  std::vector<std::string> seen;
  // The temporary sequence lives for the whole loop, and auto& binds to each held pointer without
  // moving it.
  for (auto& item : owned()) seen.push_back(*item);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  Generator<std::unique_ptr<std::string>> gen = owned();
  // next() yields a temporary optional, so dereferencing it moves the pointer into first.
  std::unique_ptr<std::string> first = *gen.next();
  EXPECT_EQ(*first, "a");
}

}  // namespace
