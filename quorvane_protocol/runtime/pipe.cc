/*
 * Creates close-on-exec pipes whose ends lie above descriptors 0-2, moving a low end up with
 * lift_above_stdio. A Pipe closes the ends it still holds, or hands them over to the caller.
 */
#include "quorvane_protocol/runtime/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quorvane_protocol::runtime {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int lift_above_stdio(int fd) {
  if (fd > 2) return fd;
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at 3 or above, already close-on-exec.
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (lifted < 0) throw std::system_error(saved, std::generic_category(), "fcntl");
  return lifted;
}

Pipe::Pipe() {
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

Pipe::~Pipe() {
  close_fd(read_end);
  close_fd(write_end);
}

// Leaves -1 behind, so the destructor no longer closes the handed-over end.
int Pipe::release_read() noexcept { return std::exchange(read_end, -1); }
int Pipe::release_write() noexcept { return std::exchange(write_end, -1); }

}  // namespace quorvane_protocol::runtime
