// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Private parts of BaseRunner shared by its source files. Not for use outside the runner.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/process_exit.h"

namespace quorvane_protocol::runner {

// The link between a runner and the process-wide hooks (SIGTERM, process exit) that name it. The
// hooks outlive the runner; once the runner's destructor has begun they find nothing to stop.
// Thread-safe.
struct BaseRunner::HookHandle {
  std::mutex mu;
  BaseRunner* runner = nullptr;  // guarded by mu
  std::optional<runtime::ExitHookId> exit_hook;
  // A signal that found the runner not owned yet (still being built); guarded by mu.
  std::optional<int> deferred_signal;

  // The runner, kept alive for the caller; null when it is gone or not owned by a shared_ptr.
  std::shared_ptr<BaseRunner> lock() {
    std::lock_guard guard(mu);
    return runner == nullptr ? nullptr : runner->weak_from_this().lock();
  }

  // As lock(), but a runner that exists without an owner yet keeps `signum` for
  // take_deferred_signal instead of losing it.
  std::shared_ptr<BaseRunner> lock_or_defer(int signum) {
    std::lock_guard guard(mu);
    if (runner == nullptr) return nullptr;
    std::shared_ptr<BaseRunner> owned = runner->weak_from_this().lock();
    if (!owned) deferred_signal = signum;
    return owned;
  }

  // The signal kept by lock_or_defer, if any; it is handed out once.
  std::optional<int> take_deferred_signal() {
    std::lock_guard guard(mu);
    return std::exchange(deferred_signal, std::nullopt);
  }
};

// Stub builds whose worker may still run on the runner's client library; the runner's destructor
// waits until there are none. Thread-safe.
struct BaseRunner::PendingBuilds {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  // Counts one build as pending for as long as it lives.
  class Token {
   public:
    explicit Token(std::shared_ptr<PendingBuilds> pending) : pending_(std::move(pending)) {
      std::lock_guard lock(pending_->mu);
      ++pending_->count;
    }
    ~Token() {
      std::lock_guard lock(pending_->mu);
      if (--pending_->count == 0) pending_->cv.notify_all();
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    std::shared_ptr<PendingBuilds> pending_;
  };

  void wait_none() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return count == 0; });
  }
};

}  // namespace quorvane_protocol::runner
