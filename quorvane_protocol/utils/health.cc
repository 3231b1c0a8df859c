/*
 * A small HTTP/1.0 server for health probes. serve_health binds an IPv4 listener and answers
 * connections one after another on its caller's thread, which start_health_server_thread makes a
 * separate daemon thread. handle_connection reads one request head, checks the request line, and
 * answers either with error_response or with HealthProbeRequestHandler::do_GET, which maps the
 * path to one of three static probe flags. Each response is built up in the handler's response
 * string by send_response and end_headers, then sent whole by send_all. The file's server_running
 * flag turns true once the socket listens, and EXTRA_LOGS, read once, gates debug logging.
 */
#include "quorvane_protocol/utils/health.h"

#include <arpa/inet.h>
#include <fmt/args.h>
#include <fmt/printf.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::utils {

namespace {

// Set only by serve_health, after listen succeeds; is_server_running reads it from any thread.
std::atomic<bool> server_running{false};

constexpr std::string_view kServerName = "quorvane-health/1.0";
constexpr std::string_view kProtocolVersion = "HTTP/1.0";
// The request line and the header block each; beyond that the request is refused.
constexpr size_t kMaxRequestLine = 65536;
constexpr size_t kMaxHead = 65536;

// For any other code the phrase is empty, so the status line ends in "<code> " with a trailing
// space.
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
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), as gmtime_r fills them.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Written like a tuple literal for the logging error message: {"a"} gives "('a',)", {"a","b"}
// gives "('a', 'b')", and {} gives "()". Quotes inside arguments are not escaped.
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
  // A negative value, such as a failed socket() result, is held but never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed the connection from raising SIGPIPE, which would
    // end the process. After a partial send, the loop sends the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to tell it
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// An error the server answers on its own, in the usual form: status line, default headers,
// "Connection: close", and a short text body unless the request was HEAD.
std::string error_response(HealthProbeRequestHandler& reporter, int code, const std::string& message,
                           bool head_request) {
  reporter.log_message("code %s, message %s", {std::to_string(code), message});
  // A fresh handler is used, so this error response holds only its own status line and headers.
  HealthProbeRequestHandler writer(reporter.request_line(), reporter.path);
  writer.send_response(code);
  // For example, 400 with "Bad request syntax ('x')" gives "Error code: 400\nMessage: Bad request
  // syntax ('x').\n". Content-Length counts this body even for HEAD, where the body itself is left
  // off.
  std::string body = fmt::format("Error code: {}\nMessage: {}.\n", code, message);
  std::string out = writer.response();
  out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  if (!head_request) out += body;
  return out;
}

enum class ReadOutcome { kComplete, kTooLong, kLineTooLong, kClosed, kTimedOut };

// Reads until the end of the request head ("\r\n\r\n" or "\n\n"), within `timeout` overall.
ReadOutcome read_head(int fd, std::chrono::milliseconds timeout, std::string& head) {
  // The deadline covers the whole head, not each read, so a client that sends one byte at a time
  // still times out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    // The whole buffer is searched again on each pass, so a terminator split across two recv calls
    // is still found. A "\r\n\r\n" anywhere is chosen before an earlier "\n\n".
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) end = head.find("\n\n");
    size_t first_line = head.find('\n');
    // This runs before the completion test, so a complete head whose first line is over 65536
    // bytes still gets 414. Until a newline arrives, the buffer's size stands in for the line's
    // length.
    if (first_line == std::string::npos ? head.size() > kMaxRequestLine
                                        : first_line > kMaxRequestLine) {
      return ReadOutcome::kLineTooLong;
    }
    if (end != std::string::npos) {
      // Cutting the head here drops the terminator and any bytes after it.
      head.resize(end);
      return ReadOutcome::kComplete;
    }
    // This runs after the completion test, so a head may pass kMaxHead by up to one read (4096
    // bytes) and still be accepted if its end came in that read.
    if (head.size() > kMaxHead) return ReadOutcome::kTooLong;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadOutcome::kTimedOut;
    pollfd pfd{fd, POLLIN, 0};
    // The remaining time is worked out again before each poll, so an EINTR retry cannot push back
    // the deadline.
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadOutcome::kTimedOut;
    if (ready < 0) return ReadOutcome::kClosed;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // EAGAIN after poll reported the socket readable counts as a spurious wakeup and is retried.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadOutcome::kClosed;
    head.append(buf, static_cast<size_t>(n));
  }
}

// Splits on runs of whitespace, so "GET  /x HTTP/1.1" gives three words, and blanks at either end
// give none.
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
  // Splits at the first dot, and each side must be 1 to 9 digits so it fits an int. "HTTP/1.1"
  // gives 1 and 1, "HTTP/10.0" gives major 10, while "HTTP/1.", "HTTP/.1" and "HTTP/1.1.1" fail.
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

// Answers one connection: one request, one response, then the connection is closed.
void handle_connection(int fd, std::chrono::milliseconds read_timeout) {
  std::string head;
  ReadOutcome outcome = read_head(fd, read_timeout, head);
  // Taken even when the read failed, so a timeout log or an error can quote what arrived; with no
  // newline, the whole buffer is used.
  std::string request_line = head.substr(0, head.find('\n'));
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  HealthProbeRequestHandler reporter(request_line, "");
  switch (outcome) {
    case ReadOutcome::kComplete: break;
    // A closed or timed-out connection gets no response at all.
    case ReadOutcome::kClosed: return;
    case ReadOutcome::kTimedOut:
      reporter.log_message("Request timed out: %s", {"'" + request_line + "'"});
      return;
    case ReadOutcome::kLineTooLong:
      send_all(fd, error_response(reporter, 414, "Request-URI Too Long", false));
      return;
    case ReadOutcome::kTooLong:
      send_all(fd, error_response(reporter, 431, "Line too long", false));
      return;
  }
  std::vector<std::string> words = split_words(request_line);
  // An empty request line, as from a client that sent only blank lines, is closed without a reply.
  if (words.empty()) return;  // an empty request: nothing to answer
  if (words.size() != 3) {
    send_all(fd, error_response(reporter, 400, "Bad request syntax ('" + request_line + "')", false));
    return;
  }
  int major = 0, minor = 0;
  if (!parse_version(words[2], major, minor)) {
    send_all(fd, error_response(reporter, 400, "Bad request version ('" + words[2] + "')", false));
    return;
  }
  // Versions 0.x and 1.x are served; 2 and above get 505.
  if (major >= 2) {
    send_all(fd, error_response(reporter, 505, "Invalid HTTP version (" + words[2] + ")", false));
    return;
  }
  const std::string& method = words[0];
  // Only GET is served. HEAD gets 501 without a body.
  if (method != "GET") {
    send_all(fd, error_response(reporter, 501, "Unsupported method ('" + method + "')",
                                method == "HEAD"));
    return;
  }
  // The reporter only logged. A new handler carries the path.
  HealthProbeRequestHandler handler(request_line, words[1]);
  handler.do_GET();
  send_all(fd, handler.response());
}

}  // namespace

HealthProbeRequestHandler::HealthProbeRequestHandler(std::string request_line, std::string path)
    : path(std::move(path)), request_line_(std::move(request_line)) {}

void HealthProbeRequestHandler::log_message(std::string_view format,
                                            const std::vector<std::string>& args) {
  try {
    // Nothing is formatted unless EXTRA_LOGS is on and the logger takes debug. Format directives
    // are printf's and every argument is a string, so "code %s, message %s" with {"404","x"} gives
    // "code 404, message x".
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
  // An unknown path gives 404, and a known one gives 200 or 500 from its flag. No body or
  // Content-Length is written, and the client reads until the close.
  send_response(!healthy ? 404 : *healthy ? 200 : 500);
  end_headers();
}

// Each probe reads the shared static flag at the moment of the request.
bool HealthProbeRequestHandler::handle_liveness_probe() { return HealthProbeRequestHandler::is_alive; }
bool HealthProbeRequestHandler::handle_readiness_probe() { return HealthProbeRequestHandler::is_ready; }
bool HealthProbeRequestHandler::handle_startup_probe() { return HealthProbeRequestHandler::is_startup; }

// Writes only the status line and the Server and Date headers. Callers add any other headers, then
// end_headers. The log line puts "-" where a size would go.
void HealthProbeRequestHandler::send_response(int code) {
  log_message("\"%s\" %s %s", {request_line_, std::to_string(code), "-"});
  response_ += fmt::format("{} {} {}\r\n", kProtocolVersion, code, reason_phrase(code));
  response_ += fmt::format("Server: {}\r\n", kServerName);
  response_ += fmt::format("Date: {}\r\n", http_date());
}

void HealthProbeRequestHandler::end_headers() { response_ += "\r\n"; }

bool compute_extra_logs(std::optional<std::string_view> value) {
  // Unset counts as "false". The match ignores case and accepts only "true", "1" and "yes", so
  // "on" is false.
  std::string lowered(value.value_or("false"));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

bool health_extra_logs() {
  // Worked out once, on the first call; later changes to EXTRA_LOGS are not seen.
  static const bool on = [] {
    const char* value = std::getenv("EXTRA_LOGS");
    return compute_extra_logs(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return on;
}

bool is_server_running() { return server_running; }

void serve_health(const std::string& address, int port, std::chrono::milliseconds read_timeout) {
  sockaddr_in bind_address{};
  bind_address.sin_family = AF_INET;
  // Only the low 16 bits of `port` are kept by the cast.
  bind_address.sin_port = htons(static_cast<uint16_t>(port));
  // An empty address binds every interface. Otherwise the first IPv4 address getaddrinfo returns
  // is used.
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
                              "cannot resolve '" + address + "': " + ::gai_strerror(rc));
    }
    bind_address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bind_address), sizeof bind_address) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("cannot bind {}:{}", address, port));
  }
  if (::listen(listener.get(), 5) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  sockaddr_in bound{};
  // The bound port differs from `port` when 0 let the system choose; the log shows the bound one.
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);

  quorvane::logger().debug("Health server running on %s:%d",
                           address.empty() ? std::string("localhost") : address,
                           static_cast<int>(ntohs(bound.sin_port)));
  server_running = true;

  // Connections are answered one at a time, so a slow client delays the others for up to
  // read_timeout. The loop never returns.
  while (true) {
    int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors: give other users of the process a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Other accept errors are retried at once.
      continue;
    }
    Fd connection(client);
    try {
      handle_connection(connection.get(), read_timeout);
    } catch (const std::exception& e) {
      // One bad request must not end the probe server.
      quorvane::logger().exception("Error while answering a health probe: %s", e.what());
    }
    ::shutdown(connection.get(), SHUT_WR);
  }
}

void start_health_server_thread(int port, const std::string& address,
                                std::chrono::milliseconds read_timeout) {
  // Returns without waiting for the bind, so resolve and bind errors arise in the new thread.
  // is_server_running shows when listening has begun.
  runtime::Thread::spawn(
      "", [address, port, read_timeout] { serve_health(address, port, read_timeout); },
      /*daemon=*/true);
}

}  // namespace quorvane_protocol::utils
