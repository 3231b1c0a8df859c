// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests change of the call reaper: a hand-over that finds no room to queue its job, as when
// memory runs out. Not for product code. Safe from any thread.
#pragma once

#include <mutex>

#include "quorvane_protocol/transport/call_reaper.h"

namespace quorvane_protocol::transport {

struct CallReaperTesting {
  // The next `count` calls of run() find no room to queue their job.
  static void refuse_next(int count) {
    CallReaper& reaper = CallReaper::instance();
    std::lock_guard lock(reaper.mu_);
    reaper.refuse_for_testing_ = count;
  }
};

}  // namespace quorvane_protocol::transport
