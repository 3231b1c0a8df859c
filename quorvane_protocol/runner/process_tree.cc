#include "quorvane_protocol/runner/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace quorvane_protocol {

namespace {

struct StatLine {
  pid_t ppid = 0;
  uint64_t start_time = 0;
};

// Parent pid and start time from /proc/<pid>/stat; nullopt when the process is gone or the line
// cannot be read. The command name may hold blanks and parentheses, so fields are counted from the
// last ')'.
std::optional<StatLine> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  // Fields after the name: 3 state, 4 ppid, ..., 22 starttime.
  std::string state;
  StatLine out;
  rest >> state >> out.ppid;
  std::string skip;
  for (int field = 5; field < 22 && rest; ++field) rest >> skip;
  rest >> out.start_time;
  if (!rest) return std::nullopt;
  return out;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::vector<ProcessEntry> list_descendants(pid_t root) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    throw ProcessListingError(errno, std::generic_category(), "cannot list /proc");
  }
  std::multimap<pid_t, ProcessEntry> children_of;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    // A process that ended between readdir and the read is simply not listed.
    if (auto stat = read_stat(static_cast<pid_t>(pid))) {
      children_of.emplace(stat->ppid, ProcessEntry{static_cast<pid_t>(pid), stat->start_time});
    }
  }
  closedir(dir);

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
  int fd = pidfd_open(entry.pid);
  if (fd < 0 && errno != ENOSYS) return errno == ESRCH ? ESRCH : errno;
  try {
    auto stat = read_stat(entry.pid);
    if (!stat || stat->start_time != entry.start_time) {
      if (fd >= 0) close(fd);
      return ESRCH;
    }
  } catch (...) {
    if (fd >= 0) close(fd);
    return ESRCH;
  }
  int result = fd >= 0 ? pidfd_send_signal(fd, SIGKILL) : kill(entry.pid, SIGKILL);
  int error = result == 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  return error;
}

std::string os_error_text(int error_number) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
}

}  // namespace quorvane_protocol
