// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Per-thread state that stays safe to reach while its thread ends.
//
// A thread's thread_local objects are destroyed before the thread is gone, and the main thread's
// are destroyed by std::exit before the std::atexit handlers (our exit hooks) run. Code that may
// run after that point (an exit hook's stop and the log lines it writes) reaches per-thread state
// through a slot instead: once the thread's value has been destroyed the slot yields nullptr, and the
// caller goes on as if the thread had no state.
#pragma once

namespace quorvane_protocol::runtime {

// The calling thread's instance of T for the slot named by `Tag`, default-constructed on first use,
// or nullptr once the thread's thread-local objects have been destroyed. The pointer is valid on the
// calling thread until that thread ends; never hand it to another thread. T's default constructor
// must not throw.
template <typename T, typename Tag>
T* thread_local_slot() noexcept {
  // Trivially destructible, so still readable after every non-trivial thread_local is gone.
  static thread_local bool destroyed = false;
  if (destroyed) return nullptr;
  struct Holder {
    T value{};
    ~Holder() { destroyed = true; }
  };
  static thread_local Holder holder;
  return &holder.value;
}

}  // namespace quorvane_protocol::runtime
