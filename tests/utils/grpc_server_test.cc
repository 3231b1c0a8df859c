/*
 * Tests GRPCServer: the channel options it builds, the concurrency limit it derives from worker
 * count and queue size, its refusal of bad limits, and its port setup with and without TLS.
 * GatedService is a real V2Api service whose PostAnnotations can be made to block, so tests can
 * hold calls open on the server and count them. post and plaintext_stub drive it from a client
 * over loopback, and ScopedEnv swaps the TLS path variables for a single test. Services must be
 * registered before the one port is added.
 */
#include "quorvane_protocol/utils/grpc_server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane/api/service.grpc.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"

namespace {

using quorvane_protocol::utils::GRPCServer;
using Option = GRPCServer::Option;
using namespace std::chrono_literals;

// Answers PostAnnotations; while closed, every call waits at the gate until it opens.
class GatedService : public quorvane::api::V2Api::Service {
 public:
  grpc::Status PostAnnotations(grpc::ServerContext*, const quorvane::api::PostAnnotationsRequest*,
                               quorvane::api::MultiAnnotationResponse*) override {
    std::unique_lock<std::mutex> guard(lock_);
    // The count goes up and waiters are woken before the gate is checked, so calls still held at
    // the gate are counted.
    ++inside_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    return grpc::Status::OK;
  }
  void set_open(bool open) {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = open;
    changed_.notify_all();
  }
  // True once at least `count` calls have entered since the service was built, false after 20
  // seconds; calls that have left are never subtracted.
  bool wait_inside(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return inside_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int inside_ = 0;
  // Starts open, so calls made before set_open(false) return at once.
  bool open_ = true;
};

grpc::Status post(quorvane::api::V2Api::Stub& stub, size_t payload = 0) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  quorvane::api::PostAnnotationsRequest request;
  // The payload goes into user_id so a test can make the request bigger than the server's receive
  // limit; the 30-second deadline bounds how long a held call can block its caller.
  request.mutable_user_app_id()->set_user_id(std::string(payload, 'x'));
  quorvane::api::MultiAnnotationResponse response;
  return stub.PostAnnotations(&context, request, &response);
}

std::unique_ptr<quorvane::api::V2Api::Stub> plaintext_stub(int port) {
  return quorvane::api::V2Api::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

TEST(GRPCServer, OptionsInOrder) {
  // GRPCServer(4) with default arguments yields exactly these three options in this order, so the
  // defaults are a 67108864-byte receive limit and, as the next test shows, a queue of 10.
  const std::vector<Option> base = {{"grpc.max_receive_message_length", 67108864},
                                    {"grpc.http2.min_ping_interval_without_data_ms", 60000},
                                    {"grpc.keepalive_permit_without_calls", 1}};
  EXPECT_EQ(GRPCServer(4).options(), base);
  EXPECT_EQ(GRPCServer(4, 67108864, 10, GRPC_COMPRESS_NONE).options(), base);
  auto with_gzip = base;
  with_gzip.emplace_back("grpc.default_compression_algorithm", static_cast<int>(GRPC_COMPRESS_GZIP));
  // A compression algorithm other than none adds one more option, holding the algorithm's numeric
  // value.
  EXPECT_EQ(GRPCServer(4, 67108864, 10, GRPC_COMPRESS_GZIP).options(), with_gzip);
  EXPECT_EQ(GRPCServer(4, 1024).options()[0], Option("grpc.max_receive_message_length", 1024));
}

TEST(GRPCServer, ConcurrencyLimitIsWorkersPlusQueue) {
  // The limit is workers plus queue: the default queue gives 4 + 10 = 14, a queue of 0 gives 4, no
  // queue gives no limit, and 1 + (max - 2) = max - 1 still fits in int.
  EXPECT_EQ(GRPCServer(4).concurrency_limit(), 14);
  EXPECT_EQ(GRPCServer(4, 1024, 0).concurrency_limit(), 4);
  EXPECT_EQ(GRPCServer(4, 1024, std::nullopt).concurrency_limit(), std::nullopt);
  constexpr int kMax = std::numeric_limits<int>::max();
  EXPECT_EQ(GRPCServer(1, 1024, kMax - 2).concurrency_limit(), kMax - 1);
}

TEST(GRPCServer, RefusesLimitsThatAreNotPositiveOrOverflow) {
  constexpr int kMax = std::numeric_limits<int>::max();
  const struct {
    int workers;
    std::optional<int> qsize;
  } cases[] = {{0, 10}, {-1, std::nullopt}, {0, std::nullopt}, {4, -1}, {4, -5},
               {kMax, 10}, {10, kMax}, {1, kMax - 1}};
  for (const auto& c : cases) {
    EXPECT_THROW(GRPCServer(c.workers, 1024, c.qsize), quorvane_protocol::runtime::ValueError)
        << c.workers << " + " << c.qsize.value_or(0);
  }
}

TEST(GRPCServer, CallsBeyondTheLimitAreRefused) {
  GatedService service;
  GRPCServer server(2, 1024, 1);  // at most 3 calls at once
  server.RegisterService(&service);
  quorvane::LogCapture capture;
  // Port 0 lets the system choose a free port; the returned number is the port actually bound.
  int port = server.add_port_to_server("127.0.0.1:0");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(capture.contains("Adding insecure port 127.0.0.1:0"));
  auto stub = plaintext_stub(port);

  EXPECT_TRUE(post(*stub).ok());
  // 2000 bytes of user_id exceed the 1024-byte receive limit set above.
  EXPECT_EQ(post(*stub, 2000).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << "a message above max_msg_length";

  service.set_open(false);
  std::vector<std::future<grpc::Status>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::async(std::launch::async, [&] { return post(*stub); }));
  // 1 + 3 counts the first, finished call too, since the count never goes down; the three held
  // calls now fill the limit of 3.
  ASSERT_TRUE(service.wait_inside(1 + 3));
  // A fourth concurrent call is refused with RESOURCE_EXHAUSTED instead of being queued.
  EXPECT_EQ(post(*stub).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  service.set_open(true);
  for (auto& call : held) EXPECT_TRUE(call.get().ok());
  EXPECT_TRUE(post(*stub).ok()) << "room again once the held calls ended";
}

TEST(GRPCServer, UnlimitedServerTakesManyCalls) {
  GatedService service;
  // One worker and no queue limit, yet the test expects all 8 calls inside the handler at once.
  GRPCServer server(1, 1024, std::nullopt);
  server.RegisterService(&service);
  auto stub = plaintext_stub(server.add_port_to_server("127.0.0.1:0"));
  service.set_open(false);
  std::vector<std::future<grpc::Status>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::async(std::launch::async, [&] { return post(*stub); }));
  ASSERT_TRUE(service.wait_inside(8));
  service.set_open(true);
  for (auto& call : held) EXPECT_TRUE(call.get().ok());
}

// Sets or removes environment variables for one test and restores them after.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // Records the earlier value before changing it, so the destructor can restore or remove it.
    remember(name);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GRPCServer, TlsWithoutKeyFileFailsBeforeAnything) {
  ScopedEnv env;
  env.set("TLS_KEY_PATH", nullptr);
  // The key path is checked first: with TLS_KEY_PATH unset, the add fails with a filesystem_error
  // for an empty path and no_such_file_or_directory, before any log line is written.
  env.set("TLS_CERT_PATH", "/etc/hostname");  // the certificate is not even opened
  GRPCServer server(1);
  quorvane::LogCapture capture;
  try {
    server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
    ADD_FAILURE() << "a port was added";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.path1(), "");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("cannot open the file that TLS_KEY_PATH names"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(capture.messages().empty());
  // server() stays null when adding the port fails.
  EXPECT_EQ(server.server(), nullptr);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GRPCServer, TlsPortServesWithSelfSignedCertificate) {
  auto dir = std::filesystem::path(testing::TempDir()) / "grpc_server_tls";
  std::filesystem::create_directories(dir);
  auto key = dir / "key.pem";
  auto cert = dir / "cert.pem";
  // Makes a one-day self-signed P-256 certificate for localhost with the openssl command-line
  // tool, which must be on the path.
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                        "-keyout " + key.string() + " -out " + cert.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  ScopedEnv env;
  env.set("TLS_KEY_PATH", key.c_str());
  env.set("TLS_CERT_PATH", cert.c_str());
  GatedService service;
  GRPCServer server(2);
  server.RegisterService(&service);
  quorvane::LogCapture capture;
  int port = server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
  EXPECT_TRUE(capture.contains("Adding secure port 127.0.0.1:0"));

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = read_file(cert);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub = quorvane::api::V2Api::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl), args));
  EXPECT_TRUE(post(*stub).ok());

  auto plain = plaintext_stub(port);
  EXPECT_FALSE(post(*plain).ok()) << "a plaintext client cannot talk to the TLS port";
}

TEST(GRPCServer, PortNeedsServicesFirstAndComesOnce) {
  GatedService service;
  GRPCServer server(1);
  // Adding a port before any service is registered, adding a second port, and registering a
  // service after the port each throw RuntimeError.
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:0"), quorvane_protocol::runtime::RuntimeError);
  server.RegisterService(&service);
  server.add_port_to_server("127.0.0.1:0");
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:0"), quorvane_protocol::runtime::RuntimeError);
  EXPECT_THROW(server.RegisterService(&service), quorvane_protocol::runtime::RuntimeError);
}

TEST(GRPCServer, BindFailureIsRaised) {
  // A port held by a plain listener (gRPC's own listeners share ports through SO_REUSEPORT).
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed address leaves port 0, so bind picks a free port and getsockname then reads back
  // which one.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);

  GatedService service;
  GRPCServer server(1);
  server.RegisterService(&service);
  // Binding the port the listener holds fails; the failure surfaces as RuntimeError and no server
  // is left behind.
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:" + std::to_string(ntohs(address.sin_port))),
               quorvane_protocol::runtime::RuntimeError);
  EXPECT_EQ(server.server(), nullptr);
  close(holder);
}

}  // namespace
