#include "quorvane_protocol/health/health.h"

#include <arpa/inet.h>
#include <fmt/args.h>
#include <fmt/printf.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::utils {

namespace {

std::atomic<bool> server_running{false};

constexpr std::string_view kServerName = "quorvane-health/1.0";
constexpr std::string_view kProtocolVersion = "HTTP/1.0";
// The request line and the header block each; beyond that the request is refused.
constexpr size_t kMaxRequestLine = 65536;
constexpr size_t kMaxHead = 65536;
// Clients that connect faster than the server accepts wait here; beyond it the system refuses them.
constexpr int kListenBacklog = 64;

void check_port(int port) {
  if (port < 0 || port > 65535) {
    throw runtime::ValueError("port must be 0-65535, got " + std::to_string(port));
  }
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 414: return "Request-URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the process's locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string repr_args(const std::vector<std::string>& args) {
  std::string out = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "'" + args[i] + "'";
  }
  if (args.size() == 1) out += ",";
  return out + ")";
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

// An error the server answers on its own, in the usual form: status line, default headers,
// "Connection: close", and a short text body unless the request was HEAD.
std::string error_response(HealthProbeRequestHandler& reporter, int code, const std::string& message,
                           bool head_request) {
  reporter.log_message("code %s, message %s", {std::to_string(code), message});
  HealthProbeRequestHandler writer(reporter.request_line(), reporter.path);
  writer.send_response(code);
  std::string body = fmt::format("Error code: {}\nMessage: {}.\n", code, message);
  std::string out = writer.response();
  out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  if (!head_request) out += body;
  return out;
}

enum class HeadState { kIncomplete, kComplete, kTooLong, kLineTooLong };

// Whether `head` (the bytes received so far) holds a whole request head ("\r\n\r\n" or "\n\n");
// when it does, cuts it down to the head.
HeadState examine_head(std::string& head) {
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) end = head.find("\n\n");
  size_t first_line = head.find('\n');
  if (first_line == std::string::npos ? head.size() > kMaxRequestLine : first_line > kMaxRequestLine) {
    return HeadState::kLineTooLong;
  }
  if (end != std::string::npos) {
    head.resize(end);
    return HeadState::kComplete;
  }
  if (head.size() > kMaxHead) return HeadState::kTooLong;
  return HeadState::kIncomplete;
}

// The request line of a head received so far, without its line end.
std::string request_line_of(const std::string& head) {
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// "HTTP/1.1" → true with major and minor; anything else → false.
bool parse_version(std::string_view text, int& major, int& minor) {
  if (text.substr(0, 5) != "HTTP/") return false;
  text.remove_prefix(5);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  auto digits = [](std::string_view s, int& out) {
    if (s.size() > 9) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  return digits(text.substr(0, dot), major) && digits(text.substr(dot + 1), minor);
}

// The response to a request head in `state` (anything but kIncomplete); empty when the
// connection is closed without an answer.
std::string respond(const std::string& head, HeadState state) {
  const std::string request_line = request_line_of(head);
  HealthProbeRequestHandler reporter(request_line, "");
  if (state == HeadState::kLineTooLong) return error_response(reporter, 414, "Request-URI Too Long", false);
  if (state == HeadState::kTooLong) return error_response(reporter, 431, "Line too long", false);
  std::vector<std::string> words = split_words(request_line);
  if (words.empty()) return "";  // an empty request: nothing to answer
  if (words.size() != 3) {
    return error_response(reporter, 400, "Bad request syntax ('" + request_line + "')", false);
  }
  int major = 0, minor = 0;
  if (!parse_version(words[2], major, minor)) {
    return error_response(reporter, 400, "Bad request version ('" + words[2] + "')", false);
  }
  if (major >= 2) return error_response(reporter, 505, "Invalid HTTP version (" + words[2] + ")", false);
  const std::string& method = words[0];
  if (method != "GET") {
    return error_response(reporter, 501, "Unsupported method ('" + method + "')", method == "HEAD");
  }
  HealthProbeRequestHandler handler(request_line, words[1]);
  handler.do_GET();
  return handler.response();
}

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
        HealthProbeRequestHandler(request_line_of(c.head), "")
            .log_message("Request timed out: %s", {"'" + request_line_of(c.head) + "'"});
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
    HealthProbeRequestHandler(request_line_of(idlest->head), "")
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
      const HeadState state = examine_head(c.head);
      if (state == HeadState::kIncomplete) continue;
      try {
        c.output = respond(c.head, state);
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

HealthProbeRequestHandler::HealthProbeRequestHandler(std::string request_line, std::string path)
    : path(std::move(path)), request_line_(std::move(request_line)) {}

void HealthProbeRequestHandler::log_message(std::string_view format,
                                            const std::vector<std::string>& args) {
  try {
    if (!health_extra_logs() || !quorvane::logger().is_enabled_for(quorvane::LogLevel::kDebug)) {
      return;
    }
    fmt::dynamic_format_arg_store<fmt::printf_context> store;
    for (const auto& arg : args) store.push_back(arg);
    std::string text = fmt::vsprintf(fmt::string_view(format.data(), format.size()), store);
    quorvane::logger().debug("%s", text);
  } catch (const std::exception& e) {
    quorvane::logger().exception("Error during debug logging: %s. Format String: %s, Arguments: %s",
                                 e.what(), std::string(format), repr_args(args));
  }
}

void HealthProbeRequestHandler::do_GET() {
  close_connection = true;
  std::optional<bool> healthy;
  if (path == "/healthz/liveness") {
    healthy = handle_liveness_probe();
  } else if (path == "/healthz/readiness") {
    healthy = handle_readiness_probe();
  } else if (path == "/healthz/startup") {
    healthy = handle_startup_probe();
  }
  send_response(!healthy ? 404 : *healthy ? 200 : 500);
  end_headers();
}

bool HealthProbeRequestHandler::handle_liveness_probe() { return HealthProbeRequestHandler::is_alive; }
bool HealthProbeRequestHandler::handle_readiness_probe() { return HealthProbeRequestHandler::is_ready; }
bool HealthProbeRequestHandler::handle_startup_probe() { return HealthProbeRequestHandler::is_startup; }

void HealthProbeRequestHandler::send_response(int code) {
  log_message("\"%s\" %s %s", {request_line_, std::to_string(code), "-"});
  response_ += fmt::format("{} {} {}\r\n", kProtocolVersion, code, reason_phrase(code));
  response_ += fmt::format("Server: {}\r\n", kServerName);
  response_ += fmt::format("Date: {}\r\n", http_date());
}

void HealthProbeRequestHandler::end_headers() { response_ += "\r\n"; }

bool compute_extra_logs(std::optional<std::string_view> value) { return read_flag(kExtraLogs, value); }

bool health_extra_logs() {
  static const bool on = [] {
    const char* value = std::getenv("EXTRA_LOGS");
    return compute_extra_logs(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return on;
}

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

}  // namespace quorvane_protocol::utils
