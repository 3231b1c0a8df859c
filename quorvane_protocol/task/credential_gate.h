// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// A gate on the loopback through which ffprobe and ffmpeg make every HTTP request that carries the
// task's credential ("-http_proxy"), so that the credential reaches the video's origin and no other,
// whatever a playlist's segments or a server's redirects name, now or at a later reading of a live
// playlist. The programs send their "-headers" with every request they make, to any host (a
// playlist's nested reads take the headers and the proxy, not "-max_redirects"): the gate passes on
// only the requests for the video's origin (scheme, host, port), and refuses every other with
// "403 Forbidden" and a warning naming where it would have gone, once per origin.
//
// An https origin is reached through a tunnel ("CONNECT host:port"): the programs speak TLS to
// the origin itself (checking its certificate where they are told to: the video's URL itself, as
// ffmpeg's playlist readers do not pass the check on to segments), and the gate opens a tunnel only
// to the video's origin. An http origin is reached by requests in absolute form ("GET http://host/path"): the gate
// checks each request on the connection, passes it on in origin form, and ends the connection at
// the first request for another origin or with a body.
//
// A gate is opened for a credential and an origin (open) and lives while a task that may read its
// video holds it: tasks that read from one origin with one credential at once share it, so that
// none ends another's reading. While it lives it is found by the credential and the origin it
// guards (gate_for): the options that send the credential (credential_args) route the programs
// through it. Its destructor closes every connection and joins its threads. Safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/task/url_origin.h"

namespace quorvane_protocol::task {

class CredentialGate {
 public:
  // The living gate for `credential` and `origin`, or a new one, listening on 127.0.0.1 (a port of
  // the system's choice) for requests that may go to `origin` only. Refusals are told at warning
  // level to the logger of the task that opened it first. Throws runtime::RuntimeError when no
  // socket can be opened.
  static std::shared_ptr<CredentialGate> open(const std::string& credential, const Origin& origin,
                                              std::shared_ptr<quorvane::Logger> logger);
  ~CredentialGate();
  CredentialGate(const CredentialGate&) = delete;
  CredentialGate& operator=(const CredentialGate&) = delete;

  // The proxy URL to give ffprobe and ffmpeg: "http://127.0.0.1:PORT".
  const std::string& proxy_url() const { return proxy_url_; }
  // The origins that requests were refused for ("http://cdn.example:80"), in order of text.
  std::vector<std::string> refused() const;

 private:
  CredentialGate(Origin origin, std::shared_ptr<quorvane::Logger> logger);
  struct Connection;
  void accept_loop();
  void serve(const std::shared_ptr<Connection>& connection);
  // Says the refusal of a request for `where`, once per origin.
  void tell_refused(const std::string& where);
  // Says it and answers the request with "403 Forbidden".
  void refuse(Connection& connection, const std::string& where);
  // Under mu_: the connection's descriptor to the origin becomes `fd`, the one before is closed.
  static void set_upstream(Connection& connection, int fd);

  const Origin origin_;
  const std::shared_ptr<quorvane::Logger> logger_;
  int listen_fd_ = -1;
  // Written to once at the end: wakes every wait of the gate's threads.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::string proxy_url_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::set<std::string> refused_;
  std::thread acceptor_;
};

// The proxy URL of a living gate that guards `origin` for `credential`; nullopt when there is none.
std::optional<std::string> gate_for(std::string_view credential, const Origin& origin);

// The environment a program that reads through a gate needs ("NAME=value" entries): empty unless
// `args` route it through one ("-http_proxy"); then "no_proxy" is cleared, as the programs would
// pass the hosts it names by the gate.
std::vector<std::string> gate_environment(const std::vector<std::string>& args);

}  // namespace quorvane_protocol::task
