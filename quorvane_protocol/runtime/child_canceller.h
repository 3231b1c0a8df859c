// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Lets any thread end the children that another thread started and is waiting for (a stop that
// comes while a probe runs). A child joins a canceller when it is spawned with it
// (SpawnOptions::canceller) and leaves it when its handle is destroyed.
#pragma once

#include <mutex>
#include <vector>

namespace quorvane_protocol::runtime {

class ChildProcess;

// Shared by the threads that spawn with it and the ones that cancel; safe to use from several
// threads at once.
class ChildCanceller {
 public:
  ChildCanceller() = default;
  ChildCanceller(const ChildCanceller&) = delete;
  ChildCanceller& operator=(const ChildCanceller&) = delete;

  // Kills (SIGKILL, to the whole group of a group leader) every child started with this canceller
  // that still lives, and makes every later spawn with it throw CancelledError. Idempotent; never
  // throws.
  void cancel() noexcept;
  // True once cancel() has been called.
  bool cancelled() const noexcept;

 private:
  friend class ChildProcess;
  // Returns false (and keeps nothing) when already cancelled.
  bool attach(ChildProcess* child);
  void detach(ChildProcess* child) noexcept;

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<ChildProcess*> children_;
};

}  // namespace quorvane_protocol::runtime
