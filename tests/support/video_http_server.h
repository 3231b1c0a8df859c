// An HTTP/1.1 server on 127.0.0.1 (a free port) that serves the bytes of one file, or the files of
// one directory, for tests of what the real ffprobe and ffmpeg do with a video whose server
// misbehaves: it can cut the body short and close the connection, or stall in the middle of it,
// it can send the body in chunks or refuse to seek, and it can answer 404 for a file it has.
//
// Every request gets the file (the directory's file named by the last part of the request's path,
// or 404 when there is none or the plan says so; or a body the plan gives, or the file from a late
// join, sent at a live source's pace), the range of a "Range: bytes=N-" or "bytes=N-M" header with
// 206 and a Content-Range unless the plan makes the server unseekable, and a Content-Length for
// the whole range unless the plan sends chunks; the test's plan for the request decides
// how much of that body is sent and what happens then, or answers with a status of its own instead
// (a refusal, a redirect). Each connection is served on a thread of its own, so a stalled one holds
// no other. The destructor ends stalled connections and joins every thread. Safe to use from
// several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvane_test {

class VideoHttpServer {
 public:
  // What the server does with one request's body.
  struct Plan {
    // How many bytes of the file (counted from its start, whatever the range) are sent at most.
    size_t send_up_to = std::numeric_limits<size_t>::max();
    // Once they are sent: close the connection (a body cut short), or keep it open and send
    // nothing more until the server is destroyed (a stalled body).
    bool stall = false;
    // The body in chunks ("Transfer-Encoding: chunked") with no Content-Length; a body sent whole
    // ends with the last, empty chunk, a cut one without it.
    bool chunked = false;
    // The body with neither a Content-Length nor chunks, and no "Connection: close": it ends as the
    // connection does.
    bool no_length = false;
    // Ranges are not served: every reply is the whole file with 200 and no Accept-Ranges.
    bool unseekable = false;
    // When not empty, the reply instead of the file: this status line and these header lines
    // ("HTTP/1.1 302 Found\r\nLocation: /video\r\n"), then an empty body.
    std::string answer;
    // The reply is 404, as for a file the server does not have.
    bool not_found = false;
    // The body begins this many bytes into the file (before any range), as a live source's does
    // for a reader who joins it late.
    size_t join_at = 0;
    // The body goes out at this many bytes a second at most, as a live source sends it (0: as
    // fast as the reader takes it).
    size_t bytes_per_second = 0;
    // When set, the body instead of the file's (a live playlist as it stands at this request).
    std::optional<std::string> body;
    // A range is answered with 206 and the Content-Range asked for, but with as many bytes from
    // the file's start: a server that sends other bytes than the ones named.
    bool ranges_from_start = false;
  };
  // Given the request's number (0 for the first) and head, returns its plan. Called on the
  // connection's thread.
  using Planner = std::function<Plan(int request, const std::string& head)>;

  // Serves the bytes of the file at `path`, or of each file in the directory at `path`, read once,
  // now. Throws std::runtime_error when a file cannot be read or the server cannot listen.
  VideoHttpServer(const std::string& path, Planner planner);
  ~VideoHttpServer();
  VideoHttpServer(const VideoHttpServer&) = delete;
  VideoHttpServer& operator=(const VideoHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/video" followed by `extension` (".mkv", say).
  std::string url(const std::string& extension) const;
  // "http://127.0.0.1:PORT/" followed by `name` (a directory's file).
  std::string file_url(const std::string& name) const;
  // The number of requests read so far.
  int requests() const;
  // The size of the file (of a directory's files, the largest).
  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace quorvane_test
