#include "quorvane_protocol/runtime/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::runtime {

namespace {

// Read by the sigaction handler: a lock-free int, never a lock.
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void write_signal_to_pipe(int signum) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signum);
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t written = ::write(fd, &byte, 1);  // a full pipe drops the signal: it is pending anyway
    (void)written;
  }
  errno = saved_errno;
}

struct Dispatcher {
  std::mutex mu;
  std::map<int, SignalHandler> handlers;
  int read_fd = -1;
  bool running = false;
};

Dispatcher& dispatcher() {
  static auto* instance = new Dispatcher();  // never destroyed: its thread runs until the end
  return *instance;
}

void run_dispatcher(int read_fd) {
  Dispatcher& d = dispatcher();
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      const int signum = buffer[i];
      SignalHandler handler;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        auto it = d.handlers.find(signum);
        if (it != d.handlers.end()) handler = it->second;
      }
      if (!handler) continue;  // replaced by the default action since it arrived
      try {
        handler(signum);
      } catch (...) {
        report_thread_exception(kSignalDispatcherThreadName, std::current_exception());
      }
    }
  }
}

void open_pipe(Dispatcher& d) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RuntimeError(std::string("cannot create the signal pipe: ") + ::strerror(errno));
  }
  // Only the writing end is non-blocking: a signal handler must never wait.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  d.read_fd = fds[0];
  g_write_fd.store(fds[1]);
}

// In a forked child the dispatcher thread is gone and the pipe is shared with the parent: give the
// child a pipe of its own and let the next handler start a new dispatcher.
void reset_in_child() {
  Dispatcher& d = dispatcher();
  const int old_write = g_write_fd.exchange(-1);
  if (old_write >= 0) ::close(old_write);
  if (d.read_fd >= 0) ::close(d.read_fd);
  d.read_fd = -1;
  d.running = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    d.read_fd = fds[0];
    g_write_fd.store(fds[1]);
  }
}

// Called with d.mu held.
void ensure_running(Dispatcher& d) {
  static std::once_flag atfork_once;
  std::call_once(atfork_once, [] { ::pthread_atfork(nullptr, nullptr, reset_in_child); });
  if (d.running) return;
  if (d.read_fd < 0) open_pipe(d);
  // A daemon: it blocks in read() for the rest of the process and touches only leaked state.
  Thread::spawn(kSignalDispatcherThreadName, [fd = d.read_fd] { run_dispatcher(fd); },
                /*daemon=*/true);
  d.running = true;
}

void check_signal_number(int signum) {
  if (signum < 1 || signum >= NSIG) {
    throw ValueError("signal number out of range: " + std::to_string(signum));
  }
}

}  // namespace

SignalHandler set_signal_handler(int signum, SignalHandler handler) {
  check_signal_number(signum);
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (handler) {
    ensure_running(d);
    action.sa_handler = write_signal_to_pipe;
    action.sa_flags = SA_RESTART;
  } else {
    action.sa_handler = SIG_DFL;
  }
  if (::sigaction(signum, &action, nullptr) != 0) {
    throw RuntimeError("cannot set the handler of signal " + std::to_string(signum) + ": " +
                       ::strerror(errno));
  }
  SignalHandler previous;
  auto it = d.handlers.find(signum);
  if (it != d.handlers.end()) {
    previous = std::move(it->second);
    d.handlers.erase(it);
  }
  if (handler) d.handlers.emplace(signum, std::move(handler));
  return previous;
}

SignalHandler get_signal_handler(int signum) {
  check_signal_number(signum);
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  auto it = d.handlers.find(signum);
  return it == d.handlers.end() ? SignalHandler() : it->second;
}

void interrupt_signal_handler(int signum) {
  if (has_interruptible_thread()) {
    request_interrupt();
    return;
  }
  set_signal_handler(signum, {});
  ::raise(signum);
}

InterruptOnSigint::InterruptOnSigint() {
  ::sigaction(SIGINT, nullptr, &raw_previous_);
  previous_ = set_signal_handler(SIGINT, interrupt_signal_handler);
}

InterruptOnSigint::~InterruptOnSigint() {
  try {
    if (previous_) {
      set_signal_handler(SIGINT, std::move(previous_));
    } else {
      set_signal_handler(SIGINT, {});
      // Give back a disposition that was not ours (ignored, or a foreign handler) exactly.
      ::sigaction(SIGINT, &raw_previous_, nullptr);
    }
  } catch (...) {
    // Only a refused sigaction lands here, which SIGINT never sees; a destructor must not throw.
  }
}

}  // namespace quorvane_protocol::runtime
