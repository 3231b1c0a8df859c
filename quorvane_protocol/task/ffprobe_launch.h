// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How the task starts ffprobe on a video: the command line logged at debug level without the
// input's secrets, and the child's pipes and process group set up so that a stop can end it.
//
// A pure function over its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/runtime/child_canceller.h"
#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_protocol::task {

// Starts ffprobe with `args`, whose element at `input_position` is the video's input. Logs the
// command line at debug level with credentials hidden and the input shown as `redact` shows it.
// The child reads /dev/null, its standard output and error are piped, it runs in a process group
// of its own, and `canceller` (may be null) ends it. Returns the owned child; throws what
// runtime::ChildProcess::spawn throws (SpawnError, CancelledError, ValueError).
std::unique_ptr<runtime::ChildProcess> launch_ffprobe(const std::vector<std::string>& args,
                                                      std::size_t input_position,
                                                      const redaction::Redactor& redact,
                                                      quorvane::Logger& logger,
                                                      std::shared_ptr<runtime::ChildCanceller> canceller);

}  // namespace quorvane_protocol::task
