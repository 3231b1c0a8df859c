// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Gives the memory that served items left free back to the kernel once the work loop is idle.
//
// Why: glibc's allocator keeps much of what large outputs free. A block above its mmap threshold
// (128 KiB at first) is mapped on its own and unmapped when freed, but the first such free raises
// the threshold to that block's size (up to 32 MiB), so the next outputs of that size come from
// the heap of the thread's arena and stay there when freed; each arena (one per thread that
// allocates, up to 8 per core) then keeps up to twice that threshold free at its top, plus whatever
// lies free below. After bursts of 16 MiB outputs a process keeps 150-300 MiB it no longer uses.
// malloc_trim(0) hands every free page of every arena back (the memory stays reserved, so the next
// large output faults its pages in again) and changes no allocator setting of the process.
//
// The rule: every item a polling worker serves holds a Busy mark while it runs. Once no mark has
// been held for `idle_delay` and an item has been served since the last trim, the trim runs, once,
// on the trimmer's thread; a mark taken before the delay has passed puts it off. Items that follow
// each other without such a pause are never slowed by a trim, and a replica that goes idle returns
// what it freed within about `idle_delay`. An item whose poll is stalled on sending (it waits for a
// platform that does not take its outputs) does no work and counts as idle while its Stall mark
// lives: a replica whose polls are all idle or stalled returns what their items freed too. The
// default trim first frees the send buffer pool's idle blocks (the next large output after the
// pause then takes a new one), then returns every free page; what the items' calls still hold
// queued stays. A trim does not return the free memory at the top of the arena of a thread other
// than the main one, which glibc keeps below its trim threshold (up to twice the largest block
// freed, at most 64 MiB an arena).
//
// Threads: busy(), a Busy or Stall mark and trims() are safe to use from any thread and never wait
// for a trim; they cost a lock and a clock reading, and wake no thread but once per trim. The trim
// runs on one thread of the trimmer's own, started by the first busy(), which looks at the marks
// once per delay while items are served. The process's trimmer is never destroyed and its thread, a
// daemon, never joined; a trimmer made by a test stops and joins its thread in its destructor,
// which must not run while marks are held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol::work_loop {

class IdleMemoryTrim {
 public:
  struct Options {
    // The clock on which the idle delay runs; null: the real clock.
    std::shared_ptr<runtime::Clock> clock;
    // How long the work loop must be idle before the trim.
    double idle_delay = 5.0;
    // What a trim does; null: SendBufferPool::instance().free_idle(), then malloc_trim(0).
    std::function<void()> trim;
  };

  // Held while a Busy mark's item is stalled: the item counts as idle until it is released, and
  // then as busy again, having worked (what it frees afterwards is trimmed after it). Move-only;
  // must not outlive the Busy mark it was taken from.
  class Stall {
   public:
    Stall() = default;
    Stall(Stall&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Stall& operator=(Stall&& other) noexcept;
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    ~Stall() { release(); }

   private:
    friend class IdleMemoryTrim;
    explicit Stall(IdleMemoryTrim* owner) : owner_(owner) {}
    void release() noexcept;
    IdleMemoryTrim* owner_ = nullptr;
  };

  // Held while an item is served. Move-only; releasing it (destruction) marks the item's end.
  class Busy {
   public:
    Busy() = default;
    Busy(Busy&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Busy& operator=(Busy&& other) noexcept;
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() { release(); }

    // Marks the item as stalled until the returned mark is released. An empty Busy (no item
    // served) gives an empty Stall. Never throws.
    Stall stall() const noexcept;

   private:
    friend class IdleMemoryTrim;
    explicit Busy(IdleMemoryTrim* owner) : owner_(owner) {}
    void release() noexcept;
    IdleMemoryTrim* owner_ = nullptr;
  };

  // The process's trimmer, with the default options. Never destroyed.
  static IdleMemoryTrim& instance();

  explicit IdleMemoryTrim(Options options);
  ~IdleMemoryTrim();
  IdleMemoryTrim(const IdleMemoryTrim&) = delete;
  IdleMemoryTrim& operator=(const IdleMemoryTrim&) = delete;

  // Marks an item as served until the returned mark is released. Starts the trimmer's thread at
  // the first call (a thread that cannot start is tried again at the next call; until then nothing
  // is trimmed). Never throws.
  Busy busy() noexcept;

 private:
  // Reads the trims run so far (idle_memory_trim_testing.h).
  friend struct IdleMemoryTrimTesting;

  void release() noexcept;
  void stall_begins() noexcept;
  void stall_ends() noexcept;
  void loop();

  const Options options_;
  runtime::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Busy marks held whose item is not stalled.
  int held_ = 0;
  // Items served since the last trim.
  bool served_ = false;
  // When a mark was last taken or released.
  runtime::SteadyTime last_active_{};
  std::uint64_t trims_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane_protocol::work_loop
