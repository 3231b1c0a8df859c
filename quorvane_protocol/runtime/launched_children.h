// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The process-wide registry of the children the launcher (child_process.h) started and has not
// reaped yet, and the reaper for every other child of this process.
//
// Reaping protocol. A child's pid is added to the registry while the registry lock is held across
// the spawn itself, and it leaves the registry in the same locked step that reaps it. The reaper
// (reap_unlaunched_children) lists this process's children from /proc and, holding the same lock,
// waits (WNOHANG) only for pids that are not registered. So no child of the launcher can be reaped
// by the reaper, not even one that ends before posix_spawn returns, and a pid that the launcher has
// reaped is never in the registry when the kernel hands it out again. A process made by fork()
// starts with an empty registry and a usable lock, whatever other threads were doing.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace quorvane_protocol::runtime {

// A hold on the registry: the process-wide lock, taken when the hold is made and given back when it
// is destroyed, and access to the pids while it is held. The launcher holds one across a spawn and
// across reaping one of its children. For one thread; never held across a wait that blocks.
class LaunchedChildren {
 public:
  LaunchedChildren();
  LaunchedChildren(const LaunchedChildren&) = delete;
  LaunchedChildren& operator=(const LaunchedChildren&) = delete;

  void add(pid_t pid);
  void remove(pid_t pid) noexcept;
  bool contains(pid_t pid) const noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Reaps, without blocking, every ended child of this process that the launcher did not start, and
// returns their pids. Children of the launcher are left to their owners. Meant for the SIGCHLD
// dispatcher (never from a signal handler: it reads /proc and takes a lock). Never throws.
std::vector<pid_t> reap_unlaunched_children() noexcept;

}  // namespace quorvane_protocol::runtime
