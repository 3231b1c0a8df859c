// A pool of worker threads with futures.
//
//   ThreadPool pool(4, "abort-");
//   Future<int> f = pool.submit([] { return 42; });
//   if (f.wait_for(std::chrono::seconds(3))) use(f.get());
//
// Workers start lazily, one per submission that finds no idle worker, up to max_workers, and are
// named "<prefix>_<n>" (the default prefix is "ThreadPoolExecutor-<pool number>"). A work item
// that throws (anything, KeyboardInterrupt included) stores the error in its future. After
// shutdown(), or once process exit has begun (process_exit.h), submit() throws
// ExecutorShutdownError ("cannot schedule new futures after shutdown" / "... after the process
// began to exit").
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/interrupt.h"

namespace quorvane_protocol::runtime {

template <typename T>
class Future;

namespace detail {

enum class FutureStatus { kPending, kRunning, kFinished, kCancelled };

// The state shared by a work item and its futures.
class FutureStateBase {
 public:
  virtual ~FutureStateBase() = default;

  // pending -> running. False when the item was cancelled first (it must not run then).
  bool set_running();
  // pending -> cancelled, running its callbacks on this thread. True when cancelled now or before.
  bool cancel();
  FutureStatus status() const;
  bool is_done() const;
  // Waits until done; on the interruptible thread it may throw KeyboardInterrupt.
  void wait() const;
  bool wait_until(SteadyTime deadline, Clock& clock) const;
  // After wait(): throws CancelledError if cancelled, rethrows the item's error if it failed.
  void rethrow_if_failed() const;
  std::exception_ptr error_after_wait() const;

 protected:
  // Marks the item finished (with `error` unless null) and runs the callbacks on this thread.
  void finish(std::exception_ptr error);
  virtual void run_callbacks() noexcept = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FutureStatus status_ = FutureStatus::kPending;
  std::exception_ptr error_;
  bool callbacks_run_ = false;
};

// Logs an error that escaped a done-callback; never throws.
void report_callback_error() noexcept;

template <typename T>
class FutureState final : public FutureStateBase,
                          public std::enable_shared_from_this<FutureState<T>> {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Callback = std::function<void(const Future<T>&)>;

  template <typename F>
  void run(F& fn) {
    if (!set_running()) return;
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        value_.emplace();
      } else {
        value_.emplace(fn());
      }
    } catch (...) {
      finish(std::current_exception());
      return;
    }
    finish(nullptr);
  }

  void add_callback(Callback cb) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!callbacks_run_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    invoke(cb);
  }

  Value& value() { return *value_; }

 private:
  void run_callbacks() noexcept override {
    std::vector<Callback> callbacks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      callbacks.swap(callbacks_);
    }
    for (Callback& cb : callbacks) invoke(cb);
  }

  void invoke(Callback& cb) noexcept;

  std::optional<Value> value_;
  std::vector<Callback> callbacks_;
};

// One queued call of a pool.
struct WorkItem {
  std::shared_ptr<FutureStateBase> state;
  std::function<void()> run;
};

}  // namespace detail

// The handle on one submitted call. Copies share the call. Safe to use from several threads.
// Waits on the interruptible thread may throw KeyboardInterrupt (interrupt.h).
template <typename T>
class Future {
 public:
  // An invalid future (valid() false); every other member needs a valid one.
  Future() = default;

  bool valid() const noexcept { return state_ != nullptr; }
  // True once the call has returned, failed or been cancelled.
  bool done() const { return state_->is_done(); }
  // True while the call runs.
  bool running() const { return state_->status() == detail::FutureStatus::kRunning; }
  bool cancelled() const { return state_->status() == detail::FutureStatus::kCancelled; }
  // Withdraws a call that has not started. True when the call is (now or already) cancelled;
  // false when it runs or has finished. Cancelling runs the done-callbacks on this thread.
  bool cancel() { return state_->cancel(); }

  // Blocks until done.
  void wait() const { state_->wait(); }
  // Blocks until done or `timeout` has passed on `clock`. True when done.
  bool wait_for(Duration timeout, Clock& clock = real_clock()) const {
    return state_->wait_until(deadline_after(clock.now(), timeout), clock);
  }
  bool wait_until(SteadyTime deadline, Clock& clock = real_clock()) const {
    return state_->wait_until(deadline, clock);
  }

  // Waits, then returns the call's value (a reference valid while this future lives). Rethrows
  // the call's error; throws CancelledError when it was cancelled.
  decltype(auto) get() const& {
    state_->wait();
    state_->rethrow_if_failed();
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return static_cast<const T&>(state_->value());
    }
  }
  // As above, moving the value out to the caller (other copies of this future then see a
  // moved-from value).
  T get() && {
    state_->wait();
    state_->rethrow_if_failed();
    if constexpr (!std::is_void_v<T>) return std::move(state_->value());
  }

  // Waits, then returns the call's error, or nullptr when it succeeded. Throws CancelledError when
  // the call was cancelled.
  std::exception_ptr exception() const {
    state_->wait();
    return state_->error_after_wait();
  }

  // Calls `cb(*this)` once when the future is done: at once on this thread if it already is,
  // otherwise on the thread that finishes or cancels the call. Errors escaping `cb` are logged.
  void add_done_callback(std::function<void(const Future&)> cb) const {
    state_->add_callback(std::move(cb));
  }

 private:
  friend class ThreadPool;
  friend class detail::FutureState<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T>
void detail::FutureState<T>::invoke(Callback& cb) noexcept {
  try {
    cb(Future<T>(this->shared_from_this()));
  } catch (...) {
    report_callback_error();
  }
}

// A pool of at most max_workers threads. Safe to use from several threads.
class ThreadPool {
 public:
  // Throws ValueError "max_workers must be greater than 0" when max_workers < 1.
  explicit ThreadPool(int max_workers, std::string thread_name_prefix = "");
  // Stops accepting work without waiting (as shutdown(false, false)); workers finish the queued
  // work on their own and end. Never joins: a worker stuck in a call does not block the owner.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `fn(args...)` and returns its future. Throws ExecutorShutdownError after shutdown() or
  // once process exit has begun; std::system_error when no worker could be started (the call
  // stays queued for the workers that exist).
  // A call that returns a reference stores a copy of the referred value.
  template <typename F, typename... Args>
  auto submit(F&& fn, Args&&... args)
      -> Future<std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>;
    auto state = std::make_shared<detail::FutureState<R>>();
    auto call = [f = std::forward<F>(fn), ... a = std::forward<Args>(args)]() mutable -> R {
      return std::invoke(f, a...);
    };
    // std::function needs a copyable target; the call is shared so move-only captures work.
    auto shared_call = std::make_shared<decltype(call)>(std::move(call));
    detail::WorkItem item{state, [state, shared_call] { state->run(*shared_call); }};
    enqueue(std::move(item));
    return Future<R>(std::move(state));
  }

  // Stops accepting work. With `cancel_futures`, cancels every call not yet started (their
  // callbacks run on this thread). With `wait`, returns once every worker has ended, except the
  // calling thread when it is one of this pool's workers. Repeated calls are harmless.
  void shutdown(bool wait = true, bool cancel_futures = false);

  // True once shutdown() has been called.
  bool is_shutdown() const;
  int max_workers() const noexcept { return max_workers_; }
  // Number of worker threads started so far.
  size_t worker_count() const;

  struct State;

 private:
  void enqueue(detail::WorkItem item);

  const int max_workers_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane_protocol::runtime
