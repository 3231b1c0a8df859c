#include "quorvane_protocol/runtime/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "quorvane_protocol/runtime/thread_local_slot.h"

namespace quorvane_protocol::runtime {

namespace {
struct ThreadNameSlot;
// Read by every log line, including those written while the thread (or the process) ends.
std::string* thread_name_slot() noexcept { return thread_local_slot<std::string, ThreadNameSlot>(); }
}  // namespace

void set_current_thread_name(const std::string& name) {
  if (std::string* slot = thread_name_slot()) *slot = name;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  if (const std::string* slot = thread_name_slot(); slot && !slot->empty()) return *slot;
  if (is_main_thread()) return "MainThread";
  return "Thread-" + std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

bool is_main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace quorvane_protocol::runtime
