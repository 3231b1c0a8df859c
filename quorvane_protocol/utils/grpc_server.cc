#include "quorvane_protocol/utils/grpc_server.h"

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::utils {

namespace {

// Read each time a port is added.
constexpr EnvironmentVariable kTlsCertPath{"TLS_CERT_PATH"};
constexpr EnvironmentVariable kTlsKeyPath{"TLS_KEY_PATH"};

// The whole file that `variable` names; its errors name the variable, so an operator knows which
// setting to mend.
std::string read_whole_file(EnvironmentVariable variable, const std::string& path) {
  const auto fail = [&](const char* what, int fallback) {
    const std::error_code code(errno ? errno : fallback, std::generic_category());
    throw std::filesystem::filesystem_error(
        std::string(what) + " the file that " + std::string(variable.name) + " names", path, code);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open", ENOENT);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read", EIO);
  return bytes;
}

}  // namespace

GRPCServer::GRPCServer(int max_workers, int max_msg_length, std::optional<int> max_qsize,
                       std::optional<grpc_compression_algorithm> compression)
    : compression_(compression) {
  options_.emplace_back(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, max_msg_length);
  // Clients may ping at most once a minute while no data flows, and also while no call is open.
  options_.emplace_back("grpc.http2.min_ping_interval_without_data_ms", 60000);
  options_.emplace_back("grpc.keepalive_permit_without_calls", 1);
  if (compression && *compression != GRPC_COMPRESS_NONE) {
    options_.emplace_back("grpc.default_compression_algorithm", static_cast<int>(*compression));
  }
  if (max_workers <= 0) throw runtime::ValueError("max_workers must be greater than 0");
  if (max_qsize) {
    if (*max_qsize < 0) throw runtime::ValueError("max_qsize must not be negative");
    // One thread beyond the limit is asked of gRPC (see add_port_to_server), so that must fit too.
    if (*max_qsize > std::numeric_limits<int>::max() - 1 - max_workers) {
      throw runtime::ValueError("max_workers + max_qsize is too large: " + std::to_string(max_workers) +
                                " + " + std::to_string(*max_qsize));
    }
    concurrency_limit_ = max_workers + *max_qsize;
  }
}

GRPCServer::~GRPCServer() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard<std::mutex> guard(lock_);
    server = std::move(server_);
  }
  if (server) {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }
}

void GRPCServer::RegisterService(grpc::Service* service) {
  std::lock_guard<std::mutex> guard(lock_);
  if (server_) throw runtime::RuntimeError("Services must be registered before the server starts");
  services_.push_back(service);
}

int GRPCServer::add_port_to_server(const std::string& addr, bool enable_tls) {
  // Unset reads as "", a file that cannot be opened.
  const std::string cert_path = environment_value(kTlsCertPath).value_or("");
  const std::string key_path = environment_value(kTlsKeyPath).value_or("");

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (enable_tls) {
    // The key is read before the certificate file is even opened.
    std::string private_key = read_whole_file(kTlsKeyPath, key_path);
    std::string certificate_chain = read_whole_file(kTlsCertPath, cert_path);
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_root_certs = "";
    ssl.pem_key_cert_pairs.push_back({std::move(private_key), std::move(certificate_chain)});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }

  std::lock_guard<std::mutex> guard(lock_);
  if (server_) throw runtime::RuntimeError("The server has already started on another port");
  // gRPC cannot start a server without services, and the server starts here.
  if (services_.empty()) {
    throw runtime::RuntimeError("Register a service before adding the port: the server starts with it");
  }
  quorvane::logger().info(enable_tls ? "Adding secure port %s" : "Adding insecure port %s", addr);

  grpc::ServerBuilder builder;
  for (const auto& [name, value] : options_) builder.AddChannelArgument(name, value);
  if (compression_) builder.SetDefaultCompressionAlgorithm(*compression_);
  if (concurrency_limit_) {
    // The sync server gives each open call a thread of its own and answers RESOURCE_EXHAUSTED when
    // it cannot get one; one more thread is kept for polling, so `limit` calls run at once.
    grpc::ResourceQuota quota("GRPCServer");
    quota.SetMaxThreads(*concurrency_limit_ + 1);
    builder.SetResourceQuota(quota);
    builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
  }
  for (grpc::Service* service : services_) builder.RegisterService(service);
  int port = 0;
  builder.AddListeningPort(addr, credentials, &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    throw runtime::RuntimeError("Failed to bind to address " + addr);
  }
  server_ = std::move(server);
  return port;
}

grpc::Server* GRPCServer::server() const {
  std::lock_guard<std::mutex> guard(lock_);
  return server_.get();
}

void GRPCServer::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (grpc::Server* server = this->server()) server->Shutdown(deadline);
}

void GRPCServer::Wait() {
  if (grpc::Server* server = this->server()) server->Wait();
}

}  // namespace quorvane_protocol::utils
