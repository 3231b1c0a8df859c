/*
 * Keeps the interruptible thread's id and the pending flag as two process-wide atomics.
 * request_interrupt() only raises the flag; check_interrupt() consumes it on the marked thread.
 * Scopes nest: each saves the id it replaced and restores it when it ends.
 */
#include "quorvane_protocol/runtime/interrupt.h"

#include <atomic>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::runtime {

namespace {
std::atomic<std::thread::id> g_interruptible{};
std::atomic<bool> g_pending{false};
}  // namespace

InterruptibleScope::InterruptibleScope()
    : previous_(g_interruptible.exchange(std::this_thread::get_id())) {
  g_pending.store(false);
}

InterruptibleScope::~InterruptibleScope() { g_interruptible.store(previous_); }

bool is_interruptible_thread() noexcept {
  return g_interruptible.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool has_interruptible_thread() noexcept { return g_interruptible.load() != std::thread::id(); }

void request_interrupt() noexcept { g_pending.store(true); }

bool interrupt_pending() noexcept { return g_pending.load(); }

void check_interrupt() {
  if (!is_interruptible_thread()) return;
  // exchange reads and clears in one step, so one request throws at most once.
  if (g_pending.exchange(false)) throw KeyboardInterrupt{};
}

}  // namespace quorvane_protocol::runtime
