// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The descriptors through which the launcher talks to a child: a close-on-exec pipe whose ends both
// sit above the standard descriptors, and the two helpers it is made of. Plain values owned by one
// thread at a time.
#pragma once

namespace quorvane_protocol::runtime {

// Closes `fd` when it is open (>= 0) and sets it to -1.
void close_fd(int& fd) noexcept;

// Descriptors 0-2 of this process may be closed; a pipe end landing there would be clobbered by a
// child's own redirections. Returns `fd` when it is above 2, otherwise a close-on-exec copy at 3 or
// above, closing `fd`. Throws std::system_error when no copy can be made (`fd` is closed then too).
int lift_above_stdio(int fd);

// A close-on-exec pipe whose ends are both above the standard descriptors. Closes the ends it still
// holds when destroyed. Throws std::system_error when it cannot be made.
struct Pipe {
  int read_end = -1;
  int write_end = -1;

  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Hands an end over to the caller, who closes it from then on.
  int release_read() noexcept;
  int release_write() noexcept;
};

}  // namespace quorvane_protocol::runtime
