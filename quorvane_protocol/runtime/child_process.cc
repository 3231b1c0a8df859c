#include "quorvane_protocol/runtime/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/runtime/utf8.h"

extern char** environ;

namespace quorvane_protocol::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The pids the launcher started and has not reaped yet. Never destroyed, so children ending
// during process exit still find it.
struct Registry {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

Registry& registry();

// A fork while another thread holds the registry lock would leave the lock held forever in the
// new process; and the new process has none of the registered children.
void lock_registry_before_fork() { registry().mutex.lock(); }
void unlock_registry_in_parent() { registry().mutex.unlock(); }
void reset_registry_in_child() {
  registry().pids.clear();
  registry().mutex.unlock();
}

Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* instance = [] {
    Registry* created = ::new (storage) Registry();
    ::pthread_atfork(lock_registry_before_fork, unlock_registry_in_parent, reset_registry_in_child);
    return created;
  }();
  return *instance;
}

std::atomic<bool> pidfd_enabled{true};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (!pidfd_enabled.load()) return -1;
  // pidfds are always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

int send_pidfd_signal(int pidfd, int signal_number) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int returncode_from_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Descriptors 0-2 of this process may be closed; a pipe end landing there would be clobbered by
// the child's own redirections, so pipe ends always live at 3 or above.
int lift_above_stdio(int fd) {
  if (fd > 2) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  if (lifted < 0) throw std::system_error(saved, std::generic_category(), "fcntl");
  return lifted;
}

// A close-on-exec pipe whose ends are both above the standard descriptors.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end = fds[0];
    write_end = fds[1];
    try {
      read_end = lift_above_stdio(read_end);
      write_end = lift_above_stdio(write_end);
    } catch (...) {
      close_fd(read_end);
      close_fd(write_end);
      throw;
    }
  }
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
  int release_read() { return std::exchange(read_end, -1); }
  int release_write() { return std::exchange(write_end, -1); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The continuation bytes a character can have after its lead.
constexpr std::size_t kMaxUtf8Continuation = 3;

std::string seconds_text(Clock::duration timeout) {
  return format_float(std::chrono::duration<double>(timeout).count());
}

}  // namespace

SpawnError::SpawnError(int error_number, const std::string& program)
    : Error("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
            program + "'"),
      error_number_(error_number) {}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& args,
                                                  const SpawnOptions& options) {
  if (args.empty()) throw ValueError("args must not be empty");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  if (options.canceller && options.canceller->cancelled()) {
    throw CancelledError("'" + args[0] + "' was not started: cancelled");
  }

  std::optional<Pipe> stdin_pipe, stdout_pipe, stderr_pipe;
  if (options.stdin_mode == StdinMode::kPipe) stdin_pipe.emplace();
  if (options.pipe_stdout) stdout_pipe.emplace();
  if (options.pipe_stderr || options.capture_stderr) stderr_pipe.emplace();

  FileActions files;
  if (options.stdin_mode == StdinMode::kDevNull) {
    files.check(posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0),
                "posix_spawn_file_actions_addopen");
  } else if (stdin_pipe) {
    files.check(posix_spawn_file_actions_adddup2(&files.actions, stdin_pipe->read_end, 0),
                "posix_spawn_file_actions_adddup2");
  }
  if (stdout_pipe) {
    files.check(posix_spawn_file_actions_adddup2(&files.actions, stdout_pipe->write_end, 1),
                "posix_spawn_file_actions_adddup2");
  }
  if (stderr_pipe) {
    files.check(posix_spawn_file_actions_adddup2(&files.actions, stderr_pipe->write_end, 2),
                "posix_spawn_file_actions_adddup2");
  }
  // Descriptors that other code opened without close-on-exec must not reach the child either.
  files.check(posix_spawn_file_actions_addclosefrom_np(&files.actions, 3),
              "posix_spawn_file_actions_addclosefrom_np");

  // The child starts clean whatever this thread blocks or this process ignores (SIGPIPE, say).
  SpawnAttributes attributes;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes.attributes, flags);

  pid_t pid = -1;
  int pidfd = -1;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int rc = posix_spawnp(&pid, argv[0], &files.actions, &attributes.attributes, argv.data(),
                                environ);
    if (rc != 0) throw SpawnError(rc, args[0]);
    r.pids.insert(pid);
    pidfd = open_pidfd(pid);
  }

  std::unique_ptr<ChildProcess> child;
  try {
    child = std::make_unique<ChildProcess>(Key{}, pid, pidfd, args[0], options.new_process_group);
  } catch (...) {
    // Without a handle nobody would ever reap it.
    if (pidfd >= 0) ::close(pidfd);
    ::kill(options.new_process_group ? -pid : pid, SIGKILL);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ::waitpid(pid, nullptr, 0);
    r.pids.erase(pid);
    throw;
  }
  // From here on the handle's destructor kills and reaps the child whatever fails.
  if (stdin_pipe) child->stdin_fd_ = stdin_pipe->release_write();
  if (stdout_pipe) child->stdout_fd_ = stdout_pipe->release_read();
  if (stderr_pipe) {
    if (options.capture_stderr) {
      child->start_capture(*options.capture_stderr, stderr_pipe->release_read());
    } else {
      child->stderr_fd_ = stderr_pipe->release_read();
    }
  }
  if (options.canceller) {
    if (!options.canceller->attach(child.get())) {
      child.reset();
      throw CancelledError("'" + args[0] + "' was stopped as it started: cancelled");
    }
    child->canceller_ = options.canceller;
  }
  return child;
}

ChildProcess::ChildProcess(Key, pid_t pid, int pidfd, std::string program, bool group_leader)
    : pid_(pid), pidfd_(pidfd), program_(std::move(program)), group_leader_(group_leader) {}

ChildProcess::~ChildProcess() {
  // First, so that a cancel never reaches a half-destroyed handle.
  if (canceller_) canceller_->detach(this);
  close_stdin();
  close_stdout();
  close_stderr();
  try {
    if (!poll()) {
      kill();
      wait();
    }
  } catch (...) {
    // A destructor cannot report; the child is at worst left for the reaper.
  }
  stop_capture();
  close_fd(pidfd_);
}

void ChildProcess::try_reap_locked() {
  if (returncode_) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (group_leader_) {
    // Look without reaping: while the ended leader is a zombie, its pid (the group's id) is still
    // taken, so the group's signal reaches only what the leader left behind.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return;  // still running
    if (rc == 0) ::kill(-pid_, SIGKILL);
  }
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    returncode_ = returncode_from_status(status);
  } else if (result < 0) {
    // ECHILD: code outside the launcher reaped it first; its status is gone.
    returncode_ = 0;
  } else {
    return;
  }
  r.pids.erase(pid_);
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  try_reap_locked();
  return returncode_;
}

void ChildProcess::wait_for_exit_event(Clock::duration timeout, int* backoff_us) {
  if (timeout <= Clock::duration::zero()) return;
  int pidfd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pidfd = pidfd_;
    if (pidfd >= 0) ++pidfd_users_;
  }
  if (pidfd >= 0) {
    // A pidfd turns readable when the child ends.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd entry{pidfd, POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, 1'000'000)));
    std::lock_guard<std::mutex> lock(mutex_);
    // A release that came meanwhile left the descriptor to its last user.
    if (--pidfd_users_ == 0 && pidfd_released_) close_fd(pidfd_);
    return;
  }
  // Without a pidfd, check back with growing pauses, as Python's Popen.wait does.
  const auto pause = std::min<Clock::duration>(std::chrono::microseconds(*backoff_us), timeout);
  std::this_thread::sleep_for(pause);
  *backoff_us = std::min(*backoff_us * 2, 50'000);
}

int ChildProcess::wait() {
  int backoff_us = 500;
  for (;;) {
    if (auto code = poll()) return *code;
    wait_for_exit_event(std::chrono::hours(1), &backoff_us);
  }
}

std::optional<int> ChildProcess::wait_for(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  int backoff_us = 500;
  for (;;) {
    if (auto code = poll()) return code;
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::nullopt;
    wait_for_exit_event(remaining, &backoff_us);
  }
}

void ChildProcess::send_signal(int signal_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A child that has ended is reaped here, so its pid is never signalled afterwards. Until it is
  // reaped the pid cannot be reused, since the reaper leaves launched children alone.
  try_reap_locked();
  if (returncode_) return;
  int rc = -1;
  if (group_leader_) {
    rc = ::kill(-pid_, signal_number);
    // A leader that moved to another group of its own still gets the signal itself.
    if (rc != 0 && errno == ESRCH) rc = -2;
  }
  if (rc == -1 || rc == -2) {
    rc = pidfd_ >= 0 ? send_pidfd_signal(pidfd_, signal_number) : ::kill(pid_, signal_number);
  }
  if (rc != 0 && errno != ESRCH) {
    throw std::system_error(errno, std::generic_category(), "signal to child " + std::to_string(pid_));
  }
}

void ChildProcess::terminate() { send_signal(SIGTERM); }

void ChildProcess::kill() { send_signal(SIGKILL); }

void ChildProcess::close_stdin() noexcept { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() noexcept { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() noexcept { close_fd(stderr_fd_); }

bool ChildProcess::read_pipes(std::optional<Clock::time_point> deadline, bool stdout_only,
                              bool discard) {
  std::optional<Clock::time_point> ended_at;
  char chunk[65536];
  for (;;) {
    pollfd entries[3];
    std::string* buffers[3];
    int* fds[3];
    nfds_t pipes = 0;
    if (stdout_fd_ >= 0) {
      entries[pipes] = {stdout_fd_, POLLIN, 0};
      buffers[pipes] = &stdout_buffer_;
      fds[pipes++] = &stdout_fd_;
    }
    if (stderr_fd_ >= 0 && !stdout_only) {
      entries[pipes] = {stderr_fd_, POLLIN, 0};
      buffers[pipes] = &stderr_buffer_;
      fds[pipes++] = &stderr_fd_;
    }
    if (pipes == 0) return true;

    const auto now = Clock::now();
    if (!ended_at && poll()) ended_at = now;
    if (ended_at && now >= *ended_at + kPipeGraceAfterExit) {
      // Whoever still holds the pipes is not the child: what it writes is not the child's output.
      for (nfds_t i = 0; i < pipes; ++i) close_fd(*fds[i]);
      return true;
    }
    if (deadline && now >= *deadline) return false;

    std::optional<Clock::time_point> wake = deadline;
    if (ended_at) wake = wake ? std::min(*wake, *ended_at + kPipeGraceAfterExit) : *ended_at + kPipeGraceAfterExit;
    nfds_t count = pipes;
    if (!ended_at) {
      if (pidfd_ >= 0) {
        // Readable once the child has ended.
        entries[count++] = {pidfd_, POLLIN, 0};
      } else {
        const auto step = now + std::chrono::milliseconds(50);
        wake = wake ? std::min(*wake, step) : step;
      }
    }
    int wait_ms = -1;
    if (wake) {
      wait_ms = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0, 1'000'000));
    }
    const int ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < pipes; ++i) {
      if (entries[i].revents == 0) continue;
      const ssize_t n = ::read(*fds[i], chunk, sizeof chunk);
      if (n > 0) {
        if (!discard) buffers[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        close_fd(*fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        throw std::system_error(errno, std::generic_category(), "read from child");
      }
    }
  }
}

ChildOutput ChildProcess::communicate(std::optional<Clock::duration> timeout) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = start + *timeout;
  const auto timed_out = [&]() {
    return TimeoutError("Command '" + program_ + "' timed out after " + seconds_text(*timeout) +
                        " seconds");
  };

  close_stdin();
  if (!read_pipes(deadline, false, false)) throw timed_out();

  std::optional<int> code;
  if (deadline) {
    code = wait_for(std::max(Clock::duration::zero(), *deadline - Clock::now()));
    if (!code) throw timed_out();
  } else {
    code = wait();
  }
  ChildOutput output;
  output.stdout_data = std::exchange(stdout_buffer_, {});
  output.stderr_data = std::exchange(stderr_buffer_, {});
  output.returncode = *code;
  return output;
}

bool ChildProcess::discard_stdout(std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  if (!read_pipes(deadline, true, true)) return false;
  stdout_buffer_.clear();
  return true;
}

std::size_t ChildProcess::read_stdout(char* buffer, std::size_t size) {
  for (;;) {
    if (stdout_fd_ < 0) return 0;
    const auto now = Clock::now();
    if (!stdout_child_ended_at_ && poll()) stdout_child_ended_at_ = now;
    int wait_ms = -1;
    pollfd entries[2] = {{stdout_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (stdout_child_ended_at_) {
      const auto left = *stdout_child_ended_at_ + kPipeGraceAfterExit - now;
      if (left <= Clock::duration::zero()) return 0;
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (pidfd_ >= 0) {
      // Readable once the child has ended.
      entries[count++] = {pidfd_, POLLIN, 0};
    } else {
      wait_ms = 50;
    }
    const int ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (entries[0].revents == 0) continue;
    const ssize_t n = ::read(stdout_fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read from child");
  }
}

int ChildProcess::terminate_within(Clock::duration grace) {
  if (!poll()) {
    const auto deadline = Clock::now() + grace;
    terminate();
    discard_stdout(grace);
    if (!wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()))) kill();
  }
  // Ended or killed: the pipe closes at its end, or kPipeGraceAfterExit later.
  discard_stdout();
  return wait();
}

// ---- standard error capture ----------------------------------------------------------------------

struct ChildProcess::Capture {
  StderrCapture config;
  int fd = -1;       // the stderr pipe's read end
  int wake_fd = -1;  // an eventfd that ends the thread early
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::deque<std::string> lines;  // guarded by mutex
  bool ended = false;             // guarded by mutex
  Thread thread;

  ~Capture() {
    close_fd(fd);
    close_fd(wake_fd);
  }

  // The capture thread's body: reads until the end of the stream or a wake-up.
  void run() {
    // Without redaction a line is cut as it arrives (keeping the bytes that tell whether the cut
    // falls inside a character); with it, it is held whole up to its bound.
    const std::size_t held = config.redact ? kMaxRedactedLineBytes : kMaxCapturedLineBytes + kMaxUtf8Continuation;
    std::string partial;
    bool overlong = false;
    std::vector<std::string> complete;
    const auto finish_line = [&] {
      if (overlong) {
        complete.emplace_back(kOverlongLineNotice);
      } else if (!partial.empty()) {
        std::string line = config.redact ? config.redact(partial) : std::move(partial);
        // Never inside a character: a line goes into records, which hold UTF-8 only.
        line.resize(utf8_cut_length(line, kMaxCapturedLineBytes));
        complete.push_back(std::move(line));
      }
      partial.clear();
      overlong = false;
    };
    char chunk[16384];
    for (;;) {
      pollfd entries[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(entries, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || entries[1].revents != 0) break;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = chunk[i];
        if (c == '\n' || c == '\r') {
          finish_line();
        } else if (overlong) {
          continue;
        } else if (partial.size() < held) {
          partial.push_back(c);
        } else if (config.redact) {
          overlong = true;
          std::string().swap(partial);
        }
      }
      deliver(complete);
    }
    finish_line();
    deliver(complete);
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }

  void deliver(std::vector<std::string>& complete) {
    if (complete.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& line : complete) {
        lines.push_back(line);
        while (lines.size() > config.tail_lines) lines.pop_front();
      }
    }
    if (config.on_line) {
      for (const std::string& line : complete) config.on_line(line);
    }
    complete.clear();
  }
};

void ChildProcess::start_capture(StderrCapture config, int fd) {
  auto capture = std::make_shared<Capture>();
  capture->config = std::move(config);
  capture->fd = fd;
  capture->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (capture->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  capture->wake_fd = lift_above_stdio(capture->wake_fd);
  capture->thread = Thread::spawn(program_ + "-stderr", [capture] { capture->run(); });
  capture_ = std::move(capture);
}

void ChildProcess::release() noexcept {
  close_stdin();
  close_stdout();
  close_stderr();
  if (capture_) {
    {
      // What the child wrote before it ended is still delivered.
      std::unique_lock<std::mutex> lock(capture_->mutex);
      capture_->ended_cv.wait_for(lock, kPipeGraceAfterExit, [&] { return capture_->ended; });
    }
    stop_capture();
    close_fd(capture_->fd);
    close_fd(capture_->wake_fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a reaped child's pidfd: until then waits and signals need it.
  if (returncode_ && pidfd_ >= 0) {
    pidfd_released_ = true;
    if (pidfd_users_ == 0) close_fd(pidfd_);
  }
}

void ChildProcess::stop_capture() noexcept {
  if (!capture_ || !capture_->thread.started()) return;
  const uint64_t one = 1;
  // The thread may be blocked on a pipe that a process outside the group holds open. (After
  // release() the thread has ended and the descriptor is closed.)
  if (capture_->wake_fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(capture_->wake_fd, &one, sizeof one);
  }
  try {
    capture_->thread.join();
  } catch (...) {
    // Only when destroyed on the capture thread itself, which never happens.
  }
}

std::vector<std::string> ChildProcess::stderr_tail(Clock::duration wait_for_end) {
  if (!capture_) return {};
  std::unique_lock<std::mutex> lock(capture_->mutex);
  capture_->ended_cv.wait_for(lock, wait_for_end, [&] { return capture_->ended; });
  return {capture_->lines.begin(), capture_->lines.end()};
}

// ---- cancellation --------------------------------------------------------------------------------

void ChildCanceller::cancel() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  for (ChildProcess* child : children_) {
    try {
      child->kill();
    } catch (...) {
      // Nothing better to do: the owner still waits for the child and reaps it.
    }
  }
}

bool ChildCanceller::cancelled() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool ChildCanceller::attach(ChildProcess* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  children_.push_back(child);
  return true;
}

void ChildCanceller::detach(ChildProcess* child) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

bool is_launched_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.pids.count(pid) != 0;
}

std::vector<pid_t> reap_unlaunched_children() noexcept {
  std::vector<pid_t> reaped;
  try {
    // The kernel has no call that waits for "any child except these", so list our children and
    // wait for each one that is not the launcher's by pid.
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses, the rest cannot.
        const char* close_paren = std::strrchr(stat, ')');
        if (close_paren == nullptr) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(close_paren + 1, " %c %d", &state, &parent) == 2 && parent == self) {
          children.push_back(static_cast<pid_t>(std::atoi(name)));
        }
      }
      ::closedir(proc);
    }

    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (pid_t pid : children) {
      if (r.pids.count(pid) != 0) continue;
      int status = 0;
      pid_t result;
      do {
        result = ::waitpid(pid, &status, WNOHANG);
      } while (result < 0 && errno == EINTR);
      if (result == pid) reaped.push_back(pid);
    }
  } catch (...) {
    // Out of memory: what was reaped so far is reported, the rest waits for the next call.
  }
  return reaped;
}

namespace child_process_testing {
void set_pidfd_enabled(bool enabled) { pidfd_enabled.store(enabled); }
}  // namespace child_process_testing

}  // namespace quorvane_protocol::runtime
