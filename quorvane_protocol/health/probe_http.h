// The HTTP side of the health probes: reading a probe's request head and answering it.
//
// The server (probe_server.h) hands each connection's bytes to examine_probe_head until the head
// is whole or too long, then sends what answer_probe returns. Every function here is pure apart
// from the request log (HealthProbeRequestHandler::log_message) and the probe flags it reads; all
// may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/health/probe_flags.h"

namespace quorvane_protocol::health {

// The probe request handler. The three class-level flags (ProbeFlags) are process-wide, start
// false, and may be read and written from any thread without a lock. One handler object serves
// one request on the probe server's thread; an object is not safe to share between threads.
class HealthProbeRequestHandler : public ProbeFlags {
 public:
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

// What the bytes a probe connection received so far hold.
enum class ProbeHeadState {
  kIncomplete,   // no whole head yet, within the bounds
  kComplete,     // a whole head ("\r\n\r\n" or "\n\n")
  kTooLong,      // the header block passed its bound without ending
  kLineTooLong,  // the request line passed its bound
};

// Whether `head` (the bytes received so far) holds a whole request head; when it does, cuts it
// down to the head.
ProbeHeadState examine_probe_head(std::string& head);

// The request line of a head received so far, without its line end.
std::string probe_request_line(const std::string& head);

// The whole response to a request head in `state` (anything but kIncomplete): the probe's answer
// for a GET, the usual error answer (status line, default headers, "Connection: close", a short
// text body unless the request was HEAD) for anything else. Empty when the connection is to be
// closed without an answer (an empty request). Reports through log_message as it goes.
std::string answer_probe(const std::string& head, ProbeHeadState state);

}  // namespace quorvane_protocol::health
