// A TCP proxy on 127.0.0.1 that forwards every connection to a target port, passing the client's
// bytes on at a set pace (the platform's replies go back unthrottled). Between a runner and the
// fake platform it makes a platform that reads, but slowly: gRPC's flow control and the sockets'
// small buffers then hold the runner's writes for as long as the link takes.
//
// The proxy's sockets keep small kernel buffers, so that what the link has not carried yet stays
// with the sender rather than in the kernel. All members are safe from any thread; the destructor
// closes every connection and joins the proxy's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

class ThrottledProxy {
 public:
  // Forwards to 127.0.0.1:`target_port` at `bytes_per_second` (0: as fast as it goes).
  ThrottledProxy(int target_port, std::size_t bytes_per_second);
  ~ThrottledProxy();
  ThrottledProxy(const ThrottledProxy&) = delete;
  ThrottledProxy& operator=(const ThrottledProxy&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT".
  std::string base() const;
  void set_rate(std::size_t bytes_per_second) { rate_.store(bytes_per_second); }
  // The client's bytes passed on so far.
  std::size_t forwarded() const { return forwarded_.load(); }

 private:
  void accept_loop();
  void pump(int from, int to, bool throttled);

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> rate_;
  std::atomic<std::size_t> forwarded_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
