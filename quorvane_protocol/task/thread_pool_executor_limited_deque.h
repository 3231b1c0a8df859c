// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A fixed-size worker pool behind a bounded queue of pending work, for producers that must either
// wait for room or shed the oldest work when the workers fall behind.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::task {

// What submit() does when the pending queue is full.
enum class QueueFullBehavior {
  DROP,   // evict the oldest pending task (to the drop callback) and queue the new one
  BLOCK,  // wait for room, calling the block callback before each wait
};

// "drop" or "block".
std::string_view queue_full_behavior_value(QueueFullBehavior behavior) noexcept;

// Runs submitted tasks on up to `max_workers` worker threads and lets at most `max_queue_size`
// further tasks wait. A dispatcher thread hands pending tasks, oldest first, to the workers only as
// workers become free, so the whole backlog stays in the pending queue where
// get_pending_queue_size() measures it. Tasks are fire-and-forget: an error a task throws is
// dropped. A task accepted by submit() either runs or reaches the drop callback, none is lost
// silently: that holds unless there is no drop callback (eviction is then silent) or the drop
// callback itself throws.
//
// `Arg` is the one argument of a task; callbacks see the task's function and argument.
// Safe to use from several threads. The worker and dispatcher threads share ownership of the
// executor's state, so they never touch freed memory even when they outlive the executor object.
template <typename Arg>
class ThreadPoolExecutorLimitedDeque {
 public:
  using Fn = std::function<void(Arg)>;
  // Sees one task: its function and its argument.
  using Callback = std::function<void(const Fn& fn, const Arg& arg)>;

  struct Options {
    int max_workers = 0;
    int max_queue_size = 0;
    QueueFullBehavior queue_full_behavior = QueueFullBehavior::BLOCK;
    // Called on the submitting thread, without the executor's lock, before each wait for room; it
    // may call any member, submit() included (such a submit waits for room like any other, but
    // does not call the block callback again).
    Callback block_callback;
    // Called, without the lock, for every task that is evicted, cancelled by shutdown, or that the
    // workers can no longer take after a shutdown without waiting.
    Callback drop_callback;
    // Upper bound of every wait on the condition (a missed wake-up costs at most this much).
    std::chrono::duration<double> condition_wait_timeout = std::chrono::seconds(3);
  };

  // Starts the dispatcher thread; workers start as work arrives. Throws ValueError
  // "max_queue_size must be greater than 0" when max_queue_size < 1 and ValueError
  // "max_workers must be greater than 0" when max_workers < 1; nothing is started then.
  explicit ThreadPoolExecutorLimitedDeque(Options options) {
    if (options.max_queue_size < 1) {
      throw runtime::ValueError("max_queue_size must be greater than 0");
    }
    if (options.max_workers < 1) throw runtime::ValueError("max_workers must be greater than 0");
    state_ = std::make_shared<State>(std::move(options));
    // Thread bodies hold the state, never `this`: they may outlive the executor object.
    dispatcher_ = std::thread([state = state_] {
      runtime::run_thread_body("", [&state] { consume(state); });
    });
  }

  // Shuts down (waiting for every pending task to run) unless already shut down, then joins the
  // threads. Tasks left pending by an earlier shutdown that a drop callback cut short still run.
  // Called on one of the executor's own threads it waits for nothing: the pending tasks still run
  // and the threads end by themselves.
  ~ThreadPoolExecutorLimitedDeque() {
    const bool own_thread = on_own_thread(state_.get());
    bool already;
    {
      std::lock_guard lock(state_->mu);
      already = state_->shutdown;
    }
    if (!already) {
      try {
        shutdown_impl(state_, true, false, nullptr);
      } catch (...) {
        // A failing drop callback cannot be reported from a destructor.
      }
    }
    // An earlier shutdown whose drop callback threw never closed the pool, and the workers would
    // wait for work forever: close it once the dispatcher has handed over what is still pending.
    close_pool_after_dispatcher(*state_);
    std::vector<std::thread> workers;
    if (own_thread) {
      dispatcher_.detach();
    } else if (dispatcher_.joinable()) {
      dispatcher_.join();
    }
    {
      std::lock_guard lock(state_->pool_mu);
      workers.swap(state_->workers);
    }
    for (auto& worker : workers) {
      if (own_thread || worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
  }

  ThreadPoolExecutorLimitedDeque(const ThreadPoolExecutorLimitedDeque&) = delete;
  ThreadPoolExecutorLimitedDeque& operator=(const ThreadPoolExecutorLimitedDeque&) = delete;

  // Queues `fn(arg)` and returns once it is queued. On a full queue, BLOCK waits for room and DROP
  // evicts the oldest pending task to the drop callback. Throws RuntimeError "Cannot submit new
  // work after shutdown" when the executor is (or becomes, while waiting) shut down; errors of the
  // callbacks pass through. On any throw the task is not queued.
  void submit(Fn fn, Arg arg) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    const auto full = [&s] { return static_cast<int>(s.pending.size()) >= s.max_queue_size && !s.shutdown; };
    while (full()) {
      if (s.queue_full_behavior.load() == QueueFullBehavior::BLOCK) {
        // Without the lock: a callback that submits (or waits for anything our threads do) would
        // otherwise keep the lock through its own wait, and nothing could make room. A submit from
        // inside the callback does not call it again, which could only recurse.
        if (s.block_callback && t_in_block_callback_of != &s) {
          BlockCallbackScope scope(&s);
          unlocked(lock, [&] { s.block_callback(fn, arg); });
          if (!full()) continue;
        }
        s.cv.wait_for(lock, s.condition_wait_timeout);
      } else {
        drop_one(s, lock);
      }
    }
    if (s.shutdown) throw runtime::RuntimeError("Cannot submit new work after shutdown");
    s.pending.push_back(Record{std::move(fn), std::move(arg)});
    s.cv.notify_one();
  }

  // Stops accepting tasks. With cancel_futures every pending task (and every task handed to a
  // worker that has not started) goes to the drop callback, oldest first; otherwise the pending
  // tasks still run. With wait, returns when the dispatcher has ended and the workers have
  // finished. Called from the executor's own threads, or from inside the block callback, it never
  // waits for itself: it returns at once, and the pending tasks still run afterwards unless
  // cancelled. Safe to call again and from several threads at once.
  // An error of the drop callback passes through and leaves the rest of the shutdown undone.
  void shutdown(bool wait = true, bool cancel_futures = false) {
    shutdown_impl(state_, wait, cancel_futures, nullptr);
  }

  // Returns when nothing is pending or running.
  void wait_until_idle() {
    wait_until_idle_impl([] { return false; });
  }

  // Returns when nothing is pending or running, or when `additional_stop_event` (may be null) is
  // found set; the event is looked at before each wait, so at least every condition_wait_timeout.
  template <typename Event>
    requires requires(const Event& e) {
      { e.is_set() } -> std::convertible_to<bool>;
    }
  void wait_until_idle(const Event* additional_stop_event) {
    wait_until_idle_impl(
        [additional_stop_event] { return additional_stop_event && additional_stop_event->is_set(); });
  }

  // The number of tasks waiting to be handed to a worker (running tasks are not counted).
  int get_pending_queue_size() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->pending.size());
  }

  // True from the first shutdown on.
  bool is_shutdown() const {
    std::lock_guard lock(state_->mu);
    return state_->shutdown;
  }

  // The capacity of the pending queue; never changes.
  int max_queue_size() const noexcept { return state_->max_queue_size; }
  int max_workers() const noexcept { return state_->max_workers; }

  // May be switched at any time, also while a submitter waits for room: it takes effect at that
  // submitter's next wake-up.
  QueueFullBehavior queue_full_behavior() const noexcept { return state_->queue_full_behavior.load(); }
  void set_queue_full_behavior(QueueFullBehavior behavior) noexcept {
    state_->queue_full_behavior.store(behavior);
  }

 private:
  struct Record {
    Fn fn;
    Arg arg;
  };

  struct State {
    explicit State(Options options)
        : max_workers(options.max_workers),
          max_queue_size(options.max_queue_size),
          queue_full_behavior(options.queue_full_behavior),
          block_callback(std::move(options.block_callback)),
          drop_callback(std::move(options.drop_callback)),
          condition_wait_timeout(options.condition_wait_timeout) {}
    // Workers started after the owner let go (it detaches the ones it saw) end by themselves.
    ~State() {
      for (auto& worker : workers) {
        if (worker.joinable()) worker.detach();
      }
    }

    const int max_workers;
    const int max_queue_size;
    std::atomic<QueueFullBehavior> queue_full_behavior;
    const Callback block_callback;
    const Callback drop_callback;
    const std::chrono::duration<double> condition_wait_timeout;

    // Re-entrant so that the block callback, run under it, may read the executor's state.
    mutable std::recursive_mutex mu;
    std::condition_variable_any cv;
    std::deque<Record> pending;  // guarded by mu
    bool shutdown = false;       // guarded by mu
    int running = 0;             // handed to the pool, not yet completed; guarded by mu
    bool dispatcher_ended = false;  // guarded by mu
    bool close_pool_when_dispatcher_ends = false;  // guarded by mu

    // The inner pool.
    std::mutex pool_mu;
    std::condition_variable pool_cv;
    std::deque<Record> pool_queue;     // guarded by pool_mu
    bool pool_shutdown = false;        // guarded by pool_mu
    std::vector<std::thread> workers;  // guarded by pool_mu
    int live_workers = 0;              // guarded by pool_mu
    int idle_workers = 0;              // guarded by pool_mu
  };

  // Which executor's dispatcher or worker the current thread is, and whether it is inside that
  // executor's block callback.
  static inline thread_local const State* t_dispatcher_of = nullptr;
  static inline thread_local const State* t_worker_of = nullptr;
  static inline thread_local const State* t_in_block_callback_of = nullptr;

  struct BlockCallbackScope {
    explicit BlockCallbackScope(const State* s) : previous(t_in_block_callback_of) {
      t_in_block_callback_of = s;
    }
    ~BlockCallbackScope() { t_in_block_callback_of = previous; }
    const State* previous;
  };

  static bool on_own_thread(const State* s) noexcept {
    return t_dispatcher_of == s || t_worker_of == s;
  }

  template <typename StopRequested>
  void wait_until_idle_impl(StopRequested stop_requested) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    while (!s.pending.empty() || s.running > 0) {
      if (stop_requested()) return;
      s.cv.wait_for(lock, s.condition_wait_timeout);
    }
  }

  // Runs `f` with `lock` released; the lock is held again when this returns or throws.
  template <typename F>
  static void unlocked(std::unique_lock<std::recursive_mutex>& lock, F&& f) {
    lock.unlock();
    struct Relock {
      std::unique_lock<std::recursive_mutex>& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    f();
  }

  // Hands one record to the drop callback with the lock released; the lock is held again when
  // this returns or throws.
  static void drop_record(State& s, std::unique_lock<std::recursive_mutex>& lock, Record& record) {
    if (!s.drop_callback) return;
    unlocked(lock, [&] { s.drop_callback(record.fn, record.arg); });
  }

  static void drop_one(State& s, std::unique_lock<std::recursive_mutex>& lock) {
    Record record = std::move(s.pending.front());
    s.pending.pop_front();
    drop_record(s, lock, record);
  }

  static void task_done(State& s) {
    std::lock_guard lock(s.mu);
    --s.running;
    s.cv.notify_all();
  }

  // `refused`, when given, is a task the pool would not take: it is dropped before the pending ones.
  static void shutdown_impl(const std::shared_ptr<State>& state, bool wait, bool cancel_futures,
                            Record* refused) {
    State& s = *state;
    // Waiting from one of our own threads, or under the lock inside the block callback, could
    // only wait for ourselves. Such a call does not wait; when it asked to, the pool stays open
    // until the dispatcher has handed over the last pending task, so those still run.
    const bool wanted_wait = wait;
    if (on_own_thread(&s) || t_in_block_callback_of == &s) wait = false;
    bool close_pool_now = true;
    {
      std::unique_lock lock(s.mu);
      s.shutdown = true;
      if (refused) drop_record(s, lock, *refused);
      if (cancel_futures) {
        while (!s.pending.empty()) drop_one(s, lock);
      }
      if (wanted_wait && !wait && !cancel_futures && !s.dispatcher_ended) {
        s.close_pool_when_dispatcher_ends = true;
        close_pool_now = false;
      }
      s.cv.notify_all();
      if (wait) {
        while (!s.dispatcher_ended) s.cv.wait(lock);
      }
    }
    if (close_pool_now) shutdown_pool(s, wait, cancel_futures);
  }

  // Closes the pool now when the dispatcher has ended, else leaves that to the dispatcher's end.
  static void close_pool_after_dispatcher(State& s) {
    {
      std::lock_guard lock(s.mu);
      if (!s.dispatcher_ended) {
        s.close_pool_when_dispatcher_ends = true;
        return;
      }
    }
    shutdown_pool(s, false, false);
  }

  static void shutdown_pool(State& s, bool wait, bool cancel_futures) {
    std::deque<Record> cancelled;
    {
      std::lock_guard lock(s.pool_mu);
      s.pool_shutdown = true;
      if (cancel_futures) cancelled.swap(s.pool_queue);
      s.pool_cv.notify_all();
    }
    if (!cancelled.empty()) {
      std::unique_lock lock(s.mu);
      size_t completed = 0;
      try {
        for (; completed < cancelled.size(); ++completed) {
          drop_record(s, lock, cancelled[completed]);
          --s.running;
          s.cv.notify_all();
        }
      } catch (...) {
        // Every cancelled task counts as completed, also when a drop callback throws part way.
        s.running -= static_cast<int>(cancelled.size() - completed);
        s.cv.notify_all();
        throw;
      }
    }
    if (wait) {
      std::unique_lock lock(s.pool_mu);
      s.pool_cv.wait(lock, [&] { return s.live_workers == 0; });
    }
  }

  // Gives a task to the pool, starting a worker when none is idle and the limit allows. Throws
  // ExecutorShutdownError when the pool is shut down (or a worker cannot be started); the record
  // is then left with the caller.
  static void hand_over(const std::shared_ptr<State>& state, std::optional<Record>& record) {
    State& s = *state;
    std::lock_guard lock(s.pool_mu);
    if (s.pool_shutdown) throw runtime::ExecutorShutdownError();
    s.pool_queue.push_back(std::move(*record));
    if (s.idle_workers == 0 && static_cast<int>(s.workers.size()) < s.max_workers) {
      try {
        s.workers.emplace_back([state] { runtime::run_thread_body("", [&state] { work(state); }); });
      } catch (...) {
        record.emplace(std::move(s.pool_queue.back()));
        s.pool_queue.pop_back();
        throw;
      }
      ++s.live_workers;
    } else {
      s.pool_cv.notify_one();
    }
  }

  // The dispatcher thread. An error that ends it (a refused hand-over) is reported on stderr by
  // the thread body and reaches no caller.
  static void consume(const std::shared_ptr<State>& state) {
    State& s = *state;
    t_dispatcher_of = &s;
    // However the dispatcher ends (also by a failed hand-over whose drop callback threw), a close
    // of the pool left to it is done.
    struct MarkEnded {
      State& s;
      ~MarkEnded() {
        bool close_pool;
        {
          std::lock_guard lock(s.mu);
          s.dispatcher_ended = true;
          close_pool = s.close_pool_when_dispatcher_ends;
          s.cv.notify_all();
        }
        if (close_pool) shutdown_pool(s, false, false);
      }
    } mark_ended{s};
    for (;;) {
      std::optional<Record> record;
      {
        std::unique_lock lock(s.mu);
        while (s.pending.empty() || s.running >= s.max_workers) {
          if (s.shutdown && s.pending.empty()) break;
          s.cv.wait_for(lock, s.condition_wait_timeout);
        }
        if (s.pending.empty()) {
          // Marked under the same lock that shutdown reads it under, so a shutdown that defers
          // closing the pool to us cannot slip in after we have looked.
          s.dispatcher_ended = true;
          s.cv.notify_all();
          break;
        }
        record.emplace(std::move(s.pending.front()));
        s.pending.pop_front();
        ++s.running;
      }
      try {
        hand_over(state, record);
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        task_done(s);
        shutdown_impl(state, false, true, record ? &*record : nullptr);
        std::rethrow_exception(error);
      }
    }
  }

  // A worker thread of the inner pool.
  static void work(const std::shared_ptr<State>& state) {
    State& s = *state;
    t_worker_of = &s;
    for (;;) {
      {
        std::optional<Record> record;
        {
          std::unique_lock lock(s.pool_mu);
          ++s.idle_workers;
          s.pool_cv.wait(lock, [&] { return !s.pool_queue.empty() || s.pool_shutdown; });
          --s.idle_workers;
          if (s.pool_queue.empty()) {
            --s.live_workers;
            s.pool_cv.notify_all();
            return;
          }
          record.emplace(std::move(s.pool_queue.front()));
          s.pool_queue.pop_front();
        }
        try {
          record->fn(std::move(record->arg));
        } catch (...) {
          // A task's error stays with the task: nobody waits for its result.
        }
      }  // the task's function and argument are released before it counts as done
      task_done(s);
    }
  }

  std::shared_ptr<State> state_;
  std::thread dispatcher_;
};

}  // namespace quorvane_protocol::task
