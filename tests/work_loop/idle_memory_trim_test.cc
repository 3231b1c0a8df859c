// The idle memory trim: when it runs (once, after the work loop has been idle for the delay after
// an item, an item stalled on sending counting as idle) and when it does not (never while an item
// runs, never without an item since the last trim), on a fake clock; and what a real trim gives
// back after large blocks were freed.
#include "quorvane_protocol/work_loop/idle_memory_trim.h"

#include <grpcpp/support/slice.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_protocol/transport/send_buffer_pool.h"
#include "quorvane_protocol/work_loop/idle_memory_trim_testing.h"
#include "quorvane_protocol/transport/send_buffer_pool_testing.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace quorvane_protocol;
using namespace std::chrono_literals;
using quorvane_protocol::testing::FakeClock;

using quorvane_protocol::testing::eventually;

// A trimmer with a 5 s delay on a clock that moves only when the test advances it; `trims` counts
// what the trim function was asked to do.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
  std::atomic<int> trims{0};
  work_loop::IdleMemoryTrim trim{work_loop::IdleMemoryTrim::Options{clock, 5.0, [this] { ++trims; }}};

  // Advances time by `seconds` once the trimmer's thread waits on the clock (it waits there only
  // while idle after an item), then lets it act on it.
  void advance_idle(double seconds) {
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(runtime::from_seconds(seconds));
    std::this_thread::sleep_for(20ms);
  }
  // Advances time while no thread waits on the clock.
  void advance(double seconds) {
    clock->advance(runtime::from_seconds(seconds));
    std::this_thread::sleep_for(20ms);
  }
};

TEST(IdleMemoryTrim, TrimsOnceAfterTheDelayWhenIdleAfterAnItem) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
    int trims;
  };
  const std::vector<Case> cases = {
      {"no item: never", [](Fixture& f) { f.advance(100); }, 0},
      {"idle for less than the delay", [](Fixture& f) {
         f.trim.busy();
         f.advance_idle(4.9);
       }, 0},
      {"idle for the delay: once, and not again without an item", [](Fixture& f) {
         f.trim.busy();
         f.advance_idle(4.9);
         f.advance_idle(0.1);
         ASSERT_TRUE(eventually([&] { return f.trims.load() == 1; }));
         f.advance(100);
       }, 1},
      {"an item that runs on: not while it runs", [](Fixture& f) {
         work_loop::IdleMemoryTrim::Busy running = f.trim.busy();
         f.advance(100);
       }, 0},
      {"an item that starts within the delay puts the trim off until it ends and the delay passes again",
       [](Fixture& f) {
         f.trim.busy();
         f.advance_idle(3);
         {
           work_loop::IdleMemoryTrim::Busy second = f.trim.busy();
           f.advance(10);
         }
         f.advance_idle(4.9);
         EXPECT_EQ(f.trims.load(), 0);
         f.advance_idle(0.1);
         ASSERT_TRUE(eventually([&] { return f.trims.load() == 1; }));
       }, 1},
      {"an item between two trims: one trim each", [](Fixture& f) {
         f.trim.busy();
         f.advance_idle(5);
         ASSERT_TRUE(eventually([&] { return f.trims.load() == 1; }));
         f.trim.busy();
         f.advance_idle(5);
         ASSERT_TRUE(eventually([&] { return f.trims.load() == 2; }));
       }, 2},
      {"an item stalled on sending counts as idle while it stalls; once it works on, its end brings one "
       "more trim",
       [](Fixture& f) {
         work_loop::IdleMemoryTrim::Busy item = f.trim.busy();
         {
           work_loop::IdleMemoryTrim::Stall stalled = item.stall();
           f.advance_idle(4.9);
           EXPECT_EQ(f.trims.load(), 0);
           f.advance_idle(0.1);
           ASSERT_TRUE(eventually([&] { return f.trims.load() == 1; }));
           f.advance(100);
         }
         f.advance(100);
         EXPECT_EQ(f.trims.load(), 1) << "trimmed while the item works";
         item = work_loop::IdleMemoryTrim::Busy();
         f.advance_idle(5);
       }, 2},
      {"a stalled item beside one that works: not idle", [](Fixture& f) {
         work_loop::IdleMemoryTrim::Busy stalled_item = f.trim.busy();
         work_loop::IdleMemoryTrim::Busy working = f.trim.busy();
         work_loop::IdleMemoryTrim::Stall stalled = stalled_item.stall();
         f.advance(100);
         // An empty mark's stall does nothing.
         work_loop::IdleMemoryTrim::Stall nothing = work_loop::IdleMemoryTrim::Busy().stall();
         f.advance(100);
       }, 0},
      {"two items at once: idle only once both ended", [](Fixture& f) {
         work_loop::IdleMemoryTrim::Busy a = f.trim.busy();
         {
           work_loop::IdleMemoryTrim::Busy b = f.trim.busy();
         }
         f.advance(100);
         EXPECT_EQ(f.trims.load(), 0);
         a = work_loop::IdleMemoryTrim::Busy();
         f.advance_idle(5);
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.trims.load(), c.trims);
    EXPECT_EQ(work_loop::IdleMemoryTrimTesting::trims(f.trim), static_cast<std::uint64_t>(c.trims));
  }
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// With glibc's default settings, 16 MiB blocks freed between blocks still in use stay with the
// process, and the send buffer pool keeps a block; the default trim gives both back once the loop
// is idle.
TEST(IdleMemoryTrim, TheDefaultTrimGivesFreedLargeBlocksBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
  constexpr size_t kBlock = 16 << 20;
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kBlock);
  work_loop::IdleMemoryTrim trim(work_loop::IdleMemoryTrim::Options{clock, 5.0, nullptr});
  // After the first free of a mapped 16 MiB block glibc raises its mmap threshold past that size,
  // and the blocks that follow come from the heap; set here, so the test does not depend on which
  // blocks this process freed before. Small blocks that live on between them (as a model's and
  // gRPC's do) keep the large ones from merging into the top of the heap, so they stay when freed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::vector<void*> living;
  const long before = rss_kib();
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) {
    void* block = std::malloc(kBlock);
    std::memset(block, 'x', kBlock);
    blocks.push_back(block);
    // Too large for any free chunk left over before: cut from the top, right after the block.
    living.push_back(std::malloc(1 << 20));
  }
  for (void* block : blocks) std::free(block);
  const long kept = rss_kib() - before;
  // A send block the pool keeps for the next large output.
  { grpc::Slice slice = transport::SendBufferPool::instance().take(kBlock, 32 << 20); }
  ASSERT_GT(transport::SendBufferPoolTesting::idle_bytes(transport::SendBufferPool::instance()), 0u);
  trim.busy();
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return work_loop::IdleMemoryTrimTesting::trims(trim) == 1; }));
  const long after_trim = rss_kib() - before;
  RecordProperty("kept_kib", std::to_string(kept));
  RecordProperty("after_trim_kib", std::to_string(after_trim));
  EXPECT_GT(kept, 64 << 10) << "the allocator gave the blocks back without a trim";
  EXPECT_LT(after_trim, 16 << 10) << "kept " << kept << " KiB";
  EXPECT_EQ(transport::SendBufferPoolTesting::idle_bytes(transport::SendBufferPool::instance()), 0u);
  for (void* block : living) std::free(block);
}

}  // namespace
