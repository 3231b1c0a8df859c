// Health probes for the orchestrator: liveness, readiness and startup, each answered over HTTP from
// one process-wide flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::utils {

// How long the probe server waits for a connected client to send its request head (and then to
// take its answer) before it closes that connection. Connections are served together, so a slow
// client never holds another probe up; this bounds what an idle one costs.
inline constexpr std::chrono::milliseconds kHealthRequestReadTimeout{1000};

// How many connections the probe server keeps open at once. A client beyond that makes the server
// close the connection idle longest, once that one has been idle for kHealthMinIdleAge; until then
// new clients wait in the listener's backlog.
inline constexpr size_t kHealthMaxConnections = 32;

// How long a connection may sit idle before a new client can take its place: a probe accepted a
// moment ago, its request still on the way, is never the one closed. At most the read timeout.
inline constexpr std::chrono::milliseconds kHealthMinIdleAge{100};

// The probe request handler. The three class-level flags are process-wide (one value for the
// class, never one per object), start false, and may be read and written from any thread without
// a lock. One handler object serves one request on the probe server's thread; an object is not
// safe to share between threads. Classes that only need the flags (the runner) derive from it and
// construct it without a request.
class HealthProbeRequestHandler {
 public:
  static inline std::atomic<bool> is_ready{false};    // answered on "/healthz/readiness"
  static inline std::atomic<bool> is_alive{false};    // answered on "/healthz/liveness"
  static inline std::atomic<bool> is_startup{false};  // answered on "/healthz/startup"

  // A handler without a request (path empty).
  HealthProbeRequestHandler() = default;
  // A handler for one request: `request_line` as received (for the request log), `path` the
  // request target as received.
  HealthProbeRequestHandler(std::string request_line, std::string path);
  virtual ~HealthProbeRequestHandler() = default;

  // The hook through which the server reports each request it answers and each error it answers on
  // its own, as a printf-style format whose arguments are texts. Logs at debug level when EXTRA_LOGS
  // is on, drops the message otherwise; never throws (a failure is logged, the request goes on).
  virtual void log_message(std::string_view format, const std::vector<std::string>& args);

  // Answers one GET request: 200 or 500 from the probe matching `path` exactly, 404 for any other
  // path; no body; sets close_connection.
  virtual void do_GET();

  // The class flags (never a member of the same name on a derived object).
  virtual bool handle_liveness_probe();
  virtual bool handle_readiness_probe();
  virtual bool handle_startup_probe();

  // Appends the status line and the default headers (date, server) to the response and reports the
  // request through log_message.
  void send_response(int code);
  // Ends the header block.
  void end_headers();
  // The bytes written so far.
  const std::string& response() const { return response_; }
  const std::string& request_line() const { return request_line_; }

  // The request target as received.
  std::string path;
  // True: the connection is closed after this response.
  bool close_connection = false;

 private:
  std::string request_line_;
  std::string response_;
};

// EXTRA_LOGS as this module read it on first use: on when the lower-cased value is "true", "1" or
// "yes" (unset counts as "false"). Later changes of the environment have no effect. Thread-safe.
bool health_extra_logs();
// The rule behind health_extra_logs() for one value (nullopt: unset). Pure.
bool compute_extra_logs(std::optional<std::string_view> value);

// True once a probe server has bound its listener in this process; never false again after that.
bool is_server_running();

// Binds an IPv4 listener on `address` (empty: all local addresses) and `port` (0: one the system
// chooses), logs "Health server running on HOST:PORT" at debug level, marks the server running and
// answers probes on the calling thread until the process ends: up to `max_connections` connections
// at once, one request each, none waiting on another, a request already waiting when its
// connection is accepted answered at once; a connection that has not sent its request head within
// `read_timeout` is closed unanswered. Does not return in ordinary operation. Throws ValueError
// when `port` is outside 0-65535, std::system_error naming the address and port when the address
// does not resolve or the port cannot be bound; the server is then not marked running.
void serve_health(const std::string& address, int port,
                  std::chrono::milliseconds read_timeout = kHealthRequestReadTimeout,
                  size_t max_connections = kHealthMaxConnections);

// Binds as serve_health does, on the calling thread, then serves on a new daemon thread (default
// name) and returns. Throws, before any thread starts and with the server not marked running,
// ValueError when `port` is outside 0-65535 and std::system_error naming the address and port when
// it cannot bind ("health probe server cannot bind all local addresses, port 8080: Address already
// in use"). There is no way to stop the server: it ends with the process, and nothing waits for it.
void start_health_server_thread(int port = 8080, const std::string& address = "",
                                std::chrono::milliseconds read_timeout = kHealthRequestReadTimeout,
                                size_t max_connections = kHealthMaxConnections);

}  // namespace quorvane_protocol::utils
