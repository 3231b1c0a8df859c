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
//   waiting time since its bytes were last seen to move (or since it began to hold bytes); that
//   moment is its mark.
// - Moving: the transport took a whole write of the call. gRPC tells of nothing finer: its
//   transport lets go of a write's bytes only once it has written all it may of them to the
//   connection, and a platform whose gRPC reads a call grants it the window its whole message
//   needs, so a write that the platform reads goes to the connection as one. A platform that does
//   not read a call stops its bytes within the call's flow-control window, while the other calls
//   of its connection go on.
//
// Admission. A request of `cost` bytes from a lane holding `held` bytes is queued at once when
//   - share: it fits in the lane's share, held + cost <= share; or
//   - alone: the lane holds nothing, and what is queued beyond the shares is within the bound
//     without it (the one request that takes it past the bound may be of any size: an output larger
//     than the room is never stuck, and one poll's output alone, unread, never keeps another
//     poll's output larger than the room from going); or
//   - free room: it fits in the bound, total + cost <= B, and no other output waits for room
//     (once one waits, later ones queue behind it, so that an output larger than what is free is
//     not starved by smaller ones).
// Otherwise it waits. One lane whose platform does not read holds back only its own outputs and
// what it holds beyond its share: the other lanes keep their shares, and their outputs larger than
// a share go beside its output alone as long as the room beyond the shares is not spent. What is
// queued thus stays within the bound plus each lane's share plus one output (of any size): at the
// defaults, 32 MiB + 32 MiB + that output, however many polls there are.
//
// Finished calls that the platform does not read. While an output waits, a call whose item is
// finished (its owner let go of it) and that holds queued bytes is due once either
//   - unread beside others: its stall reaches unread_timeout while the other calls of its
//     connection moved two laps: twice what they had pending on it at the call's mark and
//     kLapFloor more. The transport writes the connection in passes that take from each call in
//     turn what its flow-control window lets through, and a platform that reads a call grants it
//     the window its whole message needs: before the others move more than what they had pending,
//     a call that the platform reads has come round and gone out whole, whatever its size. One
//     whose bytes do not move while the others' do is not read; or
//   - the link is slow: its stall reaches
//         unread_timeout + work / min_read_rate,
//     where `work` is the bytes started on its connection now minus the bytes settled on it at
//     the call's mark: everything the link was asked to carry since the call last moved, its own
//     write included. The calls on one connection share its link, so `min_read_rate` is the pace
//     of the whole link: on a link that carries at least min_read_rate nothing is given up this
//     way, however many polls write at once (each of P polls writing at once may then get only
//     min_read_rate / P: at the default 64 KiB/s, 16 KiB/s each for 4 polls). This is the rule
//     for a connection on which nothing moves: a platform that reads none of the calls.
// The due calls are cancelled oldest stall first (on equal stalls, the one that began to hold
// bytes first), and only until the waiting output would be queued; what the calls already being
// cancelled hold counts as freed (their bytes leave once their end is in), so a waiter never
// cancels more while those are on their way out. A call whose item still runs is never cancelled
// here: its own sender feels the back-pressure.
//
// What a waiter says. A waiter that has waited one receive budget warns once per stalled period of
// its lane (the period ends when the lane holds nothing), naming the call of its own lane that
// holds it back (the longest stall) and when that call will be given up unless its outputs go
// out; a lane that holds nothing names no call of another lane (its output waits for the room that
// the other lanes' outputs fill). It says only what was measured, never that the platform does not
// read: "slowly" only when a write of that call was seen to complete during the lane's wait;
// otherwise that the call's write has not completed, and since when (a slow link that the platform
// reads all the time looks the same as a platform that reads nothing).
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
  // The bytes queued beyond the shares.
  std::size_t beyond = 0;
};

enum class Admission {
  kWait,   // no rule admits it
  kShare,  // it fits in its lane's share
  kAlone,  // its lane holds nothing, and what is beyond the shares is within the bound
  kRoom,   // the bound's free room, with no one waiting ahead
};

Admission admit(const Lane& lane, std::size_t cost, const Queue& queue);
inline bool admits(const Lane& lane, std::size_t cost, const Queue& queue) {
  return admit(lane, cost, queue) != Admission::kWait;
}

// What queued requests take from the budget: their bytes, and of them those queued beyond the
// shares. Plain value.
struct Charge {
  std::size_t bytes = 0;
  std::size_t beyond = 0;

  // The charge of `bytes` bytes admitted by `admission` (none for kWait).
  static Charge of(Admission admission, std::size_t bytes) noexcept;
  // `bytes` more bytes of the same kind as this charge (a block a little larger than its request).
  Charge more(std::size_t bytes) const noexcept;
  Charge& operator+=(const Charge& other) noexcept;
  Charge& operator-=(const Charge& other) noexcept;
  bool operator==(const Charge&) const = default;
};

// What a lap adds to what the others had pending at a call's mark (a lap when nothing was).
inline constexpr std::uint64_t kLapFloor = std::uint64_t{1} << 20;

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
  // The bytes the other calls of its connection had pending on it at its mark (started and not
  // settled), and those they were seen to move since.
  std::uint64_t others_pending = 0;
  std::uint64_t others_moved = 0;
  // A write of it completed during the waiter's wait.
  bool moved = false;
  // A waiter has already cancelled it: its bytes leave once its end is in. Counted as freed, never
  // due again, never named.
  bool cancelling = false;
};

// How long its stall may grow before a released holder is due as on a slow link.
runtime::Duration allowance(const Holder& holder, const UnreadRule& rule);
// Whether the other calls of its connection moved two laps since the holder last moved.
bool others_moved_a_lap(const Holder& holder);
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
