// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Whether gRPC's transport still holds requests of one call that it was given: the witness that
// tells an output the transport sent from one that the platform's end of the call cut off.
//
// gRPC completes a write that the platform's clean end (status OK) cut off as if it had gone out,
// so the completion does not tell the two apart, and the reaction to a write that did go out may
// run after the reaction to the end. What does tell them apart is the request's bytes: the
// transport lets go of them once it has written them to the connection, and keeps the bytes that
// the end cut off with the call until the call is destroyed. So the last byte of each watched
// request travels in a slice of its own, counted as held until its last reference is gone.
//
// Ownership: the watch and every slice it made share the count; a slice may outlive the watch
// (gRPC drops it on one of its threads, possibly after the call is gone).
//
// Threads: every member is safe from any thread; the count is read with acquire order, so what
// the thread that dropped a slice did before is seen by a reader that finds it dropped.
#pragma once

#include <grpcpp/support/slice.h>

#include <atomic>
#include <memory>

namespace quorvane_protocol::transport {

class LastByteWatch {
 public:
  LastByteWatch() : held_(std::make_shared<std::atomic<int>>(0)) {}

  // Cuts the last byte off `bytes` (which then holds the rest) and returns it in a slice that
  // counts as held until its last reference is gone. Returns an empty slice, leaving `bytes` as
  // they are, for empty bytes, and when memory runs out (the request then goes unwatched).
  grpc::Slice split_last(grpc::Slice& bytes) noexcept;

  // How many of the slices that split_last() returned are still referenced.
  int held() const noexcept { return held_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<int>> held_;
};

}  // namespace quorvane_protocol::transport
