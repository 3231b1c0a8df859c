// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Whether the bytes of a call's large writes move: witnesses that gRPC's transport has written each
// stretch of send_policy::kWitnessEvery bytes of such a write to the connection, as the last-byte
// witness (last_byte_watch.h) tells it of a request's last byte.
//
// gRPC tells of a write only once it has taken all of it, which for a large output on a slow or
// shared link may be minutes; and a platform that does not read a call stops its bytes within the
// call's flow-control window while the other calls of the connection go on. The transport lets go
// of a request's bytes as it writes them to the connection, so a write handed to it as stretches,
// each a slice of its own (pointing into the request's bytes, which it keeps alive), shows its
// progress as the stretches are let go of: each counts its bytes as moved, for the call and for its
// connection (SendConnection::bytes_moved).
//
// It relies on what gRPC 1.51 does with a started call and no interceptors: StartWrite() takes its
// own references to the message's slices before it returns, so the caller's copy of the stretches
// can go at once and only the transport holds them; and the transport drops each stretch once it
// has written the last of it to the connection. A call's end may also drop the stretches it cut
// off: stop() before the call is cancelled or ended keeps those from counting on the connection.
//
// Ownership: the watch and every stretch share the counts; a stretch may outlive the watch (gRPC
// drops it on one of its threads, possibly after the call is gone).
//
// Threads: every member is safe from any thread; lock-free.
#pragma once

#include <grpcpp/support/slice.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorvane_protocol/transport/send_budget.h"

namespace quorvane_protocol::transport {

class ProgressWatch {
 public:
  // `connection`: the counts of the call's connection, credited with the bytes that move.
  explicit ProgressWatch(std::shared_ptr<SendConnection> connection);

  // Whether a write of `bytes` bytes is handed over in stretches.
  static bool witnesses(std::size_t bytes) noexcept { return bytes > send_policy::kWitnessEvery; }

  // Appends `bytes` to `out` as stretches of at most kWitnessEvery bytes, each counted as moved
  // once the last reference to it is gone, and returns true; a slice of no more than that is
  // appended as it is (false). When memory runs out the rest goes as one plain slice, unwitnessed.
  // `out` must have room reserved for every slice appended.
  bool split(const grpc::Slice& bytes, std::vector<grpc::Slice>& out) noexcept;

  // The bytes of the stretches let go of so far.
  std::uint64_t moved() const noexcept { return counts_->moved.load(std::memory_order_relaxed); }

  // The call is cancelled or has ended: what is let go of from now on may have been cut off, and
  // no longer counts on the connection.
  void stop() noexcept { counts_->stopped.store(true, std::memory_order_relaxed); }

 private:
  struct Counts {
    std::atomic<std::uint64_t> moved{0};
    std::atomic<bool> stopped{false};
    std::shared_ptr<SendConnection> connection;
  };
  struct Stretch;
  static void let_go(void* stretch);

  std::shared_ptr<Counts> counts_;
};

}  // namespace quorvane_protocol::transport
