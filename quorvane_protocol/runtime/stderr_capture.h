// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The capture of a child's standard error: a thread of the child's handle reads the pipe while the
// child runs, so that a chatty child never stalls on a full pipe and only a bounded tail is kept in
// memory. Lines are redacted whole, then cut, then handed out and kept.
//
// Ownership: the ChildProcess that started the child owns the StderrReader, which its thread shares
// until it ends; the reader owns the pipe's read end and a wake-up descriptor. tail() may be called
// from any thread; finish() and stop() by the owner only, never at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/runtime/thread.h"

namespace quorvane_protocol::runtime {

// What a child's standard error capture does with each line (SpawnOptions::capture_stderr).
struct StderrCapture {
  // Called on the capture thread with every line (without its end; "\n" and "\r" both end a
  // line) as it arrives, redacted, then cut to at most kMaxCapturedLineBytes at a character
  // boundary (a UTF-8 character is never split; the bytes are otherwise left as they are). May be
  // empty. Must not throw.
  std::function<void(std::string_view line)> on_line;
  // How many of the last lines stderr_tail() returns (redacted and cut as on_line gets them).
  std::size_t tail_lines = 20;
  // Called on the capture thread with each whole line before it is cut, and returns what is shown
  // of it: a secret that a cut had split would no longer be found. A line longer than
  // kMaxRedactedLineBytes is not shown (see there). May be empty: lines are then shown as they
  // are. Must not throw.
  std::function<std::string(std::string_view line)> redact;
};

// Longest line a StderrCapture hands out or keeps; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxCapturedLineBytes = 2048;

// Longest line that a StderrCapture with a `redact` function holds to redact it whole. A longer
// one cannot be told safe (a secret may straddle any cut) and is handed out as
// kOverlongLineNotice instead. ffmpeg writes at most 64 KiB of one message.
inline constexpr std::size_t kMaxRedactedLineBytes = 1024 * 1024;

// What a StderrCapture with a `redact` function shows of a line longer than kMaxRedactedLineBytes.
inline constexpr std::string_view kOverlongLineNotice = "(a line longer than 1 MiB, not shown)";

// The thread that reads one child's standard error, and the lines it keeps.
class StderrReader {
 public:
  // Takes `fd` (the read end of the child's stderr pipe) and starts the thread, named
  // `thread_name`, that reads it until its end or stop(). Throws std::system_error when it cannot
  // (`fd` is closed then).
  static std::shared_ptr<StderrReader> start(StderrCapture config, int fd, const std::string& thread_name);

  StderrReader() = default;
  StderrReader(const StderrReader&) = delete;
  StderrReader& operator=(const StderrReader&) = delete;
  // Closes the descriptors still open.
  ~StderrReader();

  // The last lines, oldest first (a last line without its end included); waits at most
  // `wait_for_end` for the thread to reach the end of the stream first.
  std::vector<std::string> tail(std::chrono::steady_clock::duration wait_for_end);

  // Waits at most `grace` for the thread to reach the end of the stream (what the child wrote last
  // is still delivered), then stops it and closes the descriptors; tail() keeps working. Never
  // throws.
  void finish(std::chrono::steady_clock::duration grace) noexcept;

  // Ends the thread, even one blocked on a pipe that a process outside the child's group holds
  // open, and waits for it. Never throws.
  void stop() noexcept;

 private:
  // The thread's body: reads until the end of the stream or a wake-up.
  void run();
  // Keeps and hands out the lines completed so far, and clears them.
  void deliver(std::vector<std::string>& complete);

  StderrCapture config_;
  int fd_ = -1;       // the stderr pipe's read end
  int wake_fd_ = -1;  // an eventfd that ends the thread early
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::deque<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;             // guarded by mutex_
  Thread thread_;
};

}  // namespace quorvane_protocol::runtime
