#include "tests/support/video_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace quorvane_test {

struct VideoHttpServer::State {
  std::string body;
  Planner planner;
  int listener = -1;
  int wake = -1;  // readable once the server ends
  mutable std::mutex mu;
  int requests = 0;                  // guarded by mu
  std::vector<std::thread> clients;  // guarded by mu

  void accept_loop() {
    for (;;) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      clients.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  void serve(int client) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd entries[2] = {{client, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, 5000) <= 0 || entries[1].revents != 0) return;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      head.append(chunk, static_cast<size_t>(n));
    }
    int number;
    {
      std::lock_guard lock(mu);
      number = requests++;
    }
    const Plan plan = planner(number, head);
    // ffmpeg asks for the rest of the file from an offset: "Range: bytes=N-".
    constexpr std::string_view kRange = "\r\nRange: bytes=";
    size_t start = 0;
    const size_t range = head.find(kRange);
    const bool ranged = range != std::string::npos;
    if (ranged) start = std::min<size_t>(std::strtoull(head.c_str() + range + kRange.size(), nullptr, 10), body.size());
    std::string reply = std::string("HTTP/1.1 ") + (ranged ? "206 Partial Content" : "200 OK") +
                        "\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                        std::to_string(body.size() - start) + "\r\n";
    if (ranged) {
      reply += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
               std::to_string(body.size()) + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    const size_t end = std::max(start, std::min(plan.send_up_to, body.size()));
    reply.append(body, start, end - start);
    for (size_t sent = 0; sent < reply.size();) {
      pollfd entries[2] = {{client, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0 || entries[1].revents != 0) return;
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    if (!plan.stall) return;
    // Holds the connection open, sending nothing more, until the reader gives up or the server ends.
    for (;;) {
      pollfd entries[2] = {{client, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return;
      if (::recv(client, chunk, sizeof chunk, 0) <= 0) return;
    }
  }
};

VideoHttpServer::VideoHttpServer(const std::string& path, Planner planner) : state_(std::make_shared<State>()) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  state_->body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  state_->planner = std::move(planner);
  const quorvane_protocol::testing::LoopbackListener listener = quorvane_protocol::testing::listen_on_loopback();
  state_->listener = listener.fd;
  port_ = listener.port;
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) {
    ::close(listener.fd);
    throw std::runtime_error("eventfd failed");
  }
  std::lock_guard lock(state_->mu);
  state_->clients.emplace_back([state = state_] { state->accept_loop(); });
}

VideoHttpServer::~VideoHttpServer() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
  // The accept loop adds no thread once it has seen the wake; joined threads are not joined twice.
  for (size_t i = 0;; ++i) {
    std::thread thread;
    {
      std::lock_guard lock(state_->mu);
      if (i == state_->clients.size()) break;
      thread = std::move(state_->clients[i]);
    }
    thread.join();
  }
  ::close(state_->listener);
  ::close(state_->wake);
}

std::string VideoHttpServer::url(const std::string& extension) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/video" + extension;
}

int VideoHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t VideoHttpServer::size() const { return state_->body.size(); }

}  // namespace quorvane_test
