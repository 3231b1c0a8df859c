#include "quorvane_protocol/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "quorvane_protocol/runtime/child_process_testing.h"
#include "quorvane_protocol/runtime/pipe.h"
#include "quorvane_protocol/runtime/proc.h"

extern char** environ;

namespace quorvane_protocol::runtime {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<bool> pidfd_enabled{true};

int returncode_from_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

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

  std::optional<Pipe> stdin_pipe, stdout_pipe, stderr_pipe, fd3_pipe;
  if (options.stdin_mode == StdinMode::kPipe) stdin_pipe.emplace();
  if (options.pipe_stdout) stdout_pipe.emplace();
  if (options.pipe_stderr || options.capture_stderr) stderr_pipe.emplace();
  if (options.capture_fd3) fd3_pipe.emplace();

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
  if (fd3_pipe) {
    files.check(posix_spawn_file_actions_adddup2(&files.actions, fd3_pipe->write_end, 3),
                "posix_spawn_file_actions_adddup2");
  }
  // Descriptors that other code opened without close-on-exec must not reach the child either.
  files.check(posix_spawn_file_actions_addclosefrom_np(&files.actions, fd3_pipe ? 4 : 3),
              "posix_spawn_file_actions_addclosefrom_np");

  // This process's environment, with the variables asked for in place of its own.
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view name = name_of(*entry);
      const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                        [&](const std::string& set) { return name_of(set) == name; });
      if (!replaced) envp.push_back(*entry);
    }
    for (const std::string& set : options.environment) {
      if (set.find('\0') != std::string::npos) throw ValueError("embedded null byte");
      envp.push_back(const_cast<char*>(set.c_str()));
    }
    envp.push_back(nullptr);
  }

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
    LaunchedChildren launched;
    const int rc = posix_spawnp(&pid, argv[0], &files.actions, &attributes.attributes, argv.data(),
                                envp.empty() ? environ : envp.data());
    if (rc != 0) throw SpawnError(rc, args[0]);
    launched.add(pid);
    pidfd = pidfd_enabled.load() ? open_pidfd(pid) : -1;
  }

  std::unique_ptr<ChildProcess> child;
  try {
    child = std::make_unique<ChildProcess>(Key{}, pid, pidfd, args[0], options.new_process_group);
  } catch (...) {
    // Without a handle nobody would ever reap it.
    if (pidfd >= 0) ::close(pidfd);
    ::kill(options.new_process_group ? -pid : pid, SIGKILL);
    LaunchedChildren launched;
    ::waitpid(pid, nullptr, 0);
    launched.remove(pid);
    throw;
  }
  // From here on the handle's destructor kills and reaps the child whatever fails.
  child->max_stdout_bytes_ = options.max_stdout_bytes;
  child->max_stderr_tail_bytes_ = options.max_stderr_tail_bytes;
  if (stdin_pipe) child->stdin_fd_ = stdin_pipe->release_write();
  if (stdout_pipe) child->stdout_fd_ = stdout_pipe->release_read();
  if (stderr_pipe) {
    if (options.capture_stderr) {
      child->stderr_reader_ =
          StderrReader::start(*options.capture_stderr, stderr_pipe->release_read(), child->program_ + "-stderr");
    } else {
      child->stderr_fd_ = stderr_pipe->release_read();
    }
  }
  if (fd3_pipe) {
    child->fd3_reader_ = StderrReader::start(*options.capture_fd3, fd3_pipe->release_read(), child->program_ + "-fd3");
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
  if (stderr_reader_) stderr_reader_->stop();
  if (fd3_reader_) fd3_reader_->stop();
  close_fd(pidfd_);
}

void ChildProcess::try_reap_locked() {
  if (returncode_) return;
  LaunchedChildren launched;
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
  launched.remove(pid_);
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  try_reap_locked();
  return returncode_;
}

void ChildProcess::wait_for_exit_event(SteadyClock::duration timeout, int* backoff_us) {
  if (timeout <= SteadyClock::duration::zero()) return;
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
  const auto pause = std::min<SteadyClock::duration>(std::chrono::microseconds(*backoff_us), timeout);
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

std::optional<int> ChildProcess::wait_for(SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  int backoff_us = 500;
  for (;;) {
    if (auto code = poll()) return code;
    const auto remaining = deadline - SteadyClock::now();
    if (remaining <= SteadyClock::duration::zero()) return std::nullopt;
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

void ChildProcess::release() noexcept {
  close_stdin();
  close_stdout();
  close_stderr();
  // One grace for both: what still holds one of the pipes most likely holds the other.
  const auto grace_ends = SteadyClock::now() + kPipeGraceAfterExit;
  if (stderr_reader_) stderr_reader_->finish(kPipeGraceAfterExit);
  if (fd3_reader_) fd3_reader_->finish(std::max<SteadyClock::duration>(grace_ends - SteadyClock::now(), {}));
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a reaped child's pidfd: until then waits and signals need it.
  if (returncode_ && pidfd_ >= 0) {
    pidfd_released_ = true;
    if (pidfd_users_ == 0) close_fd(pidfd_);
  }
}

std::vector<std::string> ChildProcess::stderr_tail(SteadyClock::duration wait_for_end) {
  if (!stderr_reader_) return {};
  return stderr_reader_->tail(wait_for_end);
}

std::vector<std::string> ChildProcess::fd3_tail(SteadyClock::duration wait_for_end) {
  if (!fd3_reader_) return {};
  return fd3_reader_->tail(wait_for_end);
}

namespace child_process_testing {
void set_pidfd_enabled(bool enabled) { pidfd_enabled.store(enabled); }
}  // namespace child_process_testing

}  // namespace quorvane_protocol::runtime
