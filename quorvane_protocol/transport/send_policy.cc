#include "quorvane_protocol/transport/send_policy.h"

#include <algorithm>
#include <numeric>

namespace quorvane_protocol::send_policy {

Admission admit(const Lane& lane, std::size_t cost, const Queue& queue) {
  if (lane.held + cost <= lane.share) return Admission::kShare;
  if (lane.held == 0) return Admission::kAlone;
  if (!queue.others_wait && queue.total + cost <= queue.bound) return Admission::kRoom;
  return Admission::kWait;
}

runtime::Duration allowance(const Holder& holder, const UnreadRule& rule) {
  runtime::Duration extra{};
  if (rule.min_read_rate > 0 && holder.in_flight > 0) {
    extra = runtime::from_seconds(static_cast<double>(holder.in_flight) / rule.min_read_rate);
  }
  return rule.unread_timeout + extra;
}

bool due(const Holder& holder, const UnreadRule& rule) {
  return holder.released && holder.held > 0 && holder.stall >= allowance(holder, rule);
}

std::optional<runtime::Duration> until_due(const Holder& holder, const UnreadRule& rule) {
  if (!holder.released || holder.held == 0) return std::nullopt;
  const runtime::Duration left = allowance(holder, rule) - holder.stall;
  return std::max(left, runtime::Duration::zero());
}

std::vector<std::size_t> to_cancel(const std::vector<Holder>& holders, const Lane& lane, std::size_t cost,
                                   const Queue& queue, const UnreadRule& rule) {
  std::vector<std::size_t> due_ones;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (due(holders[i], rule)) due_ones.push_back(i);
  }
  std::stable_sort(due_ones.begin(), due_ones.end(),
                   [&](std::size_t a, std::size_t b) { return holders[a].stall > holders[b].stall; });
  Lane l = lane;
  Queue q = queue;
  std::vector<std::size_t> chosen;
  for (std::size_t i : due_ones) {
    if (admits(l, cost, q)) break;
    const Holder& h = holders[i];
    if (h.same_lane) l.held -= std::min(l.held, h.held);
    q.total -= std::min(q.total, h.held);
    chosen.push_back(i);
  }
  if (!admits(l, cost, q)) return {};
  return chosen;
}

std::optional<std::size_t> blocker(const std::vector<Holder>& holders) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Holder& h = holders[i];
    if (h.held == 0) continue;
    if (!best) {
      best = i;
      continue;
    }
    const Holder& b = holders[*best];
    if (h.same_lane != b.same_lane) {
      if (h.same_lane) best = i;
      continue;
    }
    if (h.stall > b.stall) best = i;
  }
  return best;
}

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

}  // namespace quorvane_protocol::send_policy
