#include "quorvane_protocol/utils/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/self_exec.h"

namespace {

using quorvane::LogCapture;
using quorvane_protocol::utils::HealthProbeRequestHandler;
using quorvane_protocol::utils::is_server_running;
using quorvane_protocol::utils::start_health_server_thread;
using namespace std::chrono_literals;

template <typename Pred>
bool wait_until(Pred condition) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Starts a probe server on 127.0.0.1 and a port of the system's choosing; returns that port, read
// from the server's own debug line.
int start_server(std::chrono::milliseconds read_timeout = 5s) {
  LogCapture capture;
  start_health_server_thread(0, "127.0.0.1", read_timeout);
  std::string line;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& message : capture.messages()) {
      if (message.rfind("Health server running on 127.0.0.1:", 0) == 0) line = message;
    }
    return !line.empty() && is_server_running();
  }));
  return std::stoi(line.substr(line.rfind(':') + 1));
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{20, 0};  // a hung server fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Reads until the server closes the connection; "<timeout>" is appended if it never does.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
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
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response = read_to_end(fd);
  close(fd);
  return response;
}

std::string get(int port, const std::string& path) {
  return round_trip(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class HealthServer : public testing::Test {
 protected:
  static void SetUpTestSuite() { port_ = start_server(); }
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
      ASSERT_GE(response.size(), 4u);
      EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n") << "no body after the headers";
      EXPECT_EQ(response.find("\r\n\r\n"), response.size() - 4);
    }
    *flag = false;
  }
}

TEST_F(HealthServer, OnlyExactPathsAreProbes) {
  HealthProbeRequestHandler::is_alive = true;
  for (const char* path : {"/healthz/liveness?verbose=1", "/healthz/liveness/", "/HEALTHZ/LIVENESS",
                           "/healthz/", "/healthz", "/"}) {
    EXPECT_EQ(status_line(get(port_, path)), "HTTP/1.0 404 Not Found") << path;
  }
}

TEST_F(HealthServer, OtherMethodsAreNotImplemented) {
  std::string head = round_trip(port_, "HEAD /healthz/liveness HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.0 501 Not Implemented");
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
  EXPECT_EQ(status_line(round_trip(port_, "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.0 414 Request-URI Too Long");
  // The server still answers afterwards.
  EXPECT_EQ(status_line(get(port_, "/")), "HTTP/1.0 404 Not Found");
}

TEST(HealthServerAllAddresses, EmptyAddressIsNamedLocalhost) {
  LogCapture capture;
  start_health_server_thread(0, "");
  std::string line;
  ASSERT_TRUE(wait_until([&] {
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
  ASSERT_FALSE(quorvane_protocol::utils::health_extra_logs()) << "run without EXTRA_LOGS";
  LogCapture capture;
  get(port_, "/healthz/liveness");
  round_trip(port_, "POST / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(HealthServerTimeout, IdleClientDoesNotHoldOtherProbesUp) {
  int port = start_server(100ms);
  int idle = connect_to(port);
  int partial = connect_to(port);
  send(partial, "GET /healthz/live", 17, MSG_NOSIGNAL);
  HealthProbeRequestHandler::is_alive = true;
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
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(HealthServerConcurrency, ProbeIsAnsweredWhileIdleConnectionsStayOpen) {
  // Idle clients would hold a server that serves one connection at a time for a minute each.
  const int port = start_server(60s);
  std::vector<int> idle;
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

TEST(HealthServerConcurrency, BeyondTheCapTheOldestIdleConnectionIsClosed) {
  const int port = start_server(60s);
  std::vector<int> idle;
  for (size_t i = 0; i < quorvane_protocol::utils::kHealthMaxConnections; ++i) idle.push_back(connect_to(port));
  const int one_more = connect_to(port);
  EXPECT_EQ(read_to_end(idle[0]), "") << "the oldest idle connection was not closed";
  EXPECT_TRUE(still_open(idle[1]));
  // A probe beyond the cap is answered too, at the cost of the next oldest.
  EXPECT_EQ(status_line(get(port, "/healthz/startup")), "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(read_to_end(idle[1]), "");
  EXPECT_TRUE(still_open(idle[2]));
  EXPECT_TRUE(still_open(one_more));
  for (int fd : idle) close(fd);
  close(one_more);
}

TEST(HealthServerPort, OutOfRangePortsAreRefused) {
  using quorvane_protocol::runtime::ValueError;
  for (int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(start_health_server_thread(port, "127.0.0.1"), ValueError);
    EXPECT_THROW(quorvane_protocol::utils::serve_health("127.0.0.1", port), ValueError);
  }
}

TEST(HealthExtraLogs, ValueTable) {
  using quorvane_protocol::utils::compute_extra_logs;
  for (const char* on : {"true", "TRUE", "1", "yes", "YeS"}) EXPECT_TRUE(compute_extra_logs(on)) << on;
  for (const char* off : {"false", "0", "no", "", " true", "on"}) {
    EXPECT_FALSE(compute_extra_logs(off)) << off;
  }
  EXPECT_FALSE(compute_extra_logs(std::nullopt));
}

// Child of LogsEachRequestWithExtraLogs (EXTRA_LOGS=YES).
TEST(HealthChild, DISABLED_RequestLogLines) {
  LogCapture capture;
  int port = start_server();
  capture.clear();
  get(port, "/healthz/readiness");
  round_trip(port, "DELETE / HTTP/1.1\r\n\r\n");
  HealthProbeRequestHandler().log_message("%s and %s", {"one argument"});
  for (const auto& line : capture.lines()) {
    std::printf("line %d: %s\n", static_cast<int>(line.level), line.message.c_str());
  }
}

TEST(HealthServerChild, LogsEachRequestWithExtraLogs) {
  auto child = quorvane_test::run_test_in_child("HealthChild.DISABLED_RequestLogLines",
                                                {{"EXTRA_LOGS", "YES"}});
  ASSERT_TRUE(child.exited_ok()) << child.output;
  EXPECT_NE(child.output.find("line 10: \"GET /healthz/readiness HTTP/1.1\" 500 -\n"), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("line 10: code 501, message Unsupported method ('DELETE')\n"),
            std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("line 10: \"DELETE / HTTP/1.1\" 501 -\n"), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("line 40: Error during debug logging: "), std::string::npos) << child.output;
  EXPECT_NE(child.output.find(". Format String: %s and %s, Arguments: ('one argument',)"),
            std::string::npos)
      << child.output;
}

// Child of BindFailureOnlyEndsTheServerThread: the port is taken before the server starts.
TEST(HealthChild, DISABLED_BindFailure) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);

  // The thread's report goes to stderr; send stderr to a file so this process can watch for it.
  std::string path = testing::TempDir() + "health_bind_failure_stderr";
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  start_health_server_thread(port, "127.0.0.1");
  std::string report;
  bool reported = wait_until([&] {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    report = text.str();
    return report.find("Exception in thread") != std::string::npos;
  });
  std::printf("reported=%d running=%d\n%s\n", reported, is_server_running(), report.c_str());
  close(holder);
}

TEST(HealthServerChild, BindFailureOnlyEndsTheServerThread) {
  auto child = quorvane_test::run_test_in_child("HealthChild.DISABLED_BindFailure");
  ASSERT_TRUE(child.exited_ok()) << child.output;
  EXPECT_NE(child.output.find("reported=1 running=0"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("Address already in use"), std::string::npos) << child.output;
}

}  // namespace
