// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the tests' local servers.
// The caller owns the descriptor and closes it.
#pragma once

namespace quorvane_protocol::testing {

struct LoopbackListener {
  int fd;    // close-on-exec, listening with a backlog of 16
  int port;  // in host byte order
};

// Throws std::runtime_error when no socket can be made or it cannot listen (nothing is left open).
LoopbackListener listen_on_loopback();

}  // namespace quorvane_protocol::testing
