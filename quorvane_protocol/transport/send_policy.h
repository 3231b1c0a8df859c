// Internal header: not installed; runner programs include only the public headers (README, "Layout").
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
// - Beyond the shares: the bytes of the requests queued by the alone or the free-room rule below.
// - A connection: the grpc::Channel a call runs on, one HTTP/2 connection that all the calls on it
//   share. The budget counts, per connection, the bytes of the writes started on it and of those
//   settled on it (completed, or ended by their call's end).
// - Waiting time: a clock that runs only while some output waits for room. A call's stall is the
//   waiting time since its transport last completed a write of it (or since it began to hold
//   bytes); that moment is its mark.
//
// Admission. A request of `cost` bytes from a lane holding `held` bytes is queued at once when
//   - share: it fits in the lane's share, held + cost <= share; or
//   - alone: the lane holds nothing, and what is queued beyond the shares stays within the bound
//     with it, or no other request queued alone is held (so one output larger than the bound is
//     never stuck); or
//   - free room: it fits in the bound, total + cost <= B, and no other output waits for room
//     (once one waits, later ones queue behind it, so that an output larger than what is free is
//     not starved by smaller ones).
// Otherwise it waits. One lane whose platform does not read holds back only its own outputs and
// what it holds beyond its share: the other lanes keep their shares. What is queued thus stays
// within the bound plus each lane's share plus one output queued alone (of any size, larger than
// the bound too): at the defaults, 32 MiB + 32 MiB + that output, however many polls there are.
//
// Finished calls that the platform does not read. While an output waits, a call whose item is
// finished (its owner let go of it) and that holds queued bytes is due once its stall reaches
//     unread_timeout + work / min_read_rate,
// where `work` is the bytes started on its connection now minus the bytes settled on it at the
// call's mark: everything the link was asked to carry since the call last progressed, its own
// write included. gRPC tells of a call's progress only when a whole write completes, and the calls
// on one connection share its link: a write's allowance grows with the bytes in flight beside it,
// and bytes that other writes put through the link count as link time this call had to share. So
// `min_read_rate` is the pace of the whole link: on a link that carries at least min_read_rate
// nothing is given up, however many polls write at once (each of P polls writing at once may then
// get only min_read_rate / P: at the default 64 KiB/s, 16 KiB/s each for 4 polls). The due calls
// are cancelled oldest stall first (on equal stalls, the one that began to hold bytes first), and
// only until the waiting output would be queued; what the calls already being cancelled hold counts
// as freed (their bytes leave once their end is in), so a waiter never cancels more while those
// are on their way out. A call whose item still runs is never cancelled
// here: its own sender feels the back-pressure.
// Known consequence: a call that the platform truly does not read, on a connection that keeps
// carrying other calls' bytes faster than min_read_rate, is not given up by this rule (its bytes
// may be moving, and gRPC does not tell); its call's deadline ends it.
//
// What a waiter says. A waiter that has waited one receive budget warns once per stalled period of
// its lane (the period ends when the lane holds nothing), naming the call that holds it back (a call
// of its own lane with the longest stall, else the process's), the time the lane has waited, and
// when that call will be given up unless the platform takes it. It says "slowly" only when a write
// of that call was seen to complete during the lane's wait; otherwise it says only that the call's
// write has not completed: its bytes may be moving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol::transport::send_policy {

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
  // The bytes queued beyond the shares, and of them those queued alone.
  std::size_t beyond = 0;
  std::size_t alone = 0;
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

// What queued requests take from the budget: their bytes, and of them those queued beyond the
// shares and those queued alone. Plain value.
struct Charge {
  std::size_t bytes = 0;
  std::size_t beyond = 0;
  std::size_t alone = 0;

  // The charge of `bytes` bytes admitted by `admission` (none for kWait).
  static Charge of(Admission admission, std::size_t bytes) noexcept;
  // `bytes` more bytes of the same kind as this charge (a block a little larger than its request).
  Charge more(std::size_t bytes) const noexcept;
  Charge& operator+=(const Charge& other) noexcept;
  Charge& operator-=(const Charge& other) noexcept;
  bool operator==(const Charge&) const = default;
};

struct UnreadRule {
  runtime::Duration unread_timeout{};
  // Bytes per second: the slowest pace of a link on which nothing is given up; zero: no allowance.
  double min_read_rate = 0;
};

// A call that holds queued bytes, as a waiter sees it.
struct Holder {
  // Its item is finished: nothing more is queued on it.
  bool released = false;
  // In the waiter's lane.
  bool same_lane = false;
  // What its queued requests take from the budget.
  Charge held;
  // The bytes of its write in flight.
  std::size_t in_flight = 0;
  // The bytes its connection was asked to carry since its mark (see above).
  std::uint64_t work = 0;
  // Waiting time since its mark.
  runtime::Duration stall{};
  // When it began to hold bytes, as an order: the smaller began first.
  std::uint64_t began = 0;
  // A write of it completed during the waiter's wait.
  bool moved = false;
  // A waiter has already cancelled it: its bytes leave once its end is in. Counted as freed, never
  // due again, never named.
  bool cancelling = false;
};

// How long its stall may grow before a released holder is due.
runtime::Duration allowance(const Holder& holder, const UnreadRule& rule);
bool due(const Holder& holder, const UnreadRule& rule);
// The waiting time until a released holder is due (zero once it is), as things stand (more work on
// its connection puts it off); none for a holder never due.
std::optional<runtime::Duration> until_due(const Holder& holder, const UnreadRule& rule);

// The holders to cancel for a waiter of `cost` bytes in `lane`: due ones, oldest stall first (then
// the first to hold bytes), only until the waiter would be admitted with their bytes gone (their
// bytes leave the lane when they are in it). The bytes of the holders being cancelled already count
// as gone. Empty when none is due, when those being cancelled already make room, or when cancelling
// every due one would not admit it.
std::vector<std::size_t> to_cancel(const std::vector<Holder>& holders, const Lane& lane, std::size_t cost,
                                   const Queue& queue, const UnreadRule& rule);

// The holder a waiter names in its warning: of its own lane if any, the longest stall (then the
// first to hold bytes).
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
  // Counts from zero again at `now`, the waiters inside staying in.
  void restart(runtime::SteadyTime now);
  int waiters() const { return waiters_; }

 private:
  int waiters_ = 0;
  runtime::Duration past_{};
  runtime::SteadyTime since_{};
};

}  // namespace quorvane_protocol::transport::send_policy
