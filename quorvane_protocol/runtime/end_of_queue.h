// The marker that ends every internal send queue and stream sequence. It is a type of its own, so a
// sequence carries it in a std::variant or std::optional beside its items and no item can ever be
// mistaken for it.
#pragma once

namespace quorvane_protocol::runtime {

// The end-of-queue tag. Stateless; all values are equal. Safe to share between threads.
struct EndOfQueue {
  friend constexpr bool operator==(EndOfQueue, EndOfQueue) noexcept { return true; }
};

inline constexpr EndOfQueue END_OF_QUEUE{};

}  // namespace quorvane_protocol::runtime
