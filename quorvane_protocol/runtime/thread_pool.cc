/*
 * Implements the futures' state changes and the pool's lazily started workers. submit() hands
 * enqueue() a WorkItem that lands in State's queue under State::mu; a new named worker is started
 * only when idle workers cannot cover the queue and fewer than max_workers exist. Each worker
 * takes items in order and runs them with the lock released, and a future moves from pending to
 * running to finished, or from pending to cancelled, under its own mutex. Waiters are woken before
 * callbacks run, outside that mutex. shutdown() sets a flag that ends each worker once the queue
 * is empty.
 */
#include "quorvane_protocol/runtime/thread_pool.h"

#include <atomic>
#include <cstdio>

#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::runtime {

namespace detail {

// The check and the change happen under one lock, so when a worker and cancel() race, exactly one
// of them wins.
bool FutureStateBase::set_running() {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_ != FutureStatus::kPending) return false;
  status_ = FutureStatus::kRunning;
  return true;
}

// Setting callbacks_run_ under the lock makes a later add_callback() invoke its callback at once
// instead of queueing it where nothing would run it.
bool FutureStateBase::cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ == FutureStatus::kCancelled) return true;
    if (status_ != FutureStatus::kPending) return false;
    status_ = FutureStatus::kCancelled;
    callbacks_run_ = true;
  }
  // Notifying and running callbacks after the lock is dropped lets a callback call status() or
  // get() on this future without deadlocking on mu_.
  cv_.notify_all();
  run_callbacks();
  return true;
}

void FutureStateBase::finish(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
    status_ = FutureStatus::kFinished;
    callbacks_run_ = true;
  }
  cv_.notify_all();
  run_callbacks();
}

FutureStatus FutureStateBase::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool FutureStateBase::is_done() const {
  FutureStatus s = status();
  return s == FutureStatus::kFinished || s == FutureStatus::kCancelled;
}

void FutureStateBase::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  interruptible_wait(lock, cv_, [this] {
    return status_ == FutureStatus::kFinished || status_ == FutureStatus::kCancelled;
  });
}

bool FutureStateBase::wait_until(SteadyTime deadline, Clock& clock) const {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.wait_until(lock, cv_, deadline, [this] {
    return status_ == FutureStatus::kFinished || status_ == FutureStatus::kCancelled;
  });
}

void FutureStateBase::rethrow_if_failed() const {
  if (std::exception_ptr error = error_after_wait()) std::rethrow_exception(error);
}

// Null after a successful call, since error_ is only ever set by finish().
std::exception_ptr FutureStateBase::error_after_wait() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_ == FutureStatus::kCancelled) throw CancelledError("future was cancelled");
  return error_;
}

// Reads std::current_exception(), so it is only meaningful inside a catch handler.
void report_callback_error() noexcept {
  try {
    std::string text = "exception calling callback for future: " +
                       describe_exception(std::current_exception()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
  }
}

}  // namespace detail

// idle counts workers blocked on work_cv, live counts started workers that have not left
// worker_loop(), and both change only under mu.
struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable ended_cv;
  std::deque<detail::WorkItem> queue;
  std::vector<Thread> threads;
  std::string prefix;
  size_t idle = 0;
  size_t live = 0;
  bool shutdown = false;
};

namespace {

// The pool whose worker is the calling thread, if any.
thread_local const ThreadPool::State* t_worker_of = nullptr;

// Each pool left unnamed gets the next number: the first is "ThreadPoolExecutor-0", the next
// "ThreadPoolExecutor-1".
std::string default_prefix() {
  static std::atomic<int> counter{0};
  return "ThreadPoolExecutor-" + std::to_string(counter.fetch_add(1));
}

// The worker body. It holds the pool's state by shared_ptr, so it may outlive the ThreadPool.
void worker_loop(const std::shared_ptr<ThreadPool::State>& s) {
  // Lets shutdown(true) called from one of this pool's workers tell that it must not wait for
  // itself.
  t_worker_of = s.get();
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    while (s->queue.empty() && !s->shutdown) {
      ++s->idle;
      s->work_cv.wait(lock);
      --s->idle;
    }
    // An empty queue here means shutdown was set; items queued before it are still run before the
    // worker leaves.
    if (s->queue.empty()) break;
    detail::WorkItem item = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    item.run();  // stores every error in the future; never throws
    item = {};   // drop the call (and what it captured) before waiting for the next one
    lock.lock();
  }
  // Decremented under mu just before returning, so shutdown(true) can join this worker knowing it
  // is ending.
  --s->live;
  s->ended_cv.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(int max_workers, std::string thread_name_prefix)
    : max_workers_(max_workers), state_(std::make_shared<State>()) {
  if (max_workers < 1) throw ValueError("max_workers must be greater than 0");
  state_->prefix = thread_name_prefix.empty() ? default_prefix() : std::move(thread_name_prefix);
}

ThreadPool::~ThreadPool() {
  shutdown(false, false);
  // Detaching keeps each Thread's destructor from joining a worker that may still be inside a
  // call; the workers keep State alive through their own shared_ptr.
  std::lock_guard<std::mutex> lock(state_->mu);
  for (Thread& t : state_->threads) t.detach();
  state_->threads.clear();
}

void ThreadPool::enqueue(detail::WorkItem item) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.shutdown) throw ExecutorShutdownError("cannot schedule new futures after shutdown");
  if (process_exiting()) {
    throw ExecutorShutdownError("cannot schedule new futures after the process began to exit");
  }
  s.queue.push_back(std::move(item));
  s.work_cv.notify_one();
  // With one idle worker and the new item alone in the queue, 1 >= 1 and no thread starts; with
  // two items queued and one idle worker, a thread starts unless max_workers are already running.
  if (s.idle >= s.queue.size() || s.threads.size() >= static_cast<size_t>(max_workers_)) return;
  std::string name = s.prefix + "_" + std::to_string(s.threads.size());
  Thread worker(std::move(name), [st = state_] { worker_loop(st); });
  // If start() throws, live and threads stay unchanged and the item stays queued for existing
  // workers.
  worker.start();  // the new worker waits for `lock` before it looks at the queue
  ++s.live;
  s.threads.push_back(std::move(worker));
}

void ThreadPool::shutdown(bool wait, bool cancel_futures) {
  State& s = *state_;
  std::deque<detail::WorkItem> withdrawn;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.shutdown = true;
    if (cancel_futures) withdrawn.swap(s.queue);
  }
  s.work_cv.notify_all();
  // Cancelling outside mu matters because cancel() runs the done-callbacks.
  for (detail::WorkItem& item : withdrawn) item.state->cancel();
  withdrawn.clear();
  if (!wait) return;

  const bool on_own_worker = t_worker_of == state_.get();
  std::vector<Thread> finished;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    // A worker calling this still counts itself as live, so it waits for 1 instead of 0.
    s.ended_cv.wait(lock, [&] { return s.live == (on_own_worker ? 1u : 0u); });
    finished.swap(s.threads);
  }
  for (Thread& t : finished) {
    // Thread::join() throws on its own thread, so the calling worker's Thread is detached instead.
    if (t.is_current()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool ThreadPool::is_shutdown() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->shutdown;
}

size_t ThreadPool::worker_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads.size();
}

}  // namespace quorvane_protocol::runtime
