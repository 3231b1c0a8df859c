// The launcher for the library's child programs (ffprobe, ffmpeg): spawns by PATH lookup with an
// argument vector (no shell), connects the standard streams to pipes as asked, passes no other
// descriptor of this process on, and keeps a process-wide registry of the children it started so
// that a SIGCHLD reaper can leave their exit statuses to their owners.
//
// Reaping protocol. A child's pid is added to the registry while the registry lock is held across
// the spawn itself, and it leaves the registry in the same locked step that reaps it. The reaper
// (reap_unlaunched_children) lists this process's children from /proc and, holding the same lock,
// waits (WNOHANG) only for pids that are not registered. So no child of the launcher can be reaped
// by the reaper, not even one that ends before posix_spawn returns, and a pid that the launcher has
// reaped is never in the registry when the kernel hands it out again. A process made by fork()
// starts with an empty registry and a usable lock, whatever other threads were doing.
//
// Signals go through a pidfd where the kernel offers one (Linux 5.3 and later), so a signal can
// never reach a process that reused the pid; without one, the launcher checks, under the child's
// lock, that the child is unreaped right before it signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::runtime {

// A child could not be started (program not found, not executable, out of resources). The text
// reads as Python's: "[Errno 2] No such file or directory: 'ffprobe'".
class SpawnError : public Error {
 public:
  SpawnError(int error_number, const std::string& program);
  int error_number() const noexcept { return error_number_; }
  const char* type_name() const noexcept override { return "SpawnError"; }

 private:
  int error_number_;
};

// Where a child's standard input comes from.
enum class StdinMode {
  kInherit,  // this process's standard input
  kDevNull,  // /dev/null
  kPipe,     // a pipe whose write end the ChildProcess holds (stdin_fd())
};

struct SpawnOptions {
  StdinMode stdin_mode = StdinMode::kInherit;
  // A pipe for standard output (stdout_fd()); otherwise this process's standard output.
  bool pipe_stdout = true;
  // A pipe for standard error (stderr_fd()); otherwise this process's standard error.
  bool pipe_stderr = false;
};

// Everything a child wrote to its piped outputs and its return code.
struct ChildOutput {
  std::string stdout_data;
  std::string stderr_data;
  int returncode = 0;
};

// One child process started by the launcher, Python's Popen in C++. Return codes follow Python: the
// exit status, or minus the signal number for a child ended by a signal (SIGKILL -> -9); a child
// whose status some other code reaped first counts as ended with 0.
//
// Thread safety: poll, wait, wait_for, send_signal, terminate and kill may be called from several
// threads at once; they are serialised per child, and a child that has been reaped is never signalled
// or waited for again. Reading or closing the pipes (communicate, discard_stdout, close_*, reading
// the *_fd() descriptors) is for one thread at a time. Destruction must not overlap any other call.
class ChildProcess {
 public:
  // Starts `args[0]`, found through PATH, with `args` as its argument vector, this process's
  // environment and working directory, its signal mask empty and every signal at its default
  // action. Returns the owned handle on success. Throws ValueError for an empty `args` or an
  // argument holding a NUL byte, and SpawnError when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args,
                                             const SpawnOptions& options = {});

  // Kills (SIGKILL) and reaps a child that is still running, and closes the pipes.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // args[0] as given to spawn (never the other arguments, which may hold credentials).
  const std::string& program() const noexcept { return program_; }

  // Checks without blocking whether the child has ended, reaping it if so. Returns its return code
  // once it has ended, nullopt while it runs.
  std::optional<int> poll();

  // Waits until the child ends and returns its return code.
  int wait();

  // Waits at most `timeout` for the child to end. Returns its return code, or nullopt when it is
  // still running after `timeout`.
  std::optional<int> wait_for(std::chrono::steady_clock::duration timeout);

  // Sends `signal_number` unless the child has already been reaped (then it does nothing). Throws
  // std::system_error only for failures other than a child that is already gone.
  void send_signal(int signal_number);
  // send_signal(SIGTERM).
  void terminate();
  // send_signal(SIGKILL).
  void kill();

  // The parent's ends of the pipes, -1 when not piped or closed. The ChildProcess keeps owning
  // them: callers read or write but never close them directly.
  int stdin_fd() const noexcept { return stdin_fd_; }
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  void close_stdin() noexcept;
  void close_stdout() noexcept;
  void close_stderr() noexcept;

  // Python's communicate(timeout): closes the stdin pipe, reads both output pipes together until
  // the child closes them, then waits for it to exit, all within `timeout` (nullopt: no limit).
  // Returns everything read and the return code, and closes the output pipes. When `timeout` passes
  // first it throws TimeoutError; what was read so far is kept and returned by the next call, so
  // kill() followed by communicate() yields all the child wrote. Throws std::system_error when a
  // read fails.
  ChildOutput communicate(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // Reads and discards the stdout pipe until the child closes it, then closes it. Does not wait for
  // the child. Throws std::system_error when a read fails.
  void discard_stdout();

 private:
  struct Key {};  // only spawn() constructs

 public:
  ChildProcess(Key, pid_t pid, int pidfd, std::string program);

 private:

  // Reaps the child if it has ended. Requires mutex_.
  void try_reap_locked();
  // Blocks until the child might have ended or `timeout` passes (no lock held).
  void wait_for_exit_event(std::chrono::steady_clock::duration timeout, int* backoff_us);

  const pid_t pid_;
  const int pidfd_;  // -1 when the kernel offers none
  const std::string program_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;

  std::mutex mutex_;
  std::optional<int> returncode_;  // guarded by mutex_
};

// True while `pid` is a child started by the launcher and not yet reaped by its owner. Safe from
// any thread.
bool is_launched_child(pid_t pid);

// Reaps, without blocking, every ended child of this process that the launcher did not start, and
// returns their pids. Children of the launcher are left to their owners. Meant for the SIGCHLD
// dispatcher (never from a signal handler: it reads /proc and takes a lock). Never throws.
std::vector<pid_t> reap_unlaunched_children() noexcept;

namespace child_process_testing {
// Makes children spawned afterwards behave as on a kernel without pidfds (true restores the
// default). For tests of the fallback path only.
void set_pidfd_enabled(bool enabled);
}  // namespace child_process_testing

}  // namespace quorvane_protocol::runtime
