/*
 * Keeps one process-wide count of reserved bytes, which senders take without a lock through a
 * compare-and-swap and give back with release(). Only a sender whose bytes do not fit takes mu_
 * and sleeps on cv_ in wait_locked(). Because release() and wake() notify only when waiters_ is
 * nonzero, a waiter registers before it first checks for room. While it waits, a sender may scan
 * the mu_-guarded intrusive list of linked accounts for released calls whose writes-taken count
 * has not moved for unread_call_timeout, and cancels them after dropping the lock.
 */
#include "quorvane_protocol/send_budget.h"

#include <algorithm>
#include <utility>

#include "quorvane/logging.h"

namespace quorvane_protocol {
namespace {

runtime::Clock& clock() { return runtime::real_clock(); }

}  // namespace

SendBudget& SendBudget::instance() {
  // Allocated and never deleted, so no destructor runs at process exit.
  static SendBudget* budget = new SendBudget();
  return *budget;
}

bool SendBudget::try_acquire(std::size_t cost, std::size_t limit) noexcept {
  std::size_t total = total_.load();
  // A failed compare_exchange_weak reloads `total`, so fits() is checked again against the newest
  // count. With total 0, cost 10 MB and limit 1 MB, the bytes are admitted because nothing is
  // queued.
  do {
    if (!fits(total, cost, limit)) return false;
  } while (!total_.compare_exchange_weak(total, total + cost));
  // `now` is the total right after this reservation. The high-water mark only rises, through a
  // relaxed CAS loop that retries while `now` is still above it.
  const std::size_t now = total + cost;
  std::size_t high = high_water_.load(std::memory_order_relaxed);
  while (now > high && !high_water_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return true;
}

void SendBudget::release(std::size_t cost) noexcept {
  if (cost == 0) return;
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

SendBudget::Outcome SendBudget::acquire(std::size_t cost, std::size_t limit, const SendAccount* own,
                                        const Wait& wait) {
  if (try_acquire(cost, limit)) return Outcome::kReady;
  std::unique_lock lock(mu_);
  return wait_locked(lock, own, wait, [&] { return try_acquire(cost, limit); });
}

SendBudget::Outcome SendBudget::wait_for_room(std::size_t cost, std::size_t limit, const SendAccount* own,
                                              const Wait& wait) {
  // Reserves nothing, so a later try_acquire() by this caller may still fail if others take the
  // room first.
  if (fits(total_.load(), cost, limit)) return Outcome::kReady;
  std::unique_lock lock(mu_);
  return wait_locked(lock, own, wait, [&] { return fits(total_.load(), cost, limit); });
}

template <typename Ready>
SendBudget::Outcome SendBudget::wait_locked(std::unique_lock<std::mutex>& lock, const SendAccount* own,
                                            const Wait& wait, const Ready& ready) {
  // Counted before the first look at the room: see release().
  waiters_.fetch_add(1);
  // Decrements waiters_ on every exit, including an exception thrown out of the wait.
  struct Leave {
    std::atomic<int>& waiters;
    ~Leave() { waiters.fetch_sub(1); }
  } leave{waiters_};

  const runtime::SteadyTime start = clock().now();
  const runtime::SteadyTime deadline =
      wait.timeout ? runtime::deadline_after(start, runtime::from_seconds(wait.timeout->count()))
                   : runtime::SteadyTime::max();
  const std::optional<runtime::Duration> unread_timeout =
      wait.unread_call_timeout ? std::optional(runtime::from_seconds(wait.unread_call_timeout->count()))
                               : std::nullopt;
  Outcome outcome = Outcome::kTimeout;
  // Readiness is tested first, so in acquire() a successful reservation wins over kClosed or
  // kGaveUp when several hold at once.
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
  std::vector<std::shared_ptr<SendAccount>> unread;
  // Each pass sets wake_at to the earlier of the deadline and the next unread call's due time.
  // After cancelling with the lock dropped, the loop rescans at a fresh `now`.
  for (runtime::SteadyTime now = start;; now = clock().now()) {
    runtime::SteadyTime wake_at = deadline;
    if (unread_timeout) {
      wake_at = std::min(wake_at, find_unread_locked(now, *unread_timeout, unread));
      if (!unread.empty()) {
        lock.unlock();
        cancel_unread(unread, *unread_timeout);
        lock.lock();
        continue;
      }
    }
    if (clock().wait_until(lock, cv_, wake_at, done)) return outcome;
    // The wait ended at wake_at without readiness. If that was the deadline, the wait times out.
    // Otherwise an unread call came due, and the next pass picks it up.
    if (wake_at == deadline) return Outcome::kTimeout;
  }
}

runtime::SteadyTime SendBudget::find_unread_locked(runtime::SteadyTime now, runtime::Duration timeout,
                                                   std::vector<std::shared_ptr<SendAccount>>& to_cancel) {
  runtime::SteadyTime next = runtime::SteadyTime::max();
  for (SendAccount* call = head_; call != nullptr; call = call->next_) {
    if (call->cancelling_) continue;
    // A call its owner still holds, or one with nothing queued, has its unread timer cleared.
    if (!call->account_released() || call->account_queued_bytes() == 0) {
      call->unread_since_.reset();
      continue;
    }
    const std::uint64_t taken = call->account_writes_taken();
    // The timer restarts whenever progress was made: if writes taken went from 3 to 5 since the
    // last scan, unread_since_ becomes `now`.
    if (!call->unread_since_ || taken != call->unread_writes_taken_) {
      call->unread_since_ = now;
      call->unread_writes_taken_ = taken;
    }
    const runtime::SteadyTime due = runtime::deadline_after(*call->unread_since_, timeout);
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    // A call whose keep reference is empty is skipped and left unmarked. cancelling_ stops later
    // scans from cancelling a marked call a second time.
    if (std::shared_ptr<SendAccount> keep = call->account_keep()) {
      call->cancelling_ = true;
      to_cancel.push_back(std::move(keep));
    }
  }
  return next;
}

void SendBudget::cancel_unread(std::vector<std::shared_ptr<SendAccount>>& calls, runtime::Duration timeout) {
  for (std::shared_ptr<SendAccount>& call : calls) {
    quorvane::logger().warning(
        "Platform is not reading the outputs of item %s: it took none of them for %.1fs while other outputs "
        "waited for room. Cancelling its call to free its %d queued bytes.",
        call->account_item_id(), runtime::to_seconds(timeout), static_cast<long long>(call->account_queued_bytes()));
    call->account_cancel();
  }
  // Dropped here, outside the lock: the last reference to a call may go with it.
  calls.clear();
}

void SendBudget::link(SendAccount& account) {
  std::lock_guard lock(mu_);
  // A second link() is ignored, which keeps the list from pointing at the same call twice.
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

std::string SendBudget::largest_holder_item_id() const {
  std::lock_guard lock(mu_);
  const SendAccount* largest = nullptr;
  std::size_t most = 0;
  for (const SendAccount* call = head_; call != nullptr; call = call->next_) {
    const std::size_t bytes = call->account_queued_bytes();
    // Strict comparison: calls holding zero bytes are never chosen, and on a tie the call nearer
    // the head, the more recently linked one, is kept.
    if (bytes > most) {
      most = bytes;
      largest = call;
    }
  }
  return largest ? largest->account_item_id() : std::string();
}

}  // namespace quorvane_protocol
