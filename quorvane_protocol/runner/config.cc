#include "quorvane_protocol/runner/config.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool parse_bool_setting(std::string_view text) noexcept {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1" || lower == "yes";
}

int64_t parse_int_setting(std::string_view text) {
  std::string_view digits = text;
  while (!digits.empty() && is_blank(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && is_blank(digits.back())) digits.remove_suffix(1);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  bool valid = !digits.empty() && std::isdigit(static_cast<unsigned char>(digits.front()));
  if (valid) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    valid = ec == std::errc() && end == digits.data() + digits.size();
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (valid && magnitude <= kMaxPositive + (negative ? 1 : 0)) {
    if (negative) return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
  }
  throw runtime::ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
}

RunnerSettings compute_runner_settings(const Environment& env) {
  auto flag = [&env](const char* name, std::string_view default_text) {
    std::optional<std::string> value = env(name);
    return parse_bool_setting(value ? std::string_view(*value) : default_text);
  };
  RunnerSettings settings;
  settings.EXTRA_LOGS = flag("EXTRA_LOGS", "false");
  settings.QUORVANE_CONTROL_CHANNEL_ENABLE = flag("QUORVANE_CONTROL_CHANNEL_ENABLE", "true");
  settings.QUORVANE_ENABLE_PROCESS_CLEANUP = flag("QUORVANE_ENABLE_PROCESS_CLEANUP", "false");
  return settings;
}

const RunnerSettings& runner_settings() {
  static const RunnerSettings settings = compute_runner_settings(process_environment());
  return settings;
}

std::optional<int> resolve_max_batch_inputs(std::optional<std::string_view> batch_size_variable,
                                            std::optional<int> num_parallel_polls) {
  if (batch_size_variable) {
    if (batch_size_variable->empty()) return std::nullopt;
    int64_t value = parse_int_setting(*batch_size_variable);
    // A negative size would make the chunking produce no chunk at all; refuse it up front.
    if (value < 0) {
      throw runtime::UserError("QUORVANE_MAX_BATCH_SIZE must not be negative, got " +
                               std::to_string(value));
    }
    if (value > INT32_MAX) {
      throw runtime::UserError("QUORVANE_MAX_BATCH_SIZE is too large, got " + std::to_string(value));
    }
    return static_cast<int>(value);
  }
  if (!num_parallel_polls) return std::nullopt;
  if (*num_parallel_polls < 0) {
    throw runtime::UserError("num_parallel_polls must not be negative when it sets the batch size, got " +
                             std::to_string(*num_parallel_polls));
  }
  return *num_parallel_polls;
}

}  // namespace quorvane_protocol
