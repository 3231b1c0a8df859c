// The gate that the stops of a runner's auto-annotation tasks pass through when someone other than
// the runner's own stop asks for them: the abort of a cancelled task item (on the abort pool, which
// the runner's stop does not wait for) and the work loop's hand-off (which stops a finished task it
// replaces, or a task whose start failed, on a polling thread that the runner's stop may not wait
// for).
//
// Contract. The runner owns one gate. A thread that is about to stop a task of the runner, or to
// create one, takes a Pass first and keeps it until it is done with that task (for a stop without
// waiting: until that stop has returned, by which time the finisher thread it hands the rest to is
// counted for the runner).
// The runner's stop, once it has stopped every task of its map, closes the gate: from then on every
// pass is refused, and close_and_wait() returns once every pass given out before has been given
// back. A refused caller leaves the task alone: the runner's stop has stopped, with waiting, every
// task that was in the map, and no task is added to the map once the runner is stopping. The gate is
// never opened again.
//
// What a close waits for is bounded by what the holders do under their passes: a stop without
// waiting (it kills the task's child and waits only for its exit) or a hand-off (bounded by the
// task's start, which the runner's stop has already reached). No model callback runs under a pass.
// Passes held by the thread that closes the gate are not waited for: a stop that runs on that
// thread would otherwise wait for itself.
//
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quorvane_protocol::task {

class TaskStopGate {
 public:
  // Leave to work on the runner's tasks, held until destroyed. Move-only. A default-constructed or
  // refused pass is empty (converts to false) and gives nothing back.
  class [[nodiscard]] Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    explicit operator bool() const noexcept { return gate_ != nullptr; }

   private:
    friend class TaskStopGate;
    Pass(TaskStopGate* gate, std::thread::id holder) noexcept : gate_(gate), holder_(holder) {}

    TaskStopGate* gate_ = nullptr;
    std::thread::id holder_;
  };

  TaskStopGate() = default;
  TaskStopGate(const TaskStopGate&) = delete;
  TaskStopGate& operator=(const TaskStopGate&) = delete;

  // Returns a pass for the calling thread while the gate is open, an empty pass once it is closed.
  // The gate must outlive the pass. Throws only std::bad_alloc.
  Pass enter();

  // Closes the gate, then waits without time limit until every pass given out before the close has
  // been given back, except those held by the calling thread. Safe to repeat. Never throws.
  void close_and_wait() noexcept;

 private:
  void leave(std::thread::id holder) noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::multiset<std::thread::id> holders_;
};

}  // namespace quorvane_protocol::task
