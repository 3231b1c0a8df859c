// Reading a child's output pipes: all of them together (communicate, discard_stdout), or its
// standard output bit by bit (read_stdout), each until the pipe's end or a bounded grace after the
// child's own end.
#include "quorvane_protocol/runtime/child_process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "quorvane_protocol/runtime/pipe.h"
#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol::runtime {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Formats a timeout as seconds through format_float, for the TimeoutError text of communicate.
std::string seconds_text(SteadyClock::duration timeout) {
  return format_float(std::chrono::duration<double>(timeout).count());
}

}  // namespace

void ChildProcess::close_stdin() noexcept { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() noexcept { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() noexcept { close_fd(stderr_fd_); }

// Polls the open pipes together with the child's end (pidfd, or a 50 ms look without one) and
// reads whichever is ready. The pipe set is rebuilt each pass, so a pipe that hits its end drops
// out of the next poll. Returns true once no pipe is left or the grace after the child's end has
// passed.
bool ChildProcess::read_pipes(std::optional<SteadyClock::time_point> deadline, bool stdout_only,
                              bool discard) {
  std::optional<SteadyClock::time_point> ended_at;
  // One 64 KiB buffer serves every read; keep_output copies what it keeps before the next read.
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

    const auto now = SteadyClock::now();
    // This is the member poll(), which reaps the child once it has ended. The moment it is first
    // seen ended starts the kPipeGraceAfterExit countdown.
    if (!ended_at && poll()) ended_at = now;
    if (ended_at && now >= *ended_at + kPipeGraceAfterExit) {
      // Whoever still holds the pipes is not the child: what it writes is not the child's output.
      for (nfds_t i = 0; i < pipes; ++i) close_fd(*fds[i]);
      return true;
    }
    if (deadline && now >= *deadline) return false;

    std::optional<SteadyClock::time_point> wake = deadline;
    // The poll timeout is the earlier of the caller's deadline and the end of the grace, so
    // neither is overslept.
    if (ended_at) wake = wake ? std::min(*wake, *ended_at + kPipeGraceAfterExit) : *ended_at + kPipeGraceAfterExit;
    nfds_t count = pipes;
    // Before the child's end is known, the loop must also wake for it. A pidfd becomes readable
    // then; without one, the wait is capped at 50 ms so the next pass can check poll() again.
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
      // Rounded up so a wait never ends just short of the deadline, and capped at 1,000,000 ms to
      // fit an int. A longer wait simply takes several passes of the loop.
      wait_ms = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0, 1'000'000));
    }
    const int ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Only the pipe entries are read; a ready pidfd only wakes the loop, and the next pass sees
    // the child ended.
    for (nfds_t i = 0; i < pipes; ++i) {
      if (entries[i].revents == 0) continue;
      const ssize_t n = ::read(*fds[i], chunk, sizeof chunk);
      if (n > 0) {
        if (!discard) keep_output(buffers[i] == &stdout_buffer_, std::string_view(chunk, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        close_fd(*fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        throw std::system_error(errno, std::generic_category(), "read from child");
      }
    }
  }
}

// Example for standard output: with max_stdout_bytes_ 10, a buffer holding 8 bytes and 5 new
// bytes, room is 2. Two bytes are kept and stdout_cut_ is set.
void ChildProcess::keep_output(bool from_stdout, std::string_view data) {
  if (from_stdout) {
    if (max_stdout_bytes_ == 0) {
      stdout_buffer_.append(data);
      return;
    }
    const std::size_t room = max_stdout_bytes_ - std::min(max_stdout_bytes_, stdout_buffer_.size());
    if (data.size() > room) stdout_cut_ = true;
    stdout_buffer_.append(data.substr(0, room));
    return;
  }
  stderr_buffer_.append(data);
  // Trimmed once it holds twice the tail, so each byte is moved at most once more.
  if (max_stderr_tail_bytes_ != 0 && stderr_buffer_.size() >= 2 * max_stderr_tail_bytes_) {
    const std::size_t drop = stderr_buffer_.size() - max_stderr_tail_bytes_;
    stderr_buffer_.erase(0, drop);
    stderr_dropped_ += drop;
  }
}

ChildOutput ChildProcess::communicate(std::optional<SteadyClock::duration> timeout) {
  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) deadline = start + *timeout;
  const auto timed_out = [&]() {
    return TimeoutError("Command '" + program_ + "' timed out after " + seconds_text(*timeout) +
                        " seconds");
  };

  close_stdin();
  // On timeout the buffers stay filled, so a later call returns them together with what comes
  // after.
  if (!read_pipes(deadline, false, false)) throw timed_out();

  std::optional<int> code;
  if (deadline) {
    // Clamped at zero, so a deadline already spent becomes an immediate check rather than a
    // negative wait.
    code = wait_for(std::max(SteadyClock::duration::zero(), *deadline - SteadyClock::now()));
    if (!code) throw timed_out();
  } else {
    code = wait();
  }
  // The final trim to the exact tail. keep_output lets the buffer grow to just under twice the
  // tail; for example, 150 bytes with a tail of 100 drops 50.
  if (max_stderr_tail_bytes_ != 0 && stderr_buffer_.size() > max_stderr_tail_bytes_) {
    const std::size_t drop = stderr_buffer_.size() - max_stderr_tail_bytes_;
    stderr_buffer_.erase(0, drop);
    stderr_dropped_ += drop;
  }
  ChildOutput output;
  // The buffers are emptied, so a following communicate() starts from nothing.
  output.stdout_data = std::exchange(stdout_buffer_, {});
  output.stderr_data = std::exchange(stderr_buffer_, {});
  output.returncode = *code;
  output.stdout_cut = std::exchange(stdout_cut_, false);
  output.stderr_dropped = std::exchange(stderr_dropped_, 0);
  return output;
}

bool ChildProcess::discard_stdout(std::optional<SteadyClock::duration> timeout) {
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) deadline = SteadyClock::now() + *timeout;
  if (!read_pipes(deadline, true, true)) return false;
  // Nothing is kept in discard mode; this also drops what an earlier read left in the buffer.
  stdout_buffer_.clear();
  return true;
}

std::size_t ChildProcess::read_stdout(char* buffer, std::size_t size) {
  for (;;) {
    if (stdout_fd_ < 0) return 0;
    const auto now = SteadyClock::now();
    // Once set, stdout_child_ended_at_ stays set for this reader, so the grace is measured from
    // the first time the child was seen ended.
    if (!stdout_child_ended_at_ && poll()) stdout_child_ended_at_ = now;
    int wait_ms = -1;
    pollfd entries[2] = {{stdout_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (stdout_child_ended_at_) {
      const auto left = *stdout_child_ended_at_ + kPipeGraceAfterExit - now;
      if (left <= SteadyClock::duration::zero()) return 0;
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
    // A pidfd wake-up or a 50 ms timeout leads back to the top, where poll() notices the end.
    if (entries[0].revents == 0) continue;
    const ssize_t n = ::read(stdout_fd_, buffer, size);
    // A read of 0 bytes means the pipe's end and is returned as such.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read from child");
  }
}

int ChildProcess::terminate_within(SteadyClock::duration grace) {
  if (!poll()) {
    // The deadline is fixed before SIGTERM, so the discard and the wait together take about
    // `grace`.
    const auto deadline = SteadyClock::now() + grace;
    terminate();
    discard_stdout(grace);
    if (!wait_for(std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now()))) kill();
  }
  // Ended or killed: the pipe closes at its end, or kPipeGraceAfterExit later.
  discard_stdout();
  return wait();
}

}  // namespace quorvane_protocol::runtime
