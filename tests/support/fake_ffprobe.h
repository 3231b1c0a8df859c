// Fake programs first on PATH while an object lives, for tests of code that starts ffprobe or
// ffmpeg: a directory of shell scripts, and a fake `ffprobe` that records its argument vector and
// answers with the output, error text and exit code the test set, or hangs until it is killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane_test {

// A fresh temporary directory put first on PATH. Not safe to use from several threads; changes the
// process's PATH while it lives, so objects must end in the reverse order of their making.
class FakeProgramDir {
 public:
  FakeProgramDir();
  // Restores PATH and removes the directory.
  ~FakeProgramDir();
  FakeProgramDir(const FakeProgramDir&) = delete;
  FakeProgramDir& operator=(const FakeProgramDir&) = delete;

  // Writes the executable program `name`: "#!/bin/sh" followed by `body`.
  void write_program(const std::string& name, const std::string& body) const;
  void write_file(const std::string& name, const std::string& text) const;
  // The file's contents, "" when it does not exist.
  std::string read_file(const std::string& name) const;
  bool exists(const std::string& name) const;
  // A pid that a program wrote into the file `name`, 0 when there is none.
  pid_t read_pid(const std::string& name) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

// Not safe to use from several threads; one per test. Changes the process's PATH while it lives.
class FakeFfprobe {
 public:
  // What the program does besides printing its answer.
  enum class Mode {
    kAnswer,              // prints the answer and exits with the exit code
    kHang,                // writes nothing and sleeps until it is killed
    kHangInWrapper,       // a script whose child sleeps while the script waits for it
    kAnswerLeavingChild,  // answers, leaving a sleeping child that holds its output pipes
    kAnswerLeavingEscapedChild,  // the same, the child in a session (and group) of its own
  };

  // Writes the program into a fresh temporary directory and puts that directory first on PATH.
  // By default the program prints "{}" and exits with 0.
  FakeFfprobe();
  FakeFfprobe(const FakeFfprobe&) = delete;
  FakeFfprobe& operator=(const FakeFfprobe&) = delete;

  void set_stdout(const std::string& text);
  void set_stderr(const std::string& text);
  void set_exit_code(int code);
  // set_mode(kHang) when on, kAnswer when off.
  void set_hang(bool hang);
  void set_mode(Mode mode);

  // The arguments (without the program name) of the last run; empty when it has not run.
  std::vector<std::string> last_args() const;
  bool ran() const;
  // The pid of the last run, and of the child it started (0 when none).
  pid_t pid() const;
  pid_t child_pid() const;

  const std::string& dir() const { return programs_.dir(); }

 private:
  FakeProgramDir programs_;
};

// An HTTP/1.1 server on 127.0.0.1 (a free port) that answers every request with `status` (for
// example "403 Forbidden") and an empty body, and records the request heads it read. Serves from a
// thread of its own until destroyed. Safe to use from several threads.
class LocalHttpServer {
 public:
  // Given a request's head, returns the status of the reply and any headers of it, each after
  // "\r\n" ("302 Found\r\nLocation: /next"). Called on the server's thread.
  using Responder = std::function<std::string(const std::string& head)>;

  explicit LocalHttpServer(std::string status);
  explicit LocalHttpServer(Responder responder);
  // Stops serving and joins the thread.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  // The heads of the requests served so far (request line and headers), in order.
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);

// A port on 127.0.0.1 that was free a moment ago: connections to it are refused.
int closed_loopback_port();

// The path of `name` as the executable search path finds it now; "" when it is not found.
std::string find_program(const std::string& name);

}  // namespace quorvane_test
