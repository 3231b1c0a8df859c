// A gRPC server preset for serving model traffic. This header pulls in gRPC's server headers: include
// it only where a server is made.
#pragma once

#include <grpc/compression.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane_protocol::utils {

// A gRPC server with a receive-size limit, a keepalive policy that tolerates idle clients, a limit
// on concurrent calls and optional compression. Services are registered first; add_port_to_server
// then builds and starts the server, so the port it returns is the one actually bound. Safe to use
// from several threads (its own state is guarded by a lock; the started grpc::Server is gRPC's).
class GRPCServer {
 public:
  // One server option (gRPC channel argument) and its value, as handed to gRPC.
  using Option = std::pair<std::string, int>;

  // `max_workers`: the number of calls the server runs at once. `max_msg_length`: the largest
  // message accepted, in bytes. `max_qsize`: how many calls may be open beyond the busy workers;
  // nullopt means no limit on concurrent calls. `compression`: the default compression algorithm.
  // Calls beyond max_workers + max_qsize are refused with RESOURCE_EXHAUSTED, not queued. Throws
  // runtime::ValueError when max_workers is below 1, max_qsize is negative, or their sum does not
  // fit an int.
  explicit GRPCServer(int max_workers, int max_msg_length = 64 * 1024 * 1024,
                      std::optional<int> max_qsize = 10,
                      std::optional<grpc_compression_algorithm> compression = std::nullopt);
  // Shuts a started server down, cancelling the calls still open at once.
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // Registers `service` (not owned; it must outlive the server). Throws runtime::RuntimeError once
  // the server has started.
  void RegisterService(grpc::Service* service);

  // Adds a listening port at `addr` ("host:port"; port 0 lets the system choose) and builds and
  // starts the server with it. Returns the bound port. With `enable_tls` the key and certificate
  // are read from the files named by TLS_KEY_PATH and TLS_CERT_PATH (PEM, no client certificate
  // requested); both variables are read at every call. Throws std::filesystem::filesystem_error,
  // naming the variable and the path, when a TLS file cannot be opened or read (nothing is logged
  // and nothing is started), runtime::RuntimeError when gRPC cannot bind or the
  // server has already started (only one port per server) or no service has been registered.
  int add_port_to_server(const std::string& addr, bool enable_tls = false);

  // The started server, or null before add_port_to_server succeeded. Owned by this object.
  grpc::Server* server() const;

  // Stops accepting calls and waits for open calls up to `deadline`, cancelling those still open
  // then. Does nothing when the server has not started.
  void Shutdown(std::chrono::system_clock::time_point deadline);
  // Blocks until the server has shut down. Returns at once when it has not started.
  void Wait();

  // The server options in the order they are handed to gRPC.
  const std::vector<Option>& options() const { return options_; }
  // Calls allowed at once; nullopt when unlimited.
  std::optional<int> concurrency_limit() const { return concurrency_limit_; }

 private:
  std::vector<Option> options_;
  std::optional<int> concurrency_limit_;
  std::optional<grpc_compression_algorithm> compression_;

  mutable std::mutex lock_;
  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace quorvane_protocol::utils
