// What a runner is configured with: the constructor's arguments (RunnerConfig), the runner's
// process-wide flag settings (RunnerSettings) and the runner's reading of the environment (each
// variable and its default: docs/settings.md). Pure functions and plain values; the process-wide
// settings are computed once and then safe to read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane_protocol/task/task_interface.h"

namespace quorvane {
struct ChannelSettings;
struct StubAndChannel;
}  // namespace quorvane

namespace quorvane_protocol::runtime {
class Clock;
}  // namespace quorvane_protocol::runtime

namespace quorvane_protocol::runner {

// Looks up one environment variable: its text when set (also when set to the empty text),
// nullopt when unset. Implementations must be safe to call from the constructing thread.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
Environment process_environment();

// The runner's flag settings, read once per process from the environment (a change of the
// environment afterwards has no effect); each is on for "true", "1" or "yes" in any case and off
// otherwise. Plain value; safe to copy and share.
struct RunnerSettings {
  // The work loop writes its verbose debug lines. Variable EXTRA_LOGS, default "false".
  bool EXTRA_LOGS = false;
  // `start` opens the control connection. Variable QUORVANE_CONTROL_CHANNEL_ENABLE, default "true".
  bool QUORVANE_CONTROL_CHANNEL_ENABLE = true;
  // `start` sets up process-tree cleanup. Variable QUORVANE_ENABLE_PROCESS_CLEANUP, default "false".
  bool QUORVANE_ENABLE_PROCESS_CLEANUP = false;
};

// The settings that `env` describes (unset variables take their defaults). A value that is neither
// on nor plainly off reads as off and is warned about, once per variable and process
// (utils::read_flag_setting). Never throws except std::bad_alloc.
RunnerSettings compute_runner_settings(const Environment& env);

// The process's settings, computed from the process environment on the first call and cached.
// Thread-safe; never throws after the first successful call.
const RunnerSettings& runner_settings();

// Shorthands for the three process-wide settings.
inline bool EXTRA_LOGS() { return runner_settings().EXTRA_LOGS; }
inline bool QUORVANE_CONTROL_CHANNEL_ENABLE() {
  return runner_settings().QUORVANE_CONTROL_CHANNEL_ENABLE;
}
inline bool QUORVANE_ENABLE_PROCESS_CLEANUP() {
  return runner_settings().QUORVANE_ENABLE_PROCESS_CLEANUP;
}

// The value of one field of the runner's `Runner` record (RunnerConfig::runner_fields): a scalar, a
// text, or a list of texts for a repeated text field.
using RunnerFieldValue =
    std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// The arguments of BaseRunner's constructor. The first three are required; a runner also needs a
// user id and a credential, here or in the environment. Plain value.
struct RunnerConfig {
  // Id of the runner, which exists on the platform beforehand.
  std::string runner_id;
  // Id of the node pool in which the runner runs.
  std::string nodepool_id;
  // Id of the compute cluster of that node pool.
  std::string compute_cluster_id;
  // The platform user id; when empty (nullopt or ""), the variable QUORVANE_USER_ID.
  std::optional<std::string> user_id;
  // Has no effect: the runner never asks the platform whether the runner exists.
  bool check_runner_exists = true;
  // Base address of the API ("https://host[:port]"); nullopt or "": QUORVANE_API_BASE, else the
  // client library's placeholder, which reaches no platform.
  std::optional<std::string> base_url;
  // Personal access token and session token, handed to the client library. Without either, the
  // client library reads QUORVANE_PAT / QUORVANE_SESSION_TOKEN. The one used must be printable ASCII
  // of at most quorvane::kMaxCredentialBytes, or the constructor throws.
  std::optional<std::string> pat;
  std::optional<std::string> token;
  // Number of parallel polling threads, and the batch size unless QUORVANE_MAX_BATCH_SIZE is set.
  // nullopt or 0 means no batch size.
  std::optional<int> num_parallel_polls = 4;
  // Has no effect: the runner starts no probe server (the program calls
  // start_health_server_thread, health/health.h).
  std::optional<int> health_check_port = 8080;
  // Fields of the runner's `Runner` record by name, in the caller's order (kwargs()); "id" is always
  // set to runner_id. A name that is no field makes the constructor throw.
  std::vector<std::pair<std::string, RunnerFieldValue>> runner_fields;

  // Where the constructor reads QUORVANE_USER_ID, QUORVANE_MAX_BATCH_SIZE,
  // MAX_CONN_ERROR_INTERVAL_SEC and QUORVANE_RUNNER_REPLICA_ID; empty means the process
  // environment. Lets a program configure a runner without touching the process environment.
  Environment environment;
  // Used in place of the process-wide runner_settings() by this runner; nullopt means those.
  std::optional<RunnerSettings> settings;
  // Builds the API stub and channel; empty means the client library's own factory (for a program
  // that makes its channels itself).
  std::function<quorvane::StubAndChannel(const quorvane::ChannelSettings&)> stub_factory;
  // The clock of the connection-error bookkeeping; null means the real clock.
  std::shared_ptr<runtime::Clock> clock;
  // How the work loop creates auto-annotation tasks; empty means the library's video task.
  task::AutoAnnotationTaskFactory auto_annotation_task_factory;
};

// The user id: `given` when it is not empty, else QUORVANE_USER_ID of `env` ("" when unset too).
std::string resolve_user_id(const std::optional<std::string>& given, const Environment& env);

// The batch size that a runner takes from QUORVANE_MAX_BATCH_SIZE of `env` or, when that is unset,
// from `num_parallel_polls`. Returns nullopt for "no batch size" (the variable set to the empty
// text, or a num_parallel_polls of nullopt) and otherwise the integer, 0 included; a runner has an
// input semaphore exactly when the result is a positive number. Throws runtime::ValueError
// "Invalid value for QUORVANE_MAX_BATCH_SIZE: 'TEXT' is not a whole number from 0 to 2147483647"
// for any other text (blanks only, a fraction, a word, a negative or too large number), and
// runtime::UserError for a negative num_parallel_polls.
std::optional<int> resolve_max_batch_inputs(const Environment& env, std::optional<int> num_parallel_polls);

// The connection-error window in seconds: MAX_CONN_ERROR_INTERVAL_SEC of `env` or, when that is
// unset, utils::MAX_CONN_ERROR_INTERVAL_SEC. Throws runtime::ValueError "Invalid value for
// MAX_CONN_ERROR_INTERVAL_SEC: 'TEXT' is not a whole number from -2147483648 to 2147483647" for
// any other text, the empty text included.
int resolve_max_conn_error_interval_sec(const Environment& env);

// The replica id: QUORVANE_RUNNER_REPLICA_ID of `env` when it is set (the empty text included),
// else a new random id of 32 lower-case hexadecimal digits.
std::string resolve_runner_replica_id(const Environment& env);

}  // namespace quorvane_protocol::runner
