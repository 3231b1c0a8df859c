// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Threads of the library.
//
// Every thread body runs through run_thread_body(), which catches everything (a C++ exception that
// escapes a std::thread would end the process) and reports an escaped error on stderr as
// "Exception in thread NAME: TYPE: MESSAGE", KeyboardInterrupt and SystemExit included.
//
// A std::thread is never destroyed while joinable and never joins itself: Thread joins a finished
// worker in its destructor, or detaches when that destructor runs on the worker itself.
//
// Daemon threads: a daemon Thread is detached, not joined, when its owner lets go of it, so the
// owner's stop never waits for it and it may outlive its owner. Its body must therefore hold
// std::shared_ptr's to everything it touches (the owner's state lives in a shared_ptr'd struct
// that the body captures by value), never `this` or a reference into the owner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvane_protocol::runtime {

// Names the calling thread `name` (when not empty) and runs `body`, reporting on stderr any error
// that escapes it. Never throws.
void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept;

// Writes "Exception in thread NAME: ..." for the error in `error` to stderr. Never throws.
void report_thread_exception(const std::string& name, std::exception_ptr error) noexcept;

// One thread of the library: created, started once, joined or detached. Move-only. Methods of one
// Thread object must not be called concurrently, except is_alive() and the read-only accessors.
class Thread {
 public:
  // An empty Thread (no body); joinable() is false.
  Thread() = default;
  // A thread that will run `body` under `name` (empty: keep the system's default name); not started.
  Thread(std::string name, std::function<void()> body, bool daemon = false);
  // Creates and starts a thread at once. Throws what start() throws.
  static Thread spawn(std::string name, std::function<void()> body, bool daemon = false);

  Thread(Thread&& other) noexcept = default;
  // Releases the current thread as the destructor does, then takes `other`'s.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // A started non-daemon thread is joined (detached when this runs on that very thread); a daemon
  // thread is detached.
  ~Thread();

  // Starts the thread. Throws RuntimeError "threads can only be started once" on a second call or
  // on an empty Thread; std::system_error when the system refuses a new thread.
  void start();
  // Waits until the thread has ended. Throws RuntimeError "cannot join thread before it is started"
  // or "cannot join current thread". Joining an already joined or detached thread waits for its
  // body to end (a detached thread's end is still observed).
  void join();
  // Lets the thread run on its own; is_alive() keeps working.
  void detach();

  // True from start() until the body has returned.
  bool is_alive() const noexcept;
  bool started() const noexcept { return started_; }
  bool joinable() const noexcept { return thread_.joinable(); }
  bool daemon() const noexcept { return daemon_; }
  // True when called on this thread.
  bool is_current() const noexcept;
  const std::string& name() const noexcept { return name_; }

 private:
  struct State;
  void release() noexcept;

  std::string name_;
  std::function<void()> body_;
  bool daemon_ = false;
  bool started_ = false;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quorvane_protocol::runtime
