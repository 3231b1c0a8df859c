// A lazy sequence written as a C++20 coroutine.
//
//   Generator<int> count(int n) { for (int i = 0; i < n; ++i) co_yield i; }
//
// The body runs only when the consumer asks for the next value. Destroying (or close()-ing) a
// generator that is suspended at a co_yield destroys its frame, which runs the destructors of the
// locals alive at that point: clean-up that must happen when a consumer stops early (giving permits
// back, releasing a lock, closing nested sequences) belongs in RAII guards inside the body.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvane_protocol::runtime {

// A move-only handle on one running coroutine that yields values of type T (a value type).
// Not safe for concurrent use: resume and destroy a generator on the thread that created it.
template <typename T>
class Generator {
  static_assert(!std::is_reference_v<T>, "Generator yields values; use a pointer for references");

 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;

    Generator get_return_object() noexcept {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }

    template <typename U = T>
      requires std::is_constructible_v<T, U&&>
    std::suspend_always yield_value(U&& item) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
      value.emplace(std::forward<U>(item));
      return {};
    }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }

    // A generator body waits for nothing but its consumer.
    template <typename U>
    std::suspend_never await_transform(U&&) = delete;
  };

  using Handle = std::coroutine_handle<promise_type>;

  // Input iterator over the remaining values. Advancing may throw what the body throws.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    T& operator*() const { return *owner_->handle_.promise().value; }
    T* operator->() const { return &*owner_->handle_.promise().value; }
    iterator& operator++() {
      if (!owner_->advance()) owner_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept {
      return it.owner_ == nullptr;
    }

   private:
    friend class Generator;
    explicit iterator(Generator* owner) : owner_(owner) {}
    Generator* owner_ = nullptr;
  };

  Generator() = default;
  Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() { close(); }

  // Runs the body to its next co_yield. Returns the yielded value (moved out to the caller), or
  // std::nullopt once the body has finished or the generator was closed. An error that escapes the
  // body is rethrown here once; the sequence has then ended.
  std::optional<T> next() {
    if (!advance()) return std::nullopt;
    std::optional<T>& slot = handle_.promise().value;
    std::optional<T> out(std::move(slot));
    slot.reset();
    return out;
  }

  // Starts (or continues) iteration: the first advance happens here.
  iterator begin() { return advance() ? iterator(this) : iterator(); }
  std::default_sentinel_t end() const noexcept { return {}; }

  // True once the body has finished, failed or the generator was closed.
  bool done() const noexcept { return !handle_ || handle_.done(); }

  // Destroys the coroutine frame now, running the destructors of the body's live locals. Idempotent.
  void close() noexcept {
    if (handle_) std::exchange(handle_, nullptr).destroy();
  }

 private:
  explicit Generator(Handle handle) noexcept : handle_(handle) {}

  // Resumes the body; true when it stopped at a co_yield (the value waits in the promise).
  bool advance() {
    if (done()) return false;
    handle_.promise().value.reset();
    handle_.resume();
    if (std::exception_ptr error = std::exchange(handle_.promise().error, nullptr)) {
      std::rethrow_exception(error);
    }
    return !handle_.done();
  }

  Handle handle_ = nullptr;
};

}  // namespace quorvane_protocol::runtime
