/*
 * These tests drive CredentialGate, a loopback proxy whose URL the programs are handed, over raw
 * sockets through Client, and watch what reaches RecordingOrigin servers standing in for the
 * video's origin and for another one. For an https origin the gate answers CONNECT to that origin
 * alone and then relays bytes; for an http origin it rewrites each absolute-form request to origin
 * form and forwards it. Anything for another origin gets 403 or a closed connection, is listed in
 * refused() and is logged once. Gates are shared per credential and origin, and a gate's last
 * handle closes every connection it carries. The helper functions only route the credential while
 * a gate lives.
 */
#include "quorvane_protocol/task/credential_gate.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/ffmpeg_command.h"
#include "tests/support/fake_ffprobe.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/media_shapes.h"
#include "tests/support/task_fixture.h"
#include "tests/support/tls_file_server.h"

namespace {

namespace qp = quorvane_protocol;
using qp::task::CredentialGate;
using qp::task::Origin;

// An origin on the loopback that takes connections and records what comes on them: it answers a
// request head with a small response, and "ping" with "pong".
class RecordingOrigin {
 public:
  // The thread starts in the body, after every member is constructed, so run() never sees a
  // half-built stopping_, counter or mutex.
  RecordingOrigin() : listener_(qp::testing::listen_on_loopback()) {
    thread_ = std::thread([this] { run(); });
  }
  // The 20 ms poll timeouts in run() bound how long join() waits after stopping_ is set. The
  // listening fd is closed only after join, so run() never polls a closed descriptor.
  ~RecordingOrigin() {
    stopping_ = true;
    thread_.join();
    ::close(listener_.fd);
  }
  int port() const { return listener_.port; }
  // Copied under the lock because run() appends from its own thread.
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Serves one connection at a time: a second client waits in the listen backlog until the first
  // closes, so connections() counts only accepted ones. A gate that never connects to this origin
  // leaves it at 0.
  void run() {
    while (!stopping_.load()) {
      pollfd listening{listener_.fd, POLLIN, 0};
      // The timeout, not a blocking accept, lets the loop notice stopping_.
      if (::poll(&listening, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::string seen;
      char buffer[4096];
      while (!stopping_.load()) {
        pollfd client{fd, POLLIN, 0};
        if (::poll(&client, 1, 20) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed and negative an error; either way this connection ends and
        // the next is accepted.
        if (got <= 0) break;
        // seen is per connection and cleared after each answer, so each message is matched alone.
        // received_ grows across all connections, which is why tests compare only the part after a
        // saved length.
        seen.append(buffer, static_cast<size_t>(got));
        {
          std::lock_guard lock(mu_);
          received_.append(buffer, static_cast<size_t>(got));
        }
        // "ping" is checked first, so a relayed "ping" is answered "pong" even though it carries
        // no header end. A request head ends at the blank line and gets a fixed 200 whose 2-byte
        // body is "ok".
        if (seen.ends_with("ping")) {
          ::send(fd, "pong", 4, MSG_NOSIGNAL);
          seen.clear();
        } else if (seen.ends_with("\r\n\r\n")) {
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          seen.clear();
        }
      }
      ::close(fd);
    }
  }

  qp::testing::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// A connection to the gate.
class Client {
 public:
  // The port is what follows the last ':' of proxy_url, e.g. "...:40123" gives 40123; stoi stops
  // at any trailing non-digit. The host is always taken as 127.0.0.1.
  explicit Client(const CredentialGate& gate) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const std::string url = gate.proxy_url();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    // A failed connect is recorded and the test goes on; later reads then see the error as a
    // close.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What comes until `enough` holds of it or the gate ends the connection.
  template <typename Enough>
  std::string read_until(Enough enough) {
    std::string got;
    char buffer[4096];
    // Each read is bounded by 30 s overall and 100 ms per poll. With an always-false predicate the
    // call returns only when the gate closes the connection or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!enough(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero or an error both count as the gate's end; closed_ stays set once set.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the gate ended the connection.
  bool ended() {
    // Drains whatever is left until close or deadline, so ended() is true only if the gate
    // actually closed.
    read_until([](const std::string&) { return false; });
    return closed_;
  }

 private:
  int fd_;
  bool closed_ = false;
};

// A tunnel for an https origin opens to that origin alone; an http origin's requests in absolute
// form go on in origin form, each checked, with the credential. Whatever is for another origin is
// refused, said once, and reaches nothing.
TEST(CredentialGate, PassesOnlyWhatGoesToTheOrigin) {
  // Captures log lines so the refusal warning can be counted.
  quorvane::LogCapture capture;
  RecordingOrigin origin;
  RecordingOrigin other;
  const std::string at = "127.0.0.1:" + std::to_string(origin.port());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  // Same host and port as http below: the two origins differ by scheme alone.
  const Origin https{"https", "127.0.0.1", origin.port()};
  const Origin http{"http", "127.0.0.1", origin.port()};
  const std::string warning = "A request of the video's reading for another origin, ";

  {
    SCOPED_TRACE("a tunnel to the origin");
    const auto gate = CredentialGate::open("k", https, quorvane::shared_logger());
    Client client(*gate);
    client.send("CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
    EXPECT_EQ(client.read_until([](const std::string& got) { return got.ends_with("\r\n\r\n"); }),
              "HTTP/1.1 200 Connection established\r\n\r\n");
    client.send("ping");
    EXPECT_EQ(client.read_until([](const std::string& got) { return got.size() >= 4; }), "pong");
    // Only the relayed bytes arrive; the CONNECT head itself is never forwarded.
    EXPECT_EQ(origin.received(), "ping");
  }
  {
    SCOPED_TRACE("a tunnel elsewhere, or to the origin's host on another port");
    const auto gate = CredentialGate::open("k", https, quorvane::shared_logger());
    // Two attempts at the same place, yet refused() holds one entry and the warning is counted
    // once.
    for (int round = 0; round < 2; ++round) {
      Client client(*gate);
      client.send("CONNECT " + elsewhere + " HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(client.read_until([](const std::string&) { return false; }).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    }
    EXPECT_EQ(other.connections(), 0);
    EXPECT_EQ(gate->refused(), std::vector<std::string>{"https://" + elsewhere});
    EXPECT_EQ(capture.count(warning + "https://" + elsewhere +
                            ", was refused: the task's credential goes only to the video's origin, https://" + at),
              1u);
  }
  {
    // With an https origin, even a plain request for the origin's own URL is refused: only tunnels
    // pass.
    SCOPED_TRACE("an https origin's plain requests");
    const auto gate = CredentialGate::open("k", https, quorvane::shared_logger());
    Client client(*gate);
    client.send("GET https://" + at + "/a.ts HTTP/1.1\r\nAuthorization: Key k\r\n\r\n");
    EXPECT_TRUE(client.read_until([](const std::string&) { return false; }).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  }
  // A snapshot, so the checks below see only what the http sections delivered.
  const std::string before = origin.received();
  {
    SCOPED_TRACE("an http origin: each request checked, passed on in origin form");
    const auto gate = CredentialGate::open("k", http, quorvane::shared_logger());
    Client client(*gate);
    client.send("GET http://" + at + "/a.ts HTTP/1.1\r\nHost: " + at +
                "\r\nProxy-Connection: keep-alive\r\nAuthorization: Key k\r\n\r\n");
    EXPECT_EQ(client.read_until([](const std::string& got) { return got.ends_with("ok"); }),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    client.send("GET http://" + elsewhere + "/b.ts HTTP/1.1\r\nHost: " + elsewhere + "\r\nAuthorization: Key k\r\n\r\n");
    // A later request for another origin on the same connection ends the connection rather than
    // getting a 403.
    EXPECT_TRUE(client.ended());
    // Forwarded in origin form: "/a.ts" instead of the absolute URL, Proxy-Connection dropped,
    // Host and Authorization kept.
    EXPECT_EQ(origin.received().substr(before.size()),
              "GET /a.ts HTTP/1.1\r\nHost: " + at + "\r\nAuthorization: Key k\r\n\r\n");
    EXPECT_EQ(other.connections(), 0);
    EXPECT_EQ(gate->refused(), std::vector<std::string>{"http://" + elsewhere});
  }
  {
    SCOPED_TRACE("an http origin: requests sent together, the second for another origin");
    const std::string seen = origin.received();
    const auto gate = CredentialGate::open("k", http, quorvane::shared_logger());
    Client client(*gate);
    client.send("GET http://" + at + "/c.ts HTTP/1.1\r\nAuthorization: Key k\r\n\r\nGET http://" + elsewhere +
                "/d.ts HTTP/1.1\r\nAuthorization: Key k\r\n\r\n");
    // Both heads arrive in one send; the first is still forwarded before the gate closes on the
    // second.
    EXPECT_TRUE(client.ended());
    const std::string first = "GET /c.ts HTTP/1.1\r\nAuthorization: Key k\r\n\r\n";
    // Waited for, since the origin may receive the first request after the client already sees the
    // close.
    EXPECT_TRUE(quorvane_test::wait_until([&] { return origin.received().size() >= seen.size() + first.size(); }));
    EXPECT_EQ(origin.received().substr(seen.size()), first);
    EXPECT_EQ(other.connections(), 0);
  }
  {
    SCOPED_TRACE("an http origin: a URL with a query and no path");
    const std::string seen = origin.received();
    const auto gate = CredentialGate::open("k", http, quorvane::shared_logger());
    Client client(*gate);
    client.send("GET http://" + at + "?q=/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until([](const std::string& got) { return got.ends_with("ok"); }),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // With no path, "/" is supplied, and the "/x" inside the query is not taken for a path.
    EXPECT_EQ(origin.received().substr(seen.size()), "GET /?q=/x HTTP/1.1\r\n\r\n");
  }
  {
    SCOPED_TRACE("an http origin: requests with a body, a tunnel");
    const auto gate = CredentialGate::open("k", http, quorvane::shared_logger());
    // A body (by length or chunked) and a CONNECT are each refused for an http origin.
    for (const std::string& request :
         {"POST http://" + at + "/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
          "GET http://" + at + "/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
          "GET http://" + at + "/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
          "CONNECT " + at + " HTTP/1.1\r\n\r\n"}) {
      Client client(*gate);
      client.send(request);
      EXPECT_TRUE(client.read_until([](const std::string&) { return false; }).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    }
  }
  // "/a HTTP" matches only the bodied requests above, not "/a.ts HTTP", so this shows none of them
  // reached the origin.
  EXPECT_EQ(origin.received().substr(before.size()).find("/a HTTP"), std::string::npos);
}

// The gate's end closes the connections it carries, a tunnel in use included, and returns.
TEST(CredentialGate, ItsEndClosesTheConnectionsItCarries) {
  RecordingOrigin origin;
  const std::string at = "127.0.0.1:" + std::to_string(origin.port());
  auto gate = CredentialGate::open("k", Origin{"https", "127.0.0.1", origin.port()}, quorvane::shared_logger());
  Client tunnel(*gate);
  tunnel.send("CONNECT " + at + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(tunnel.read_until([](const std::string& got) { return got.ends_with("\r\n\r\n"); }),
            "HTTP/1.1 200 Connection established\r\n\r\n");
  // Connected but silent, so its close comes only from the gate's end.
  Client idle(*gate);  // sends nothing
  // Dropping the only handle ends the gate; both clients must then read a close.
  gate.reset();
  EXPECT_TRUE(tunnel.ended());
  EXPECT_TRUE(idle.ended());
}

// Tasks that read from one origin with one credential at once share its gate: one's end leaves
// the other's reading alone. Another credential gets a gate of its own.
TEST(CredentialGate, TasksOfOneOriginAndCredentialShareItsGate) {
  // No connection to this host is ever made, so it need not resolve.
  const Origin origin = *qp::task::origin_of("http://videos.example");
  auto first = CredentialGate::open("k", origin, quorvane::shared_logger());
  auto second = CredentialGate::open("k", origin, quorvane::shared_logger());
  // open hands back the same shared gate for the same credential and origin.
  EXPECT_EQ(first, second);
  const auto other = CredentialGate::open("other", origin, quorvane::shared_logger());
  EXPECT_NE(other->proxy_url(), first->proxy_url());
  const std::string url = first->proxy_url();
  // second still holds the gate, so it stays registered and keeps refusing.
  first.reset();
  EXPECT_EQ(qp::task::gate_for("k", origin), url);
  Client client(*second);
  client.send("GET http://elsewhere.example/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.read_until([](const std::string&) { return false; }).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  second.reset();
  // With the last handle gone the gate is no longer found.
  EXPECT_EQ(qp::task::gate_for("k", origin), std::nullopt);
}

// ffprobe reads an https video through the gate's tunnel, speaking TLS to the origin itself
// (openssl's own server, whose made-up certificate ffprobe is told not to check here).
TEST(CredentialGate, FfprobeReadsAnHttpsVideoThroughTheTunnel) {
  quorvane_test::TlsFileServer server;
  std::filesystem::copy_file(quorvane_test::media_path(quorvane_test::media_shape("mp4")), server.dir() + "/v.mp4");
  const std::string url = server.url("v.mp4");

  const auto gate = CredentialGate::open("k", *qp::task::origin_of(url), quorvane::shared_logger());
  const auto probe = [&](const std::string& input) {
    // The proxy option points ffprobe at the gate, and httpproxy must be whitelisted for it to use
    // one. The environment comes from gate_environment, which yields "no_proxy=" for these
    // options.
    auto child = qp::runtime::ChildProcess::spawn(
        {"ffprobe", "-v", "error", "-http_proxy", gate->proxy_url(), "-tls_verify", "0", "-protocol_whitelist",
         "https,tls,tcp,httpproxy", "-i", input, "-show_entries", "format=format_name", "-of", "csv=p=0"},
        {.environment = qp::task::gate_environment({"-http_proxy"})});
    return child->communicate();
  };
  const qp::runtime::ChildOutput read = probe(url);
  EXPECT_EQ(read.returncode, 0) << read.stderr_data;
  EXPECT_NE(read.stdout_data.find("mp4"), std::string::npos) << read.stdout_data;
  // The same server on another name is another origin.
  const qp::runtime::ChildOutput refused = probe("https://localhost:" + server.port() + "/v.mp4");
  EXPECT_NE(refused.returncode, 0);
  EXPECT_EQ(gate->refused(), std::vector<std::string>{"https://localhost:" + server.port()});
}

// While a gate lives it is found by its credential and origin, and the programs' options route
// through it; without one the credential goes to no program.
TEST(CredentialGate, TheCredentialGoesOnlyThroughALivingGate) {
  const std::string url = "https://videos.example/a.m3u8";
  const Origin origin = *qp::task::origin_of(url);
  // A non-empty credential with no living gate is refused outright.
  EXPECT_THROW(qp::task::credential_args("k", url), qp::runtime::RuntimeError);
  {
    const auto gate = CredentialGate::open("k", origin, quorvane::shared_logger());
    EXPECT_EQ(qp::task::gate_for("k", origin), gate->proxy_url());
    EXPECT_EQ(qp::task::gate_for("other", origin), std::nullopt);
    // The credential travels with redirects off and TLS checked, and only through the gate.
    EXPECT_EQ(qp::task::credential_args("k", url),
              (std::vector<std::string>{"-headers", "Authorization: Key k\r\n", "-max_redirects", "0", "-http_proxy",
                                        gate->proxy_url(), "-tls_verify", "1"}));
    // Even with a gate, another host or a non-http scheme gets no arguments.
    EXPECT_THROW(qp::task::credential_args("k", "https://elsewhere.example/a.m3u8"), qp::runtime::RuntimeError);
    EXPECT_THROW(qp::task::credential_args("k", "rtsp://videos.example/a"), qp::runtime::RuntimeError);
    // httpproxy is appended only while a gate exists; afterwards the whitelist is returned
    // unchanged.
    EXPECT_EQ(qp::task::input_protocol_whitelist("https,tcp,tls", "k", url), "https,tcp,tls,httpproxy");
    EXPECT_EQ(qp::task::gate_environment(qp::task::credential_args("k", url)), std::vector<std::string>{"no_proxy="});
  }
  EXPECT_THROW(qp::task::credential_args("k", url), qp::runtime::RuntimeError);
  EXPECT_EQ(qp::task::input_protocol_whitelist("https,tcp,tls", "k", url), "https,tcp,tls");
  // An empty credential is no secret: its header goes as it is, with no gate.
  EXPECT_EQ(qp::task::credential_args("", url), (std::vector<std::string>{"-headers", "Authorization: Key \r\n"}));
}

// An origin that cannot be reached: the program is told why in the status line, as it would say
// of its own connection.
TEST(CredentialGate, AnUnreachableOriginIsToldWhy) {
  // A loopback port with nothing listening, so the gate's own connect fails.
  const int port = quorvane_test::closed_loopback_port();
  for (const Origin& origin : {Origin{"http", "127.0.0.1", port}, Origin{"https", "127.0.0.1", port}}) {
    SCOPED_TRACE(origin.text());
    const auto gate = CredentialGate::open("k", origin, quorvane::shared_logger());
    Client client(*gate);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // Each scheme is reached the way the gate accepts for it: absolute GET for http, CONNECT for
    // https.
    client.send(origin.scheme == "http" ? "GET http://" + at + "/a HTTP/1.1\r\n\r\n"
                                        : "CONNECT " + at + " HTTP/1.1\r\n\r\n");
    // The status reason carries the connect error's text.
    EXPECT_TRUE(client.read_until([](const std::string&) { return false; })
                    .starts_with("HTTP/1.1 502 Connection refused\r\n"));
  }
}

}  // namespace
