/*
 * Cuts a request's slice into stretches of at most send_policy::kWitnessEvery bytes, each wrapped
 * in a slice whose release runs let_go(). let_go() adds the stretch's size to the shared counts
 * and, unless stopped, reports it to the connection. The counts are shared by the watch and every
 * stretch, so a stretch may be dropped after the watch is gone.
 */
#include "quorvane_protocol/transport/progress_watch.h"

#include <grpc/slice.h>

#include <algorithm>
#include <new>
#include <utility>

namespace quorvane_protocol::transport {

// One stretch: it keeps the request's bytes alive, and counts as moved with its last reference.
struct ProgressWatch::Stretch {
  std::shared_ptr<Counts> counts;
  grpc::Slice bytes;
};

ProgressWatch::ProgressWatch(std::shared_ptr<SendConnection> connection) : counts_(std::make_shared<Counts>()) {
  counts_->connection = std::move(connection);
}

void ProgressWatch::let_go(void* user_data) {
  auto* stretch = static_cast<Stretch*>(user_data);
  // The size is read before the delete, since the stretch's own sub-slice is what holds those
  // bytes.
  const std::size_t size = stretch->bytes.size();
  Counts& counts = *stretch->counts;
  counts.moved.fetch_add(size, std::memory_order_relaxed);
  if (!counts.stopped.load(std::memory_order_relaxed) && counts.connection) counts.connection->bytes_moved(size);
  delete stretch;
}

bool ProgressWatch::split(const grpc::Slice& bytes, std::vector<grpc::Slice>& out) noexcept {
  const std::size_t size = bytes.size();
  if (!witnesses(size)) {
    out.push_back(bytes);
    return false;
  }
  // If kWitnessEvery were 4, 10 bytes would give the stretches [0,4), [4,8) and [8,10).
  for (std::size_t at = 0; at < size; at += send_policy::kWitnessEvery) {
    const std::size_t end = std::min(size, at + send_policy::kWitnessEvery);
    auto* stretch = new (std::nothrow) Stretch{counts_, bytes.sub(at, end)};
    // If allocation fails, the rest of the bytes go out unwatched in one plain slice, and true is
    // still returned.
    if (!stretch) {
      out.push_back(bytes.sub(at, size));
      return true;
    }
    // The wrapper points into the stretch's own sub-slice, which keeps the bytes alive until
    // let_go() deletes the stretch.
    out.emplace_back(grpc_slice_new_with_user_data(const_cast<std::uint8_t*>(stretch->bytes.begin()),
                                                   stretch->bytes.size(), &let_go, stretch),
                     grpc::Slice::STEAL_REF);
  }
  return true;
}

}  // namespace quorvane_protocol::transport
