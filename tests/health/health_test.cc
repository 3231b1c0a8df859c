/*
 * Tests the health probe server from outside, over real loopback sockets: each test starts a
 * server on a port the system chooses, learns that port from the server's own debug line, and
 * sends raw HTTP text, reading until the server closes. The HealthServer fixture shares one server
 * across its tests and clears the three static probe flags after each one, so every test starts
 * with all probes failing. Cases that need a fresh process, a process that can be stopped, or a
 * different environment re-run this test binary on a disabled test in a child process and check
 * its output. The last tests run the example runner built beside this binary and check its exit
 * status and messages.
 */
#include "quorvane_protocol/health/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/self_exec.h"
#include "tests/support/eventually.h"

// Passed to posix_spawn in spawn(), so the child gets this process's environment.
extern char** environ;

namespace {

using quorvane::LogCapture;
using quorvane_protocol::health::HealthProbeRequestHandler;
using quorvane_protocol::health::is_server_running;
using quorvane_protocol::health::start_health_server_thread;
using namespace std::chrono_literals;
using quorvane_protocol::testing::eventually;

// Starts a probe server on 127.0.0.1 and a port of the system's choosing; returns that port, read
// from the server's own debug line.
int start_server(std::chrono::milliseconds read_timeout = 5s,
                 size_t max_connections = quorvane_protocol::health::kHealthMaxConnections) {
  // The capture is created before the server starts so the "running on" line cannot be logged
  // before anyone listens for it.
  LogCapture capture;
  start_health_server_thread(0, "127.0.0.1", read_timeout, max_connections);
  std::string line;
  EXPECT_TRUE(eventually([&] {
    for (const auto& message : capture.messages()) {
      // rfind with position 0 is a prefix test; if several lines match, the last one wins.
      if (message.rfind("Health server running on 127.0.0.1:", 0) == 0) line = message;
    }
    return !line.empty() && is_server_running();
  }));
  return std::stoi(line.substr(line.rfind(':') + 1));
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{20, 0};  // a hung server fails the test instead of hanging it
  // With this receive timeout, a recv on a silent server fails after 20 s, and read_to_end records
  // that as "<timeout>".
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is only recorded; the descriptor is returned anyway and later calls on it
  // fail.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Reads until the server closes the connection; "<timeout>" is appended if it never does.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 means the server closed its side, which is the normal end of every answer.
    if (n == 0) break;
    // Any failure, including the 20 s receive timeout, ends the read; tests that expect ""
    // therefore see a server that never closed as a failure.
    if (n < 0) {
      out += "<timeout>";
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string round_trip(int port, const std::string& request) {
  int fd = connect_to(port);
  // MSG_NOSIGNAL turns a write to an already closed connection into an error return instead of
  // SIGPIPE killing the test.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response = read_to_end(fd);
  close(fd);
  return response;
}

std::string get(int port, const std::string& path) {
  // The request asks for keep-alive on purpose; the server still closes after one answer, which
  // read_to_end depends on to return.
  return round_trip(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
}

// With no CRLF in the response, find gives npos and the whole response is returned.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

// Runs `program` with `arguments` (stdin empty, stdout and stderr into a pipe); returns its pid and
// the pipe's reading end, or pid -1.
std::pair<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers point into `words`, so `words` must outlive the posix_spawn call below.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; the spawned program still gets the write end
  // through the dup2 actions below.
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin comes from /dev/null so the program never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end; otherwise reading the pipe would never reach end of file after
  // the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

// Runs the example runner (built beside the tests) with `arguments`; waits for it.
ProgramResult run_example_runner(const std::vector<std::string>& arguments) {
  // The program is found relative to the test binary: for a binary at B/tests/health_test this is
  // B/bin/example_runner.
  const std::string program =
      (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "example_runner").string();
  ProgramResult result;
  const auto [pid, out] = spawn(program, arguments);
  if (pid < 0) {
    ADD_FAILURE() << "cannot run " << program;
    return result;
  }
  char buf[4096];
  // Reads until end of file, that is until the child and anything it started have closed the pipe,
  // before waiting for it.
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<size_t>(n));
  close(out);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves status at -1, which never equals an expected exit code.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

class HealthServer : public testing::Test {
 protected:
  // Runs once for the whole suite, so every HealthServer test talks to the same server and port.
  static void SetUpTestSuite() { port_ = start_server(); }
  // The flags are static and process-wide; resetting them keeps one test's settings out of the
  // next.
  void TearDown() override {
    HealthProbeRequestHandler::is_alive = false;
    HealthProbeRequestHandler::is_ready = false;
    HealthProbeRequestHandler::is_startup = false;
  }
  static int port_;
};
int HealthServer::port_ = 0;

TEST_F(HealthServer, EachProbeFollowsItsFlag) {
  EXPECT_TRUE(is_server_running());
  // Pointers to the static atomics let one loop drive each probe through its own flag.
  const std::vector<std::pair<std::string, std::atomic<bool>*>> probes = {
      {"/healthz/liveness", &HealthProbeRequestHandler::is_alive},
      {"/healthz/readiness", &HealthProbeRequestHandler::is_ready},
      {"/healthz/startup", &HealthProbeRequestHandler::is_startup},
  };
  for (const auto& [path, flag] : probes) {
    SCOPED_TRACE(path);
    for (bool on : {false, true}) {
      *flag = on;
      // A keep-alive request still gets its connection closed: read_to_end reaches the end.
      std::string response = get(port_, path);
      EXPECT_EQ(status_line(response), on ? "HTTP/1.0 200 OK" : "HTTP/1.0 500 Internal Server Error");
      EXPECT_NE(response.find("\r\nDate: "), std::string::npos);
      EXPECT_NE(response.find("\r\nServer: "), std::string::npos);
      EXPECT_EQ(response.find("Content-Length"), std::string::npos);
      // The checks below together mean the response is status line and headers only: the single
      // blank line is its last four bytes.
      ASSERT_GE(response.size(), 4u);
      EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n") << "no body after the headers";
      EXPECT_EQ(response.find("\r\n\r\n"), response.size() - 4);
    }
    *flag = false;
  }
}

TEST_F(HealthServer, OnlyExactPathsAreProbes) {
  HealthProbeRequestHandler::is_alive = true;
  // Only exact paths match: a query, a trailing slash, other letter case or a shorter prefix all
  // give 404, even with is_alive set.
  for (const char* path : {"/healthz/liveness?verbose=1", "/healthz/liveness/", "/HEALTHZ/LIVENESS",
                           "/healthz/", "/healthz", "/"}) {
    EXPECT_EQ(status_line(get(port_, path)), "HTTP/1.0 404 Not Found") << path;
  }
}

TEST_F(HealthServer, OtherMethodsAreNotImplemented) {
  std::string head = round_trip(port_, "HEAD /healthz/liveness HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.0 501 Not Implemented");
  // A 501 to HEAD still ends right after the headers.
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "HEAD gets no body";
  std::string post = round_trip(port_, "POST /healthz/liveness HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(post), "HTTP/1.0 501 Not Implemented");
}

TEST_F(HealthServer, MalformedRequestsAreRefused) {
  EXPECT_EQ(status_line(round_trip(port_, "GET /healthz/liveness HTTP/2.0\r\n\r\n")),
            "HTTP/1.0 505 HTTP Version Not Supported");
  EXPECT_EQ(status_line(round_trip(port_, "GET /healthz/liveness FTP/1.0\r\n\r\n")),
            "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(status_line(round_trip(port_, "GET\r\n\r\n")), "HTTP/1.0 400 Bad Request");
  // A path of 70000 characters makes the request line too long and earns 414 rather than a lost
  // connection.
  EXPECT_EQ(status_line(round_trip(port_, "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.0 414 Request-URI Too Long");
  // The server still answers afterwards.
  EXPECT_EQ(status_line(get(port_, "/")), "HTTP/1.0 404 Not Found");
}

// Not in the fixture: an empty address starts a second server, which is named "localhost" in its
// debug line.
TEST(HealthServerAllAddresses, EmptyAddressIsNamedLocalhost) {
  LogCapture capture;
  start_health_server_thread(0, "");
  std::string line;
  ASSERT_TRUE(eventually([&] {
    for (const auto& message : capture.messages()) {
      if (message.rfind("Health server running on localhost:", 0) == 0) line = message;
    }
    return !line.empty();
  }));
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  EXPECT_GT(port, 0);
  EXPECT_EQ(status_line(get(port, "/")), "HTTP/1.0 404 Not Found");
}

TEST_F(HealthServer, RequestsLogNothingWithoutExtraLogs) {
  // Precondition on this process's environment; the child test below covers the case with
  // EXTRA_LOGS set.
  ASSERT_FALSE(quorvane_protocol::health::health_extra_logs()) << "run without EXTRA_LOGS";
  LogCapture capture;
  get(port_, "/healthz/liveness");
  round_trip(port_, "POST / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(HealthServerTimeout, IdleClientDoesNotHoldOtherProbesUp) {
  // A read timeout of 100 ms makes the server drop stalled connections quickly.
  int port = start_server(100ms);
  int idle = connect_to(port);
  int partial = connect_to(port);
  // 17 bytes of a request line with no CRLF, so the server waits for more that never comes.
  send(partial, "GET /healthz/live", 17, MSG_NOSIGNAL);
  HealthProbeRequestHandler::is_alive = true;
  // Answered although two connections are stalled in front of it.
  EXPECT_EQ(status_line(get(port, "/healthz/liveness")), "HTTP/1.0 200 OK");
  HealthProbeRequestHandler::is_alive = false;
  // Both stalled connections were closed without an answer.
  EXPECT_EQ(read_to_end(idle), "");
  EXPECT_EQ(read_to_end(partial), "");
  close(idle);
  close(partial);
}

// True while the server keeps `fd` open: nothing to read yet, and no end of stream.
bool still_open(int fd) {
  char byte;
  // recv returns 0 at end of stream and a positive count for data; only "no data yet" (EAGAIN)
  // counts as open.
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(HealthServerConcurrency, ProbeIsAnsweredWhileIdleConnectionsStayOpen) {
  // Idle clients would hold a server that serves one connection at a time for a minute each.
  const int port = start_server(60s);
  std::vector<int> idle;
  // Six silent connections plus one partial request stay open for the server's 60 s timeout
  // throughout the test.
  for (int i = 0; i < 6; ++i) idle.push_back(connect_to(port));
  const int partial = connect_to(port);
  send(partial, "GET /healthz/live", 17, MSG_NOSIGNAL);
  idle.push_back(partial);
  HealthProbeRequestHandler::is_alive = true;
  EXPECT_EQ(status_line(get(port, "/healthz/liveness")), "HTTP/1.0 200 OK");
  HealthProbeRequestHandler::is_alive = false;
  for (int fd : idle) {
    EXPECT_TRUE(still_open(fd)) << "the probe was answered only after an idle connection ended";
    close(fd);
  }
}

TEST(HealthServerConcurrency, BeyondTheCapTheIdlestConnectionIsClosedOnceOfAge) {
  const int port = start_server(60s);
  std::vector<int> idle;
  // Exactly as many silent connections as the cap allows.
  for (size_t i = 0; i < quorvane_protocol::health::kHealthMaxConnections; ++i) idle.push_back(connect_to(port));
  const int one_more = connect_to(port);
  // Opening one more closes the oldest idle connection, which reads as an immediate end with no
  // answer.
  EXPECT_EQ(read_to_end(idle[0]), "") << "the connection idle longest was not closed";
  EXPECT_TRUE(still_open(idle[1]));
  // A probe beyond the cap is answered too; it costs at most the next idlest connection.
  EXPECT_EQ(status_line(get(port, "/healthz/startup")), "HTTP/1.0 500 Internal Server Error");
  // idle[1] is not checked after the probe, since the probe may have closed it.
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(still_open(idle[i])) << i;
  EXPECT_TRUE(still_open(one_more));
  for (int fd : idle) close(fd);
  close(one_more);
}

// Another local process opening connections as fast as it can, beside the orchestrator's probes:
// every probe is answered. Flood connections send nothing and stay open; each flood thread stops
// after its share or once the probes are done. A small cap makes every burst of the flood reach it.
TEST(HealthServerConcurrency, EveryProbeIsAnsweredBesideAConnectionFlood) {
  constexpr int kFloodThreads = 4;
  constexpr int kFloodPerThread = 60;
  constexpr int kProbes = 9;
  // A cap of 8, so the four flood threads pass it many times over.
  const int port = start_server(60s, 8);
  HealthProbeRequestHandler::is_alive = true;
  std::atomic<bool> probes_done{false};
  std::vector<std::vector<int>> flood(kFloodThreads);
  std::vector<std::thread> flooders;
  for (int t = 0; t < kFloodThreads; ++t) {
    // Each thread writes only its own flood[t] vector, so no lock is needed; they stop early once
    // probes_done is set.
    flooders.emplace_back([&, t] {
      for (int i = 0; i < kFloodPerThread && !probes_done; ++i) flood[t].push_back(connect_to(port));
    });
  }
  std::vector<std::string> answers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kProbes; ++i) {
    // Spreads the probes over the flood rather than sending them all before it starts.
    std::this_thread::sleep_for(5ms);
    answers.push_back(status_line(get(port, "/healthz/liveness")));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  probes_done = true;
  // Joined before the flood vectors are read and closed below.
  for (auto& flooder : flooders) flooder.join();
  HealthProbeRequestHandler::is_alive = false;
  size_t flooded = 0;
  for (const auto& fds : flood) {
    flooded += fds.size();
    for (int fd : fds) close(fd);
  }
  for (int i = 0; i < kProbes; ++i) EXPECT_EQ(answers[i], "HTTP/1.0 200 OK") << "probe " << i;
  // Timing is printed for information only; no test result depends on it.
  std::cout << kProbes << " probes beside " << flooded << " flood connections in "
            << std::chrono::duration<double>(took).count() << " s" << std::endl;
}

// Child of WaitingAndYoungProbesOutliveABurstAtTheCap: serves probes until it is killed.
TEST(HealthChild, DISABLED_ServeProbes) {
  HealthProbeRequestHandler::is_alive = true;
  // The parent parses this "port=" line from the child's stdout; the flush makes it arrive before
  // the child blocks.
  std::printf("port=%d\n", start_server(60s));
  std::fflush(stdout);
  // The child serves until the parent's SIGKILL.
  for (;;) pause();
}

// The state letter of process `pid` ('T' once stopped).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  // The state follows the last ')' because the process name in parentheses may itself contain ')';
  // for "42 (a) b) T 1" that gives 'T'. An unreadable file gives '?'.
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// A burst of connections comes while the probe server cannot run (its process is stopped), behind a
// probe whose request is already waiting, or behind a probe that sends its request only once the
// server runs again: either way the burst passes the cap, and the probe is answered.
TEST(HealthServerConcurrency, WaitingAndYoungProbesOutliveABurstAtTheCap) {
  // Sixteen more connections than the cap, so the burst alone passes it.
  constexpr size_t kBurst = quorvane_protocol::health::kHealthMaxConnections + 16;
  for (const bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "request waiting" : "request after the burst");
    // The child is this same binary, running only the disabled ServeProbes test.
    const auto [pid, out] = spawn("/proc/self/exe", {"--gtest_filter=HealthChild.DISABLED_ServeProbes",
                                                     "--gtest_also_run_disabled_tests"});
    ASSERT_GT(pid, 0);
    // The destructor kills and reaps the child and closes the pipe on every way out of the loop
    // body, including a failed ASSERT.
    struct Reap {
      pid_t pid;
      int out;
      ~Reap() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(out);
      }
    } reap{pid, out};
    std::string output;
    char buf[256];
    // Reads until a whole "port=N" line has arrived; an early end of the pipe fails the test with
    // what was read.
    while (output.find("port=") == std::string::npos || output.find('\n', output.find("port=")) == std::string::npos) {
      const ssize_t n = read(out, buf, sizeof buf);
      ASSERT_GT(n, 0) << output;
      output.append(buf, static_cast<size_t>(n));
    }
    const int port = std::stoi(output.substr(output.find("port=") + 5));

    // The stopped server cannot accept, so the probe and the burst all wait in the listen queue.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    // SIGSTOP is delivered asynchronously; waiting for state 'T' makes sure the connections below
    // arrive while the server is stopped.
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
    const std::string request = "GET /healthz/liveness HTTP/1.1\r\n\r\n";
    const int probe = connect_to(port);
    // First variant: the probe's request is already waiting before the burst arrives.
    if (request_first) send(probe, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<int> burst;
    for (size_t i = 0; i < kBurst; ++i) burst.push_back(connect_to(port));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    if (!request_first) {
      // Second variant: the request is sent only after the server has resumed and met the burst.
      std::this_thread::sleep_for(10ms);
      send(probe, request.data(), request.size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(status_line(read_to_end(probe)), "HTTP/1.0 200 OK");
    close(probe);
    for (int fd : burst) close(fd);
  }
}

TEST(HealthServerPort, OutOfRangePortsAreRefused) {
  using quorvane_protocol::runtime::ValueError;
  // A negative port and any above 65535 are refused with ValueError by both entry points, before
  // anything binds.
  for (int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(start_health_server_thread(port, "127.0.0.1"), ValueError);
    EXPECT_THROW(quorvane_protocol::health::serve_health("127.0.0.1", port), ValueError);
  }
}

// Child of LogsEachRequestWithExtraLogs (EXTRA_LOGS=YES).
TEST(HealthChild, DISABLED_RequestLogLines) {
  LogCapture capture;
  int port = start_server();
  capture.clear();
  get(port, "/healthz/readiness");
  round_trip(port, "DELETE / HTTP/1.1\r\n\r\n");
  // Two %s and one argument: the expected output shows this is logged as an error naming the
  // format and arguments, not thrown.
  HealthProbeRequestHandler().log_message("%s and %s", {"one argument"});
  for (const auto& line : capture.lines()) {
    std::printf("line %s: %s\n", std::string(quorvane::log_level_name(line.level)).c_str(), line.message.c_str());
  }
}

TEST(HealthServerChild, LogsEachRequestWithExtraLogs) {
  // Run in a child so that EXTRA_LOGS=YES applies there and this process keeps it unset, as
  // RequestsLogNothingWithoutExtraLogs requires.
  auto child = quorvane_test::run_test_in_child("HealthChild.DISABLED_RequestLogLines",
                                                {{"EXTRA_LOGS", "YES"}});
  ASSERT_TRUE(child.exited_ok()) << child.output;
  EXPECT_NE(child.output.find("line DEBUG: \"GET /healthz/readiness HTTP/1.1\" 500 -\n"), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("line DEBUG: code 501, message Unsupported method ('DELETE')\n"),
            std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("line DEBUG: \"DELETE / HTTP/1.1\" 501 -\n"), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("line ERROR: Error during debug logging: "), std::string::npos) << child.output;
  EXPECT_NE(child.output.find(". Format String: %s and %s, Arguments: ('one argument',)"),
            std::string::npos)
      << child.output;
}

// A listener on all local addresses and a port of the system's choosing; returns its port.
int hold_a_port(int& holder) {
  holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof address;
  // The port was 0 at bind; getsockname reads the one the system chose.
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Child of ASecondServerOnABusyPortFailsItsStart: a fresh process, so that no server runs in it yet.
TEST(HealthChild, DISABLED_BindFailure) {
  int holder = -1;
  const int port = hold_a_port(holder);
  try {
    // Expected to throw; the outcome is printed for the parent, which checks the output.
    start_health_server_thread(port, "127.0.0.1");
    std::printf("started\n");
  } catch (const std::system_error& e) {
    std::printf("error: %s\n", e.what());
  }
  // After a failed start, is_server_running must report no server.
  std::printf("running=%d\n", is_server_running());
  close(holder);
}

TEST(HealthServerChild, ASecondServerOnABusyPortFailsItsStart) {
  // Two probe servers on one port: the second start throws, naming the port.
  const int port = start_server();
  try {
    // Same port as the server started just above, so the bind fails.
    start_health_server_thread(port, "127.0.0.1");
    ADD_FAILURE() << "a second server started on port " << port;
  } catch (const std::system_error& e) {
    // The message must name the port followed by a colon and the system's reason.
    EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) + ":"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
  // The first one still answers.
  EXPECT_EQ(status_line(get(port, "/")), "HTTP/1.0 404 Not Found");

  // A failed start leaves the process without a probe server.
  auto child = quorvane_test::run_test_in_child("HealthChild.DISABLED_BindFailure");
  ASSERT_TRUE(child.exited_ok()) << child.output;
  EXPECT_NE(child.output.find("error: health probe server cannot bind '127.0.0.1', port "), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("running=0"), std::string::npos) << child.output;
  // The failure must reach the caller, not surface as an exception in a background thread.
  EXPECT_EQ(child.output.find("Exception in thread"), std::string::npos) << child.output;
}

// --- the example program's probe port ----------------------------------------------------------

TEST(ExampleRunnerHealthPort, BadOrBusyPortsAreRefused) {
  int holder = -1;
  // Kept open across all cases so the last case's port stays busy.
  const int busy = hold_a_port(holder);
  const std::vector<std::string> identity = {"--base-url", "http://127.0.0.1:1", "--runner-id", "r1",
                                             "--nodepool-id", "np", "--compute-cluster-id", "cc",
                                             "--user-id", "u", "--pat", "p"};
  const struct {
    std::string port;
    int status;
    std::string says;
  } cases[] = {
      {"0", 2, "--health-port takes a port number from 1 to 65535, got '0'"},
      {"http", 2, "--health-port takes a port number from 1 to 65535, got 'http'"},
      {"80x", 2, "--health-port takes a port number from 1 to 65535, got '80x'"},
      {"65536", 2, "--health-port takes a port number from 1 to 65535, got '65536'"},
      {std::to_string(busy), 1,
       "example_runner: health probe server cannot bind all local addresses, port " + std::to_string(busy) +
           ": Address already in use"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = identity;
    arguments.insert(arguments.end(), {"--health-port", c.port});
    const ProgramResult result = run_example_runner(arguments);
    EXPECT_EQ(result.status, c.status) << c.port << ": " << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.port << ": " << result.output;
  }
  close(holder);
}

// Asked for with or without the other flags, the usage is printed and the program ends with
// success, serving nothing.
TEST(ExampleRunnerFlags, HelpPrintsTheUsageAndSucceeds) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"--runner-id", "r1", "--help"}}) {
    const ProgramResult result = run_example_runner(arguments);
    EXPECT_EQ(result.status, 0) << arguments.back() << ": " << result.output;
    // Prefix test: the output must begin with the usage line.
    EXPECT_EQ(result.output.rfind("usage: example_runner --base-url URL ", 0), 0u) << result.output;
  }
}

TEST(ExampleRunnerFlags, ANumberOfPollsThatIsNotAWholeNumberIsRefused) {
  // Trailing letters, a fraction, a leading space, an empty value and a number too large are each
  // refused with exit 2.
  for (const std::string polls : {"4abc", "4.5", " 4", "", "99999999999"}) {
    const ProgramResult result =
        run_example_runner({"--base-url", "http://127.0.0.1:1", "--runner-id", "r1", "--nodepool-id", "np",
                            "--compute-cluster-id", "cc", "--user-id", "u", "--pat", "p", "--num-parallel-polls", polls});
    EXPECT_EQ(result.status, 2) << "'" << polls << "': " << result.output;
    EXPECT_NE(result.output.find("--num-parallel-polls takes a number, got '" + polls + "'"), std::string::npos)
        << result.output;
  }
}

}  // namespace
