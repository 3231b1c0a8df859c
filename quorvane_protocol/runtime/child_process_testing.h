// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Test seams of the child-process launcher (child_process.h, launched_children.h). For tests
// only: product code never includes this header.
#pragma once

#include <sys/types.h>

namespace quorvane_protocol::runtime::child_process_testing {

// Makes children spawned afterwards behave as on a kernel without pidfds (true restores the
// default). For tests of the fallback path only.
void set_pidfd_enabled(bool enabled);

// True while `pid` is a child started by the launcher and not yet reaped by its owner. Safe from
// any thread.
bool is_launched_child(pid_t pid);

}  // namespace quorvane_protocol::runtime::child_process_testing
