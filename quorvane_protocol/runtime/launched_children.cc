#include "quorvane_protocol/runtime/launched_children.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_set>

#include "quorvane_protocol/runtime/child_process_testing.h"
#include "quorvane_protocol/runtime/proc.h"

namespace quorvane_protocol::runtime {

namespace {

// The pids the launcher started and has not reaped yet. Never destroyed, so children ending
// during process exit still find it.
struct Registry {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

Registry& registry();

// A fork while another thread holds the registry lock would leave the lock held forever in the
// new process; and the new process has none of the registered children.
void lock_registry_before_fork() { registry().mutex.lock(); }
void unlock_registry_in_parent() { registry().mutex.unlock(); }
void reset_registry_in_child() {
  registry().pids.clear();
  registry().mutex.unlock();
}

Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* instance = [] {
    Registry* created = ::new (storage) Registry();
    ::pthread_atfork(lock_registry_before_fork, unlock_registry_in_parent, reset_registry_in_child);
    return created;
  }();
  return *instance;
}

}  // namespace

LaunchedChildren::LaunchedChildren() : lock_(registry().mutex) {}

void LaunchedChildren::add(pid_t pid) { registry().pids.insert(pid); }

void LaunchedChildren::remove(pid_t pid) noexcept { registry().pids.erase(pid); }

bool LaunchedChildren::contains(pid_t pid) const noexcept { return registry().pids.count(pid) != 0; }

std::vector<pid_t> reap_unlaunched_children() noexcept {
  std::vector<pid_t> reaped;
  try {
    // The kernel has no call that waits for "any child except these", so list our children and
    // wait for each one that is not the launcher's by pid.
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    for (const ProcStat& stat : list_processes()) {
      if (stat.ppid == self) children.push_back(stat.pid);
    }

    LaunchedChildren launched;
    for (pid_t pid : children) {
      if (launched.contains(pid)) continue;
      int status = 0;
      pid_t result;
      do {
        result = ::waitpid(pid, &status, WNOHANG);
      } while (result < 0 && errno == EINTR);
      if (result == pid) reaped.push_back(pid);
    }
  } catch (...) {
    // /proc unreadable, or out of memory: what was reaped so far is reported, the rest waits for
    // the next call.
  }
  return reaped;
}

namespace child_process_testing {
bool is_launched_child(pid_t pid) { return LaunchedChildren().contains(pid); }
}  // namespace child_process_testing

}  // namespace quorvane_protocol::runtime
