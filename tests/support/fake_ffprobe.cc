/*
 * Test doubles for external programs and network peers. FakeProgramDir owns a temporary directory
 * put in front of PATH and exchanges small files with the scripts inside it. FakeFfprobe writes
 * one script there and steers it through control files (mode, stdout, stderr, exit_code) that the
 * script reads on each run; the script reports back through args, pid and child_pid.
 * LocalHttpServer accepts loopback connections on its own thread, recording each request head and
 * answering with its Responder's status, until the destructor writes to an eventfd. process_alive,
 * closed_loopback_port and find_program are standalone helpers over /proc, sockets and PATH.
 */
#include "tests/support/fake_ffprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace quorvane_test {

namespace {

// Argument vectors are recorded NUL-separated, so any argument survives the trip. `exec sleep`
// keeps the pipes in the one process that a kill ends; the other modes leave a second process
// holding them, as a wrapper script does.
constexpr const char* kFfprobeBody = R"sh(
d=$(dirname "$0")
: > "$d/args.tmp"
for a in "$@"; do printf '%s\0' "$a" >> "$d/args.tmp"; done
mv "$d/args.tmp" "$d/args"
echo $$ > "$d/pid"
mode=$(cat "$d/mode")
case "$mode" in
  hang) exec sleep 3600 ;;
  wrapper) sleep 3600 & echo $! > "$d/child_pid"; wait; exit 0 ;;
esac
cat "$d/stdout"
cat "$d/stderr" >&2
case "$mode" in
  leave) sleep 3600 & echo $! > "$d/child_pid" ;;
  escape)
    setsid sh -c 'echo $$ > "$1/child_pid"; exec sleep 3600' sh "$d" &
    # Out of the group before the group's end can take it along.
    while [ ! -s "$d/child_pid" ]; do sleep 0.01; done ;;
esac
exit "$(cat "$d/exit_code")"
)sh";

}  // namespace

FakeProgramDir::FakeProgramDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-programs-XXXXXX").string();
  // mkdtemp fills in the X's in place, which is why dir_ is taken from the pattern afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Whether PATH was set is kept apart from its value, so the destructor can unset it instead of
  // leaving it empty.
  if (const char* path = std::getenv("PATH")) {
    had_path_ = true;
    saved_path_ = path;
  }
  ::setenv("PATH", (dir_ + (had_path_ ? ":" + saved_path_ : "")).c_str(), 1);
}

FakeProgramDir::~FakeProgramDir() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  // The error-code overload of remove_all does not throw, so a leftover directory cannot end the
  // process from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void FakeProgramDir::write_program(const std::string& name, const std::string& body) const {
  write_file(name, "#!/bin/sh\n" + body);
  ::chmod((dir_ + "/" + name).c_str(), 0755);
}

void FakeProgramDir::write_file(const std::string& name, const std::string& text) const {
  // Written aside and renamed, so a program running meanwhile never reads half a file.
  const std::string path = dir_ + "/" + name;
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // A rename within one directory replaces the file in one step, so a reader sees either the old
  // text or the new.
  std::filesystem::rename(path + ".new", path);
}

std::string FakeProgramDir::read_file(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FakeProgramDir::exists(const std::string& name) const {
  return std::filesystem::exists(dir_ + "/" + name);
}

pid_t FakeProgramDir::read_pid(const std::string& name) const {
  const std::string text = read_file(name);
  // atoi stops at the newline that echo wrote. A missing file reads as empty and gives 0.
  return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
}

// Every control file the script reads is written here, so a run before any setter still finds
// defaults.
FakeFfprobe::FakeFfprobe() {
  programs_.write_program("ffprobe", kFfprobeBody);
  set_stdout("{}");
  set_stderr("");
  set_exit_code(0);
  set_mode(Mode::kAnswer);
}

void FakeFfprobe::set_stdout(const std::string& text) { programs_.write_file("stdout", text); }
void FakeFfprobe::set_stderr(const std::string& text) { programs_.write_file("stderr", text); }
void FakeFfprobe::set_exit_code(int code) { programs_.write_file("exit_code", std::to_string(code)); }
void FakeFfprobe::set_hang(bool hang) { set_mode(hang ? Mode::kHang : Mode::kAnswer); }

void FakeFfprobe::set_mode(Mode mode) {
  // Indexed by the enum's value, so the order must follow the Mode declaration. "answer" matches
  // none of the script's cases, so the script just prints and exits.
  const char* names[] = {"answer", "hang", "wrapper", "leave", "escape"};
  programs_.write_file("mode", names[static_cast<int>(mode)]);
}

bool FakeFfprobe::ran() const { return programs_.exists("args"); }
pid_t FakeFfprobe::pid() const { return programs_.read_pid("pid"); }
pid_t FakeFfprobe::child_pid() const { return programs_.read_pid("child_pid"); }

// Each argument ends with a NUL, so an empty argument gives an empty string: "-v\0\0x\0" becomes
// {"-v", "", "x"}. A missing file gives no arguments.
std::vector<std::string> FakeFfprobe::last_args() const {
  const std::string data = programs_.read_file("args");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      args.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Read with plain calls: a process reaped between the open and the read makes the read fail
  // (ESRCH), which means it has ended, where a stream iterator would throw.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  const std::string stat(buffer, static_cast<size_t>(n));
  // The name in parentheses may itself hold ')', so the state letter is found from the last ')',
  // two characters on past a space. For example, "42 (a) b) Z 1" gives 'Z'. A read too short to
  // reach that letter counts as ended.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
  return stat[close_paren + 2] != 'Z';
}

struct LocalHttpServer::State {
  Responder responder;
  int listener = -1;
  int wake = -1;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::thread thread;

  // Serves one connection at a time until the wake eventfd becomes readable. Each connection is
  // read up to the blank line that ends the head, then recorded, answered and closed.
  void serve() {
    for (;;) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      // Checked before accepting, so shutdown wins even when a connection is pending.
      if (entries[1].revents != 0) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd entry{client, POLLIN, 0};
        // Five seconds of silence or an early close end the read; the partial head is still
        // recorded and answered.
        if (::poll(&entry, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu);
        requests.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      const std::string reply =
          "HTTP/1.1 " + responder(head) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE; a failed or short
      // send is ignored.
      [[maybe_unused]] const ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
};

LocalHttpServer::LocalHttpServer(std::string status)
    : LocalHttpServer([status = std::move(status)](const std::string&) { return status; }) {}

LocalHttpServer::LocalHttpServer(Responder responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  const quorvane_protocol::testing::LoopbackListener listener = quorvane_protocol::testing::listen_on_loopback();
  state_->listener = listener.fd;
  port_ = listener.port;
  // If the eventfd cannot be made, the listener is closed here, since a constructor that throws
  // runs no destructor.
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) {
    ::close(listener.fd);
    throw std::runtime_error("eventfd failed");
  }
  state_->thread = std::thread([state = state_] { state->serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  const uint64_t one = 1;
  // Writing to the eventfd makes it readable and ends serve(). The descriptors are closed only
  // after the join, once nothing polls them.
  [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
  state_->thread.join();
  ::close(state_->listener);
  ::close(state_->wake);
}

std::vector<std::string> LocalHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 makes the kernel choose a free port, which getsockname reads back. The socket is closed
  // without listening, so connections to that port are refused until something else binds it.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // Empty entries are skipped rather than meaning the current directory, and start <= size lets
  // the entry after the last ':' be tried. For example, "/a::/b" tries /a/name, then /b/name.
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace quorvane_test
