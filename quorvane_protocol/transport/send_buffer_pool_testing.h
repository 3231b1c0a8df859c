// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of the send buffer pool beyond its interface: the bytes of its idle blocks. Not
// for product code. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "quorvane_protocol/transport/send_buffer_pool.h"

namespace quorvane_protocol::transport {

struct SendBufferPoolTesting {
  static std::size_t idle_bytes(const SendBufferPool& pool) {
    std::lock_guard lock(pool.mu_);
    return pool.idle_bytes_;
  }
};

}  // namespace quorvane_protocol::transport
