/*
 * Copies a request's last byte into a heap record that shares the watch's count, and hands that
 * byte out as a slice of its own. gRPC's release callback for that slice lowers the count and
 * frees the record, so held() falls back once every such slice is dropped.
 */
#include "quorvane_protocol/transport/last_byte_watch.h"

#include <grpc/slice.h>

#include <cstdint>
#include <new>
#include <utility>

namespace quorvane_protocol {
namespace {

// One watched byte: freed, and uncounted, with the last reference to its slice.
struct WatchedByte {
  std::shared_ptr<std::atomic<int>> held;
  std::uint8_t byte;
};

void drop_watched(void* user_data) {
  auto* watched = static_cast<WatchedByte*>(user_data);
  watched->held->fetch_sub(1, std::memory_order_acq_rel);
  delete watched;
}

}  // namespace

grpc::Slice LastByteWatch::split_last(grpc::Slice& bytes) noexcept {
  const std::size_t size = bytes.size();
  if (size == 0) return grpc::Slice();
  // The byte is copied, so the new slice does not depend on the storage of `bytes`; if the
  // allocation fails, nothing is counted and nothing is cut.
  auto* watched = new (std::nothrow) WatchedByte{held_, bytes.begin()[size - 1]};
  if (!watched) return grpc::Slice();
  // Counted before the slice exists, so the drop's decrement cannot run ahead of this increment.
  held_->fetch_add(1, std::memory_order_relaxed);
  grpc::Slice last(grpc_slice_new_with_user_data(&watched->byte, 1, &drop_watched, watched),
                   grpc::Slice::STEAL_REF);
  bytes = bytes.sub(0, size - 1);
  return last;
}

}  // namespace quorvane_protocol
