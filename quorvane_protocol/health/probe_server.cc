#include "quorvane_protocol/health/probe_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/health/probe_http.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::health {

namespace {

std::atomic<bool> server_running{false};

// Clients that connect faster than the server accepts wait here; beyond it the system refuses them.
constexpr int kListenBacklog = 64;

void check_port(int port) {
  if (port < 0 || port > 65535) {
    throw runtime::ValueError("port must be 0-65535, got " + std::to_string(port));
  }
}

// Owns one socket descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using SteadyClock = std::chrono::steady_clock;

// The probe server's connections, served together by one thread: a connection is read without
// blocking until its request head is whole, answered, and closed. A request that is already waiting
// when its connection is accepted is answered there and then. A client that sends nothing, or too
// little, or reads nothing, costs the others no time: it is closed when its time is up, or when
// `max_connections` are open, a new client comes, and it has been idle longest and for at least
// `min_idle_age`. While every open connection is younger than that, new clients wait in the
// listener's backlog. Used by the serving thread only.
class ProbeConnections {
 public:
  ProbeConnections(std::chrono::milliseconds read_timeout, size_t max_connections)
      : read_timeout_(read_timeout),
        min_idle_age_(std::min(read_timeout, kHealthMinIdleAge)),
        max_connections_(std::max<size_t>(max_connections, 1)) {}

  // Serves on `listener` (non-blocking) forever.
  [[noreturn]] void serve(int listener) {
    std::vector<pollfd> polled;
    while (true) {
      const SteadyClock::time_point now = SteadyClock::now();
      close_expired(now);
      polled.clear();
      const bool accepting = may_accept(now);
      if (accepting) polled.push_back({listener, POLLIN, 0});
      for (const Connection& c : connections_) {
        polled.push_back({c.fd.get(), static_cast<short>(c.output.empty() ? POLLIN : POLLOUT), 0});
      }
      const int ready = ::poll(polled.data(), polled.size(), poll_timeout_ms(now, accepting));
      if (ready <= 0) continue;  // a deadline came, or a signal
      // The connections polled, by descriptor, before new ones are accepted or old ones closed.
      std::vector<std::pair<int, short>> events;
      for (size_t i = accepting ? 1 : 0; i < polled.size(); ++i) {
        if (polled[i].revents != 0) events.emplace_back(polled[i].fd, polled[i].revents);
      }
      for (const auto& [fd, revents] : events) serve_connection(fd, revents);
      if (accepting && (polled[0].revents & POLLIN)) accept_all(listener);
    }
  }

 private:
  struct Connection {
    Fd fd;
    SteadyClock::time_point deadline;
    SteadyClock::time_point last_active;  // accepted, or bytes moved either way
    std::string head;    // what the client sent so far
    std::string output;  // the answer not yet sent; empty while reading
  };

  // The connection idle longest, when it has been idle for at least the minimum age.
  std::vector<Connection>::iterator evictable(SteadyClock::time_point now) {
    auto idlest = std::min_element(connections_.begin(), connections_.end(),
                                   [](const Connection& a, const Connection& b) { return a.last_active < b.last_active; });
    if (idlest == connections_.end() || now - idlest->last_active < min_idle_age_) return connections_.end();
    return idlest;
  }

  bool may_accept(SteadyClock::time_point now) {
    if (now < accept_paused_until_) return false;
    return connections_.size() < max_connections_ || evictable(now) != connections_.end();
  }

  int poll_timeout_ms(SteadyClock::time_point now, bool accepting) const {
    SteadyClock::time_point wake = SteadyClock::time_point::max();
    if (now < accept_paused_until_) wake = accept_paused_until_;
    for (const Connection& c : connections_) {
      wake = std::min(wake, c.deadline);
      // At the cap, a connection that comes of age makes room for the next client.
      if (!accepting && connections_.size() >= max_connections_) wake = std::min(wake, c.last_active + min_idle_age_);
    }
    if (wake == SteadyClock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void close_expired(SteadyClock::time_point now) {
    std::erase_if(connections_, [&](const Connection& c) {
      if (c.deadline > now) return false;
      if (c.output.empty()) {
        HealthProbeRequestHandler(probe_request_line(c.head), "")
            .log_message("Request timed out: %s", {"'" + probe_request_line(c.head) + "'"});
      }
      return true;
    });
  }

  void accept_all(int listener) {
    while (true) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (!may_accept(now)) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: give other users of the process a moment instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until_ = SteadyClock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      Connection c{Fd(client), now + read_timeout_, now, {}, {}};
      // A probe's request is usually in by the time its connection is accepted: answered now, it
      // needs no place among the open connections.
      if (!read_request(c, POLLIN)) continue;
      if (connections_.size() >= max_connections_) close_idlest(now);
      connections_.push_back(std::move(c));
    }
  }

  // Makes room for a new client: the connection idle longest goes (may_accept made sure that one
  // has been idle for the minimum age).
  void close_idlest(SteadyClock::time_point now) {
    auto idlest = evictable(now);
    if (idlest == connections_.end()) return;
    HealthProbeRequestHandler(probe_request_line(idlest->head), "")
        .log_message("Closing an idle connection: %s connections open", {std::to_string(connections_.size())});
    connections_.erase(idlest);
  }

  void serve_connection(int fd, short revents) {
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [fd](const Connection& c) { return c.fd.get() == fd; });
    if (it == connections_.end()) return;
    const bool keep = it->output.empty() ? read_request(*it, revents) : write_answer(*it);
    if (!keep) connections_.erase(it);
  }

  // Reads what the client sent; answers once the request head is whole. Returns false when the
  // connection is done with.
  bool read_request(Connection& c, short revents) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return (revents & (POLLERR | POLLNVAL)) == 0;
      if (n <= 0) return false;  // closed or failed before the request was whole: nothing to answer
      c.last_active = SteadyClock::now();
      c.head.append(buf, static_cast<size_t>(n));
      const ProbeHeadState state = examine_probe_head(c.head);
      if (state == ProbeHeadState::kIncomplete) continue;
      try {
        c.output = answer_probe(c.head, state);
      } catch (const std::exception& e) {
        // One bad request must not end the probe server.
        quorvane::logger().exception("Error while answering a health probe: %s", e.what());
        return false;
      }
      if (c.output.empty()) return false;
      // A client that does not read its answer gets as long as one that does not send its request.
      c.deadline = SteadyClock::now() + read_timeout_;
      return write_answer(c);
    }
  }

  // Sends what is left of the answer; false once it is all sent (or the client is gone).
  bool write_answer(Connection& c) {
    while (!c.output.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.output.data(), c.output.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;  // the client went away; nothing to tell it
      c.last_active = SteadyClock::now();
      c.output.erase(0, static_cast<size_t>(n));
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    return false;
  }

  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds min_idle_age_;
  const size_t max_connections_;
  std::vector<Connection> connections_;  // in the order they came
  SteadyClock::time_point accept_paused_until_{};
};

// Binds and listens on (address, port), marks the server running and logs so. Throws ValueError for
// a port outside 0-65535 and std::system_error naming the address and port when it cannot.
Fd listen_on(const std::string& address, int port) {
  check_port(port);
  const std::string where = (address.empty() ? std::string("all local addresses") : "'" + address + "'") +
                            ", port " + std::to_string(port);
  sockaddr_in bind_address{};
  bind_address.sin_family = AF_INET;
  bind_address.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "health probe server cannot resolve '" + address + "': " + ::gai_strerror(rc));
    }
    bind_address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw std::system_error(errno, std::generic_category(), "health probe server: socket");
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bind_address), sizeof bind_address) != 0) {
    throw std::system_error(errno, std::generic_category(), "health probe server cannot bind " + where);
  }
  if (::listen(listener.get(), kListenBacklog) != 0) {
    throw std::system_error(errno, std::generic_category(), "health probe server cannot listen on " + where);
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "health probe server: fcntl");
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);

  quorvane::logger().debug("Health server running on %s:%d",
                           address.empty() ? std::string("localhost") : address,
                           static_cast<int>(ntohs(bound.sin_port)));
  server_running = true;
  return listener;
}

}  // namespace

bool is_server_running() { return server_running; }

void serve_health(const std::string& address, int port, std::chrono::milliseconds read_timeout,
                  size_t max_connections) {
  Fd listener = listen_on(address, port);
  ProbeConnections(read_timeout, max_connections).serve(listener.get());
}

void start_health_server_thread(int port, const std::string& address,
                                std::chrono::milliseconds read_timeout, size_t max_connections) {
  // Bound here, so that a port in use fails the caller's start instead of a thread nobody watches.
  auto listener = std::make_shared<Fd>(listen_on(address, port));
  runtime::Thread::spawn(
      "",
      [listener, read_timeout, max_connections] {
        ProbeConnections(read_timeout, max_connections).serve(listener->get());
      },
      /*daemon=*/true);
}

}  // namespace quorvane_protocol::health
