// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Large send buffers kept for reuse.
//
// A request is queued as its serialized bytes, in one block of memory that gRPC holds until its
// transport has taken them and then drops on one of its own threads. Freed there, a block of many
// megabytes goes back to the kernel under glibc's default allocator settings (and takes the
// model's own copy of the output, freed next to it, along), to be faulted in again, page by page,
// for the next item: thousands of page faults and several times the floor's time per item of a
// 16 MiB output. The pool keeps such blocks instead and serializes the next large request into
// one of them.
//
// Ownership: take() hands a block to the slice it returns; when gRPC drops the last reference to
// that slice the block comes back to the pool, which keeps it idle while the idle blocks together
// with what the process's calls hold queued stay within the send bound of the call that used it,
// and frees the rest (the oldest idle blocks first); a new block also first frees the oldest idle
// ones that the bound has no room for beside it. Memory for sending thus stays within the bound,
// but for one request larger than the bound, which is never kept. Requests below kMinPooledBytes
// get plain slices.
//
// Threads: every member is safe to call from any thread; a block comes back on whichever thread
// drops its slice (often one of gRPC's), which takes the pool's mutex and frees nothing under it.
// Nothing here waits.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <grpcpp/support/slice.h>

namespace quorvane_protocol::transport {

class SendBufferPool {
 public:
  // Requests smaller than this are not worth keeping a block for: the allocator keeps them.
  static constexpr std::size_t kMinPooledBytes = std::size_t{128} << 10;

  // The process's pool. Never destroyed: gRPC may drop a slice while the process exits.
  static SendBufferPool& instance();

  // A slice of `size` writable bytes (its contents undefined) for a call whose send bound is
  // `limit` bytes and whose request's bytes are already counted among the process's queued bytes.
  // A block is reused only for a request that it holds with at most an eighth of the request to
  // spare; `capacity`, when given, is set to the bytes of the block (the request's size for a new
  // one), for the send bound to count. Throws std::bad_alloc when memory runs out.
  grpc::Slice take(std::size_t size, std::size_t limit, std::size_t* capacity = nullptr);

  // Frees every idle block.
  void free_idle();

 private:
  struct Block {
    void* data;
    std::size_t capacity;
    // The send bound of the call that took it last.
    std::size_t limit;
  };

  friend struct SendBufferPoolTesting;
  SendBufferPool() = default;
  static void give_back(void* block);
  void keep(Block* block);
  static void free_blocks(const std::vector<Block*>& blocks) noexcept;

  mutable std::mutex mu_;
  // Oldest first.
  std::vector<Block*> idle_;
  std::size_t idle_bytes_ = 0;
};

}  // namespace quorvane_protocol::transport
