// The rules of the send queue: who may queue an output, who waits, which finished call is
// cancelled and when, and what a waiting sender says. Pure decisions over a picture of the queue:
// no threads, no clock of its own, no gRPC. SendBudget (send_budget.h) draws the picture, feeds the
// times and does what these rules answer; tests drive them with tables of situations.
//
// Terms.
// - The bound B: the process's bound on the bytes queued for the platform and not yet taken by the
//   transport (a work call's max_queued_bytes).
// - A lane: what one poll holds queued, its current call's requests and those of its finished
//   calls. Each lane has a share: the part of the bound it is guaranteed (B divided by the
//   runner's polls). Calls opened without a lane share one lane whose share is zero.
// - Waiting time: a clock that runs only while some output waits for room. A call's stall is the
//   waiting time since its transport last took bytes of it (or since it began to hold bytes).
//
// Admission. A request of `cost` bytes from a lane holding `held` bytes is queued at once when
//   - share: it fits in the lane's share, held + cost <= share; or
//   - alone: the lane holds nothing, and one output of any size goes alone (it is in memory anyway,
//     as the model's output, whether it waits or not); or
//   - free room: it fits in the bound, total + cost <= B, and no other output waits for room
//     (once one waits, later ones queue behind it, so that an output larger than what is free is
//     not starved by smaller ones).
// Otherwise it waits. One lane whose platform does not read holds back only its own outputs: the
// other lanes keep their shares and their one output alone. The queued bytes thus stay within the
// bound plus each lane's share, but for outputs larger than a share that a lane queues alone.
//
// Finished calls that the platform does not read. While an output waits, a call whose item is
// finished (its owner let go of it) and that holds queued bytes is due once its stall reaches
// `unread_timeout` plus an allowance for its write in flight of that write's bytes at
// `min_read_rate`: a large write that is moving, only slowly, is not taken for an unread one. The
// due calls are cancelled oldest stall first, and only until the waiting output would be queued.
// A call whose item still runs is never cancelled here: its own sender feels the back-pressure.
//
// What a waiter says. After one receive budget a waiter warns once per stalled period of its lane
// (the period ends when the lane holds nothing), naming the call that holds it back: a call of its
// own lane with the longest stall, else the process's; "slowly" when that call's transport was
// seen to take bytes within the last receive budget of waiting, widened by the time its write in
// flight takes at `min_read_rate` (gRPC tells only when a whole request is taken); the warning
// waits until one or the other is known.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol::send_policy {

// A lane as a sender sees it.
struct Lane {
  std::size_t held = 0;
  std::size_t share = 0;
};

// The process's queue as a sender sees it.
struct Queue {
  std::size_t total = 0;
  std::size_t bound = 0;
  // Whether another output waits for room ahead of this one.
  bool others_wait = false;
};

enum class Admission {
  kWait,   // no rule admits it
  kShare,  // it fits in its lane's share
  kAlone,  // its lane holds nothing
  kRoom,   // the bound's free room, with no one waiting ahead
};

Admission admit(const Lane& lane, std::size_t cost, const Queue& queue);
inline bool admits(const Lane& lane, std::size_t cost, const Queue& queue) {
  return admit(lane, cost, queue) != Admission::kWait;
}

struct UnreadRule {
  runtime::Duration unread_timeout{};
  // Bytes per second; zero: no allowance.
  double min_read_rate = 0;
};

// A call that holds queued bytes, as a waiter sees it.
struct Holder {
  // Its item is finished: nothing more is queued on it.
  bool released = false;
  // In the waiter's lane.
  bool same_lane = false;
  std::size_t held = 0;
  // The bytes of its write in flight.
  std::size_t in_flight = 0;
  // Waiting time since its transport last took bytes.
  runtime::Duration stall{};
  // Its transport was seen to take bytes lately (within the window the waiter asks about).
  bool moved_during_wait = false;
};

// How long its stall may grow before a released holder is due.
runtime::Duration allowance(const Holder& holder, const UnreadRule& rule);
bool due(const Holder& holder, const UnreadRule& rule);
// The waiting time until a released holder is due (zero once it is); none for a holder never due.
std::optional<runtime::Duration> until_due(const Holder& holder, const UnreadRule& rule);

// The holders to cancel for a waiter of `cost` bytes in `lane`: due ones, oldest stall first, only
// until the waiter would be admitted with their bytes gone (their bytes leave the lane when they
// are in it). Empty when none is due, or when cancelling every due one would not admit it.
std::vector<std::size_t> to_cancel(const std::vector<Holder>& holders, const Lane& lane, std::size_t cost,
                                   const Queue& queue, const UnreadRule& rule);

// The holder a waiter names in its warning: of its own lane if any, the longest stall.
std::optional<std::size_t> blocker(const std::vector<Holder>& holders);

// The waiting-time clock: runs only while some output waits. Not thread-safe (the budget's mutex
// guards it).
class WaitingClock {
 public:
  // A waiter begins or ends its wait at `now`.
  void enter(runtime::SteadyTime now);
  void leave(runtime::SteadyTime now);
  // The waiting time so far.
  runtime::Duration read(runtime::SteadyTime now) const;
  int waiters() const { return waiters_; }

 private:
  int waiters_ = 0;
  runtime::Duration past_{};
  runtime::SteadyTime since_{};
};

}  // namespace quorvane_protocol::send_policy
