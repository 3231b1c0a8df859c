#include "quorvane_protocol/runner/config.h"

#include <cstdlib>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::runner {

namespace {

constexpr utils::FlagSetting kControlChannelEnable{"QUORVANE_CONTROL_CHANNEL_ENABLE", "true"};
constexpr utils::FlagSetting kEnableProcessCleanup{"QUORVANE_ENABLE_PROCESS_CLEANUP", "false"};

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

int64_t parse_int_setting(std::string_view text) {
  if (std::optional<int64_t> value = utils::read_integer(text)) return *value;
  throw runtime::ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
}

RunnerSettings compute_runner_settings(const Environment& env) {
  auto flag = [&env](const utils::FlagSetting& setting) {
    const std::optional<std::string> value = env(std::string(setting.variable));
    return utils::read_flag(setting, value ? std::optional<std::string_view>(*value) : std::nullopt);
  };
  RunnerSettings settings;
  settings.EXTRA_LOGS = flag(utils::kExtraLogs);
  settings.QUORVANE_CONTROL_CHANNEL_ENABLE = flag(kControlChannelEnable);
  settings.QUORVANE_ENABLE_PROCESS_CLEANUP = flag(kEnableProcessCleanup);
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

}  // namespace quorvane_protocol::runner
