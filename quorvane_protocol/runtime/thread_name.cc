#include "quorvane_protocol/runtime/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvane_protocol::runtime {

namespace {
thread_local std::string t_thread_name;
}  // namespace

void set_current_thread_name(const std::string& name) {
  t_thread_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (is_main_thread()) return "MainThread";
  return "Thread-" + std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

bool is_main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace quorvane_protocol::runtime
