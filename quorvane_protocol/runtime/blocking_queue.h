// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A thread-safe first-in, first-out queue whose get waits for an item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::runtime {

// FIFO queue of T, unbounded by default or bounded to `capacity` items. Safe to use from several
// threads. Blocking calls made on the interruptible thread may throw KeyboardInterrupt
// (interrupt.h); an item is then neither taken nor added.
template <typename T>
class BlockingQueue {
 public:
  // `capacity` 0 means unbounded; otherwise put waits for room.
  explicit BlockingQueue(size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `item`, waiting for room in a bounded queue. The queue owns the item afterwards.
  void put(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    interruptible_wait(lock, not_full_, [this] { return has_room(); });
    push(lock, std::move(item));
  }

  // Appends `item` if there is room within `timeout` on `clock`. Returns true and takes the item
  // when added; returns false and leaves `item` untouched otherwise.
  bool put_for(T&& item, Duration timeout, Clock& clock = real_clock()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!clock.wait_for(lock, not_full_, timeout, [this] { return has_room(); })) return false;
    push(lock, std::move(item));
    return true;
  }

  // Appends `item` only if there is room now. Returns true and takes the item when added.
  bool try_put(T&& item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!has_room()) return false;
    push(lock, std::move(item));
    return true;
  }

  // Removes and returns the oldest item, waiting as long as it takes. The caller owns it.
  T get() {
    std::unique_lock<std::mutex> lock(mu_);
    interruptible_wait(lock, not_empty_, [this] { return !items_.empty(); });
    return pop(lock);
  }

  // Removes and returns the oldest item, waiting at most `timeout` on `clock`; std::nullopt when
  // none arrived in time.
  std::optional<T> get_for(Duration timeout, Clock& clock = real_clock()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!clock.wait_for(lock, not_empty_, timeout, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return pop(lock);
  }

  // Removes and returns the oldest item if there is one now; std::nullopt otherwise.
  std::optional<T> try_get() {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop(lock);
  }

  // Number of items held now.
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }
  // 0 for an unbounded queue.
  size_t capacity() const noexcept { return capacity_; }

 private:
  bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }

  void push(std::unique_lock<std::mutex>& lock, T&& item) {
    items_.push_back(std::move(item));
    lock.unlock();
    // notify_all: a waiter woken by this call may leave by KeyboardInterrupt instead of taking it.
    not_empty_.notify_all();
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    if (capacity_ != 0) not_full_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
};

}  // namespace quorvane_protocol::runtime
