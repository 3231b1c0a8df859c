/*
 * Starts openssl s_server -WWW on a free loopback port in a new temporary directory, after openssl
 * req has made a one-day self-signed key and certificate there. It then reads the server's stdout
 * until the ACCEPT line to learn the port.
 */
#include "tests/support/tls_file_server.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_test {

TlsFileServer::TlsFileServer() {
  dir_ = (std::filesystem::temp_directory_path() / "tls-file-server-XXXXXX").string();
  if (::mkdtemp(dir_.data()) == nullptr) throw std::runtime_error("no directory for the https server");
  const std::string made = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + dir_ +
                           "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
  // The directory is removed before throwing, because a constructor that throws runs no
  // destructor.
  if (std::system(made.c_str()) != 0) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("openssl made no certificate");
  }
  // -WWW serves the files of its working directory; the port it took is said on its first lines.
  server_ = quorvane_protocol::runtime::ChildProcess::spawn(
      {"sh", "-c", "cd \"$1\" && exec openssl s_server -accept 127.0.0.1:0 -cert cert.pem -key key.pem -WWW", "sh", dir_});
  std::string said;
  char buffer[256];
  // If "ACCEPT " never appears, the inner find gives npos and the outer one stays npos, so reading
  // goes on until end of output.
  while (said.find('\n', said.find("ACCEPT ")) == std::string::npos) {
    const size_t n = server_->read_stdout(buffer, sizeof buffer);
    if (n == 0) break;
    said.append(buffer, n);
  }
  const size_t at = said.find("ACCEPT 127.0.0.1:");
  if (at == std::string::npos) {
    server_->kill();
    server_->wait();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("openssl's server said no port: " + said);
  }
  port_ = said.substr(at + 17, said.find('\n', at) - at - 17);
}

TlsFileServer::~TlsFileServer() {
  server_->kill();
  server_->wait();
  std::filesystem::remove_all(dir_);
}

}  // namespace quorvane_test
