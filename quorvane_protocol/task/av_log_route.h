// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Where the log lines of FFmpeg's libraries go. libavformat, which reads the output of a task's
// ffmpeg child, logs through one callback for the whole process; the one installed here sends each
// line to the logger routed on the thread that logged it (a task thread routes to its task's
// logger), and a line of any other thread to the shared logger. Either way the line is redacted
// before it is logged and never reaches the standard error stream directly.
//
// Levels: libav's errors (panic and fatal too) are logged as errors, its warnings as warnings, its
// information as information, anything more verbose at debug level; libav's own level
// (av_log_get_level, information by default) still decides which lines are made at all.
//
// Lines: libav may build one line in several calls; the pieces are joined per thread until the
// line ends. A line longer than runtime::kMaxRedactedLineBytes is shown as
// runtime::kOverlongLineNotice (a secret may straddle any cut); shown lines are cut to
// runtime::kMaxCapturedLineBytes, and their control characters escaped.
#pragma once

#include <memory>
#include <string>

#include "quorvane/logging.h"

namespace quorvane_protocol::redaction {
class Redactor;
}

namespace quorvane_protocol::task {

// Installs the process-wide callback; only the first call does anything. Safe from any thread;
// never throws.
void install_av_log_callback() noexcept;

// While it lives, the libav lines that the thread that made it logs go to `logger` (must not be
// null), redacted with `redactor` (may be null: redaction::redact_text then), at the `levels` asked
// for. Makes sure the
// callback is installed. A route made while another lives on the same thread takes its place
// until it ends. Lives in one scope of one thread: made and destroyed there. What a line built in
// pieces has pending when the route ends is logged through it then. Not copyable.
class AvLogRoute {
 public:
  // At which level a route logs libav's lines.
  enum class Levels {
    kLibavs,  // the level libav gives each (see the top of this file)
    kDebug,   // debug, whatever libav says: lines that are consequences of a failure the caller reports
  };

  AvLogRoute(std::shared_ptr<quorvane::Logger> logger, std::shared_ptr<const redaction::Redactor> redactor,
             Levels levels = Levels::kLibavs);
  ~AvLogRoute();
  AvLogRoute(const AvLogRoute&) = delete;
  AvLogRoute& operator=(const AvLogRoute&) = delete;

  struct Target {
    std::shared_ptr<quorvane::Logger> logger;
    std::shared_ptr<const redaction::Redactor> redactor;
    Levels levels = Levels::kLibavs;
  };

 private:
  Target target_;
  const Target* previous_;
};

namespace av_log_detail {

// The level of the logger that a libav level (AV_LOG_ERROR, ...) maps to.
quorvane::LogLevel log_level_of(int av_level) noexcept;

}  // namespace av_log_detail
}  // namespace quorvane_protocol::task
