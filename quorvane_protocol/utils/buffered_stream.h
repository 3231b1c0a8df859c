// Wrappers around a lazy sequence of request-stream items.
//
// UnbufferedStream reads the wrapped sequence directly on the caller's thread. BufferedStream reads
// ahead: a producer on a worker of one process-wide pool copies the sequence into a small bounded
// buffer, and the consumer takes entries with a single-item wait and an overall time limit.
//
// Both are read with next() (std::nullopt at the end) or a range-for, and both have stop(), which
// their destructor calls: leaving the scope that owns a wrapper, normally or by an error, stops it
// and never swallows the error.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/end_of_queue.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/generator.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/utils/constants.h"

namespace quorvane_protocol::utils {

namespace detail {

// True when LOG_LEVEL, read now, names the debug level, as the shared logger reads it (in any
// case: "DEBUG", "debug").
bool log_level_is_debug();

// Input iterator over any wrapper with `std::optional<T> next()`.
template <typename Stream, typename T>
class StreamIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  StreamIterator() = default;
  explicit StreamIterator(Stream* stream) : stream_(stream) { ++*this; }
  T& operator*() { return *current_; }
  T* operator->() { return &*current_; }
  StreamIterator& operator++() {
    current_ = stream_->next();
    if (!current_) stream_ = nullptr;
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const StreamIterator& it, std::default_sentinel_t) noexcept {
    return it.stream_ == nullptr;
  }

 private:
  Stream* stream_ = nullptr;
  std::optional<T> current_;
};

}  // namespace detail

// Reads the wrapped sequence directly, on the caller's thread. Its only addition: an error raised
// by the sequence is logged (error level, with its trace) before it propagates, while LOG_LEVEL
// names the debug level (log_level_is_debug). Not safe for concurrent use: read it on the thread
// that created the sequence.
template <typename T>
class UnbufferedStream {
 public:
  explicit UnbufferedStream(runtime::Generator<T> stream) : stream_(std::move(stream)) {}
  ~UnbufferedStream() { stop(); }
  UnbufferedStream(UnbufferedStream&&) noexcept = default;
  UnbufferedStream& operator=(UnbufferedStream&&) noexcept = default;

  // The next item of the sequence, or std::nullopt when it has ended (nothing is logged then).
  // Rethrows whatever the sequence raises, unchanged; interrupts and exit requests (not
  // std::exceptions) are never logged.
  std::optional<T> next() {
    try {
      return stream_.next();
    } catch (const std::exception& error) {
      if (detail::log_level_is_debug()) quorvane::logger().exception("%s", error.what());
      throw;
    }
  }

  // Does nothing: there is nothing to release.
  void stop() noexcept {}

  detail::StreamIterator<UnbufferedStream, T> begin() {
    return detail::StreamIterator<UnbufferedStream, T>(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  runtime::Generator<T> stream_;
};

// The process-wide read-ahead pool shared by every BufferedStream. Safe to use from any thread.
class BufferedStreamBase {
 public:
  // The read-ahead pool (at most BUFFERED_STREAM_THREAD_POOL_SIZE workers named "BufferedStream_N"),
  // created on first use and again after it has been shut down by anyone. Never null.
  static std::shared_ptr<runtime::ThreadPool> get_executor();
  // Shuts the pool down, waiting for every producer already submitted (queued or running), and
  // forgets it. Does nothing when there is no pool or it was shut down elsewhere. A construction
  // that starts meanwhile waits for this to finish.
  static void shutdown_executor();

  // Limits of a BufferedStream's consumer, whole seconds, and the clock they are measured on.
  struct Timing {
    int single_buffer_wait_seconds;
    int total_buffer_execution_seconds;
    runtime::Clock* clock;
  };
  // SINGLE_BUFFER_WAIT_SECONDS and TOTAL_BUFFER_EXECUTION_SECONDS on the real clock. Throws the
  // timing budget's error when the budget failed its checks.
  static Timing default_timing();

 protected:
  // The consumer's time-out errors, with their texts.
  [[noreturn]] static void raise_wait_timeout(const Timing& timing, double start_time);
  // Logs a stream failure by its kind (producer side). Returns the error to hand to the consumer,
  // or null when the failure ends the stream quietly.
  static std::exception_ptr triage_stream_error(std::exception_ptr error) noexcept;
};

// Reads the wrapped sequence ahead on a worker of the shared pool into a buffer of `buffer_size`
// entries (0 or less: unbounded). The sequence is therefore resumed and destroyed on that worker,
// not on the thread that created it. next() and stop() may be called from one consumer thread at a
// time; the producer runs concurrently.
template <typename T>
class BufferedStream : public BufferedStreamBase {
 public:
  // Submits the producer to the shared pool and starts the overall clock. Throws the timing
  // budget's error (default timing) and ExecutorShutdownError when the process is exiting.
  explicit BufferedStream(runtime::Generator<T> stream, int buffer_size = 2)
      : BufferedStream(std::move(stream), buffer_size, default_timing()) {}
  BufferedStream(runtime::Generator<T> stream, int buffer_size, Timing timing)
      : state_(std::make_shared<State>(std::move(stream), buffer_size)), timing_(timing) {
    future_ = BufferedStreamBase::get_executor()->submit([state = state_] { run(*state); });
    start_time_ = timing_.clock->time();
  }
  ~BufferedStream() { stop(); }
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The next item, std::nullopt once the sequence has ended (then on every later call). Waits at
  // most the single-item wait: throws RequestStreamEmpty when nothing arrived in that time, or
  // RequestStreamTimeout when, in addition, the overall limit since construction has passed;
  // the producer and the buffer are left as they are, so the caller may try again. Rethrows a
  // RequestStreamUserTooSlow that the sequence raised, in its place in the sequence. After stop()
  // it gives what was buffered by then and then the end, without waiting.
  std::optional<T> next() {
    if (ended_) return std::nullopt;
    std::optional<Entry> entry;
    bool stopped = false;
    {
      std::unique_lock<std::mutex> lock(state_->mu);
      timing_.clock->wait_for(lock, state_->changed, runtime::from_seconds(timing_.single_buffer_wait_seconds),
                              [this] { return !state_->entries.empty() || state_->stopped; });
      if (!state_->entries.empty()) {
        entry.emplace(std::move(state_->entries.front()));
        state_->entries.pop_front();
      } else {
        stopped = state_->stopped;
      }
    }
    if (stopped) {
      // Nothing more can arrive: the producer puts nothing once the stream is stopped.
      ended_ = true;
      return std::nullopt;
    }
    if (!entry) raise_wait_timeout(timing_, start_time_);
    state_->changed.notify_all();  // room for a producer that waits
    switch (entry->index()) {
      case kItem:
        return std::get<kItem>(std::move(*entry));
      case kError:
        std::rethrow_exception(std::get<kError>(*entry));
      default:
        ended_ = true;
        return std::nullopt;
    }
  }

  // Withdraws the producer if it has not started yet; a running producer puts nothing more and
  // stops reading the sequence after the item it is reading now (if it waits for room, at once).
  // Entries already buffered stay readable, and next() then ends. May be called from another
  // thread while next() waits: that wait returns at once. Never throws.
  void stop() noexcept {
    if (!state_) return;
    try {
      if (future_.valid() && !future_.done()) future_.cancel();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopped = true;
    }
    state_->changed.notify_all();
  }

  detail::StreamIterator<BufferedStream, T> begin() {
    return detail::StreamIterator<BufferedStream, T>(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  // Alternatives by index: T itself may be a variant that holds an EndOfQueue of its own.
  using Entry = std::variant<T, std::exception_ptr, runtime::EndOfQueue>;
  static constexpr size_t kItem = 0;
  static constexpr size_t kError = 1;
  static constexpr size_t kEnd = 2;

  // Shared by the consumer and the producer; the producer keeps it alive while it runs.
  struct State {
    State(runtime::Generator<T> s, int size) : stream(std::move(s)), buffer_size(size) {}
    std::optional<runtime::Generator<T>> stream;
    const int buffer_size;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Entry> entries;
    bool stopped = false;
  };

  // Waits for room and appends `entry`. False when the stream was stopped, before or during the
  // wait (the entry is dropped: nobody reads it any more).
  static bool put(State& state, Entry entry) {
    {
      std::unique_lock<std::mutex> lock(state.mu);
      auto has_room = [&state] {
        return state.buffer_size <= 0 || state.entries.size() < static_cast<size_t>(state.buffer_size);
      };
      state.changed.wait(lock, [&] { return has_room() || state.stopped; });
      if (state.stopped) return false;
      state.entries.push_back(std::move(entry));
    }
    state.changed.notify_all();
    return true;
  }

  static bool is_stopped(State& state) {
    std::lock_guard<std::mutex> lock(state.mu);
    return state.stopped;
  }

  static void run(State& state) {
    try {
      while (!is_stopped(state)) {
        std::optional<T> item = state.stream->next();
        if (!item || !put(state, Entry(std::in_place_index<kItem>, std::move(*item)))) break;
      }
    } catch (const std::exception&) {
      if (std::exception_ptr handed_on = triage_stream_error(std::current_exception())) {
        put(state, Entry(std::in_place_index<kError>, handed_on));
      }
    } catch (...) {
      // An interrupt or exit request: end the consumer's sequence, then let it propagate.
      state.stream.reset();
      put(state, Entry(std::in_place_index<kEnd>));
      throw;
    }
    // The sequence's clean-up runs here, on the worker that ran it.
    state.stream.reset();
    put(state, Entry(std::in_place_index<kEnd>));  // dropped at once when stopped
  }

  std::shared_ptr<State> state_;
  Timing timing_;
  runtime::Future<void> future_;
  double start_time_ = 0;
  bool ended_ = false;
};

}  // namespace quorvane_protocol::utils
