// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What the kernel's process table (/proc) tells about processes, and signals sent through a pidfd,
// which pins a process so that a signal can never reach another one that reused its pid.
//
// Free functions without shared state; safe from any thread (never from a signal handler: they
// read /proc and allocate).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane_protocol::runtime {

// The fields of a process's /proc/<pid>/stat line that the library uses.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'Z', 'T', ...
  pid_t ppid = 0;
  // Clock ticks since boot: tells the process apart from a later one with the same pid.
  uint64_t start_time = 0;
};

// The stat line of `pid`; nullopt when the process is gone or its line cannot be read. Never
// throws.
std::optional<ProcStat> read_proc_stat(pid_t pid) noexcept;

// Every process the kernel lists at this moment; one that ends while the list is made is left out.
// Throws std::system_error ("cannot list /proc: ...") when /proc cannot be listed.
std::vector<ProcStat> list_processes();

// A close-on-exec pidfd for `pid`, or -1 with errno set (ENOSYS where the kernel offers none,
// ESRCH when the process is gone). Never throws.
int open_pidfd(pid_t pid) noexcept;

// Sends `signal_number` through `pidfd`: 0, or -1 with errno set. Never throws.
int send_pidfd_signal(int pidfd, int signal_number) noexcept;

}  // namespace quorvane_protocol::runtime
