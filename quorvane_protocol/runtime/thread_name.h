// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Names of the library's threads. The name is kept in our own per-thread registry (full length) and
// set, cut to 15 bytes, on the OS thread so tools like top and gdb show it. Threads that were never
// named report "Thread-<os tid>" (the main thread reports "MainThread").
#pragma once

#include <string>

namespace quorvane_protocol::runtime {

// Names the calling thread. Safe from any thread; affects only the calling thread.
void set_current_thread_name(const std::string& name);

// The calling thread's name.
std::string current_thread_name();

// True when the calling thread is the process's main thread.
bool is_main_thread() noexcept;

}  // namespace quorvane_protocol::runtime
