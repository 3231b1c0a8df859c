// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of an IdleMemoryTrim: the trims it has run so far, under its lock. Header-only;
// included by tests only.
#pragma once

#include <cstdint>
#include <mutex>

#include "quorvane_protocol/work_loop/idle_memory_trim.h"

namespace quorvane_protocol::work_loop {

struct IdleMemoryTrimTesting {
  static std::uint64_t trims(const IdleMemoryTrim& trim) {
    std::lock_guard lock(trim.mu_);
    return trim.trims_;
  }
};

}  // namespace quorvane_protocol::work_loop
