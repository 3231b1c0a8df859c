#include "quorvane_protocol/runtime/thread.h"

#include <cstdio>
#include <string>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/thread_name.h"

namespace quorvane_protocol::runtime {

void report_thread_exception(const std::string& name, std::exception_ptr error) noexcept {
  try {
    std::string text = "Exception in thread " + name + ": " + describe_exception(error) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    std::fputs("Exception in thread (report failed)\n", stderr);
  }
}

void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    if (!name.empty()) set_current_thread_name(name);
  } catch (...) {
    // A name that cannot be set is no reason not to run.
  }
  try {
    body();
  } catch (...) {
    std::string shown;
    try {
      shown = current_thread_name();
    } catch (...) {
      shown = name;
    }
    report_thread_exception(shown, std::current_exception());
  }
}

struct Thread::State {
  std::atomic<std::thread::id> id{};
  std::atomic<bool> alive{false};
  Event finished;
};

Thread::Thread(std::string name, std::function<void()> body, bool daemon)
    : name_(std::move(name)), body_(std::move(body)), daemon_(daemon) {}

Thread Thread::spawn(std::string name, std::function<void()> body, bool daemon) {
  Thread thread(std::move(name), std::move(body), daemon);
  thread.start();
  return thread;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    body_ = std::move(other.body_);
    daemon_ = other.daemon_;
    started_ = other.started_;
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { release(); }

void Thread::release() noexcept {
  if (!thread_.joinable()) return;
  if (daemon_ || is_current()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Thread::start() {
  if (started_ || !body_) throw RuntimeError("threads can only be started once");
  auto state = std::make_shared<State>();
  state->alive.store(true);
  // Set before the thread runs: its body may ask its owner is_current(), is_alive() or join().
  state_ = state;
  started_ = true;
  try {
    // The body and its state travel with the thread, so a detached thread never reaches back into
    // this object. The body is copied so that a refused start leaves this Thread as it was.
    thread_ = std::thread([state, name = name_, body = body_] {
      state->id.store(std::this_thread::get_id());
      run_thread_body(name, body);
      state->alive.store(false);
      state->finished.set();
    });
  } catch (...) {
    state_.reset();
    started_ = false;
    throw;
  }
  state->id.store(thread_.get_id());
  body_ = nullptr;
}

void Thread::join() {
  if (is_current()) throw RuntimeError("cannot join current thread");
  if (!started_) throw RuntimeError("cannot join thread before it is started");
  if (thread_.joinable()) {
    thread_.join();
  } else {
    state_->finished.wait();
  }
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool Thread::is_alive() const noexcept { return state_ && state_->alive.load(); }

bool Thread::is_current() const noexcept {
  return state_ && state_->id.load() == std::this_thread::get_id();
}

}  // namespace quorvane_protocol::runtime
