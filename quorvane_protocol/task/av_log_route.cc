#include "quorvane_protocol/task/av_log_route.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string_view>
#include <utility>

#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/stderr_capture.h"
#include "quorvane_protocol/runtime/utf8.h"

namespace quorvane_protocol::task {

namespace {

// Less severe than any level libav logs at: a line being built has none yet.
constexpr int kNoLevel = AV_LOG_TRACE + 1;

// What one thread's libav lines go to, and the line it is building.
struct ThreadAvLog {
  const AvLogRoute::Target* route = nullptr;
  std::string pending;
  // The most severe level among the pieces of the pending line.
  int pending_level = kNoLevel;
  bool overlong = false;
  // libav's own note of whether the next piece starts a line (and so gets the "[nut @ 0x...] " part).
  int print_prefix = 1;
};

ThreadAvLog& thread_av_log() {
  thread_local ThreadAvLog log;
  return log;
}

void log_av_line(const AvLogRoute::Target* route, int av_level, std::string_view line) {
  quorvane::Logger& logger = route != nullptr ? *route->logger : quorvane::logger();
  const quorvane::LogLevel level = route != nullptr && route->levels == AvLogRoute::Levels::kDebug
                                       ? quorvane::LogLevel::kDebug
                                       : av_log_detail::log_level_of(av_level);
  if (!logger.is_enabled_for(level)) return;
  std::string shown = route != nullptr && route->redactor ? (*route->redactor)(line) : redaction::redact_text(line);
  shown.resize(runtime::utf8_cut_length(shown, runtime::kMaxCapturedLineBytes));
  logger.log_at(level, false, "%s", runtime::escape_control_characters(shown));
}

// Logs the pending line; the thread starts a new one whatever happens.
void finish_av_line(ThreadAvLog& log) {
  const std::string line = std::move(log.pending);
  const int level = log.pending_level;
  const bool overlong = log.overlong;
  log.pending.clear();
  log.pending_level = kNoLevel;
  log.overlong = false;
  if (overlong) {
    log_av_line(log.route, level, runtime::kOverlongLineNotice);
    return;
  }
  std::string_view shown = line;
  if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
  if (!shown.empty()) log_av_line(log.route, level, shown);
}

void append_av_piece(ThreadAvLog& log, int level, std::string_view piece) {
  while (!piece.empty()) {
    if (level < log.pending_level) log.pending_level = level;
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (!log.overlong) {
      if (log.pending.size() + part.size() <= runtime::kMaxRedactedLineBytes) {
        log.pending.append(part);
      } else {
        log.overlong = true;
        std::string().swap(log.pending);
      }
    }
    if (end == std::string_view::npos) return;
    finish_av_line(log);
    piece.remove_prefix(end + 1);
  }
}

// One piece as libav's own callback would print it: "[nut @ 0x...] " before the first piece of a
// line, then the formatted message.
std::string format_av_piece(void* avcl, int level, const char* fmt, va_list vl, int* print_prefix) {
  va_list again;
  va_copy(again, vl);
  std::string piece;
  try {
    char buffer[1024];
    const int before = *print_prefix;
    const int length = av_log_format_line2(avcl, level, fmt, vl, buffer, sizeof buffer, print_prefix);
    if (length >= static_cast<int>(sizeof buffer)) {
      piece.resize(static_cast<size_t>(length) + 1);
      *print_prefix = before;
      av_log_format_line2(avcl, level, fmt, again, piece.data(), static_cast<int>(piece.size()), print_prefix);
      piece.resize(static_cast<size_t>(length));
    } else if (length > 0) {
      piece.assign(buffer, static_cast<size_t>(length));
    }
  } catch (...) {
    va_end(again);
    throw;
  }
  va_end(again);
  return piece;
}

// libav calls it from whichever thread logs, on any of its threads at once. Never throws: a
// failure to log loses the line.
void av_log_to_logger(void* avcl, int level_and_flags, const char* fmt, va_list vl) {
  try {
    // The bits above the level carry a colour hint for terminals.
    const int level = level_and_flags & 0xff;
    if (level > av_log_get_level()) return;
    ThreadAvLog& log = thread_av_log();
    append_av_piece(log, level, format_av_piece(avcl, level, fmt, vl, &log.print_prefix));
  } catch (...) {
  }
}

// Ends the line that `log` has begun, if any, where its route sends it, so that the next piece
// starts a line of its own. Never throws.
void finish_pending_av_line(ThreadAvLog& log) noexcept {
  if (!log.pending.empty() || log.overlong) {
    try {
      finish_av_line(log);
    } catch (...) {
    }
  }
  log.print_prefix = 1;
}

}  // namespace

namespace av_log_detail {

quorvane::LogLevel log_level_of(int av_level) noexcept {
  if (av_level <= AV_LOG_ERROR) return quorvane::LogLevel::kError;
  if (av_level <= AV_LOG_WARNING) return quorvane::LogLevel::kWarning;
  if (av_level <= AV_LOG_INFO) return quorvane::LogLevel::kInfo;
  return quorvane::LogLevel::kDebug;
}

}  // namespace av_log_detail

void install_av_log_callback() noexcept {
  static std::once_flag installed;
  try {
    std::call_once(installed, [] { av_log_set_callback(&av_log_to_logger); });
  } catch (...) {
  }
}

AvLogRoute::AvLogRoute(std::shared_ptr<quorvane::Logger> logger, std::shared_ptr<const redaction::Redactor> redactor,
                       Levels levels)
    : target_{std::move(logger), std::move(redactor), levels} {
  install_av_log_callback();
  ThreadAvLog& log = thread_av_log();
  // A line begun before belongs where it was going.
  finish_pending_av_line(log);
  previous_ = log.route;
  log.route = &target_;
}

AvLogRoute::~AvLogRoute() {
  ThreadAvLog& log = thread_av_log();
  finish_pending_av_line(log);
  log.route = previous_;
}

}  // namespace quorvane_protocol::task
