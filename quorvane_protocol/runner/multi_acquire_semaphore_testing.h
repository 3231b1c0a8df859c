// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of a MultiAcquireSemaphore: its free permits and its waiting requests at this
// instant, each under the semaphore's lock. Header-only; included by tests only.
#pragma once

#include <cstddef>
#include <mutex>

#include "quorvane_protocol/runner/multi_acquire_semaphore.h"

namespace quorvane_protocol::runner {

struct MultiAcquireSemaphoreTesting {
  static long value(const MultiAcquireSemaphore& semaphore) {
    std::lock_guard<std::mutex> guard(semaphore.lock_);
    return semaphore.value_;
  }
  static std::size_t waiting(const MultiAcquireSemaphore& semaphore) {
    std::lock_guard<std::mutex> guard(semaphore.lock_);
    return semaphore.waiters_.size();
  }
};

}  // namespace quorvane_protocol::runner
