// An upload executor whose only worker is held by a running job, with jobs queued behind it: what
// readers of the executor's queue size are tested against.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "quorvane_protocol/task/thread_pool_executor_limited_deque.h"

namespace quorvane_test {

class HeldExecutor {
 public:
  using Executor = quorvane_protocol::task::ThreadPoolExecutorLimitedDeque<int>;

  // One worker, room for `capacity` queued jobs, `queued` of them waiting once the constructor returns.
  HeldExecutor(int queued, int capacity = 10) {
    Executor::Options options;
    options.max_workers = 1;
    options.max_queue_size = capacity;
    executor = std::make_shared<Executor>(std::move(options));
    std::shared_future<void> released = release_.get_future().share();
    auto running = std::make_shared<std::atomic<bool>>(false);
    executor->submit([running, released](int) { *running = true; released.wait(); }, 0);
    for (int i = 0; i < 2000 && !*running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!*running) throw std::runtime_error("the executor's worker never started");
    for (int i = 0; i < queued; ++i) executor->submit([](int) {}, i);
  }
  ~HeldExecutor() { release(); }
  HeldExecutor(const HeldExecutor&) = delete;
  HeldExecutor& operator=(const HeldExecutor&) = delete;

  // Lets the held job end, then shuts the executor down after its queue drained.
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    executor->shutdown(true);
  }

  std::shared_ptr<Executor> executor;

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace quorvane_test
