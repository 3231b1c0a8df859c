// The process's accounting of the bytes that bounded work calls hold queued for the platform, and
// the waits for room. Who may queue, who waits, which finished call is cancelled and what a waiter
// says are the rules of send_policy.h; this file keeps the bytes, the calls and the waits.
//
// Every call opened with a bound belongs to a lane (SendLane: one poll's calls; calls opened
// without one share a lane whose share is zero) and takes the bytes of each request it queues from
// its lane and from one process-wide total, giving them back once the transport has taken the
// request or the call has dropped it. Calls that have ended, or whose owner has dropped them with
// requests still queued, hold their bytes until those go out or the call ends.
//
// Threads: every member is safe to call from any thread. Reserving and giving back bytes take no
// lock while the bytes fit and nobody waits; waits take the budget's mutex. Lock order: the
// budget's mutex may be held while a call's own mutex is taken (inside SendAccount's members),
// never the reverse, and no gRPC operation runs under it.
//
// A wait returns kReady when the bytes are admitted (acquire() has then reserved them), kClosed as
// soon as the waiter's own call no longer accepts requests, kGaveUp as soon as the waiter's
// give_up() holds (whoever makes it true calls wake(): the runner's stop, a forced stop and the
// abort path do), and kTimeout at the end of its time. On the thread that started the runner a
// wait may throw runtime::KeyboardInterrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/transport/send_policy.h"

namespace quorvane_protocol {

class SendBudget;

// What one poll holds queued (see send_policy.h). Shared by the poll and its calls: a finished call
// keeps its lane alive until its bytes are gone.
class SendLane {
 public:
  explicit SendLane(std::size_t share) : share_(share) {}
  SendLane(const SendLane&) = delete;
  SendLane& operator=(const SendLane&) = delete;

  std::size_t share() const noexcept { return share_; }
  std::size_t held() const noexcept { return held_.load(); }

  // True the first time it is asked in a stalled period of the lane (until the lane holds nothing
  // again): a waiter warns once per period.
  bool first_warning() noexcept { return !warned_.exchange(true); }
  bool warned() const noexcept { return warned_.load(); }

 private:
  friend class SendBudget;
  const std::size_t share_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> warned_{false};
  // Set when the lane holds nothing: the next look at its stall starts a new period.
  std::atomic<bool> period_ended_{true};
  // Guarded by the budget's mutex: the waiting time from which a look at its stall counts the
  // bytes taken as evidence of a slow reader.
  runtime::Duration watched_from_{};
};

// A bounded call as the budget sees it. The call links itself with SendBudget::link() while it may
// hold bytes (from its start until its end) and answers the budget's questions; the budget calls
// these members with its mutex held, except account_cancel().
class SendAccount {
 public:
  // The bytes the call holds queued, and those of its write in flight.
  virtual std::size_t account_queued_bytes() const = 0;
  virtual std::size_t account_in_flight_bytes() const = 0;
  // Whether the call still accepts requests.
  virtual bool account_accepting() const = 0;
  // Whether the call's owner has let go of it: nothing more will be queued on it.
  virtual bool account_released() const = 0;
  // The bytes of its requests the transport has taken so far.
  virtual std::uint64_t account_bytes_taken() const = 0;
  // The item whose outputs the call carries; empty when none was named.
  virtual std::string account_item_id() const = 0;
  virtual const SendLane& account_lane() const = 0;
  // A reference that keeps the call alive after the budget's mutex is released; empty once the
  // call is going away.
  virtual std::shared_ptr<SendAccount> account_keep() = 0;
  // Cancels the call (its queued bytes come back as it ends), quietly when `quiet` (no report of
  // the loss: its item was cancelled). Called without the budget's mutex.
  virtual void account_cancel(bool quiet) = 0;

 protected:
  SendAccount() = default;
  ~SendAccount() = default;

 private:
  friend class SendBudget;
  // Guarded by the budget's mutex.
  SendAccount* prev_ = nullptr;
  SendAccount* next_ = nullptr;
  bool linked_ = false;
  // Whether it held bytes when last seen, the bytes taken then, and the waiting time at which its
  // transport last took bytes (or it began to hold them).
  bool holding_ = false;
  std::uint64_t bytes_seen_ = 0;
  runtime::Duration progress_mark_{};
  // Whether the transport was seen to take bytes of it while it held some, and the waiting time
  // at which it last was.
  bool moved_seen_ = false;
  runtime::Duration moved_mark_{};
  bool cancelling_ = false;
};

class SendBudget {
 public:
  enum class Outcome { kReady, kClosed, kTimeout, kGaveUp };

  struct Wait {
    // How long to wait; none: as long as it takes.
    std::optional<std::chrono::duration<double>> timeout;
    // Ends the wait with kGaveUp once it holds. Evaluated with the budget's mutex held: it must not
    // send or wait. May be null.
    const std::function<bool()>* give_up = nullptr;
    // While this waits, due finished calls are cancelled (send_policy.h); none: never.
    std::optional<send_policy::UnreadRule> unread;
  };

  // Who holds a waiter of a lane back (send_policy::blocker).
  struct Stall {
    std::string item_id;
    // Its transport took bytes within the window asked about, since the watch began.
    bool slow = false;
    // Whether that is known: it took bytes within the window, or it has been watched for the
    // whole window without taking any.
    bool known = false;
  };

  // The process's budget. Never destroyed: a call may end while the process exits.
  static SendBudget& instance();

  // The lane of the calls opened without one: its share is zero.
  static const std::shared_ptr<SendLane>& default_lane();

  // Reserves `cost` bytes in `lane` under `bound` if the rules admit them now and nobody waits.
  // Never waits, never locks.
  bool try_acquire(SendLane& lane, std::size_t cost, std::size_t bound) noexcept;

  // Reserves `cost` bytes, waiting as `wait` says. `own` is the waiter's call (the wait ends with
  // kClosed once it stops accepting requests) or null. Reserves nothing unless it returns kReady.
  Outcome acquire(SendLane& lane, std::size_t cost, std::size_t bound, const SendAccount* own, const Wait& wait);

  // As acquire(), reserving nothing: kReady once `cost` bytes would be admitted.
  Outcome wait_for_room(SendLane& lane, std::size_t cost, std::size_t bound, const SendAccount* own,
                        const Wait& wait);

  // Adds `cost` bytes to what `lane` holds whatever the rules say (a reused block a little larger
  // than its request).
  void charge(SendLane& lane, std::size_t cost) noexcept;

  // Gives `cost` reserved bytes back. Never locks unless someone waits.
  void release(SendLane& lane, std::size_t cost) noexcept;

  // Makes the waits look at their conditions again. Never locks unless someone waits.
  void wake() noexcept;

  // The item `item_id` was cancelled: its finished calls that still hold queued bytes are
  // cancelled, quietly, and the waits look at their conditions again (a call whose item still runs
  // is its worker's to cancel).
  void item_cancelled(const std::string& item_id);

  // Adds and removes a call (see SendAccount). unlink() of a call that is not linked does nothing.
  void link(SendAccount& account);
  void unlink(SendAccount& account);

  // The call that holds a waiter of `lane` back: of its own lane if any holds bytes, the one with
  // the longest stall; slow when its transport was seen to take bytes within the last `window` of
  // waiting, widened by the time its write in flight takes at `min_read_rate` bytes per second.
  // The first look of a stalled period of the lane only starts the watch: bytes taken before it
  // (the sockets' buffers filling) are no evidence.
  Stall blocker(SendLane& lane, std::chrono::duration<double> window, double min_read_rate);

  // The bytes the bounded calls of the process hold queued.
  std::size_t total() const noexcept { return total_.load(); }

 private:
  friend struct SendBudgetTesting;
  SendBudget() = default;

  bool try_acquire_locked(SendLane& lane, std::size_t cost, std::size_t bound, bool room_allowed) noexcept;
  void note_high_water(std::size_t now) noexcept;
  template <typename Ready>
  Outcome wait_locked(std::unique_lock<std::mutex>& lock, SendLane& lane, std::size_t cost, std::size_t bound,
                      const SendAccount* own, const Wait& wait, const Ready& ready);
  // Brings the calls' progress marks up to date.
  void refresh_locked(runtime::SteadyTime now);
  // The holders as a waiter of `lane` sees them, with the calls they stand for.
  void holders_locked(const SendLane* lane, runtime::Duration window, double min_read_rate,
                      std::vector<send_policy::Holder>& holders, std::vector<SendAccount*>& calls) const;

  std::atomic<std::size_t> total_{0};
  // The most total_ has been since the last reset (read by tests: send_budget_testing.h).
  std::atomic<std::size_t> high_water_{0};
  std::atomic<int> waiters_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the linked calls, the waiting-time clock, and the tickets of the senders that
  // wait to reserve bytes, in order (the first may use the free room of the bound).
  SendAccount* head_ = nullptr;
  send_policy::WaitingClock waiting_;
  runtime::Duration now_waiting_{};
  std::deque<std::uint64_t> tickets_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace quorvane_protocol
