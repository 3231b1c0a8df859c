// Process-tree cleanup: the runner's own process group, SIGTERM on parent death, and SIGTERM and
// SIGCHLD handlers that kill the descendants and reap the children nobody else waits for.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runner/process_tree.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/runtime/thread_name.h"

namespace quorvane_protocol::runner {

namespace {

// An operating-system failure, with the text the platform's tooling prints for one.
runtime::RuntimeError os_error(int error_number) {
  return runtime::RuntimeError(os_error_text(error_number));
}

// SIGTERM handler that force-kills only child processes, then chains: every descendant gets
// SIGKILL, then `previous` runs (normally the runner's stop); without a previous handler the
// process ends at once with status 0.
runtime::SignalHandler make_clean_up_children(runtime::SignalHandler previous) {
  return [previous](int signum) {
    try {
      for (const ProcessEntry& entry : list_descendants(getpid())) {
        int error = kill_process(entry);
        if (error == 0 || error == ESRCH) continue;
        if (error == EPERM) {
          // One more attempt; a process that is gone or still refused is passed over.
          error = kill_process(entry);
          if (error == 0 || error == ESRCH || error == EPERM) continue;
        }
        throw os_error(error);
      }
    } catch (const ProcessListingError&) {
      // The descendants could not be listed: stop killing and still hand the signal on.
    }
    if (previous) {
      previous(signum);
    } else {
      runtime::exit_now(0);
    }
  };
}

// SIGCHLD handler: collects every ended child that the library's launcher did not start (those
// keep their exit status for their owner). Never throws.
void reap_children(int) { runtime::reap_unlaunched_children(); }

}  // namespace

void BaseRunner::_run_init_process() {
  if (!settings_.QUORVANE_ENABLE_PROCESS_CLEANUP) {
    logger->info("process cleanup not enabled");
    return;
  }

  // The kernel sends SIGTERM when the parent dies, so an orphaned runner still cleans up.
  try {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) {
      const int error = errno;
      const char* name = strerrorname_np(error);
      logger->warning("Failed to set parent death signal via prctl: errno=%d (%s)", error,
                      name != nullptr ? name : "UNKNOWN");
    } else {
      logger->info("Set to SIGTERM when parent dies.");
    }
  } catch (const std::exception& e) {
    logger->warning("Failed to set parent death signal: %s", e.what());
  }

  try {
    if (getpid() == getpgrp()) {
      logger->info("Already process group leader.");
    } else {
      if (setpgid(0, 0) != 0) throw os_error(errno);
      logger->info("Created process group.");
    }
    if (runtime::is_main_thread()) {
      runtime::SignalHandler previous = runtime::get_signal_handler(SIGTERM);
      runtime::set_signal_handler(SIGTERM, make_clean_up_children(std::move(previous)));
      runtime::set_signal_handler(SIGCHLD, reap_children);
    } else {
      logger->warning("Not in main thread, skipping signal handlers for process cleanup.");
    }
  } catch (const std::exception& e) {
    logger->warning("Failed to set up process group cleanup: %s", e.what());
  }

  try {
    const pid_t group = getpgrp();
    for (const ProcessEntry& entry : list_descendants(getpid())) {
      if (setpgid(entry.pid, group) == 0) continue;
      const int error = errno;
      // The kernel answers ESRCH also for a grandchild, which is never moved.
      if (error == ESRCH) continue;
      if (error == EPERM || error == EACCES) {
        logger->warning("Failed to move child process %d into process group %d: %s", entry.pid,
                        group, os_error_text(error));
        continue;
      }
      throw os_error(error);
    }
  } catch (const std::exception& e) {
    logger->warning("Failed to reassign existing children to process group: %s", e.what());
  }
}

}  // namespace quorvane_protocol::runner
