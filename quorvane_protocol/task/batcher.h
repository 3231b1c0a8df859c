// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Collects items into batches released by size or by elapsed time, whichever comes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::task {

// Reads a monotonic clock in seconds. Injected so that tests can drive time.
using MonotonicSecondsFn = std::function<double()>;

// The steady clock in seconds.
inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Buffers items and hands them out in batches of at most `batch_size`. It has no thread or timer:
// time is looked at only inside get(), so a batch due by time comes out at the next get().
// Not safe for concurrent use: a user that shares one between threads serialises every call.
template <typename T>
class Batcher {
 public:
  // Throws ValueError "batch_size must be greater than 0" when batch_size < 1 (such a batcher
  // would hand out empty batches forever). `max_interval` is not checked: zero makes every get()
  // flush.
  Batcher(long batch_size, std::chrono::duration<double> max_interval,
          MonotonicSecondsFn clock = steady_seconds)
      : batch_size_(batch_size), max_interval_(max_interval), clock_(std::move(clock)) {
    if (batch_size < 1) throw runtime::ValueError("batch_size must be greater than 0");
  }

  // Appends the items, in order, after the pending ones. Never flushes.
  void add(std::vector<T> items) {
    current_batch_.insert(current_batch_.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
  }

  // Returns the first batch_size pending items (possibly an empty list) when the buffer holds a
  // full batch, when max_interval has passed since the last flush, or when `force` is set; the
  // caller owns them. Otherwise returns nullopt and changes nothing. The first call starts the
  // interval.
  std::optional<std::vector<T>> get(bool force = false) {
    const double now = clock_();
    if (!last_flush_time_) last_flush_time_ = now;
    const bool batch_full = static_cast<long>(current_batch_.size()) >= batch_size_;
    const bool time_exceeded = (now - *last_flush_time_) >= max_interval_.count();
    if (!(batch_full || time_exceeded || force)) return std::nullopt;
    const auto take = std::min(current_batch_.size(), static_cast<size_t>(batch_size_));
    std::vector<T> batch(std::make_move_iterator(current_batch_.begin()),
                         std::make_move_iterator(current_batch_.begin() + take));
    current_batch_.erase(current_batch_.begin(), current_batch_.begin() + take);
    last_flush_time_ = now;
    return batch;
  }

  // The most recently added item still pending, or nullptr when nothing is pending. The pointer
  // stays valid until the next add() or get().
  const T* peek_last() const { return current_batch_.empty() ? nullptr : &current_batch_.back(); }

  long batch_size() const noexcept { return batch_size_; }
  std::chrono::duration<double> max_interval() const noexcept { return max_interval_; }
  // The pending items, oldest first.
  const std::vector<T>& current_batch() const noexcept { return current_batch_; }

 private:
  long batch_size_;
  std::chrono::duration<double> max_interval_;
  MonotonicSecondsFn clock_;
  std::vector<T> current_batch_;
  std::optional<double> last_flush_time_;
};

}  // namespace quorvane_protocol::task
