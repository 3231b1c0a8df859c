#include "quorvane_protocol/work_loop/idle_memory_trim.h"

#include <malloc.h>

#include <exception>

#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/transport/send_buffer_pool.h"

namespace quorvane_protocol::work_loop {

IdleMemoryTrim::Busy& IdleMemoryTrim::Busy::operator=(Busy&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void IdleMemoryTrim::Busy::release() noexcept {
  if (IdleMemoryTrim* owner = std::exchange(owner_, nullptr)) owner->release();
}

IdleMemoryTrim::Stall IdleMemoryTrim::Busy::stall() const noexcept {
  if (!owner_) return Stall();
  owner_->stall_begins();
  return Stall(owner_);
}

IdleMemoryTrim::Stall& IdleMemoryTrim::Stall::operator=(Stall&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void IdleMemoryTrim::Stall::release() noexcept {
  if (IdleMemoryTrim* owner = std::exchange(owner_, nullptr)) owner->stall_ends();
}

IdleMemoryTrim& IdleMemoryTrim::instance() {
  // Never destroyed: its thread may wait while the process exits.
  static IdleMemoryTrim* const trim = new IdleMemoryTrim(Options{});
  return *trim;
}

IdleMemoryTrim::IdleMemoryTrim(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : runtime::real_clock()) {}

IdleMemoryTrim::~IdleMemoryTrim() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

IdleMemoryTrim::Busy IdleMemoryTrim::busy() noexcept {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { runtime::run_thread_body("memory-trim", [this] { loop(); }); });
    } catch (const std::exception&) {
      // No thread now: the item is served all the same, and the next one tries again.
    }
  }
  ++held_;
  last_active_ = clock_.now();
  // The trimmer's thread is woken once per trim, by the first item after it, not by every item.
  if (!served_) {
    served_ = true;
    cv_.notify_all();
  }
  return Busy(this);
}

void IdleMemoryTrim::release() noexcept {
  std::lock_guard lock(mu_);
  --held_;
  last_active_ = clock_.now();
}

void IdleMemoryTrim::stall_begins() noexcept {
  std::lock_guard lock(mu_);
  --held_;
  last_active_ = clock_.now();
}

void IdleMemoryTrim::stall_ends() noexcept {
  std::lock_guard lock(mu_);
  ++held_;
  last_active_ = clock_.now();
  // The item works on: what it frees from here on is trimmed once the loop is idle again.
  if (!served_) {
    served_ = true;
    cv_.notify_all();
  }
}

void IdleMemoryTrim::loop() {
  const runtime::Duration delay = runtime::from_seconds(options_.idle_delay);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || served_; });
    if (stopping_) return;
    const runtime::SteadyTime due = runtime::deadline_after(last_active_, delay);
    if (held_ == 0 && clock_.now() >= due) {
      served_ = false;
      lock.unlock();
      if (options_.trim) {
        options_.trim();
      } else {
        // The pool's idle blocks first: what they free is returned with the rest.
        transport::SendBufferPool::instance().free_idle();
        malloc_trim(0);
      }
      lock.lock();
      ++trims_;
      continue;
    }
    // Looks again once the loop may have been idle for the delay: not before `due`, and while an
    // item runs not before one delay from now.
    const runtime::SteadyTime next = held_ == 0 ? due : runtime::deadline_after(clock_.now(), delay);
    clock_.wait_until(lock, cv_, next, [this] { return stopping_; });
    if (stopping_) return;
  }
}

}  // namespace quorvane_protocol::work_loop
