#include "quorvane_protocol/task/credential_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"

namespace quorvane_protocol::task {
namespace {

// Longest request head taken; a longer one ends its connection.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Most connections open at once; more are refused until one ends.
constexpr std::size_t kMaxConnections = 64;
// Longest wait for the origin to take a connection.
constexpr int kConnectTimeoutMs = 30'000;
// What a refusal names for a target that is no http or https URL (its text is not repeated).
constexpr const char* kNoUrlTarget = "a target that is no http or https URL";

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A request head split into its request line's parts and its header lines.
struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::string> headers;
};

std::optional<Head> parse_head(std::string_view text) {
  Head head;
  std::size_t line_end = text.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  head.version = std::string(line.substr(last + 1));
  std::size_t at = line_end + 2;
  while (at < text.size()) {
    line_end = text.find("\r\n", at);
    if (line_end == std::string_view::npos) line_end = text.size();
    if (line_end > at) head.headers.emplace_back(text.substr(at, line_end - at));
    at = line_end + 2;
  }
  return head;
}

// The request as the origin takes it: in origin form, without what is meant for a proxy.
std::string origin_form(const Head& head) {
  // The authority ends at the path, or at the query of a URL without one ("http://h?q=1" asks for
  // "/?q=1").
  const std::size_t authority = head.target.find("://");
  const std::size_t path =
      authority == std::string::npos ? std::string::npos : head.target.find_first_of("/?#", authority + 3);
  std::string target = "/";
  if (path != std::string::npos && head.target[path] == '/') target = head.target.substr(path);
  if (path != std::string::npos && head.target[path] == '?') target += head.target.substr(path);
  std::string out = head.method + " " + target + " " + head.version + "\r\n";
  for (const std::string& header : head.headers) {
    if (iequals_prefix(header, "proxy-")) continue;
    out += header;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool has_body(const Head& head) {
  for (const std::string& header : head.headers) {
    if (iequals_prefix(header, "transfer-encoding:")) return true;
    if (iequals_prefix(header, "content-length:")) {
      const std::string_view value = std::string_view(header).substr(std::strlen("content-length:"));
      if (value.find_first_not_of(" \t0") != std::string_view::npos) return true;
    }
  }
  return false;
}

// The living gates, each found by its credential and origin.
struct Registered {
  std::string credential;
  Origin origin;
  std::weak_ptr<CredentialGate> gate;
};

std::mutex registry_mu;
std::vector<Registered>& registry() {
  static auto* gates = new std::vector<Registered>();
  return *gates;
}

}  // namespace

std::shared_ptr<CredentialGate> CredentialGate::open(const std::string& credential, const Origin& origin,
                                                     std::shared_ptr<quorvane::Logger> logger) {
  std::lock_guard lock(registry_mu);
  auto& gates = registry();
  // The ended ones go first.
  std::erase_if(gates, [](const Registered& entry) { return entry.gate.expired(); });
  for (const Registered& entry : gates) {
    if (entry.credential != credential || !(entry.origin == origin)) continue;
    if (std::shared_ptr<CredentialGate> living = entry.gate.lock()) return living;
  }
  auto gate = std::shared_ptr<CredentialGate>(new CredentialGate(origin, std::move(logger)));
  gates.push_back({credential, origin, gate});
  return gate;
}

std::optional<std::string> gate_for(std::string_view credential, const Origin& origin) {
  std::lock_guard lock(registry_mu);
  for (const Registered& entry : registry()) {
    if (entry.credential != credential || !(entry.origin == origin)) continue;
    if (std::shared_ptr<CredentialGate> living = entry.gate.lock()) return living->proxy_url();
  }
  return std::nullopt;
}

std::vector<std::string> gate_environment(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "-http_proxy") == args.end()) return {};
  return {"no_proxy="};
}

struct CredentialGate::Connection {
  int client = -1;
  // Set and closed under mu_, so that the gate's end never shuts down a descriptor reused since.
  std::atomic<int> upstream{-1};
  std::atomic<bool> done{false};
};

void CredentialGate::set_upstream(Connection& connection, int fd) {
  const int before = connection.upstream.exchange(fd);
  if (before >= 0 && before != fd) ::close(before);
}

CredentialGate::CredentialGate(Origin origin, std::shared_ptr<quorvane::Logger> logger)
    : origin_(std::move(origin)), logger_(std::move(logger)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw runtime::RuntimeError("the credential gate has no pipe");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    throw runtime::RuntimeError("the credential gate cannot listen on the loopback: " + why);
  }
  proxy_url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  acceptor_ = std::thread([this] { accept_loop(); });
}

CredentialGate::~CredentialGate() {
  stopping_ = true;
  // Wakes every poll of the gate's threads for good.
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Unblocks a thread that writes to either side.
    for (const auto& connection : connections_) {
      ::shutdown(connection->client, SHUT_RDWR);
      const int upstream = connection->upstream.load();
      if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
    }
    threads = std::move(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& connection : connections_) ::close(connection->client);
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::vector<std::string> CredentialGate::refused() const {
  std::lock_guard lock(mu_);
  return {refused_.begin(), refused_.end()};
}

void CredentialGate::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors, say: the connection waits in the backlog a moment rather than the loop
      // spinning on it.
      pollfd wake{wake_read_, POLLIN, 0};
      ::poll(&wake, 1, 10);
      continue;
    }
    std::lock_guard lock(mu_);
    // The connections that have ended are let go of first.
    for (std::size_t i = 0; i < connections_.size();) {
      if (connections_[i]->done.load()) {
        threads_[i].join();
        ::close(connections_[i]->client);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (connections_.size() >= kMaxConnections) {
      send_all(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(client);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->client = client;
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] {
      serve(connection);
      std::lock_guard lock(mu_);
      set_upstream(*connection, -1);
      ::shutdown(connection->client, SHUT_RDWR);
      connection->done = true;
    });
  }
}

void CredentialGate::tell_refused(const std::string& where) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = refused_.insert(where).second;
  }
  if (first) {
    logger_->warning(
        "A request of the video's reading for another origin, %s, was refused: the task's credential goes "
        "only to the video's origin, %s",
        runtime::escape_control_characters(where), origin_.text());
  }
}

void CredentialGate::refuse(Connection& connection, const std::string& where) {
  tell_refused(where);
  const std::string body = "The task's credential goes only to " + origin_.text() + "\n";
  send_all(connection.client, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void CredentialGate::serve(const std::shared_ptr<Connection>& connection) {
  const int client = connection->client;
  std::string pending;
  char buffer[64 * 1024];
  // Reads from the client until `pending` holds a whole request head; false at its end, at the
  // gate's end, or past kMaxHeadBytes.
  auto read_head = [&]() -> std::optional<std::string> {
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        return head;
      }
      if (pending.size() > kMaxHeadBytes) return std::nullopt;
      pollfd fds[2] = {{client, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
      if ((fds[1].revents & POLLIN) != 0) return std::nullopt;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  };
  // Where the request would go, when it goes to the video's origin as this gate lets it: the
  // origin form to send, or nullopt after the refusal.
  auto check = [&](const Head& head, bool answer) -> std::optional<std::string> {
    const std::optional<Origin> to = origin_of(head.target);
    if (origin_.scheme == "http" && to && *to == origin_ && (head.method == "GET" || head.method == "HEAD") &&
        !has_body(head)) {
      return origin_form(head);
    }
    const std::string where = to ? to->text() : kNoUrlTarget;
    if (answer) {
      refuse(*connection, where);
    } else {
      // Within a connection the answer to an earlier request may still be on its way: the
      // connection ends instead.
      tell_refused(where);
    }
    return std::nullopt;
  };

  const std::optional<std::string> first_text = read_head();
  if (!first_text) return;
  const std::optional<Head> first = parse_head(*first_text);
  if (!first) return;
  const bool tunnel = first->method == "CONNECT";
  std::optional<std::string> forward;
  if (tunnel) {
    const std::optional<Origin> to = origin_of("https://" + first->target);
    if (origin_.scheme != "https" || !to || !(*to == origin_)) {
      refuse(*connection, to ? to->text() : kNoUrlTarget);
      return;
    }
  } else {
    forward = check(*first, true);
    if (!forward) return;
  }

  // The connection to the origin, within kConnectTimeoutMs or until the gate ends.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string host = origin_.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The origin cannot be reached: the programs are told why in the status line, which they print
  // ("HTTP error 502 Connection refused") as they would the failure of their own connection.
  const auto unreachable = [&](const char* why) {
    send_all(client, std::string("HTTP/1.1 502 ") + why + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host.c_str(), std::to_string(origin_.port).c_str(), &hints, &found);
      failed != 0) {
    unreachable(::gai_strerror(failed));
    return;
  }
  int upstream = -1;
  int why = ETIMEDOUT;
  for (addrinfo* at = found; at != nullptr && upstream < 0 && !stopping_.load(); at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      connection->upstream = fd;
    }
    bool connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    why = errno;
    if (!connected && errno == EINPROGRESS) {
      why = ETIMEDOUT;
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, kConnectTimeoutMs) > 0 && (fds[0].revents & POLLOUT) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        if (!connected) why = error;
      }
    }
    if (connected) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      upstream = fd;
    } else {
      std::lock_guard lock(mu_);
      set_upstream(*connection, -1);
    }
  }
  ::freeaddrinfo(found);
  if (upstream < 0) {
    unreachable(std::strerror(why));
    return;
  }
  if (tunnel) {
    if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!pending.empty() && !send_all(upstream, pending)) return;
    pending.clear();
  } else if (!send_all(upstream, *forward)) {
    return;
  }
  // An http connection's requests that came with the first, each checked as the first was; false
  // when one is refused or cannot go on.
  const auto pass_pending = [&]() -> bool {
    for (std::size_t end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
      const std::optional<Head> head = parse_head(std::string_view(pending).substr(0, end + 4));
      pending.erase(0, end + 4);
      if (!head) return false;
      const std::optional<std::string> next = check(*head, false);
      if (!next || !send_all(upstream, *next)) return false;
    }
    return pending.size() <= kMaxHeadBytes;
  };
  if (!tunnel && !pass_pending()) return;

  // Both ways until either side ends: a tunnel's bytes as they are; an http connection's later
  // requests each checked as the first was.
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[2].revents & POLLIN) != 0) return;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !send_all(client, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      if (tunnel) {
        if (!send_all(upstream, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      if (!pass_pending()) return;
    }
  }
}

}  // namespace quorvane_protocol::task
