/*
 * Pure rules over snapshots: whether a lane's request is admitted and how its bytes are charged,
 * when a released call that holds bytes becomes due for cancelling and how long until then, which
 * due calls to cancel so a waiter fits, and which holder to blame for a stall. WaitingClock counts
 * time only while someone waits, so stalls are measured in waiting time rather than wall time.
 */
#include "quorvane_protocol/transport/send_policy.h"

#include <algorithm>

namespace quorvane_protocol::transport::send_policy {

// Checked in order: a request within the lane's share never counts beyond it; an empty lane may
// queue one request alone, even one larger than the bound, while the bytes beyond shares fit; free
// room under the bound goes only to a sender with no other waiter ahead.
Admission admit(const Lane& lane, std::size_t cost, const Queue& queue) {
  if (lane.held + cost <= lane.share) return Admission::kShare;
  if (lane.held == 0 && queue.beyond <= queue.bound) return Admission::kAlone;
  if (!queue.others_wait && queue.total + cost <= queue.bound) return Admission::kRoom;
  return Admission::kWait;
}

// kWait charges nothing; kAlone and kRoom count every byte beyond the share.
Charge Charge::of(Admission admission, std::size_t bytes) noexcept {
  switch (admission) {
    case Admission::kShare:
      return {bytes, 0};
    case Admission::kAlone:
      return {bytes, bytes};
    case Admission::kRoom:
      return {bytes, bytes};
    case Admission::kWait:
      break;
  }
  return {};
}

// Extra bytes follow the original charge's kind: {100,100}.more(12) gives {12,12}, while
// {100,0}.more(12) gives {12,0}.
Charge Charge::more(std::size_t extra) const noexcept {
  return {extra, beyond > 0 ? extra : 0};
}

Charge& Charge::operator+=(const Charge& other) noexcept {
  bytes += other.bytes;
  beyond += other.beyond;
  return *this;
}

Charge& Charge::operator-=(const Charge& other) noexcept {
  bytes -= other.bytes;
  beyond -= other.beyond;
  return *this;
}

// With unread_timeout 5 s, work 8,000,000 and min_read_rate 1,000,000, the allowance is 5 s + 8 s
// = 13 s; a zero rate or zero work adds nothing.
runtime::Duration allowance(const Holder& holder, const UnreadRule& rule) {
  runtime::Duration extra{};
  if (rule.min_read_rate > 0 && holder.work > 0) {
    extra = runtime::from_seconds(static_cast<double>(holder.work) / rule.min_read_rate);
  }
  return rule.unread_timeout + extra;
}

bool others_moved_a_lap(const Holder& holder) {
  return holder.others_moved >= 2 * (holder.others_pending + kLapFloor);
}

// Only a released call that still holds bytes and is not already being cancelled can be due; once
// the others have moved a lap, the plain timeout suffices.
bool due(const Holder& holder, const UnreadRule& rule) {
  if (!holder.released || holder.cancelling || holder.held.bytes == 0) return false;
  if (holder.stall >= rule.unread_timeout && others_moved_a_lap(holder)) return true;
  return holder.stall >= allowance(holder, rule);
}

std::optional<runtime::Duration> until_due(const Holder& holder, const UnreadRule& rule) {
  if (!holder.released || holder.cancelling || holder.held.bytes == 0) return std::nullopt;
  // Until the others move a lap only the slow link's allowance is known.
  const runtime::Duration limit = others_moved_a_lap(holder) ? rule.unread_timeout : allowance(holder, rule);
  // Clamped at zero, so a holder that is already due reports zero.
  return std::max(limit - holder.stall, runtime::Duration::zero());
}

namespace {

// Whether `a` has waited longer than `b`: the longer stall, then the first to hold bytes.
bool older(const Holder& a, const Holder& b) {
  if (a.stall != b.stall) return a.stall > b.stall;
  return a.began < b.began;
}

// Saturating subtraction, so a snapshot that lags never wraps below zero.
std::size_t less(std::size_t from, std::size_t by) { return from - std::min(from, by); }

}  // namespace

std::vector<std::size_t> to_cancel(const std::vector<Holder>& holders, const Lane& lane, std::size_t cost,
                                   const Queue& queue, const UnreadRule& rule) {
  std::vector<std::size_t> due_ones;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (due(holders[i], rule)) due_ones.push_back(i);
  }
  std::sort(due_ones.begin(), due_ones.end(),
            [&](std::size_t a, std::size_t b) { return older(holders[a], holders[b]); });
  // Works on copies, leaving the caller's snapshot untouched.
  Lane l = lane;
  Queue q = queue;
  auto free = [&](const Holder& holder) {
    const Charge& held = holder.held;
    if (holder.same_lane) l.held = less(l.held, held.bytes);
    q.total = less(q.total, held.bytes);
    q.beyond = less(q.beyond, held.beyond);
  };
  // What a cancel under way frees is as good as freed.
  for (const Holder& holder : holders) {
    if (holder.cancelling) free(holder);
  }
  std::vector<std::size_t> chosen;
  for (std::size_t i : due_ones) {
    // Frees the oldest due holders first and stops as soon as the request fits.
    if (admits(l, cost, q)) break;
    free(holders[i]);
    chosen.push_back(i);
  }
  // All or nothing: if cancelling every due holder still leaves no room, none is chosen.
  if (!admits(l, cost, q)) return {};
  return chosen;
}

std::optional<std::size_t> blocker(const std::vector<Holder>& holders) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Holder& h = holders[i];
    if (h.held.bytes == 0 || h.cancelling) continue;
    if (!best) {
      best = i;
      continue;
    }
    const Holder& b = holders[*best];
    // A holder of the waiter's own lane always wins over one of another lane; the age order
    // applies only within the same kind.
    if (h.same_lane != b.same_lane) {
      if (h.same_lane) best = i;
      continue;
    }
    if (older(h, b)) best = i;
  }
  return best;
}

// Only the first waiter starts the clock and only the last one stops it, so overlapping waits are
// counted once.
void WaitingClock::enter(runtime::SteadyTime now) {
  if (waiters_++ == 0) since_ = now;
}

void WaitingClock::leave(runtime::SteadyTime now) {
  if (--waiters_ == 0) past_ += std::max(now - since_, runtime::Duration::zero());
}

runtime::Duration WaitingClock::read(runtime::SteadyTime now) const {
  if (waiters_ == 0) return past_;
  return past_ + std::max(now - since_, runtime::Duration::zero());
}

// Leaves the waiter count as it is, so a wait under way keeps counting from now.
void WaitingClock::restart(runtime::SteadyTime now) {
  past_ = runtime::Duration::zero();
  since_ = now;
}

}  // namespace quorvane_protocol::transport::send_policy
