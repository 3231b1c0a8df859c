#include "quorvane_protocol/task/settings.h"

#include <limits>
#include <string>
#include <variant>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::task {

namespace {

int64_t parse_integer(const std::string& name, const std::string& text) {
  return utils::read_integer_setting(name, text, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max());
}

// Decimal seconds, rounded to the nearest microsecond.
Duration parse_seconds(const std::string& name, const std::string& text) {
  return utils::read_seconds_setting(name, text);
}

Duration parse_whole_seconds(const std::string& name, const std::string& text) {
  return utils::read_whole_seconds_setting(name, text);
}

template <typename T, typename Convert>
void read_setting(const EnvLookup& env, const std::string& name, T& field, Convert convert) {
  if (std::optional<std::string> text = env(name)) field = convert(name, *text);
}

}  // namespace

std::vector<std::string> _args_from_env(const EnvLookup& env, const std::string& name,
                                        const std::vector<std::string>& default_value) {
  std::optional<std::string> text = env(name);
  if (!text) return default_value;
  return utils::read_argument_list_setting(name, *text);
}

AutoAnnotationTaskSettings compute_auto_annotation_task_settings(const EnvLookup& env) {
  AutoAnnotationTaskSettings s;
  const auto text = [](const std::string&, const std::string& value) { return value; };

  read_setting(env, "QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", s.ANNOTATIONS_UPLOAD_BATCH_SIZE, parse_integer);
  read_setting(env, "QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
               s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, parse_seconds);
  read_setting(env, "QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, parse_integer);
  read_setting(env, "QUORVANE_FFMPEG_PROTOCOL_WHITELIST", s.FFMPEG_PROTOCOL_WHITELIST, text);
  read_setting(env, "QUORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", s.FRAME_DELAY_SYNC_INTERVAL, parse_seconds);
  read_setting(env, "QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", s.FRAME_DELAY_SKIP, parse_whole_seconds);
  read_setting(env, "QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS", s.FRAME_DELAY_STOP, parse_whole_seconds);
  read_setting(env, "QUORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
               s.FRAME_DROP_CHANCE_UPDATE_INTERVAL, parse_seconds);
  read_setting(env, "QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", s.METRICS_UPLOAD_INTERVAL, parse_seconds);
  read_setting(env, "QUORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", s.TIME_OF_DAY_REFRESH_INTERVAL,
               parse_seconds);
  read_setting(env, "QUORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS",
               s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL, parse_seconds);
  read_setting(env, "QUORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", s.TIME_OF_DAY_INACTIVE_MAX_WAIT,
               parse_seconds);
  s.FFMPEG_GLOBAL_ARGS = _args_from_env(env, "QUORVANE_FFMPEG_GLOBAL_ARGS", s.FFMPEG_GLOBAL_ARGS);
  s.FFMPEG_INPUT_ARGS = _args_from_env(env, "QUORVANE_FFMPEG_INPUT_ARGS", s.FFMPEG_INPUT_ARGS);
  s.FFMPEG_OUTPUT_ARGS = _args_from_env(env, "QUORVANE_FFMPEG_OUTPUT_ARGS", s.FFMPEG_OUTPUT_ARGS);
  return s;
}

const AutoAnnotationTaskSettings& auto_annotation_task_settings() {
  static const std::variant<AutoAnnotationTaskSettings, runtime::ValueError> loaded =
      []() -> std::variant<AutoAnnotationTaskSettings, runtime::ValueError> {
    try {
      return compute_auto_annotation_task_settings(utils::environment_value);
    } catch (const runtime::ValueError& e) {
      return e;
    }
  }();
  if (const auto* error = std::get_if<runtime::ValueError>(&loaded)) throw *error;
  return std::get<AutoAnnotationTaskSettings>(loaded);
}

}  // namespace quorvane_protocol::task
