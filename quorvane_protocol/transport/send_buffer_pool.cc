#include "quorvane_protocol/transport/send_buffer_pool.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "quorvane_protocol/transport/send_budget.h"

namespace quorvane_protocol::transport {

SendBufferPool& SendBufferPool::instance() {
  static SendBufferPool* pool = new SendBufferPool();
  return *pool;
}

grpc::Slice SendBufferPool::take(std::size_t size, std::size_t limit, std::size_t* capacity) {
  if (capacity) *capacity = size;
  if (size < kMinPooledBytes) return grpc::Slice(size);
  Block* block = nullptr;
  std::vector<Block*> freed;
  {
    std::lock_guard lock(mu_);
    // The smallest idle block that holds the request and is at most an eighth larger than it.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      const std::size_t held = (*it)->capacity;
      if (held >= size && held - size <= size / 8 && (best == idle_.end() || held < (*best)->capacity)) {
        best = it;
      }
    }
    if (best != idle_.end()) {
      block = *best;
      idle_.erase(best);
      idle_bytes_ -= block->capacity;
      block->limit = limit;
    } else {
      // A new block is coming: the oldest idle ones make room for it. The queued bytes count its
      // request already (its bytes are reserved before it is serialized).
      const std::size_t queued = SendBudget::instance().total();
      auto oldest = idle_.begin();
      while (oldest != idle_.end() && idle_bytes_ + queued > limit) {
        idle_bytes_ -= (*oldest)->capacity;
        freed.push_back(*oldest);
        ++oldest;
      }
      idle_.erase(idle_.begin(), oldest);
    }
  }
  free_blocks(freed);
  if (!block) {
    void* data = std::malloc(size);
    if (!data) throw std::bad_alloc();
    block = new (std::nothrow) Block{data, size, limit};
    if (!block) {
      std::free(data);
      throw std::bad_alloc();
    }
  }
  if (capacity) *capacity = block->capacity;
  return grpc::Slice(block->data, size, &SendBufferPool::give_back, block);
}

void SendBufferPool::give_back(void* block) { instance().keep(static_cast<Block*>(block)); }

void SendBufferPool::keep(Block* block) {
  std::vector<Block*> freed;
  {
    std::lock_guard lock(mu_);
    const std::size_t queued = SendBudget::instance().total();
    const std::size_t room = block->limit > queued ? block->limit - queued : 0;
    if (block->capacity > room) {
      freed.push_back(block);
    } else {
      idle_.push_back(block);
      idle_bytes_ += block->capacity;
      // The oldest idle blocks make room for the one that came back.
      auto oldest = idle_.begin();
      while (idle_bytes_ > room) {
        idle_bytes_ -= (*oldest)->capacity;
        freed.push_back(*oldest);
        ++oldest;
      }
      idle_.erase(idle_.begin(), oldest);
    }
  }
  free_blocks(freed);
}

void SendBufferPool::free_idle() {
  std::vector<Block*> freed;
  {
    std::lock_guard lock(mu_);
    freed.swap(idle_);
    idle_bytes_ = 0;
  }
  free_blocks(freed);
}

void SendBufferPool::free_blocks(const std::vector<Block*>& blocks) noexcept {
  for (Block* b : blocks) {
    std::free(b->data);
    delete b;
  }
}

}  // namespace quorvane_protocol::transport
