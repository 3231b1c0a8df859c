// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Exit-time hooks and immediate exits.
//
// Hooks registered here run once, at normal process exit (std::exit or the end of main), newest
// first, before the static objects that existed when the hook was registered are destroyed. When
// they start, process_exiting() turns true, and thread pools refuse new work from then on.
// exit_now() ends the process at once, running no hook.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvane_protocol::runtime {

using ExitHookId = std::uint64_t;

// Registers `hook` to run at process exit. Returns its id for unregister_exit_hook. Safe from any
// thread. An error escaping a hook is reported on stderr and the remaining hooks still run.
ExitHookId register_exit_hook(std::function<void()> hook);

// Removes a hook that has not run yet. Returns true when it was registered. Safe from any thread.
bool unregister_exit_hook(ExitHookId id);

// True once the exit hooks have begun to run.
bool process_exiting() noexcept;

// Runs every registered hook that has not run yet, newest first, on the calling thread, and sets
// process_exiting(). The std::atexit handler calls this; each hook runs at most once however often
// it is called. Never throws.
void run_exit_hooks() noexcept;

// Flushes the log and the standard streams and ends the process with `status` at once, without
// exit hooks or static destructors.
[[noreturn]] void exit_now(int status) noexcept;

}  // namespace quorvane_protocol::runtime
