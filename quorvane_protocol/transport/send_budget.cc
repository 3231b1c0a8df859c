#include "quorvane_protocol/transport/send_budget.h"

#include <algorithm>
#include <utility>

#include "quorvane/logging.h"

namespace quorvane_protocol::transport {
namespace {

using send_policy::Admission;
using send_policy::Charge;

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

void SendBudget::notify_waiters() noexcept {
  if (waiters_.load() == 0) return;
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

send_policy::Queue SendBudget::queue(std::size_t bound, bool others_wait) const noexcept {
  return {total_.load(), bound, others_wait, beyond_.load()};
}

bool SendBudget::claim_alone(std::size_t cost, std::size_t bound) noexcept {
  // While what is beyond the shares is within the bound; the request may take it past the bound.
  // Claimed on the count itself, so that two senders never both take it past.
  std::size_t beyond = beyond_.load();
  while (beyond <= bound) {
    if (beyond_.compare_exchange_weak(beyond, beyond + cost)) return true;
  }
  return false;
}

void SendBudget::give_back(std::size_t beyond, bool locked) noexcept {
  beyond_.fetch_sub(beyond);
  // A waiter that looked meanwhile may have found the room taken. One that holds mu_ now cannot
  // have looked, and it will look again before it sleeps.
  if (!locked) notify_waiters();
}

bool SendBudget::try_acquire_locked(SendLane& lane, std::size_t cost, std::size_t bound, bool room_allowed,
                                    bool locked, Charge& charge) noexcept {
  for (;;) {
    // Within the lane's share.
    std::size_t held = lane.held_.load();
    while (held + cost <= lane.share_) {
      if (lane.held_.compare_exchange_weak(held, held + cost)) {
        note_high_water(total_.fetch_add(cost) + cost);
        charge = Charge::of(Admission::kShare, cost);
        return true;
      }
    }
    if (held != 0 || !claim_alone(cost, bound)) break;
    // Alone, if the lane still holds nothing.
    std::size_t none = 0;
    if (lane.held_.compare_exchange_strong(none, cost)) {
      note_high_water(total_.fetch_add(cost) + cost);
      charge = Charge::of(Admission::kAlone, cost);
      return true;
    }
    // Another sender of the lane came first: the claim goes back and the rules are asked again.
    give_back(cost, locked);
  }
  if (!room_allowed) return false;
  // In the free room of the bound. Counted beyond the shares before the room is taken, so that a
  // look at what is beyond the shares never finds less than is queued there.
  beyond_.fetch_add(cost);
  std::size_t total = total_.load();
  do {
    if (total + cost > bound) {
      give_back(cost, locked);
      return false;
    }
  } while (!total_.compare_exchange_weak(total, total + cost));
  lane.held_.fetch_add(cost);
  note_high_water(total + cost);
  charge = Charge::of(Admission::kRoom, cost);
  return true;
}

bool SendBudget::try_acquire(SendLane& lane, std::size_t cost, std::size_t bound, Charge& charge) noexcept {
  return try_acquire_locked(lane, cost, bound, waiters_.load() == 0, false, charge);
}

void SendBudget::charge(SendLane& lane, const Charge& extra) noexcept {
  if (extra.bytes == 0) return;
  lane.held_.fetch_add(extra.bytes);
  if (extra.beyond > 0) beyond_.fetch_add(extra.beyond);
  note_high_water(total_.fetch_add(extra.bytes) + extra.bytes);
}

void SendBudget::release(SendLane& lane, const Charge& charge) noexcept {
  if (charge.bytes == 0) return;
  // The process's counts before the lane's: a look at them never finds more queued than there is
  // (the lane's count may lag for a moment, which only makes its share look fuller).
  if (charge.beyond > 0) beyond_.fetch_sub(charge.beyond);
  total_.fetch_sub(charge.bytes);
  // A stalled period of the lane ends when it holds nothing.
  if (lane.held_.fetch_sub(charge.bytes) == charge.bytes) {
    lane.warned_.store(false);
    lane.emptied_.fetch_add(1);
  }
  // Sequentially consistent with the waiters' count: either a waiter that is about to sleep sees
  // these bytes back, or this sees the waiter and wakes it.
  notify_waiters();
}

void SendBudget::wake() noexcept {
  // What the waits' conditions read was written before this (a stop flag, the aborted items).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  notify_waiters();
}

SendBudget::Outcome SendBudget::acquire(SendLane& lane, std::size_t cost, std::size_t bound, const SendAccount* own,
                                        const Wait& wait, Charge& charge) {
  if (try_acquire(lane, cost, bound, charge)) return Outcome::kReady;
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
  return wait_locked(lock, lane, cost, bound, own, wait, [&] {
    return try_acquire_locked(lane, cost, bound, tickets_.front() == ticket, true, charge);
  });
}

SendBudget::Outcome SendBudget::wait_for_room(SendLane& lane, std::size_t cost, std::size_t bound,
                                              const SendAccount* own, const Wait& wait) {
  // A look, not a reservation: it takes no place in the line of the senders that wait.
  if (send_policy::admits({lane.held(), lane.share()}, cost, queue(bound, waiters_.load() != 0))) {
    return Outcome::kReady;
  }
  std::unique_lock lock(mu_);
  return wait_locked(lock, lane, cost, bound, own, wait, [&] {
    return send_policy::admits({lane.held(), lane.share()}, cost, queue(bound, !tickets_.empty()));
  });
}

void SendBudget::lane_enter_locked(SendLane& lane, runtime::SteadyTime now) {
  const std::uint64_t emptied = lane.emptied_.load();
  if (emptied != lane.period_) {
    lane.period_ = emptied;
    lane.waited_.restart(now);
    // What the transport took before this wait (the sockets' buffers filling) is no sign that the
    // platform reads.
    refresh_locked(now);
    lane.watched_from_ = now_waiting_;
  }
  lane.waited_.enter(now);
}

template <typename Ready>
SendBudget::Outcome SendBudget::wait_locked(std::unique_lock<std::mutex>& lock, SendLane& lane, std::size_t cost,
                                            std::size_t bound, const SendAccount* own, const Wait& wait,
                                            const Ready& ready) {
  const runtime::SteadyTime start = clock().now();
  // Counted before the first look at the room: see release().
  waiters_.fetch_add(1);
  waiting_.enter(start);
  lane_enter_locked(lane, start);
  struct Leave {
    SendBudget& budget;
    SendLane& lane;
    ~Leave() {
      const runtime::SteadyTime now = clock().now();
      lane.waited_.leave(now);
      budget.waiting_.leave(now);
      budget.waiters_.fetch_sub(1);
    }
  } leave{*this, lane};

  const runtime::SteadyTime deadline =
      wait.timeout ? runtime::deadline_after(start, runtime::from_seconds(wait.timeout->count()))
                   : runtime::SteadyTime::max();
  Outcome outcome = Outcome::kTimeout;
  // What ends the wait wins over room that comes at the same moment: a stop's cut-off of finished
  // items' calls frees room as the stop wakes the waiters, and a stopping runner must neither
  // open a call nor queue more for one.
  auto done = [&] {
    if (wait.give_up && *wait.give_up && (*wait.give_up)()) {
      outcome = Outcome::kGaveUp;
      return true;
    }
    if (ready()) {
      outcome = Outcome::kReady;
      return true;
    }
    if (own && !own->account_accepting()) {
      outcome = Outcome::kClosed;
      return true;
    }
    return false;
  };
  // What the warning about a cancelled call says of it.
  struct Cancel {
    std::shared_ptr<SendAccount> call;
    send_policy::Holder holder;
    runtime::Duration allowance;
  };
  std::vector<send_policy::Holder> holders;
  std::vector<SendAccount*> calls;
  std::vector<Cancel> cancel;
  for (runtime::SteadyTime now = start;; now = clock().now()) {
    if (done()) return outcome;
    runtime::SteadyTime wake_at = deadline;
    if (wait.unread) {
      refresh_locked(now);
      holders_locked(&lane, holders, calls);
      const send_policy::Lane lane_view{lane.held(), lane.share()};
      for (std::size_t i : send_policy::to_cancel(holders, lane_view, cost, queue(bound, false), *wait.unread)) {
        if (std::shared_ptr<SendAccount> keep = calls[i]->account_keep()) {
          calls[i]->cancelling_ = true;
          cancel.push_back({std::move(keep), holders[i], send_policy::allowance(holders[i], *wait.unread)});
        }
      }
      if (!cancel.empty()) {
        lock.unlock();
        for (const Cancel& c : cancel) {
          if (c.holder.stall < c.allowance) {
            // Unread beside others: the connection carried the others' bytes, not its.
            quorvane::logger().warning(
                "The outputs of item %s have not gone out in %.1fs while other outputs waited for room: none of "
                "its bytes moved while its connection carried %d bytes of other calls' outputs. Cancelling its "
                "call to free its %d queued bytes.",
                c.call->account_item_id(), runtime::to_seconds(c.holder.stall),
                static_cast<long long>(c.holder.others_moved), static_cast<long long>(c.holder.held.bytes));
          } else {
            // Nothing moved on a slow link: the bytes of the write in flight may have been moving
            // within a witnessed stretch.
            quorvane::logger().warning(
                "The outputs of item %s have not gone out in %.1fs while other outputs waited for room: its "
                "write of %d bytes has not completed, longer than the %.1fs allowed for the %d bytes its "
                "connection was asked to carry meanwhile. Cancelling its call to free its %d queued bytes.",
                c.call->account_item_id(), runtime::to_seconds(c.holder.stall),
                static_cast<long long>(c.holder.in_flight), runtime::to_seconds(c.allowance),
                static_cast<long long>(c.holder.work), static_cast<long long>(c.holder.held.bytes));
          }
          c.call->account_cancel(false);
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
    const std::uint64_t progress = call->account_progress();
    const bool progressed = progress != call->progress_seen_;
    call->progress_seen_ = progress;
    if (progressed) {
      call->moved_seen_ = true;
      call->moved_mark_ = now_waiting_;
    }
    if (call->account_queued().bytes == 0) {
      call->holding_ = false;
      continue;
    }
    // Calls first seen holding at one look begin in the order they were linked.
    if (!call->holding_) call->began_ = next_began_++;
    if (!call->holding_ || progressed) {
      call->holding_ = true;
      call->progress_mark_ = now_waiting_;
      call->moved_at_mark_ = call->connection_->moved();
      call->settled_at_mark_ = call->connection_->settled();
      // Read after the settled bytes: never fewer.
      const std::uint64_t pending = call->connection_->started() - call->settled_at_mark_;
      call->others_pending_at_mark_ = pending - std::min<std::uint64_t>(pending, call->account_in_flight_bytes());
    }
  }
}

void SendBudget::holders_locked(const SendLane* lane, std::vector<send_policy::Holder>& holders,
                                std::vector<SendAccount*>& calls) const {
  holders.clear();
  calls.clear();
  for (SendAccount* call = head_; call != nullptr; call = call->next_) {
    if (!call->holding_) continue;
    send_policy::Holder holder;
    holder.cancelling = call->cancelling_;
    holder.released = call->account_released();
    holder.same_lane = &call->account_lane() == lane;
    holder.held = call->account_queued();
    holder.in_flight = call->account_in_flight_bytes();
    // Read after the settled bytes at the mark: never fewer.
    const std::uint64_t started = call->connection_->started();
    holder.work = started - std::min(started, call->settled_at_mark_);
    const std::uint64_t moved = call->connection_->moved();
    holder.others_moved = moved - std::min(moved, call->moved_at_mark_);
    holder.others_pending = call->others_pending_at_mark_;
    holder.stall = now_waiting_ - call->progress_mark_;
    holder.began = call->began_;
    holder.moved = lane != nullptr && call->moved_seen_ && call->moved_mark_ > lane->watched_from_;
    holders.push_back(holder);
    calls.push_back(call);
  }
}

std::optional<SendBudget::Stall> SendBudget::blocker(SendLane& lane, const send_policy::UnreadRule& rule) {
  std::lock_guard lock(mu_);
  const runtime::SteadyTime now = clock().now();
  refresh_locked(now);
  // The lane has held nothing since it waited: its stalled period is over.
  if (lane.emptied_.load() != lane.period_) return std::nullopt;
  std::vector<send_policy::Holder> holders;
  std::vector<SendAccount*> calls;
  holders_locked(&lane, holders, calls);
  const std::optional<std::size_t> which = send_policy::blocker(holders);
  if (!which) return std::nullopt;
  const send_policy::Holder& holder = holders[*which];
  Stall stall;
  stall.waited = lane.waited_.read(now);
  // Only a call of its own lane holds a lane back: the others' fill the room it waits for.
  if (!holder.same_lane) {
    stall.own = false;
    return stall;
  }
  stall.item_id = calls[*which]->account_item_id();
  stall.released = holder.released;
  stall.moved = holder.moved;
  stall.in_flight = holder.in_flight;
  if (holder.in_flight > 0) {
    stall.writing = std::max(now - calls[*which]->account_write_began(), runtime::Duration::zero());
  }
  stall.stall = holder.stall;
  stall.until_due = send_policy::until_due(holder, rule);
  return stall;
}

void SendBudget::item_cancelled(const std::string& item_id) {
  std::vector<std::shared_ptr<SendAccount>> cancel;
  if (!item_id.empty()) {
    std::lock_guard lock(mu_);
    for (SendAccount* call = head_; call != nullptr; call = call->next_) {
      // A call whose item still runs is left to its worker, whose wait the wake() below ends. A
      // finished one goes whether its outputs are queued or all in the transport's hands.
      if (call->cancelling_ || !call->account_released() || call->account_item_id() != item_id) continue;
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

std::vector<std::shared_ptr<SendAccount>> SendBudget::calls_of(const SendLane& lane) {
  std::vector<std::shared_ptr<SendAccount>> calls;
  std::lock_guard lock(mu_);
  for (SendAccount* call = head_; call != nullptr; call = call->next_) {
    if (&call->account_lane() != &lane) continue;
    if (std::shared_ptr<SendAccount> keep = call->account_keep()) calls.push_back(std::move(keep));
  }
  return calls;
}

std::shared_ptr<SendConnection> SendBudget::link(SendAccount& account, const void* connection) {
  // Made outside the lock; used only for a call on a connection of its own.
  std::shared_ptr<SendConnection> own = connection ? nullptr : std::make_shared<SendConnection>();
  std::lock_guard lock(mu_);
  if (account.linked_) return account.connection_;
  account.linked_ = true;
  account.prev_ = tail_;
  account.next_ = nullptr;
  if (tail_) {
    tail_->next_ = &account;
  } else {
    head_ = &account;
  }
  tail_ = &account;
  account.holding_ = false;
  account.progress_seen_ = 0;
  account.moved_seen_ = false;
  account.connection_key_ = connection;
  if (connection) {
    // A connection's counts live while calls on it are linked; its channel lives as long, so its
    // address names no other channel meanwhile.
    Connection& entry = connections_[connection];
    if (!entry.counts) entry.counts = std::make_shared<SendConnection>();
    ++entry.calls;
    account.connection_ = entry.counts;
  } else {
    account.connection_ = std::move(own);
  }
  return account.connection_;
}

void SendBudget::unlink(SendAccount& account) {
  std::shared_ptr<SendConnection> counts;
  std::lock_guard lock(mu_);
  if (!account.linked_) return;
  account.linked_ = false;
  if (account.prev_) account.prev_->next_ = account.next_;
  if (account.next_) account.next_->prev_ = account.prev_;
  if (head_ == &account) head_ = account.next_;
  if (tail_ == &account) tail_ = account.prev_;
  account.prev_ = account.next_ = nullptr;
  if (account.connection_key_) {
    const auto entry = connections_.find(account.connection_key_);
    if (entry != connections_.end() && --entry->second.calls == 0) connections_.erase(entry);
  }
  counts = std::move(account.connection_);
}

}  // namespace quorvane_protocol::transport
