#include "quorvane_protocol/runtime/stderr_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "quorvane_protocol/runtime/pipe.h"
#include "quorvane_protocol/runtime/utf8.h"

namespace quorvane_protocol::runtime {

namespace {

// The continuation bytes a character can have after its lead.
constexpr std::size_t kMaxUtf8Continuation = 3;

}  // namespace

std::shared_ptr<StderrReader> StderrReader::start(StderrCapture config, int fd, const std::string& thread_name) {
  auto reader = std::make_shared<StderrReader>();
  reader->config_ = std::move(config);
  reader->fd_ = fd;
  reader->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (reader->wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  reader->wake_fd_ = lift_above_stdio(reader->wake_fd_);
  reader->thread_ = Thread::spawn(thread_name, [reader] { reader->run(); });
  return reader;
}

StderrReader::~StderrReader() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

void StderrReader::run() {
  // Without redaction a line is cut as it arrives (keeping the bytes that tell whether the cut
  // falls inside a character); with it, it is held whole up to its bound.
  const std::size_t held = config_.redact ? kMaxRedactedLineBytes : kMaxCapturedLineBytes + kMaxUtf8Continuation;
  std::string partial;
  bool overlong = false;
  std::vector<std::string> complete;
  const auto finish_line = [&] {
    if (overlong) {
      complete.emplace_back(kOverlongLineNotice);
    } else if (!partial.empty()) {
      std::string line = config_.redact ? config_.redact(partial) : std::move(partial);
      // Never inside a character: a line goes into records, which hold UTF-8 only.
      line.resize(utf8_cut_length(line, kMaxCapturedLineBytes));
      complete.push_back(std::move(line));
    }
    partial.clear();
    overlong = false;
  };
  char chunk[16384];
  for (;;) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || entries[1].revents != 0) break;
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n' || c == '\r') {
        finish_line();
      } else if (overlong) {
        continue;
      } else if (partial.size() < held) {
        partial.push_back(c);
      } else if (config_.redact) {
        overlong = true;
        std::string().swap(partial);
      }
    }
    deliver(complete);
  }
  finish_line();
  deliver(complete);
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

void StderrReader::deliver(std::vector<std::string>& complete) {
  if (complete.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : complete) {
      lines_.push_back(line);
      while (lines_.size() > config_.tail_lines) lines_.pop_front();
    }
  }
  if (config_.on_line) {
    for (const std::string& line : complete) config_.on_line(line);
  }
  complete.clear();
}

std::vector<std::string> StderrReader::tail(std::chrono::steady_clock::duration wait_for_end) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_cv_.wait_for(lock, wait_for_end, [&] { return ended_; });
  return {lines_.begin(), lines_.end()};
}

void StderrReader::finish(std::chrono::steady_clock::duration grace) noexcept {
  {
    // What the child wrote before it ended is still delivered.
    std::unique_lock<std::mutex> lock(mutex_);
    ended_cv_.wait_for(lock, grace, [&] { return ended_; });
  }
  stop();
  close_fd(fd_);
  close_fd(wake_fd_);
}

void StderrReader::stop() noexcept {
  if (!thread_.started()) return;
  const uint64_t one = 1;
  // The thread may be blocked on a pipe that a process outside the group holds open. (After
  // finish() the thread has ended and the descriptor is closed.)
  if (wake_fd_ >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
  try {
    thread_.join();
  } catch (...) {
    // Only when destroyed on the capture thread itself, which never happens.
  }
}

}  // namespace quorvane_protocol::runtime
