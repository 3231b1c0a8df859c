#include "quorvane_protocol/transport/call_reaper.h"

#include <new>
#include <utility>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::transport {

CallReaper& CallReaper::instance() {
  static CallReaper* reaper = new CallReaper();
  return *reaper;
}

void CallReaper::adopt(std::shared_ptr<void> object) noexcept {
  {
    std::lock_guard lock(mu_);
    try {
      pending_.push_back(object);
      object.reset();
      ++handed_;
      start_locked();
    } catch (...) {
      // No thread yet: the next adoption tries again; what is pending stays until then.
      if (object) new (std::nothrow) std::shared_ptr<void>(std::move(object));
    }
  }
  cv_.notify_one();
}

void CallReaper::run(std::function<void()> job) noexcept {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    try {
      if (refuse_for_testing_ > 0) {
        --refuse_for_testing_;
        throw std::bad_alloc();
      }
      // A job is queued only where a thread will take it: the thread first.
      start_locked();
      // Leaves `job` as it was when it throws.
      jobs_.push_back(std::move(job));
      queued = true;
      ++handed_;
    } catch (...) {
    }
  }
  if (queued) {
    cv_.notify_one();
    return;
  }
  // Nowhere to keep it: it runs here rather than not at all.
  try {
    quorvane::logger().warning("Out of memory while handing a call's report to the library's thread: it runs here");
  } catch (...) {
  }
  try {
    job();
  } catch (...) {
  }
}

bool CallReaper::wait_until_done(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = handed_;
  return done_cv_.wait_until(lock, deadline, [&] { return done_ >= target; });
}

void CallReaper::start_locked() {
  if (started_) return;
  // A daemon: nothing waits for it, and it touches only this never-freed object.
  runtime::Thread::spawn("", [this] { loop(); }, /*daemon=*/true);
  started_ = true;
}

void CallReaper::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !pending_.empty() || !jobs_.empty(); });
    std::vector<std::shared_ptr<void>> batch;
    batch.swap(pending_);
    std::vector<std::function<void()>> jobs;
    jobs.swap(jobs_);
    const std::uint64_t taken = handed_;
    lock.unlock();
    // Without the lock: freeing a channel may wait for gRPC's threads, whose reactions hand more
    // work here, and a job may open or end calls.
    for (std::function<void()>& job : jobs) {
      try {
        job();
      } catch (...) {
      }
    }
    jobs.clear();
    batch.clear();
    lock.lock();
    done_ = taken;
    done_cv_.notify_all();
  }
}

}  // namespace quorvane_protocol::transport
