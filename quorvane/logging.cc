#include "quorvane/logging.h"

#include <google/protobuf/stubs/logging.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread_local_slot.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane {

namespace {

struct Context {
  std::string req_id;
  std::string orig_req_id;
};

// The calling thread's context, or nullptr once the thread's thread-local objects are gone: the
// exit hooks log on the main thread after std::exit has destroyed them.
Context* context() noexcept { return quorvane_protocol::runtime::thread_local_slot<Context, Context>(); }

std::string_view context_req_id() noexcept {
  const Context* c = context();
  return c ? std::string_view(c->req_id) : std::string_view();
}

std::atomic<bool> g_raise_exceptions{true};

spdlog::level::level_enum to_spd(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarning: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
    case LogLevel::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}


// Prints the thread's logging context ("req_id" or "-") into the pattern.
class ContextFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view req_id = context_req_id();
    const std::string_view id = req_id.empty() ? std::string_view("-") : req_id;
    dest.append(id.data(), id.data() + id.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ContextFlag>();
  }
};

// Prints our registry's thread name.
class ThreadNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string name = quorvane_protocol::runtime::current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadNameFlag>();
  }
};

}  // namespace

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<CapturedLine> lines;
};

namespace {

class CaptureRegistry {
 public:
  void add(const std::shared_ptr<LogCapture::State>& s) {
    std::lock_guard lock(mu_);
    states_.push_back(s);
  }
  void remove(const std::shared_ptr<LogCapture::State>& s) {
    std::lock_guard lock(mu_);
    states_.erase(std::remove(states_.begin(), states_.end(), s), states_.end());
  }
  void publish(LogLevel level, std::string_view message) {
    std::lock_guard lock(mu_);
    if (states_.empty()) return;
    CapturedLine line{level, std::string(message), std::string(context_req_id()),
                      quorvane_protocol::runtime::current_thread_name()};
    for (auto& s : states_) {
      std::lock_guard l(s->mu);
      s->lines.push_back(line);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<LogCapture::State>> states_;
};

CaptureRegistry& captures() {
  static auto* registry = new CaptureRegistry();  // never destroyed: used during exit
  return *registry;
}

class SharedLogger final : public Logger {
 public:
  SharedLogger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ContextFlag>('*').add_flag<ThreadNameFlag>('N');
    formatter->set_pattern("[%Y-%m-%d %H:%M:%S.%f] [%^%l%$] [%N] [%*] %v");
    sink->set_formatter(std::move(formatter));
    spd_ = std::make_shared<spdlog::logger>("quorvane", sink);
    spd_->set_level(spdlog::level::trace);
    spd_->flush_on(spdlog::level::trace);
    spd_->set_error_handler([](const std::string& msg) { report_logging_error(msg, ""); });
    LogLevel initial = LogLevel::kInfo;
    // An empty LOG_LEVEL reads as unset; any other text that names no level is taken as INFO and
    // said once, by the first line this logger writes (see shared_instance()).
    namespace settings = quorvane_protocol::utils;
    const std::optional<std::string> text = settings::environment_value(settings::kLogLevel);
    if (text && !text->empty() && !parse_log_level(*text, &initial)) {
      level_warning_ = settings::taken_as_text(settings::kLogLevel.name, *text, settings::kLogLevelTakes,
                                               log_level_name(LogLevel::kInfo));
    }
    level_.store(static_cast<int>(initial));
  }

  // Logs the line about a LOG_LEVEL that names no level, if there was one. Called once, when the
  // shared instance is made.
  void warn_about_level_setting() noexcept {
    if (!level_warning_.empty()) warning("%s", level_warning_);
  }

  bool is_enabled_for(LogLevel level) const noexcept override {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

  void log(LogLevel level, std::string_view message) noexcept override {
    try {
      captures().publish(level, message);
      spd_->log(to_spd(level), "{}", message);
    } catch (const std::exception& e) {
      report_logging_error(e.what(), message);
    } catch (...) {
      report_logging_error("unknown error", message);
    }
  }

  void set_level(LogLevel level) noexcept { level_.store(static_cast<int>(level)); }
  LogLevel level() const noexcept { return static_cast<LogLevel>(level_.load()); }

 private:
  std::shared_ptr<spdlog::logger> spd_;
  std::atomic<int> level_{static_cast<int>(LogLevel::kInfo)};
  std::string level_warning_;
};

// Where the record library's log lines went before the shared logger took them over (nullptr: they
// were silenced).
google::protobuf::LogHandler* g_previous_record_library_handler = nullptr;

std::shared_ptr<SharedLogger>& shared_instance();

// A response that fails to parse for a text field with invalid UTF-8 makes the record library write
// its own error line, beside the one that the reader of the response writes naming the same field:
// two lines per bad response. The record library's line goes to the shared logger at debug level;
// its other lines go where they went before.
void route_record_library_line(google::protobuf::LogLevel level, const char* filename, int line,
                               const std::string& message) {
  if (message.find("contains invalid UTF-8 data when parsing") != std::string::npos) {
    shared_instance()->debug("%s", message);
    return;
  }
  if (g_previous_record_library_handler != nullptr) {
    g_previous_record_library_handler(level, filename, line, message);
  }
}

std::shared_ptr<SharedLogger>& shared_instance() {
  // Leaked on purpose: threads may log while the process exits.
  static auto* instance = [] {
    auto* created = new std::shared_ptr<SharedLogger>(std::make_shared<SharedLogger>());
    g_previous_record_library_handler = google::protobuf::SetLogHandler(&route_record_library_line);
    (*created)->warn_about_level_setting();
    return created;
  }();
  return *instance;
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kFatal: return "CRITICAL";
  }
  return "INFO";
}

bool parse_log_level(std::string_view text, LogLevel* out) noexcept {
  std::string upper(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, LogLevel> kTable[] = {
      {"DEBUG", LogLevel::kDebug},     {"INFO", LogLevel::kInfo},   {"WARNING", LogLevel::kWarning},
      {"WARN", LogLevel::kWarning},    {"ERROR", LogLevel::kError}, {"CRITICAL", LogLevel::kFatal},
      {"FATAL", LogLevel::kFatal}};
  for (const auto& [name, level] : kTable) {
    if (upper == name) {
      *out = level;
      return true;
    }
  }
  return false;
}

void Logger::append_current_trace(std::string& text) noexcept {
  try {
    auto error = std::current_exception();
    if (!error) return;
    text += '\n';
    text += quorvane_protocol::runtime::format_trace(error);
  } catch (...) {
  }
}

void Logger::report_logging_error(std::string_view what, std::string_view message) noexcept {
  if (!g_raise_exceptions.load()) return;
  // stderr itself may be closed during exit; fprintf then fails quietly.
  std::fprintf(stderr, "--- Logging error ---\n%.*s\nMessage: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(message.size()), message.data());
}

Logger& logger() { return *shared_instance(); }
std::shared_ptr<Logger> shared_logger() { return shared_instance(); }

void set_log_level(LogLevel level) noexcept { shared_instance()->set_level(level); }
LogLevel log_level() noexcept { return shared_instance()->level(); }

void set_logger_context(std::string req_id, std::string orig_req_id) {
  Context* c = context();
  if (!c) return;
  c->req_id = std::move(req_id);
  c->orig_req_id = std::move(orig_req_id);
}

void clear_logger_context() noexcept {
  Context* c = context();
  if (!c) return;
  c->req_id.clear();
  c->orig_req_id.clear();
}

std::string logger_context_req_id() { return std::string(context_req_id()); }

void set_raise_exceptions(bool on) noexcept { g_raise_exceptions.store(on); }
bool raise_exceptions() noexcept { return g_raise_exceptions.load(); }

LogCapture::LogCapture(LogLevel level) : state_(std::make_shared<State>()), previous_level_(log_level()) {
  captures().add(state_);
  set_log_level(level);
}

LogCapture::~LogCapture() {
  captures().remove(state_);
  set_log_level(previous_level_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.level == level) out.push_back(l.message);
  return out;
}

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

size_t LogCapture::count(std::string_view needle) const {
  size_t n = 0;
  for (auto& l : lines())
    if (l.message.find(needle) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace quorvane
