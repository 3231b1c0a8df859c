#include "tests/support/video_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  // The one file, under "", or a directory's files by name.
  std::map<std::string, std::string> files;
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

  // The file a request's head asks for; null when there is none.
  const std::string* file_of(const std::string& head) const {
    const auto single = files.find("");
    if (single != files.end()) return &single->second;
    // "GET /dir/name?query HTTP/1.1": the name.
    const size_t path_start = head.find(' ');
    const size_t path_end = head.find_first_of(" ?", path_start + 1);
    if (path_start == std::string::npos || path_end == std::string::npos) return nullptr;
    const std::string path = head.substr(path_start + 1, path_end - path_start - 1);
    const auto it = files.find(path.substr(path.rfind('/') + 1));
    return it == files.end() ? nullptr : &it->second;
  }

  // False when the server ended or the peer went away first.
  bool send_all(int client, const std::string& data) const {
    for (size_t sent = 0; sent < data.size();) {
      pollfd entries[2] = {{client, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0 || entries[1].revents != 0) return false;
      const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // send_all, at most `bytes_per_second` (0: no limit) from now on.
  bool send_paced(int client, const std::string& data, size_t bytes_per_second) const {
    if (bytes_per_second == 0) return send_all(client, data);
    const auto start = std::chrono::steady_clock::now();
    const size_t step = std::max<size_t>(1, bytes_per_second / 20);
    for (size_t sent = 0; sent < data.size(); sent += step) {
      const auto due = start + std::chrono::microseconds(sent * 1000000 / bytes_per_second);
      pollfd entry = {wake, POLLIN, 0};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (wait.count() > 0 && ::poll(&entry, 1, static_cast<int>(wait.count())) != 0) return false;
      if (!send_all(client, data.substr(sent, step))) return false;
    }
    return true;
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
    if (!plan.answer.empty()) {
      send_all(client, plan.answer + "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string* found = plan.body ? &*plan.body : file_of(head);
    if (found == nullptr || plan.not_found) {
      send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string body = found->substr(std::min(plan.join_at, found->size()));
    // ffmpeg asks for the rest of the file from an offset, "Range: bytes=N-", or for a playlist's
    // byte range, "Range: bytes=N-M".
    constexpr std::string_view kRange = "\r\nRange: bytes=";
    size_t start = 0;
    size_t last = body.size() - 1;
    const size_t range = head.find(kRange);
    const bool ranged = range != std::string::npos && !plan.unseekable;
    if (ranged) {
      char* after = nullptr;
      start = std::min<size_t>(std::strtoull(head.c_str() + range + kRange.size(), &after, 10), body.size());
      if (after != nullptr && *after == '-' && std::isdigit(static_cast<unsigned char>(after[1]))) {
        last = std::min<size_t>(std::strtoull(after + 1, nullptr, 10), body.size() - 1);
      }
    }
    const size_t length = last + 1 > start ? last + 1 - start : 0;
    std::string reply = std::string("HTTP/1.1 ") + (ranged ? "206 Partial Content" : "200 OK") +
                        "\r\nContent-Type: application/octet-stream\r\n";
    if (!plan.unseekable) reply += "Accept-Ranges: bytes\r\n";
    if (plan.chunked) {
      reply += "Transfer-Encoding: chunked\r\n";
    } else if (!plan.no_length) {
      reply += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (ranged) {
      reply += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
               std::to_string(body.size()) + "\r\n";
    }
    reply += plan.no_length ? "\r\n" : "Connection: close\r\n\r\n";
    size_t end = std::max(start, std::min({plan.send_up_to, last + 1}));
    // The range's length, from the file's first bytes.
    if (plan.ranges_from_start && ranged) {
      end -= start;
      start = 0;
    }
    if (!plan.chunked) {
      reply.append(body, start, end - start);
    } else {
      constexpr size_t kChunk = 16384;
      char size_line[32];
      for (size_t at = start; at < end; at += kChunk) {
        const size_t n = std::min(kChunk, end - at);
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        reply += size_line;
        reply.append(body, at, n);
        reply += "\r\n";
      }
      if (end == last + 1) reply += "0\r\n\r\n";
    }
    if (!send_paced(client, reply, plan.bytes_per_second)) return;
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
  const auto read = [](const std::filesystem::path& file_path) {
    std::ifstream file(file_path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + file_path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) state_->files[entry.path().filename().string()] = read(entry.path());
    }
  } else {
    state_->files[""] = read(path);
  }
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

std::string VideoHttpServer::file_url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

int VideoHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t VideoHttpServer::size() const {
  size_t largest = 0;
  for (const auto& [name, body] : state_->files) largest = std::max(largest, body.size());
  return largest;
}

}  // namespace quorvane_test
