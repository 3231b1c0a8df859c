// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of the process's send budget beyond its interface: the most bytes queued at once.
// Not for product code. Safe from any thread.
#pragma once

#include <cstddef>

#include "quorvane_protocol/transport/send_budget.h"

namespace quorvane_protocol::transport {

struct SendBudgetTesting {
  // The most bytes the bounded calls of the process have held queued at once since the last reset.
  static std::size_t high_water() { return SendBudget::instance().high_water_.load(); }
  // Starts the count again from what is queued now.
  static void reset_high_water() {
    SendBudget& budget = SendBudget::instance();
    budget.high_water_.store(budget.total_.load());
  }
};

}  // namespace quorvane_protocol::transport
