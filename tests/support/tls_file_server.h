// openssl's own https server ("s_server -WWW") on 127.0.0.1 at a free port, serving the files of a
// directory of its own under a self-signed certificate made for 127.0.0.1 (which no system
// trusts), for tests of what an https origin gets. One connection at a time. The destructor ends
// the server and removes the directory.
#pragma once

#include <memory>
#include <string>

namespace quorvane_protocol::runtime {
class ChildProcess;
}

namespace quorvane_test {

class TlsFileServer {
 public:
  // Makes the directory and the certificate and starts the server; throws std::runtime_error when
  // either cannot be done.
  TlsFileServer();
  ~TlsFileServer();
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;

  // Where the served files go.
  const std::string& dir() const { return dir_; }
  // The server's port, in decimal.
  const std::string& port() const { return port_; }
  // "https://127.0.0.1:PORT/" + name.
  std::string url(const std::string& name) const { return "https://127.0.0.1:" + port_ + "/" + name; }

 private:
  std::string dir_;
  std::string port_;
  std::unique_ptr<quorvane_protocol::runtime::ChildProcess> server_;
};

}  // namespace quorvane_test
