/*
 * Runs a loopback TCP proxy. The constructor binds a free port and starts an acceptor thread,
 * which connects each accepted client to the target port and starts two pump threads: one carries
 * the client's bytes at rate_ and one carries the replies at full speed. All threads check
 * stopping_, and mu_ guards sockets_ and threads_. The destructor stops the acceptor first so that
 * no new pumps start, then shuts every socket down to unblock the pumps, joins them, and closes
 * the sockets.
 */
#include "tests/support/throttled_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quorvane::testing {
namespace {

constexpr int kSocketBuffer = 16 * 1024;

void small_buffers(int fd) {
  // Setting the buffers on the listener lets accepted sockets inherit them; upstream sockets get
  // theirs before connect.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const int one = 1;
  // TCP_NODELAY sends each small piece at once rather than batching them, which keeps the pace
  // even.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

ThrottledProxy::ThrottledProxy(int target_port, std::size_t bytes_per_second)
    : target_port_(target_port), rate_(bytes_per_second) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("proxy: no socket");
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Inherited by the accepted sockets.
  small_buffers(listener_);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  sockaddr_in addr = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledProxy::~ThrottledProxy() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::string ThrottledProxy::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ThrottledProxy::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout sets how often stopping_ is checked again, which bounds how long the
    // destructor's join of the acceptor waits.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    small_buffers(upstream);
    sockaddr_in addr = loopback(target_port_);
    // When the target refuses, the client is closed at once and sees a link that hangs up.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(upstream);
      continue;
    }
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    sockets_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { pump(client, upstream, true); });
    threads_.emplace_back([this, client, upstream] { pump(upstream, client, false); });
  }
}

void ThrottledProxy::pump(int from, int to, bool throttled) {
  using Clock = std::chrono::steady_clock;
  char buffer[64 * 1024];
  Clock::time_point next = Clock::now();
  while (!stopping_.load()) {
    const std::size_t rate = throttled ? rate_.load() : 0;
    // Pieces of a fiftieth of a second at the set pace.
    const std::size_t piece = rate == 0 ? sizeof buffer : std::max<std::size_t>(1, std::min(sizeof buffer, rate / 50));
    if (rate != 0) {
      const Clock::time_point now = Clock::now();
      if (next > now) {
        // Sleeps at most 20 ms at a time, so stopping_ and a new rate are seen soon.
        std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(20)));
        continue;
      }
    }
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(from, buffer, piece, 0);
    // A recv of 0 is the peer's end of stream; leaving the loop half-closes the other side with
    // SHUT_WR.
    if (n <= 0) break;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      sent += m;
    }
    if (throttled) forwarded_ += static_cast<std::size_t>(n);
    if (rate != 0) {
      // next moves on by n/rate seconds from no earlier than 20 ms ago, so an idle spell earns at
      // most 20 ms of burst; 200 bytes at 10000 bytes per second add 20 ms.
      next = std::max(next, Clock::now() - std::chrono::milliseconds(20)) +
             std::chrono::nanoseconds(static_cast<long long>(1e9 * static_cast<double>(n) / static_cast<double>(rate)));
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace quorvane::testing
