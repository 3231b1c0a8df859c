// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The descendants of this process as the kernel's process table lists them, and a SIGKILL that
// can never reach a process that reused a listed pid. Used by the runner's process-tree cleanup.
//
// Free functions without shared state; safe from any thread (never from a signal handler: they read
// /proc and allocate).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace quorvane_protocol::runner {

// One listed process: its pid and its start time (clock ticks since boot), which tells it apart
// from a later process with the same pid.
struct ProcessEntry {
  pid_t pid = 0;
  uint64_t start_time = 0;
};

// The listing could not be made (for instance /proc is unreadable).
class ProcessListingError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Every process whose chain of parents leads to `root` (its children first, then theirs, and so
// on), at this moment. Throws ProcessListingError when the process table cannot be read.
std::vector<ProcessEntry> list_descendants(pid_t root);

// Sends SIGKILL to `entry` if it is still the process that was listed. Returns 0 on success, ESRCH
// when that process no longer exists (or the pid now names another process), or the errno of the
// failed send (EPERM, ...). Never throws.
int kill_process(const ProcessEntry& entry) noexcept;

// "[Errno N] text", the way the platform's tooling prints an operating-system error.
std::string os_error_text(int error_number);

}  // namespace quorvane_protocol::runner
