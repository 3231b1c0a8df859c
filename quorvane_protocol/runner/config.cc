#include "quorvane_protocol/runner/config.h"

#include <limits>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::runner {

namespace {

constexpr utils::FlagSetting kControlChannelEnable{"QUORVANE_CONTROL_CHANNEL_ENABLE", "true"};
constexpr utils::FlagSetting kEnableProcessCleanup{"QUORVANE_ENABLE_PROCESS_CLEANUP", "false"};

}  // namespace

Environment process_environment() {
  return [](const std::string& name) { return utils::environment_value(name); };
}

RunnerSettings compute_runner_settings(const Environment& env) {
  auto flag = [&env](const utils::FlagSetting& setting) {
    const std::optional<std::string> value = env(std::string(setting.variable));
    return utils::read_flag_setting(setting, value ? std::optional<std::string_view>(*value) : std::nullopt);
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
    // A negative size would make the chunking produce no chunk at all: it is refused with the rest.
    return static_cast<int>(
        utils::read_integer_setting(kMaxBatchSizeVariable, *batch_size_variable, 0, std::numeric_limits<int>::max()));
  }
  if (!num_parallel_polls) return std::nullopt;
  if (*num_parallel_polls < 0) {
    throw runtime::UserError("num_parallel_polls must not be negative when it sets the batch size, got " +
                             std::to_string(*num_parallel_polls));
  }
  return *num_parallel_polls;
}

int resolve_max_conn_error_interval_sec(std::optional<std::string_view> interval_variable) {
  if (!interval_variable) return utils::MAX_CONN_ERROR_INTERVAL_SEC;
  return static_cast<int>(utils::read_integer_setting(kMaxConnErrorIntervalVariable, *interval_variable,
                                                      std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max()));
}

}  // namespace quorvane_protocol::runner
