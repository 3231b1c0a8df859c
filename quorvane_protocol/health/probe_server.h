// The health probe server: one listener and the connections it accepts, all served by one thread
// that reads each request head without blocking, answers it (probe_http.h) and closes the
// connection. The server has no stop: it ends with the process, and nothing waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvane_protocol::health {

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

// Binds as serve_health does, on the calling thread, then serves on a new thread (default name),
// which nothing waits for, and returns. Throws, before any thread starts and with the server not marked running,
// ValueError when `port` is outside 0-65535 and std::system_error naming the address and port when
// it cannot bind ("health probe server cannot bind all local addresses, port 8080: Address already
// in use"). There is no way to stop the server: it ends with the process, and nothing waits for it.
void start_health_server_thread(int port = 8080, const std::string& address = "",
                                std::chrono::milliseconds read_timeout = kHealthRequestReadTimeout,
                                size_t max_connections = kHealthMaxConnections);

}  // namespace quorvane_protocol::health
