#include "quorvane_protocol/runner/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "quorvane_protocol/runtime/proc.h"

namespace quorvane_protocol::runner {

std::vector<ProcessEntry> list_descendants(pid_t root) {
  std::vector<runtime::ProcStat> processes;
  try {
    processes = runtime::list_processes();
  } catch (const std::system_error& e) {
    throw ProcessListingError(e.code(), "cannot list /proc");
  }
  std::multimap<pid_t, ProcessEntry> children_of;
  for (const runtime::ProcStat& stat : processes) {
    children_of.emplace(stat.ppid, ProcessEntry{stat.pid, stat.start_time});
  }

  std::vector<ProcessEntry> out;
  std::deque<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t parent = pending.front();
    pending.pop_front();
    auto [first, last] = children_of.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      pending.push_back(it->second.pid);
    }
  }
  return out;
}

int kill_process(const ProcessEntry& entry) noexcept {
  // Pin the process with a pidfd first, then make sure it is still the one listed: a pid reused
  // after the listing has another start time, and the pidfd keeps the pid from being reused again.
  int fd = runtime::open_pidfd(entry.pid);
  if (fd < 0 && errno != ENOSYS) return errno == ESRCH ? ESRCH : errno;
  auto stat = runtime::read_proc_stat(entry.pid);
  if (!stat || stat->start_time != entry.start_time) {
    if (fd >= 0) close(fd);
    return ESRCH;
  }
  int result = fd >= 0 ? runtime::send_pidfd_signal(fd, SIGKILL) : kill(entry.pid, SIGKILL);
  int error = result == 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  return error;
}

std::string os_error_text(int error_number) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
}

}  // namespace quorvane_protocol::runner
