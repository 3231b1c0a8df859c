#include "quorvane_protocol/transport/send_budget.h"

#include <algorithm>
#include <utility>

#include "quorvane/logging.h"

namespace quorvane_protocol {
namespace {

runtime::Clock& clock() { return runtime::real_clock(); }

}  // namespace

SendBudget& SendBudget::instance() {
  static SendBudget* budget = new SendBudget();
  return *budget;
}

const std::shared_ptr<SendLane>& SendBudget::default_lane() {
  static auto* lane = new std::shared_ptr<SendLane>(std::make_shared<SendLane>(0));
  return *lane;
}

void SendBudget::note_high_water(std::size_t now) noexcept {
  std::size_t high = high_water_.load(std::memory_order_relaxed);
  while (now > high && !high_water_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

bool SendBudget::try_acquire_locked(SendLane& lane, std::size_t cost, std::size_t bound, bool room_allowed) noexcept {
  // Within the lane's share, or alone in the lane.
  std::size_t held = lane.held_.load();
  while (held + cost <= lane.share_ || held == 0) {
    if (lane.held_.compare_exchange_weak(held, held + cost)) {
      note_high_water(total_.fetch_add(cost) + cost);
      return true;
    }
  }
  if (!room_allowed) return false;
  // In the free room of the bound.
  std::size_t total = total_.load();
  do {
    if (total + cost > bound) return false;
  } while (!total_.compare_exchange_weak(total, total + cost));
  lane.held_.fetch_add(cost);
  note_high_water(total + cost);
  return true;
}

bool SendBudget::try_acquire(SendLane& lane, std::size_t cost, std::size_t bound) noexcept {
  return try_acquire_locked(lane, cost, bound, waiters_.load() == 0);
}

void SendBudget::charge(SendLane& lane, std::size_t cost) noexcept {
  if (cost == 0) return;
  lane.held_.fetch_add(cost);
  note_high_water(total_.fetch_add(cost) + cost);
}

void SendBudget::release(SendLane& lane, std::size_t cost) noexcept {
  if (cost == 0) return;
  // A stalled period of the lane ends when it holds nothing.
  if (lane.held_.fetch_sub(cost) == cost) {
    lane.warned_.store(false);
    lane.period_ended_.store(true);
  }
  // Sequentially consistent with the waiters' count: either a waiter that is about to sleep sees
  // these bytes back, or this sees the waiter and wakes it.
  total_.fetch_sub(cost);
  if (waiters_.load() == 0) return;
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void SendBudget::wake() noexcept {
  // What the waits' conditions read was written before this (a stop flag, the aborted items).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load() == 0) return;
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

SendBudget::Outcome SendBudget::acquire(SendLane& lane, std::size_t cost, std::size_t bound, const SendAccount* own,
                                        const Wait& wait) {
  if (try_acquire(lane, cost, bound)) return Outcome::kReady;
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  tickets_.push_back(ticket);
  struct Leave {
    std::deque<std::uint64_t>& tickets;
    std::uint64_t ticket;
    std::condition_variable& cv;
    ~Leave() {
      const bool was_first = tickets.front() == ticket;
      tickets.erase(std::find(tickets.begin(), tickets.end(), ticket));
      // The next in line may use the room now.
      if (was_first && !tickets.empty()) cv.notify_all();
    }
  } leave{tickets_, ticket, cv_};
  return wait_locked(lock, lane, cost, bound, own, wait,
                     [&] { return try_acquire_locked(lane, cost, bound, tickets_.front() == ticket); });
}

SendBudget::Outcome SendBudget::wait_for_room(SendLane& lane, std::size_t cost, std::size_t bound,
                                              const SendAccount* own, const Wait& wait) {
  // A look, not a reservation: it takes no place in the line of the senders that wait.
  if (send_policy::admits({lane.held(), lane.share()}, cost, {total_.load(), bound, waiters_.load() != 0})) {
    return Outcome::kReady;
  }
  std::unique_lock lock(mu_);
  return wait_locked(lock, lane, cost, bound, own, wait, [&] {
    return send_policy::admits({lane.held(), lane.share()}, cost, {total_.load(), bound, !tickets_.empty()});
  });
}

template <typename Ready>
SendBudget::Outcome SendBudget::wait_locked(std::unique_lock<std::mutex>& lock, SendLane& lane, std::size_t cost,
                                            std::size_t bound, const SendAccount* own, const Wait& wait,
                                            const Ready& ready) {
  const runtime::SteadyTime start = clock().now();
  // Counted before the first look at the room: see release().
  waiters_.fetch_add(1);
  waiting_.enter(start);
  struct Leave {
    SendBudget& budget;
    ~Leave() {
      budget.waiting_.leave(clock().now());
      budget.waiters_.fetch_sub(1);
    }
  } leave{*this};

  const runtime::SteadyTime deadline =
      wait.timeout ? runtime::deadline_after(start, runtime::from_seconds(wait.timeout->count()))
                   : runtime::SteadyTime::max();
  Outcome outcome = Outcome::kTimeout;
  auto done = [&] {
    if (ready()) {
      outcome = Outcome::kReady;
      return true;
    }
    if (own && !own->account_accepting()) {
      outcome = Outcome::kClosed;
      return true;
    }
    if (wait.give_up && *wait.give_up && (*wait.give_up)()) {
      outcome = Outcome::kGaveUp;
      return true;
    }
    return false;
  };
  std::vector<send_policy::Holder> holders;
  std::vector<SendAccount*> calls;
  std::vector<std::pair<std::shared_ptr<SendAccount>, runtime::Duration>> cancel;
  for (runtime::SteadyTime now = start;; now = clock().now()) {
    if (done()) return outcome;
    runtime::SteadyTime wake_at = deadline;
    if (wait.unread) {
      refresh_locked(now);
      holders_locked(&lane, runtime::Duration::zero(), 0, holders, calls);
      const send_policy::Lane lane_view{lane.held(), lane.share()};
      const send_policy::Queue queue{total_.load(), bound, false};
      for (std::size_t i : send_policy::to_cancel(holders, lane_view, cost, queue, *wait.unread)) {
        if (std::shared_ptr<SendAccount> keep = calls[i]->account_keep()) {
          calls[i]->cancelling_ = true;
          cancel.emplace_back(std::move(keep), send_policy::allowance(holders[i], *wait.unread));
        }
      }
      if (!cancel.empty()) {
        lock.unlock();
        for (auto& [call, waited] : cancel) {
          quorvane::logger().warning(
              "Platform is not reading the outputs of item %s: it took none of them for %.1fs while other outputs "
              "waited for room. Cancelling its call to free its %d queued bytes.",
              call->account_item_id(), runtime::to_seconds(waited),
              static_cast<long long>(call->account_queued_bytes()));
          call->account_cancel(false);
        }
        // Dropped here, outside the lock: the last reference to a call may go with it.
        cancel.clear();
        lock.lock();
        continue;
      }
      // The waiting time runs at the real clock's pace while this waits.
      for (const send_policy::Holder& holder : holders) {
        if (std::optional<runtime::Duration> left = send_policy::until_due(holder, *wait.unread)) {
          wake_at = std::min(wake_at, runtime::deadline_after(now, *left + std::chrono::milliseconds(1)));
        }
      }
    }
    if (clock().wait_until(lock, cv_, wake_at, done)) return outcome;
    if (wake_at == deadline) return Outcome::kTimeout;
  }
}

void SendBudget::refresh_locked(runtime::SteadyTime now) {
  now_waiting_ = waiting_.read(now);
  for (SendAccount* call = head_; call != nullptr; call = call->next_) {
    if (call->account_queued_bytes() == 0) {
      call->holding_ = false;
      continue;
    }
    const std::uint64_t taken = call->account_bytes_taken();
    if (call->holding_ && taken != call->bytes_seen_) {
      call->moved_seen_ = true;
      call->moved_mark_ = now_waiting_;
    }
    if (!call->holding_ || taken != call->bytes_seen_) {
      call->holding_ = true;
      call->bytes_seen_ = taken;
      call->progress_mark_ = now_waiting_;
    }
  }
}

void SendBudget::holders_locked(const SendLane* lane, runtime::Duration window, double min_read_rate,
                                std::vector<send_policy::Holder>& holders, std::vector<SendAccount*>& calls) const {
  holders.clear();
  calls.clear();
  for (SendAccount* call = head_; call != nullptr; call = call->next_) {
    if (call->cancelling_ || !call->holding_) continue;
    send_policy::Holder holder;
    holder.released = call->account_released();
    holder.same_lane = &call->account_lane() == lane;
    holder.held = call->account_queued_bytes();
    holder.in_flight = call->account_in_flight_bytes();
    holder.stall = now_waiting_ - call->progress_mark_;
    runtime::Duration span = window;
    if (min_read_rate > 0 && holder.in_flight > 0) {
      span += runtime::from_seconds(static_cast<double>(holder.in_flight) / min_read_rate);
    }
    holder.moved_during_wait = call->moved_seen_ && now_waiting_ - call->moved_mark_ <= span &&
                               (lane == nullptr || call->moved_mark_ > lane->watched_from_);
    holders.push_back(holder);
    calls.push_back(call);
  }
}

SendBudget::Stall SendBudget::blocker(SendLane& lane, std::chrono::duration<double> window,
                                      double min_read_rate) {
  std::lock_guard lock(mu_);
  refresh_locked(clock().now());
  if (lane.period_ended_.exchange(false)) lane.watched_from_ = now_waiting_;
  std::vector<send_policy::Holder> holders;
  std::vector<SendAccount*> calls;
  holders_locked(&lane, runtime::from_seconds(window.count()), min_read_rate, holders, calls);
  const std::optional<std::size_t> which = send_policy::blocker(holders);
  if (!which) return {};
  const send_policy::Holder& holder = holders[*which];
  runtime::Duration span = runtime::from_seconds(window.count());
  if (min_read_rate > 0 && holder.in_flight > 0) {
    span += runtime::from_seconds(static_cast<double>(holder.in_flight) / min_read_rate);
  }
  return {calls[*which]->account_item_id(), holder.moved_during_wait, holder.moved_during_wait || holder.stall >= span};
}

void SendBudget::item_cancelled(const std::string& item_id) {
  std::vector<std::shared_ptr<SendAccount>> cancel;
  if (!item_id.empty()) {
    std::lock_guard lock(mu_);
    for (SendAccount* call = head_; call != nullptr; call = call->next_) {
      // A call whose item still runs is left to its worker, whose wait the wake() below ends.
      if (call->cancelling_ || !call->account_released() || call->account_queued_bytes() == 0 ||
          call->account_item_id() != item_id) {
        continue;
      }
      if (std::shared_ptr<SendAccount> keep = call->account_keep()) {
        call->cancelling_ = true;
        cancel.push_back(std::move(keep));
      }
    }
  }
  for (const std::shared_ptr<SendAccount>& call : cancel) call->account_cancel(true);
  // Dropped outside the lock: the last reference to a call may go with it.
  cancel.clear();
  wake();
}

void SendBudget::link(SendAccount& account) {
  std::lock_guard lock(mu_);
  if (account.linked_) return;
  account.linked_ = true;
  account.prev_ = nullptr;
  account.next_ = head_;
  if (head_) head_->prev_ = &account;
  head_ = &account;
}

void SendBudget::unlink(SendAccount& account) {
  std::lock_guard lock(mu_);
  if (!account.linked_) return;
  account.linked_ = false;
  if (account.prev_) account.prev_->next_ = account.next_;
  if (account.next_) account.next_->prev_ = account.prev_;
  if (head_ == &account) head_ = account.next_;
  account.prev_ = account.next_ = nullptr;
}

}  // namespace quorvane_protocol
