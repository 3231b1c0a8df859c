// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The process's accounting of the bytes that bounded work calls hold queued for the platform, and
// the waits for room. Who may queue, who waits, which finished call is cancelled and what a waiter
// says are the rules of send_policy.h; this file keeps the bytes, the calls, the connections and
// the waits.
//
// Every call opened with a bound belongs to a lane (SendLane: one poll's calls; calls opened
// without one share a lane whose share is zero) and takes the bytes of each request it queues from
// its lane and from one process-wide total (a send_policy::Charge, which also says whether they
// went beyond the lane's share), giving them back once the transport has taken the
// request or the call has dropped it. Calls that have ended, or whose owner has dropped them with
// requests still queued, hold their bytes until those go out or the call ends. Every such call also
// runs on a connection (SendConnection: the calls of one channel), whose counts of the bytes of
// writes started and settled it feeds.
//
// Threads: every member is safe to call from any thread. Reserving and giving back bytes, and the
// connections' counts, take no lock while the bytes fit and nobody waits; waits take the budget's
// mutex. Lock order: the budget's mutex may be held while a call's own mutex is taken (inside
// SendAccount's members), never the reverse, and no gRPC operation runs under it.
//
// A wait returns kReady when the bytes are admitted (acquire() has then reserved them), kClosed as
// soon as the waiter's own call no longer accepts requests, kGaveUp as soon as the waiter's
// give_up() holds (whoever makes it true calls wake(): the runner's stop, a forced stop and the
// abort path do; it wins over room that comes at the same moment), and kTimeout at the end of its
// time. On the thread that started the runner a
// wait may throw runtime::KeyboardInterrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/transport/send_policy.h"

namespace quorvane_protocol::transport {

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
  // Counts the times the lane came to hold nothing: a wait that finds it changed begins a new
  // stalled period.
  std::atomic<std::uint64_t> emptied_{0};
  // Guarded by the budget's mutex: the period its waits count in, how long its waiters have waited
  // in it, and the process's waiting time when its first wait in it began (a write completed after
  // that completed during the lane's wait).
  std::uint64_t period_ = ~std::uint64_t{0};
  send_policy::WaitingClock waited_;
  runtime::Duration watched_from_{};
};

// The bytes that the bounded calls on one connection (one grpc::Channel: one HTTP/2 connection,
// whose link all its calls share) have asked it to carry: the bytes of the writes started on it,
// and of those settled (completed, or ended by their call's end). A call counts a write as started
// before it starts it and as settled once gRPC has told its end, so settled() never passes
// started(). And the bytes seen to move on it: the writes that completed. Safe from any thread;
// lock-free.
class SendConnection {
 public:
  void write_started(std::size_t bytes) noexcept { started_.fetch_add(bytes); }
  void write_settled(std::size_t bytes) noexcept { settled_.fetch_add(bytes); }
  void bytes_moved(std::size_t bytes) noexcept { moved_.fetch_add(bytes, std::memory_order_relaxed); }
  std::uint64_t started() const noexcept { return started_.load(); }
  std::uint64_t settled() const noexcept { return settled_.load(); }
  std::uint64_t moved() const noexcept { return moved_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> settled_{0};
  std::atomic<std::uint64_t> moved_{0};
};

// A bounded call as the budget sees it. The call links itself with SendBudget::link() while it may
// hold bytes (from its start until its end) and answers the budget's questions; the budget calls
// these members with its mutex held, except account_cancel().
class SendAccount {
 public:
  // What its queued requests (the write in flight included) take from the budget, and the bytes of
  // its write in flight.
  virtual send_policy::Charge account_queued() const = 0;
  virtual std::size_t account_in_flight_bytes() const = 0;
  // Whether the call still accepts requests.
  virtual bool account_accepting() const = 0;
  // Whether the call's owner has let go of it: nothing more will be queued on it.
  virtual bool account_released() const = 0;
  // A count that grows whenever its bytes are seen to move: the transport took a write of it.
  virtual std::uint64_t account_progress() const = 0;
  // When its write in flight began (meaningful while account_in_flight_bytes() is not zero).
  virtual runtime::SteadyTime account_write_began() const = 0;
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
  // Its connection and the key it was linked under.
  std::shared_ptr<SendConnection> connection_;
  const void* connection_key_ = nullptr;
  // Whether it held bytes when last seen, its progress then, the order in which it began to hold
  // them, and its mark: the waiting time at which its bytes were last seen to move (or it began
  // to hold bytes), with its connection's settled and moved bytes then.
  bool holding_ = false;
  std::uint64_t progress_seen_ = 0;
  std::uint64_t began_ = 0;
  runtime::Duration progress_mark_{};
  std::uint64_t settled_at_mark_ = 0;
  std::uint64_t moved_at_mark_ = 0;
  // What the other calls of its connection had pending on it then.
  std::uint64_t others_pending_at_mark_ = 0;
  // Whether its bytes were seen to move while it held bytes, and the waiting time at which they
  // last were.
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

  // Who holds a waiter of a lane back (send_policy::blocker), and what is known of it.
  struct Stall {
    // Whether a call of the waiter's own lane holds it back; when none does (the lane holds
    // nothing), only `waited` is set: the other lanes' outputs fill the room.
    bool own = true;
    // Empty when the call named none.
    std::string item_id;
    // Its item is finished.
    bool released = false;
    // Its bytes were seen to move during the lane's wait in this stalled period.
    bool moved = false;
    // The bytes of its write in flight, the time since that write began (zero without one), and
    // the waiting time since its mark.
    std::size_t in_flight = 0;
    runtime::Duration writing{};
    runtime::Duration stall{};
    // The waiting time until the rule gives it up, as things stand; none: the rule never does (its
    // item still runs).
    std::optional<runtime::Duration> until_due;
    // How long the lane's waiters have waited in this stalled period.
    runtime::Duration waited{};
  };

  // The process's budget. Never destroyed: a call may end while the process exits.
  static SendBudget& instance();

  // The lane of the calls opened without one: its share is zero.
  static const std::shared_ptr<SendLane>& default_lane();

  // Reserves `cost` bytes in `lane` under `bound` if the rules admit them now and nobody waits,
  // setting `charge` to what they take. Never waits, never locks.
  bool try_acquire(SendLane& lane, std::size_t cost, std::size_t bound, send_policy::Charge& charge) noexcept;

  // Reserves `cost` bytes, waiting as `wait` says, and sets `charge` to what they take. `own` is
  // the waiter's call (the wait ends with kClosed once it stops accepting requests) or null.
  // Reserves nothing unless it returns kReady.
  Outcome acquire(SendLane& lane, std::size_t cost, std::size_t bound, const SendAccount* own, const Wait& wait,
                  send_policy::Charge& charge);

  // As acquire(), reserving nothing: kReady once `cost` bytes would be admitted.
  Outcome wait_for_room(SendLane& lane, std::size_t cost, std::size_t bound, const SendAccount* own,
                        const Wait& wait);

  // Adds `extra` to what `lane` holds whatever the rules say (a reused block a little larger than
  // its request: charged as the request was, with Charge::more); bytes alone count as the share's.
  void charge(SendLane& lane, const send_policy::Charge& extra) noexcept;
  void charge(SendLane& lane, std::size_t bytes) noexcept { charge(lane, send_policy::Charge{bytes}); }

  // Gives back what `charge` reserved. Never locks unless someone waits.
  void release(SendLane& lane, const send_policy::Charge& charge) noexcept;
  void release(SendLane& lane, std::size_t bytes) noexcept { release(lane, send_policy::Charge{bytes}); }

  // Makes the waits look at their conditions again. Never locks unless someone waits.
  void wake() noexcept;

  // The item `item_id` was cancelled: its finished calls that have not ended (queued bytes or
  // none) are cancelled, quietly, and the waits look at their conditions again (a call whose item
  // still runs is its worker's to cancel).
  void item_cancelled(const std::string& item_id);

  // Adds a call (see SendAccount) that runs on the connection `connection` (its channel; null: a
  // connection of its own), and returns that connection's counts for the call to feed. unlink()
  // removes it; unlink() of a call that is not linked does nothing.
  std::shared_ptr<SendConnection> link(SendAccount& account, const void* connection = nullptr);
  void unlink(SendAccount& account);

  // The calls of `lane` that have not left the budget (their end has not been dealt with), whether
  // their owner has let go of them or not, kept alive for the caller (see
  // SendAccount::account_keep()).
  std::vector<std::shared_ptr<SendAccount>> calls_of(const SendLane& lane);

  // The call of `lane` that holds its waiter back and what is known of it (see Stall), the due
  // time under `rule`; a Stall that is not `own` when no call of the lane holds bytes but others
  // do; none when no call holds bytes, or the lane has held nothing since it waited.
  std::optional<Stall> blocker(SendLane& lane, const send_policy::UnreadRule& rule);

  // The bytes the bounded calls of the process hold queued.
  std::size_t total() const noexcept { return total_.load(); }

 private:
  friend struct SendBudgetTesting;
  SendBudget() = default;

  send_policy::Queue queue(std::size_t bound, bool others_wait) const noexcept;
  // `locked`: the caller holds mu_ (a waiter's look), so no waiter needs waking for what a look
  // that fails gives back.
  bool try_acquire_locked(SendLane& lane, std::size_t cost, std::size_t bound, bool room_allowed, bool locked,
                          send_policy::Charge& charge) noexcept;
  // Takes `cost` bytes beyond the shares for a request alone; false when the rules do not admit it.
  bool claim_alone(std::size_t cost, std::size_t bound) noexcept;
  // Gives back what a look took and then could not keep.
  void give_back(std::size_t beyond, bool locked) noexcept;
  void note_high_water(std::size_t now) noexcept;
  void notify_waiters() noexcept;
  template <typename Ready>
  Outcome wait_locked(std::unique_lock<std::mutex>& lock, SendLane& lane, std::size_t cost, std::size_t bound,
                      const SendAccount* own, const Wait& wait, const Ready& ready);
  // Brings the calls' progress marks up to date.
  void refresh_locked(runtime::SteadyTime now);
  // A wait of `lane` begins at `now`: a new stalled period of the lane begins with it if the lane
  // held nothing since its last one.
  void lane_enter_locked(SendLane& lane, runtime::SteadyTime now);
  // The holders as a waiter of `lane` sees them, with the calls they stand for.
  void holders_locked(const SendLane* lane, std::vector<send_policy::Holder>& holders,
                      std::vector<SendAccount*>& calls) const;

  std::atomic<std::size_t> total_{0};
  // Of total_, the bytes queued beyond the shares.
  std::atomic<std::size_t> beyond_{0};
  // The most total_ has been since the last reset (read by tests: send_budget_testing.h).
  std::atomic<std::size_t> high_water_{0};
  std::atomic<int> waiters_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the linked calls in the order they were linked, the connections they run on
  // (by key, with the calls linked on each), the waiting-time clock, and the tickets of the senders
  // that wait to reserve bytes, in order (the first may use the free room of the bound).
  SendAccount* head_ = nullptr;
  SendAccount* tail_ = nullptr;
  struct Connection {
    std::shared_ptr<SendConnection> counts;
    int calls = 0;
  };
  std::map<const void*, Connection> connections_;
  std::uint64_t next_began_ = 0;
  send_policy::WaitingClock waiting_;
  runtime::Duration now_waiting_{};
  std::deque<std::uint64_t> tickets_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace quorvane_protocol::transport
