// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How the task starts ffprobe on a video: the command line logged at debug level without the
// input's secrets, the child's pipes and process group set up so that a stop can end it, and how
// much of its outputs is kept.
//
// A pure function over its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/runtime/child_canceller.h"
#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_protocol::task {

// How much of ffprobe's standard error communicate() keeps: its last bytes, enough for its last
// lines, each of which is redacted whole (runtime::kMaxRedactedLineBytes).
inline constexpr std::size_t kProbeStderrTailBytes = runtime::kMaxRedactedLineBytes;

// Starts ffprobe with `args`, whose element at `input_position` is the video's input. Logs the
// command line at debug level with credentials hidden and the input shown as `redact` shows it.
// The child reads /dev/null, its standard output and error are piped, it runs in a process group
// of its own, and `canceller` (may be null) ends it. Its communicate() keeps at most the first
// `max_stdout_bytes` of standard output and the last kProbeStderrTailBytes of standard error.
// Returns the owned child; throws what runtime::ChildProcess::spawn throws (SpawnError,
// CancelledError, ValueError).
std::unique_ptr<runtime::ChildProcess> launch_ffprobe(const std::vector<std::string>& args,
                                                      std::size_t input_position,
                                                      const redaction::Redactor& redact,
                                                      quorvane::Logger& logger,
                                                      std::shared_ptr<runtime::ChildCanceller> canceller,
                                                      std::size_t max_stdout_bytes);

// ffprobe's standard error as communicate() kept it, from its first whole line: when the start
// was dropped (`dropped` bytes, see runtime::ChildOutput::stderr_dropped), the partial line the
// kept bytes begin with goes too, and the text begins with "(the first N bytes not kept)\n".
std::string kept_probe_stderr(std::string_view data, std::size_t dropped);

}  // namespace quorvane_protocol::task
