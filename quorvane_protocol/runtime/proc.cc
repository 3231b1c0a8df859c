#include "quorvane_protocol/runtime/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace quorvane_protocol::runtime {

namespace {

// The next blank-separated field of `*text`, advancing past it; empty at the end.
std::string_view next_field(const char** text) {
  const char* p = *text;
  while (*p == ' ' || *p == '\n') ++p;
  const char* start = p;
  while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
  *text = p;
  return {start, static_cast<size_t>(p - start)};
}

// A whole field of decimal digits.
bool parse_number(std::string_view field, uint64_t& out) {
  if (field.empty() || field.size() > 20) return false;
  out = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) noexcept {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The fields used come well within this; the line is read in one go.
  char line[1024];
  ssize_t n;
  do {
    n = ::read(fd, line, sizeof line - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  line[n] = '\0';
  // "pid (comm) state ppid ... starttime ...": comm may hold blanks and parentheses, the rest
  // cannot, so fields are counted from the last ')'.
  const char* rest = std::strrchr(line, ')');
  if (rest == nullptr) return std::nullopt;
  ++rest;
  ProcStat stat;
  stat.pid = pid;
  const std::string_view state = next_field(&rest);
  if (state.size() != 1) return std::nullopt;
  stat.state = state[0];
  // ppid is field 4; starttime is field 22.
  uint64_t ppid = 0;
  if (!parse_number(next_field(&rest), ppid)) return std::nullopt;
  stat.ppid = static_cast<pid_t>(ppid);
  for (int field = 5; field < 22; ++field) {
    if (next_field(&rest).empty()) return std::nullopt;
  }
  if (!parse_number(next_field(&rest), stat.start_time)) return std::nullopt;
  return stat;
}

std::vector<ProcStat> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw std::system_error(errno, std::generic_category(), "cannot list /proc");
  std::vector<ProcStat> out;
  try {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      // A process that ended between readdir and the read is simply not listed.
      if (auto stat = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*stat);
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  return out;
}

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  // pidfds are always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int send_pidfd_signal(int pidfd, int signal_number) noexcept {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace quorvane_protocol::runtime
