/*
 * Turns environment variables into the auto-annotation task settings of the process.
 * compute_auto_annotation_task_settings starts from the struct's defaults and replaces a field
 * only for a variable the lookup returns, converting its text with a reader lambda built by count,
 * seconds or whole_seconds, each passing its bounds to the utils readers.
 * auto_annotation_task_settings runs that computation once against the real environment and keeps
 * either the settings or the ValueError it threw. Each call then returns the kept settings or
 * rethrows the kept error.
 */
#include "quorvane_protocol/task/settings.h"

#include <limits>
#include <string>
#include <variant>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::task {

namespace {

using utils::EnvironmentVariable;
using utils::SecondsFloor;

// Read once per process, when the first task is built, in this order.
constexpr EnvironmentVariable kUploadBatchSize{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE"};
constexpr EnvironmentVariable kUploadBatchInterval{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS"};
constexpr EnvironmentVariable kUploadQueueSize{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE"};
constexpr EnvironmentVariable kProtocolWhitelist{"QUORVANE_FFMPEG_PROTOCOL_WHITELIST"};
constexpr EnvironmentVariable kFrameDelaySyncInterval{"QUORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS"};
constexpr EnvironmentVariable kFrameDelaySkip{"QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS"};
constexpr EnvironmentVariable kFrameDelayStop{"QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS"};
constexpr EnvironmentVariable kFrameDropChanceUpdateInterval{"QUORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS"};
constexpr EnvironmentVariable kMetricsUploadInterval{"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS"};
constexpr EnvironmentVariable kTimeOfDayRefreshInterval{"QUORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS"};
constexpr EnvironmentVariable kTimeOfDayInactiveWaitInterval{
    "QUORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS"};
constexpr EnvironmentVariable kTimeOfDayInactiveMaxWait{"QUORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS"};
constexpr EnvironmentVariable kFfmpegGlobalArgs{"QUORVANE_FFMPEG_GLOBAL_ARGS"};
constexpr EnvironmentVariable kFfmpegInputArgs{"QUORVANE_FFMPEG_INPUT_ARGS"};
constexpr EnvironmentVariable kFfmpegOutputArgs{"QUORVANE_FFMPEG_OUTPUT_ARGS"};

// The counts take at least 1 (a batch of nothing, a queue with no room) and at most what an int
// holds, the upload executor's count.
auto count() {
  return [](EnvironmentVariable variable, const std::string& text) {
    return utils::read_integer_setting(variable, text, 1, std::numeric_limits<int>::max());
  };
}

// The floor picks the lower bound: kZero accepts 0 seconds, while kAboveZero refuses 0 and accepts
// only positive durations.
auto seconds(SecondsFloor floor) {
  return [floor](EnvironmentVariable variable, const std::string& text) {
    return utils::read_seconds_setting(variable, text, floor);
  };
}

// Reads integer seconds no lower than `min`: FRAME_DELAY_SKIP passes 0 and FRAME_DELAY_STOP passes
// 1, so "0" is refused only for the stop delay.
auto whole_seconds(int64_t min) {
  return [min](EnvironmentVariable variable, const std::string& text) {
    return utils::read_whole_seconds_setting(variable, text, min);
  };
}

template <typename T, typename Convert>
void read_setting(const EnvLookup& env, EnvironmentVariable variable, T& field, Convert convert) {
  // An unset variable leaves the field's default. A variable set to "" is still converted, so a
  // numeric setting fails on it. A throwing conversion ends the whole computation and leaves later
  // fields unread.
  if (std::optional<std::string> text = env(std::string(variable.name))) field = convert(variable, *text);
}

std::vector<std::string> args_from_env(const EnvLookup& env, EnvironmentVariable variable,
                                       const std::vector<std::string>& default_value) {
  std::optional<std::string> text = env(std::string(variable.name));
  // Returning the caller's default keeps the struct's own lists when the variable is unset; a set
  // variable, even to "", replaces them.
  if (!text) return default_value;
  return utils::read_argument_list_setting(variable, *text);
}

}  // namespace

std::vector<std::string> _args_from_env(const EnvLookup& env, const std::string& name,
                                        const std::vector<std::string>& default_value) {
  return args_from_env(env, EnvironmentVariable{name}, default_value);
}

AutoAnnotationTaskSettings compute_auto_annotation_task_settings(const EnvLookup& env) {
  AutoAnnotationTaskSettings s;
  // The protocol whitelist is copied exactly as given, without checks, so it can never throw.
  const auto text = [](EnvironmentVariable, const std::string& value) { return value; };

  // Calls follow the field order, so the variable that gets reported is the first bad one in that
  // order. For example, a bad batch size hides a bad queue size.
  read_setting(env, kUploadBatchSize, s.ANNOTATIONS_UPLOAD_BATCH_SIZE, count());
  // 0: every frame's annotations go out at once.
  read_setting(env, kUploadBatchInterval, s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, seconds(SecondsFloor::kZero));
  read_setting(env, kUploadQueueSize, s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, count());
  read_setting(env, kProtocolWhitelist, s.FFMPEG_PROTOCOL_WHITELIST, text);
  // 0: the delay anchor moves with every frame.
  read_setting(env, kFrameDelaySyncInterval, s.FRAME_DELAY_SYNC_INTERVAL, seconds(SecondsFloor::kZero));
  // 0: every frame that comes late at all is skipped.
  read_setting(env, kFrameDelaySkip, s.FRAME_DELAY_SKIP, whole_seconds(0));
  // Also the interval of the upload watchdog, which must be one.
  read_setting(env, kFrameDelayStop, s.FRAME_DELAY_STOP, whole_seconds(1));
  read_setting(env, kFrameDropChanceUpdateInterval, s.FRAME_DROP_CHANCE_UPDATE_INTERVAL,
               seconds(SecondsFloor::kAboveZero));
  read_setting(env, kMetricsUploadInterval, s.METRICS_UPLOAD_INTERVAL, seconds(SecondsFloor::kAboveZero));
  read_setting(env, kTimeOfDayRefreshInterval, s.TIME_OF_DAY_REFRESH_INTERVAL, seconds(SecondsFloor::kAboveZero));
  read_setting(env, kTimeOfDayInactiveWaitInterval, s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL,
               seconds(SecondsFloor::kAboveZero));
  // 0: a task outside its time-of-day ranges does not wait for them.
  read_setting(env, kTimeOfDayInactiveMaxWait, s.TIME_OF_DAY_INACTIVE_MAX_WAIT, seconds(SecondsFloor::kZero));
  // Each field is passed as its own default, so an unset variable keeps the list that the struct
  // declares.
  s.FFMPEG_GLOBAL_ARGS = args_from_env(env, kFfmpegGlobalArgs, s.FFMPEG_GLOBAL_ARGS);
  s.FFMPEG_INPUT_ARGS = args_from_env(env, kFfmpegInputArgs, s.FFMPEG_INPUT_ARGS);
  s.FFMPEG_OUTPUT_ARGS = args_from_env(env, kFfmpegOutputArgs, s.FFMPEG_OUTPUT_ARGS);
  return s;
}

const AutoAnnotationTaskSettings& auto_annotation_task_settings() {
  // A function-local static is initialised once even with concurrent callers. Only ValueError is
  // caught and kept. Any other exception escapes the initialiser and leaves the static unset, so
  // the next call computes again.
  static const std::variant<AutoAnnotationTaskSettings, runtime::ValueError> loaded =
      []() -> std::variant<AutoAnnotationTaskSettings, runtime::ValueError> {
    try {
      return compute_auto_annotation_task_settings([](const std::string& name) {
        // The names come from the declarations of this file.
        return utils::environment_value(EnvironmentVariable{name});
      });
    } catch (const runtime::ValueError& e) {
      return e;
    }
  }();
  // Throws a copy of the kept error, so every task construction after a refused variable fails
  // with the same message.
  if (const auto* error = std::get_if<runtime::ValueError>(&loaded)) throw *error;
  return std::get<AutoAnnotationTaskSettings>(loaded);
}

}  // namespace quorvane_protocol::task
