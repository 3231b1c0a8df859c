// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The launcher for the library's child programs (ffprobe, ffmpeg): spawns by PATH lookup with an
// argument vector (no shell), connects the standard streams to pipes as asked, passes no other
// descriptor of this process on, and registers every child it starts with the process-wide
// registry (launched_children.h), so that a SIGCHLD reaper leaves their exit statuses to their
// owners. A child's standard error may be captured (stderr_capture.h); a ChildCanceller
// (child_canceller.h) lets another thread end it.
//
// Signals go through a pidfd where the kernel offers one (Linux 5.3 and later), so a signal can
// never reach a process that reused the pid; without one, the launcher checks, under the child's
// lock, that the child is unreaped right before it signals.
//
// Process groups. A child started with new_process_group leads a group of its own, and its signals
// go to the whole group, so a wrapper script's children die with it. Signals to the group are sent
// only while the leader is unreaped: until then its pid, and so the group id, cannot be handed out
// again. For the same reason, when such a leader has ended, whatever it left running in its group
// is killed right before the leader is reaped: no grandchild outlives it or holds its pipes open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/runtime/child_canceller.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/launched_children.h"
#include "quorvane_protocol/runtime/stderr_capture.h"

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

// How long the pipes of a child that has ended are still read: a process that left the child's
// group (or a child without a group of its own) may hold them open, and must not stall the reader.
inline constexpr std::chrono::milliseconds kPipeGraceAfterExit{500};

struct SpawnOptions {
  // /dev/null unless asked otherwise: a child in a group of its own that reads a terminal on its
  // standard input is stopped by the terminal (SIGTTIN) and never goes on.
  StdinMode stdin_mode = StdinMode::kDevNull;
  // A pipe for standard output (stdout_fd()); otherwise this process's standard output.
  bool pipe_stdout = true;
  // A pipe for standard error (stderr_fd()); otherwise this process's standard error.
  bool pipe_stderr = false;
  // The child leads a new process group (see the top of this file).
  bool new_process_group = false;
  // Standard error goes to the capture instead (pipe_stderr is then ignored).
  std::optional<StderrCapture> capture_stderr = std::nullopt;
  // A further output of the child, its descriptor 3, captured as standard error is (fd3_tail()).
  std::optional<StderrCapture> capture_fd3 = std::nullopt;
  // Variables of the child's environment, each "NAME=value", in place of this process's variable
  // of that name; the rest of this process's environment is passed on.
  std::vector<std::string> environment = {};
  // spawn throws CancelledError when it has been cancelled; a later cancel kills the child.
  std::shared_ptr<ChildCanceller> canceller = nullptr;
  // What communicate() keeps of the piped outputs, 0 for all of it: at most the first
  // `max_stdout_bytes` of standard output (the rest is read and dropped, ChildOutput::stdout_cut),
  // and the last `max_stderr_tail_bytes` of standard error (ChildOutput::stderr_dropped counts what
  // went before). Memory stays within about twice the bounds whatever the child writes.
  std::size_t max_stdout_bytes = 0;
  std::size_t max_stderr_tail_bytes = 0;
};

// What a child wrote to its piped outputs (within SpawnOptions' bounds) and its return code.
struct ChildOutput {
  std::string stdout_data;
  std::string stderr_data;
  int returncode = 0;
  // Standard output went on past max_stdout_bytes: stdout_data is its start only.
  bool stdout_cut = false;
  // How many bytes of standard error before stderr_data were dropped to keep within
  // max_stderr_tail_bytes (stderr_data may then begin inside a line).
  std::size_t stderr_dropped = 0;
};

// One child process started by the launcher, Python's Popen in C++. Return codes follow Python: the
// exit status, or minus the signal number for a child ended by a signal (SIGKILL -> -9); a child
// whose status some other code reaped first counts as ended with 0.
//
// Thread safety: poll, wait, wait_for, send_signal, terminate, kill and stderr_tail may be called
// from several threads at once; they are serialised per child, and a child that has been reaped is
// never signalled or waited for again. Reading or closing the pipes (communicate, discard_stdout,
// terminate_within, close_*, release, reading the *_fd() descriptors) is for one thread at a time.
// Destruction must not overlap any other call (a ChildCanceller's cancel excepted).
class ChildProcess {
 public:
  // Starts `args[0]`, found through PATH, with `args` as its argument vector, this process's
  // environment and working directory, its signal mask empty and every signal at its default
  // action. Returns the owned handle on success. Throws ValueError for an empty `args` or an
  // argument holding a NUL byte, SpawnError when the program cannot be started, and CancelledError
  // when `options.canceller` has been cancelled (before or during the spawn; no child is left).
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args,
                                             const SpawnOptions& options = {});

  // Kills (SIGKILL) and reaps a child that is still running, closes the pipes and ends the
  // capture thread.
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

  // Sends `signal_number` (to the whole group of a group leader) unless the child has already been
  // reaped (then it does nothing). Throws std::system_error only for failures other than a child
  // that is already gone.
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
  // they are closed, then waits for the child to exit, all within `timeout` (nullopt: no limit).
  // Pipes still open kPipeGraceAfterExit after the child has ended are closed unread. Returns
  // what was read (within the spawn options' bounds) and the return code, and closes the output
  // pipes. When `timeout` passes first
  // it throws TimeoutError; what was read so far is kept and returned by the next call, so kill()
  // followed by communicate() yields all the child wrote. Throws std::system_error when a read
  // fails.
  ChildOutput communicate(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // Reads and discards the stdout pipe until it is closed (or kPipeGraceAfterExit after the child
  // has ended), then closes it; at most `timeout` (nullopt: no limit). Does not reap the child
  // before it ends. Returns false when `timeout` passed first (the pipe stays open). Throws
  // std::system_error when a read fails.
  bool discard_stdout(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // Reads what the child writes to its stdout pipe into `buffer` (at most `size` bytes), waiting
  // for data, for the pipe's end, and for the child's own end at once (through the pidfd, or by
  // looking every 50 ms without one). Once the child has ended (it is reaped here, so a group
  // leader's group goes with it), the pipe is read for kPipeGraceAfterExit more at most: whatever
  // still holds it open then (a process that left the child's group) is not the child. Returns the
  // number of bytes read, or 0 at the pipe's end or after that grace (the pipe then stays open;
  // poll() gives the child's return code). For the one thread that reads the pipe. Throws
  // std::system_error when a read fails.
  std::size_t read_stdout(char* buffer, std::size_t size);

  // Ends the child the gentle way within a bound: SIGTERM, then reads and discards its standard
  // output (so a child blocked on a full pipe can exit) for at most `grace`, then SIGKILL when it
  // still runs; returns its return code once it has exited, with the stdout pipe closed. A child
  // that has already ended is only reaped. Throws std::system_error when a signal or read fails.
  int terminate_within(std::chrono::steady_clock::duration grace);

  // Gives back the descriptors the handle holds, for an owner that keeps the handle after its child
  // has ended: closes the pipes, ends the capture of standard error (after at most
  // kPipeGraceAfterExit for what the child wrote last; stderr_tail() keeps working) and, once the
  // child has been reaped, closes the pidfd (when the last wait that uses it returns). Everything
  // else keeps working: a reaped child's return code, signals that do nothing. A pipe operation:
  // not to overlap another one. Never throws.
  void release() noexcept;

  // The last lines of a captured standard error, oldest first (a last line without its end
  // included); waits at most `wait_for_end` for the capture to reach the end of the stream first.
  // Empty when standard error is not captured.
  std::vector<std::string> stderr_tail(
      std::chrono::steady_clock::duration wait_for_end = std::chrono::steady_clock::duration::zero());
  // The same of the capture of descriptor 3 (SpawnOptions::capture_fd3); empty without one.
  std::vector<std::string> fd3_tail(
      std::chrono::steady_clock::duration wait_for_end = std::chrono::steady_clock::duration::zero());

 private:
  struct Key {};  // only spawn() constructs

 public:
  ChildProcess(Key, pid_t pid, int pidfd, std::string program, bool group_leader);

 private:
  // Reaps the child if it has ended (killing what a group leader left in its group). Requires
  // mutex_.
  void try_reap_locked();
  // Blocks until the child might have ended or `timeout` passes (no lock held).
  void wait_for_exit_event(std::chrono::steady_clock::duration timeout, int* backoff_us);
  // Reads the open output pipes (stdout only with `stdout_only`) into their buffers, or discards
  // them with `discard`, until they are closed, the grace after the child's end has passed, or
  // `deadline`. Returns false when `deadline` passed with a pipe still open.
  bool read_pipes(std::optional<std::chrono::steady_clock::time_point> deadline, bool stdout_only,
                  bool discard);
  // Adds what was read from standard output (`from_stdout`) or error to its buffer, within the
  // bounds of what communicate() keeps.
  void keep_output(bool from_stdout, std::string_view data);

  const pid_t pid_;
  // -1 when the kernel offers none, or once release() has closed it. Changed under mutex_ only;
  // waits take it under mutex_ and count themselves in pidfd_users_ while they use it.
  int pidfd_;
  int pidfd_users_ = 0;         // guarded by mutex_
  bool pidfd_released_ = false;  // guarded by mutex_: close it when the last user is done
  const std::string program_;
  const bool group_leader_;
  std::shared_ptr<ChildCanceller> canceller_;
  std::shared_ptr<StderrReader> stderr_reader_;  // when standard error is captured
  std::shared_ptr<StderrReader> fd3_reader_;     // when descriptor 3 is captured
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
  // SpawnOptions' bounds of what communicate() keeps, and what they dropped so far.
  std::size_t max_stdout_bytes_ = 0;
  std::size_t max_stderr_tail_bytes_ = 0;
  bool stdout_cut_ = false;
  std::size_t stderr_dropped_ = 0;
  // When read_stdout first saw the child ended; only its reader touches it.
  std::optional<std::chrono::steady_clock::time_point> stdout_child_ended_at_;

  std::mutex mutex_;
  std::optional<int> returncode_;  // guarded by mutex_
};

}  // namespace quorvane_protocol::runtime
