// The process's accounting of the bytes that bounded work calls hold queued for the platform.
//
// Every call opened with a bound takes the bytes of each request it queues from one process-wide
// total, and gives them back once the transport has taken the request or the call has dropped it.
// A request is admitted when its bytes fit under its call's bound together with what all the calls
// hold, or when nothing at all is queued, whatever its size. Calls that have ended, or whose owner
// has dropped them with requests still queued, hold their bytes until those go out or the call
// ends.
//
// A platform that takes nothing more from a call whose item has finished would otherwise hold
// every other call of the process back until that call's deadline. So while a sender waits for
// room, a call whose owner has let go of it (its item is finished) and of whose queued bytes the
// platform has taken nothing for the waiter's `unread_call_timeout` is cancelled, which gives its
// bytes back, with one warning naming its item. A call whose owner still holds it (its item still
// runs) is never cancelled here: its own sender feels the back-pressure.
//
// Threads: every member is safe to call from any thread. Reserving and giving back bytes take no
// lock while the bytes fit and nobody waits; waits take the budget's mutex. Lock order: the
// budget's mutex may be held while a call's own mutex is taken (inside SendAccount's members),
// never the reverse, and no gRPC operation runs under it.
//
// A wait returns kReady when the bytes fit (acquire() has then reserved them), kClosed as soon as
// the waiter's own call no longer accepts requests, kGaveUp as soon as the waiter's give_up()
// holds (whoever makes it true calls wake(): the runner's stop and the abort path do), and
// kTimeout at the end of its time. On the thread that started the runner a wait may throw
// runtime::KeyboardInterrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol {

// A bounded call as the budget sees it. The call links itself with SendBudget::link() while it may
// hold bytes (from its start until its end) and answers the budget's questions; the budget calls
// these members with its mutex held, except account_cancel().
class SendAccount {
 public:
  // The bytes the call holds queued.
  virtual std::size_t account_queued_bytes() const = 0;
  // Whether the call still accepts requests.
  virtual bool account_accepting() const = 0;
  // Whether the call's owner has let go of it: nothing more will be queued on it.
  virtual bool account_released() const = 0;
  // How many of its requests the transport has taken so far.
  virtual std::uint64_t account_writes_taken() const = 0;
  // The item whose outputs the call carries; empty when none was named.
  virtual std::string account_item_id() const = 0;
  // A reference that keeps the call alive after the budget's mutex is released; empty once the
  // call is going away.
  virtual std::shared_ptr<SendAccount> account_keep() = 0;
  // Cancels the call (its queued bytes come back as it ends). Called without the budget's mutex.
  virtual void account_cancel() = 0;

 protected:
  SendAccount() = default;
  ~SendAccount() = default;

 private:
  friend class SendBudget;
  // Guarded by the budget's mutex.
  SendAccount* prev_ = nullptr;
  SendAccount* next_ = nullptr;
  bool linked_ = false;
  // Since when a waiter has seen the call without progress, and the progress it saw then.
  std::optional<runtime::SteadyTime> unread_since_;
  std::uint64_t unread_writes_taken_ = 0;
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
    // While this waits, finished calls that took nothing for this long are cancelled; none: never.
    std::optional<std::chrono::duration<double>> unread_call_timeout;
  };

  // The process's budget. Never destroyed: a call may end while the process exits.
  static SendBudget& instance();

  // Reserves `cost` bytes if they fit under `limit` now. Never waits, never locks.
  bool try_acquire(std::size_t cost, std::size_t limit) noexcept;

  // Reserves `cost` bytes under `limit`, waiting as `wait` says. `own` is the waiter's call (the
  // wait ends with kClosed once it stops accepting requests) or null. Reserves nothing unless it
  // returns kReady.
  Outcome acquire(std::size_t cost, std::size_t limit, const SendAccount* own, const Wait& wait);

  // As acquire(), reserving nothing: kReady once `cost` bytes would fit.
  Outcome wait_for_room(std::size_t cost, std::size_t limit, const SendAccount* own, const Wait& wait);

  // Gives `cost` reserved bytes back. Never locks unless someone waits.
  void release(std::size_t cost) noexcept;

  // Makes the waits look at their conditions again. Never locks unless someone waits.
  void wake() noexcept;

  // Adds and removes a call (see SendAccount). unlink() of a call that is not linked does nothing.
  void link(SendAccount& account);
  void unlink(SendAccount& account);

  // The item of the linked call holding the most queued bytes: the one the platform reads least.
  // Empty when no call holds any or it has no item.
  std::string largest_holder_item_id() const;

  std::size_t total() const noexcept { return total_.load(); }
  std::size_t high_water() const noexcept { return high_water_.load(); }
  void reset_high_water() noexcept { high_water_.store(total_.load()); }

 private:
  SendBudget() = default;

  // Whether `cost` fits with `total` queued.
  static bool fits(std::size_t total, std::size_t cost, std::size_t limit) {
    return total == 0 || total + cost <= limit;
  }
  template <typename Ready>
  Outcome wait_locked(std::unique_lock<std::mutex>& lock, const SendAccount* own, const Wait& wait,
                      const Ready& ready);
  // Marks the finished calls that took nothing since a waiter last looked, and takes those whose
  // time is up. Returns the earliest time at which another one's is.
  runtime::SteadyTime find_unread_locked(runtime::SteadyTime now, runtime::Duration timeout,
                                         std::vector<std::shared_ptr<SendAccount>>& to_cancel);
  void cancel_unread(std::vector<std::shared_ptr<SendAccount>>& calls, runtime::Duration timeout);

  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> high_water_{0};
  std::atomic<int> waiters_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The linked calls (guarded by mu_).
  SendAccount* head_ = nullptr;
};

}  // namespace quorvane_protocol
