/*
 * Turns the raw head of one HTTP request into the complete bytes of its reply, answering health
 * probes from the process-wide flags. examine_probe_head classifies the bytes read so far and
 * trims a complete head to the part before its blank line. answer_probe takes the head's first
 * line and answers an oversize, malformed, version-2-or-later or non-GET request with an error
 * reply. Any other request is handed to a HealthProbeRequestHandler, which builds the status line
 * and headers in its response buffer. Each status line and error is logged through log_message,
 * which writes only when extra logs and debug logging are both on.
 */
#include "quorvane_protocol/health/probe_http.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "quorvane/logging.h"
#include "quorvane_protocol/health/health.h"

namespace quorvane_protocol::health {

namespace {

constexpr std::string_view kServerName = "quorvane-health/1.0";
constexpr std::string_view kProtocolVersion = "HTTP/1.0";
// The request line and the header block each; beyond that the request is refused.
constexpr size_t kMaxRequestLine = 65536;
constexpr size_t kMaxHead = 65536;

// An unlisted code gives an empty phrase, so its status line ends in a space.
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
  // gmtime_r fills tm with UTC fields; tm_year counts from 1900, hence the addition below.
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Formats the arguments like a tuple for the error log: {"a"} gives ('a',), {"a", "b"} gives ('a',
// 'b'), and none gives ().
std::string repr_args(const std::vector<std::string>& args) {
  std::string out = "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "'" + args[i] + "'";
  }
  if (args.size() == 1) out += ",";
  return out + ")";
}

// An error the server answers on its own, in the usual form: status line, default headers,
// "Connection: close", and a short text body unless the request was HEAD.
std::string error_response(HealthProbeRequestHandler& reporter, int code, const std::string& message,
                           bool head_request) {
  reporter.log_message("code %s, message %s", {std::to_string(code), message});
  // A second handler with the same request line and path builds the status line, so the reply
  // starts from an empty buffer.
  HealthProbeRequestHandler writer(reporter.request_line(), reporter.path);
  writer.send_response(code);
  std::string body = fmt::format("Error code: {}\nMessage: {}.\n", code, message);
  std::string out = writer.response();
  out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  // A HEAD request still gets the Content-Length of the body that is left out.
  if (!head_request) out += body;
  return out;
}

// Splits on runs of whitespace and drops empty pieces: " GET  /x HTTP/1.1" gives three words.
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
  // Needs digits on both sides of the first dot: "HTTP/1." and "HTTP/.1" fail here, and
  // "HTTP/1.1.1" fails later on its second dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  auto digits = [](std::string_view s, int& out) {
    // At most 9 digits, so the value stays below 10^9 and fits an int.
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

}  // namespace

ProbeHeadState examine_probe_head(std::string& head) {
  // A head that ends in a bare "\n\n" is accepted too; the CRLF form is searched for first.
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) end = head.find("\n\n");
  size_t first_line = head.find('\n');
  // The first line is measured before completeness, so an overlong request line gives 414 even
  // when the head has ended; with no newline yet, the whole buffer counts as that line.
  if (first_line == std::string::npos ? head.size() > kMaxRequestLine : first_line > kMaxRequestLine) {
    return ProbeHeadState::kLineTooLong;
  }
  if (end != std::string::npos) {
    // Trims in place, dropping the blank line and anything read after it.
    head.resize(end);
    return ProbeHeadState::kComplete;
  }
  // Only an unterminated head is checked against kMaxHead; a complete head of any size passes.
  if (head.size() > kMaxHead) return ProbeHeadState::kTooLong;
  return ProbeHeadState::kIncomplete;
}

std::string probe_request_line(const std::string& head) {
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string answer_probe(const std::string& head, ProbeHeadState state) {
  const std::string request_line = probe_request_line(head);
  HealthProbeRequestHandler reporter(request_line, "");
  if (state == ProbeHeadState::kLineTooLong) return error_response(reporter, 414, "Request-URI Too Long", false);
  if (state == ProbeHeadState::kTooLong) return error_response(reporter, 431, "Line too long", false);
  std::vector<std::string> words = split_words(request_line);
  if (words.empty()) return "";  // an empty request: nothing to answer
  if (words.size() != 3) {
    return error_response(reporter, 400, "Bad request syntax ('" + request_line + "')", false);
  }
  int major = 0, minor = 0;
  if (!parse_version(words[2], major, minor)) {
    return error_response(reporter, 400, "Bad request version ('" + words[2] + "')", false);
  }
  // HTTP/2 and later get 505; 0.x and 1.x requests are all answered alike.
  if (major >= 2) return error_response(reporter, 505, "Invalid HTTP version (" + words[2] + ")", false);
  const std::string& method = words[0];
  if (method != "GET") {
    // A HEAD request gets the 501 headers without a body.
    return error_response(reporter, 501, "Unsupported method ('" + method + "')", method == "HEAD");
  }
  HealthProbeRequestHandler handler(request_line, words[1]);
  handler.do_GET();
  return handler.response();
}

HealthProbeRequestHandler::HealthProbeRequestHandler(std::string request_line, std::string path)
    : path(std::move(path)), request_line_(std::move(request_line)) {}

void HealthProbeRequestHandler::log_message(std::string_view format,
                                            const std::vector<std::string>& args) {
  try {
    // Both checks sit inside the try, so a failing logger call is reported instead of reaching the
    // caller.
    if (!health_extra_logs() || !quorvane::logger().is_enabled_for(quorvane::LogLevel::kDebug)) {
      return;
    }
    fmt::dynamic_format_arg_store<fmt::printf_context> store;
    for (const auto& arg : args) store.push_back(arg);
    // Formats printf-style at run time: "code %s, message %s" with {"404", "x"} yields "code 404,
    // message x"; a bad format throws and is caught below.
    std::string text = fmt::vsprintf(fmt::string_view(format.data(), format.size()), store);
    quorvane::logger().debug("%s", text);
  } catch (const std::exception& e) {
    quorvane::logger().exception("Error during debug logging: %s. Format String: %s, Arguments: %s",
                                 e.what(), std::string(format), repr_args(args));
  }
}

void HealthProbeRequestHandler::do_GET() {
  // Marks the connection to be closed after this reply.
  close_connection = true;
  std::optional<bool> healthy;
  if (path == "/healthz/liveness") {
    healthy = handle_liveness_probe();
  } else if (path == "/healthz/readiness") {
    healthy = handle_readiness_probe();
  } else if (path == "/healthz/startup") {
    healthy = handle_startup_probe();
  }
  // An unknown path gives 404, a set flag 200 and a cleared flag 500; the reply carries no body.
  send_response(!healthy ? 404 : *healthy ? 200 : 500);
  end_headers();
}

bool HealthProbeRequestHandler::handle_liveness_probe() { return HealthProbeRequestHandler::is_alive; }
bool HealthProbeRequestHandler::handle_readiness_probe() { return HealthProbeRequestHandler::is_ready; }
bool HealthProbeRequestHandler::handle_startup_probe() { return HealthProbeRequestHandler::is_startup; }

void HealthProbeRequestHandler::send_response(int code) {
  // Logged in access-log form: the quoted request line, the status code, and "-" for the size.
  log_message("\"%s\" %s %s", {request_line_, std::to_string(code), "-"});
  response_ += fmt::format("{} {} {}\r\n", kProtocolVersion, code, reason_phrase(code));
  response_ += fmt::format("Server: {}\r\n", kServerName);
  response_ += fmt::format("Date: {}\r\n", http_date());
}

// The blank line that ends the header block; a GET probe reply ends here.
void HealthProbeRequestHandler::end_headers() { response_ += "\r\n"; }

}  // namespace quorvane_protocol::health
