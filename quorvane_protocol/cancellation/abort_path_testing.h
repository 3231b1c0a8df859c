// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of the process-wide abort path: whether an abort pool exists, and the record of
// aborted ids. Both take the abort path's own locks and are safe from any thread. Included by tests
// only.
#pragma once

#include <string>
#include <vector>

namespace quorvane_protocol::cancellation::abort_path_testing {

// True while an abort pool exists.
bool has_abort_executor();

// The recorded ids, oldest first.
std::vector<std::string> recently_aborted_ids();

}  // namespace quorvane_protocol::cancellation::abort_path_testing
