// The shared logger of the client library and everything built on it.
//
// Logger is an interface with printf-style helpers: a message is formatted (fmt's sprintf) only when
// its level is enabled, and a failing format or sink is never raised into the caller. The shared
// instance writes through a synchronous spdlog logger to stderr, each line carrying the calling
// thread's logging context. All members are safe to call from any thread.
#pragma once

#include <fmt/printf.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// Levels, from the least severe; a logger writes the lines at its level and above.
enum class LogLevel : int { kDebug, kInfo, kWarning, kError, kFatal };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view log_level_name(LogLevel level) noexcept;

// Reads a level's name in any case: DEBUG, INFO, WARNING or WARN, ERROR, CRITICAL or FATAL (the
// rule for LOG_LEVEL). Returns false, leaving `out` alone, for any other text.
bool parse_log_level(std::string_view text, LogLevel* out) noexcept;

class Logger {
 public:
  virtual ~Logger() = default;

  // True when a message at `level` would be written.
  virtual bool is_enabled_for(LogLevel level) const noexcept = 0;

  // Writes an already formatted message. Implementations never throw.
  virtual void log(LogLevel level, std::string_view message) noexcept = 0;

  template <typename... Args>
  void debug(std::string_view format, const Args&... args) noexcept {
    emit(LogLevel::kDebug, false, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) noexcept {
    emit(LogLevel::kInfo, false, format, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) noexcept {
    emit(LogLevel::kWarning, false, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) noexcept {
    emit(LogLevel::kError, false, format, args...);
  }
  // Error level with the error in hand (std::current_exception()) appended as its trace.
  template <typename... Args>
  void exception(std::string_view format, const Args&... args) noexcept {
    emit(LogLevel::kError, true, format, args...);
  }
  template <typename... Args>
  void fatal(std::string_view format, const Args&... args) noexcept {
    emit(LogLevel::kFatal, false, format, args...);
  }
  // Any level, with the error in hand (std::current_exception()) appended as its trace when
  // `with_trace` is set.
  template <typename... Args>
  void log_at(LogLevel level, bool with_trace, std::string_view format, const Args&... args) noexcept {
    emit(level, with_trace, format, args...);
  }

 private:
  template <typename... Args>
  void emit(LogLevel level, bool with_trace, std::string_view format, const Args&... args) noexcept {
    if (!is_enabled_for(level)) return;
    std::string text;
    try {
      if constexpr (sizeof...(Args) == 0) {
        text.assign(format);
      } else {
        text = fmt::sprintf(format, args...);
      }
    } catch (const std::exception& e) {
      report_logging_error(e.what(), format);
      return;
    }
    if (with_trace) append_current_trace(text);
    log(level, text);
  }

  static void append_current_trace(std::string& text) noexcept;

 protected:
  // Reports a failing format or sink on stderr when raise_exceptions() is on; silent otherwise.
  static void report_logging_error(std::string_view what, std::string_view message) noexcept;
};

// The process-wide logger. Never destroyed (it stays usable during process exit). Once it exists it
// also takes the record library's (protobuf's) line about a text field with invalid UTF-8 in a
// parse, at debug level: whoever parsed reports that failure in its own line. The record library's
// other lines go where they went before.
Logger& logger();
std::shared_ptr<Logger> shared_logger();

// Sets / reads the shared logger's level. The initial level is LOG_LEVEL's when it names a level,
// INFO otherwise; a set LOG_LEVEL that names no level (and is not empty) is warned about in the
// shared logger's first line.
void set_log_level(LogLevel level) noexcept;
LogLevel log_level() noexcept;

// The logging context of the calling thread; lines logged on that thread carry both ids.
void set_logger_context(std::string req_id, std::string orig_req_id);
void clear_logger_context() noexcept;
// The calling thread's context ("" when none).
std::string logger_context_req_id();

// When true (the default) a sink or format that fails reports "--- Logging error ---" on stderr;
// when false such failures are silent. Never raised either way.
void set_raise_exceptions(bool on) noexcept;
bool raise_exceptions() noexcept;

// A record seen by a LogCapture.
struct CapturedLine {
  LogLevel level;
  std::string message;
  std::string req_id;
  std::string thread_name;
};

// Captures every line written to the shared logger while it lives, and lowers the logger's level to
// `level` for that time (restoring the previous level after). Safe to read while other threads log.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  std::vector<std::string> messages() const;
  // Messages at exactly `level`.
  std::vector<std::string> messages(LogLevel level) const;
  // True when any message contains `needle`.
  bool contains(std::string_view needle) const;
  // Number of messages containing `needle`.
  size_t count(std::string_view needle) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  LogLevel previous_level_;
};

}  // namespace quorvane
