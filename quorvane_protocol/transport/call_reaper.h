// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Where a call's end is dealt with off gRPC's threads.
//
// The last reference to a call (its context holds the channel) may otherwise die inside OnDone, on
// a thread of gRPC's callback queue; when that channel was the queue's last user, gRPC 1.51 tears
// the queue down on that very thread and the process aborts ("assertion failed: prior > 0"). The
// reactions hand such references, and the work that follows a call's end (the report of a lost
// request), to the reaper instead, and one daemon thread of the library releases and runs them,
// in order, soon after.
//
// Ownership: adopt() takes the reference over; run() takes the job over. Threads: safe from any
// thread, gRPC's reactions included; nothing here waits for the reaper's thread but
// wait_until_done(), with which a stop sees the reports of the outputs it cut off made. The reaper is
// never destroyed and its thread never stopped: a call may end while the process exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane_protocol::transport {

class CallReaper {
 public:
  // The process's reaper.
  static CallReaper& instance();

  // Takes `object` over; it is released soon on the reaper's thread. Never throws: out of memory,
  // the object is kept for good rather than freed here.
  void adopt(std::shared_ptr<void> object) noexcept;

  // Runs `job` soon on the reaper's thread; what it throws is dropped. Never throws. Out of memory
  // (no room to queue it, or no thread to start), the job runs on the calling thread instead, after
  // a warning: its jobs are the reports that abort items whose outputs a call's end cut off, and
  // the aborts of items the platform cancelled on a call, which must not be lost. A job holds no
  // call it would free there (a reaction's call is held by gRPC until OnDone, which adopts it).
  void run(std::function<void()> job) noexcept;

  // Waits until every job and object handed over before this call has been dealt with, or until
  // `deadline`; returns whether they all were. Never call it from a job.
  bool wait_until_done(std::chrono::steady_clock::time_point deadline);

 private:
  friend struct CallReaperTesting;
  CallReaper() = default;
  void start_locked();
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<void>> pending_;
  std::vector<std::function<void()>> jobs_;
  bool started_ = false;
  // How many jobs and objects were handed over, and how many of them were dealt with (the reaper
  // deals with them in order); done_cv_ is notified as it goes.
  std::uint64_t handed_ = 0;
  std::uint64_t done_ = 0;
  std::condition_variable done_cv_;
  // Tests: how many of the next run() calls find no room to queue their job.
  int refuse_for_testing_ = 0;
};

}  // namespace quorvane_protocol::transport
