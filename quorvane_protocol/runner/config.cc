/*
 * Turns environment lookups into runner configuration, with every read going through look_up so
 * that a caller's Environment can replace the process environment. The flag settings are computed
 * once per process and cached. Each resolve_ function re-reads its variable on every call, then
 * either falls back to a default or parses the text with range checks that throw.
 */
#include "quorvane_protocol/runner/config.h"

#include <limits>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/uuid.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::runner {

namespace {

// Read once per process, by the first runner built.
constexpr utils::FlagSetting kControlChannelEnable{utils::EnvironmentVariable{"QUORVANE_CONTROL_CHANNEL_ENABLE"},
                                                   "true"};
constexpr utils::FlagSetting kEnableProcessCleanup{utils::EnvironmentVariable{"QUORVANE_ENABLE_PROCESS_CLEANUP"},
                                                   "false"};

// Read by every construction of a runner.
constexpr utils::EnvironmentVariable kUserId{"QUORVANE_USER_ID"};
constexpr utils::EnvironmentVariable kMaxBatchSize{"QUORVANE_MAX_BATCH_SIZE"};
constexpr utils::EnvironmentVariable kMaxConnErrorInterval{"MAX_CONN_ERROR_INTERVAL_SEC"};
constexpr utils::EnvironmentVariable kRunnerReplicaId{"QUORVANE_RUNNER_REPLICA_ID"};

// Environment takes a std::string, so the declared name is copied into one for each lookup.
std::optional<std::string> look_up(const Environment& env, utils::EnvironmentVariable variable) {
  return env(std::string(variable.name));
}

}  // namespace

Environment process_environment() {
  // The names come from the declarations of this file (look_up).
  return [](const std::string& name) { return utils::environment_value(utils::EnvironmentVariable{name}); };
}

RunnerSettings compute_runner_settings(const Environment& env) {
  auto flag = [&env](const utils::FlagSetting& setting) {
    const std::optional<std::string> value = look_up(env, setting.variable);
    // The string_view points into `value`, which lives until read_flag_setting has returned.
    return utils::read_flag_setting(setting, value ? std::optional<std::string_view>(*value) : std::nullopt);
  };
  RunnerSettings settings;
  settings.EXTRA_LOGS = flag(utils::kExtraLogs);
  settings.QUORVANE_CONTROL_CHANNEL_ENABLE = flag(kControlChannelEnable);
  settings.QUORVANE_ENABLE_PROCESS_CLEANUP = flag(kEnableProcessCleanup);
  return settings;
}

const RunnerSettings& runner_settings() {
  // A function-local static is initialised only once, even when several threads call at the same
  // time; if computing it throws, the next call tries again.
  static const RunnerSettings settings = compute_runner_settings(process_environment());
  return settings;
}

std::string resolve_user_id(const std::optional<std::string>& given, const Environment& env) {
  // An empty `given` counts as unset, so "" falls through to QUORVANE_USER_ID.
  if (given && !given->empty()) return *given;
  return look_up(env, kUserId).value_or("");
}

std::optional<int> resolve_max_batch_inputs(const Environment& env, std::optional<int> num_parallel_polls) {
  if (const std::optional<std::string> text = look_up(env, kMaxBatchSize)) {
    // The empty text is checked before parsing, because parsing would refuse it;
    // QUORVANE_MAX_BATCH_SIZE="" therefore means no batch size.
    if (text->empty()) return std::nullopt;
    // A negative size would make the chunking produce no chunk at all: it is refused with the rest.
    return static_cast<int>(utils::read_integer_setting(kMaxBatchSize, *text, 0, std::numeric_limits<int>::max()));
  }
  // Reached only when the variable is unset: the default num_parallel_polls of 4 yields a batch
  // size of 4, and 0 yields 0.
  if (!num_parallel_polls) return std::nullopt;
  if (*num_parallel_polls < 0) {
    throw runtime::UserError("num_parallel_polls must not be negative when it sets the batch size, got " +
                             std::to_string(*num_parallel_polls));
  }
  return *num_parallel_polls;
}

int resolve_max_conn_error_interval_sec(const Environment& env) {
  const std::optional<std::string> text = look_up(env, kMaxConnErrorInterval);
  // Only an unset variable takes the default; a variable set to "" is parsed and throws.
  if (!text) return utils::MAX_CONN_ERROR_INTERVAL_SEC;
  return static_cast<int>(utils::read_integer_setting(kMaxConnErrorInterval, *text, std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max()));
}

std::string resolve_runner_replica_id(const Environment& env) {
  // A variable that is set but empty returns "" rather than a new id.
  if (std::optional<std::string> replica = look_up(env, kRunnerReplicaId)) return *replica;
  return runtime::uuid4_hex();
}

}  // namespace quorvane_protocol::runner
