// The video auto-annotation task: the settings every task of the process shares, the mapping from
// work item ids to task ids, and the making of annotation records from filtered predictions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/api/auto_annotation.pb.h"
#include "quorvane/api/resources.pb.h"
#include "quorvane_protocol/utils/auto_annotation_task/logger.h"
#include "quorvane_protocol/utils/auto_annotation_task/time_types.h"

namespace quorvane_protocol {

using utils::auto_annotation_task::Duration;

// ---- settings -----------------------------------------------------------------------------------

// The fixed settings of every auto-annotation task of the process. A plain value; safe to copy and
// to read from any thread.
struct AutoAnnotationTaskSettings {
  // Annotations per upload batch, and the longest time a non-full batch waits.
  int64_t ANNOTATIONS_UPLOAD_BATCH_SIZE = 128;
  Duration ANNOTATIONS_UPLOAD_BATCH_INTERVAL = std::chrono::seconds(1);
  // Batches that may wait for upload.
  int64_t ANNOTATIONS_UPLOAD_QUEUE_SIZE = 500;
  // Protocols ffprobe and ffmpeg may use to read the video.
  std::string FFMPEG_PROTOCOL_WHITELIST = "https,tcp,tls,crypto";
  // Pacing of live streams: how often the delay anchor moves, and the delays above which frames
  // are skipped and the task is stopped (the latter is also the upload watchdog's interval).
  Duration FRAME_DELAY_SYNC_INTERVAL = std::chrono::seconds(60);
  Duration FRAME_DELAY_SKIP = std::chrono::seconds(30);
  Duration FRAME_DELAY_STOP = std::chrono::seconds(300);
  // Intervals of the background work.
  Duration FRAME_DROP_CHANCE_UPDATE_INTERVAL = std::chrono::seconds(5);
  Duration METRICS_UPLOAD_INTERVAL = std::chrono::seconds(5);
  Duration TIME_OF_DAY_REFRESH_INTERVAL = std::chrono::seconds(5);
  // The activation wait of a task that starts outside its time-of-day ranges.
  Duration TIME_OF_DAY_INACTIVE_WAIT_INTERVAL = std::chrono::seconds(5);
  Duration TIME_OF_DAY_INACTIVE_MAX_WAIT = std::chrono::seconds(600);
  // Options put into every ffmpeg command line.
  std::vector<std::string> FFMPEG_GLOBAL_ARGS = {"-loglevel", "warning"};
  std::vector<std::string> FFMPEG_INPUT_ARGS = {};
  std::vector<std::string> FFMPEG_OUTPUT_ARGS = {"-write_index", "0"};
};

// Reads one environment variable: its text, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// Computes the settings from `env`, reading the variables in the order of the fields above; an
// unset variable leaves the default, a set one (even to "") is converted. Pure apart from `env`.
// Returns the settings; throws ValueError, naming the variable, for the first text that does not
// convert (an integer setting given a fraction, a word or ""; a whole-seconds setting given a
// fraction; a seconds setting given a word, "", a value that is not finite or beyond the range of
// durations; an argument list with an unclosed quote or a trailing backslash).
AutoAnnotationTaskSettings compute_auto_annotation_task_settings(const EnvLookup& env);

// The process's settings, computed from the environment on first use and kept; a failure is kept
// too, and every call then throws that same ValueError. Thread-safe.
const AutoAnnotationTaskSettings& auto_annotation_task_settings();

// The argument list of the variable `name`: `default_value` when it is not set, else its text split
// by shell quoting rules ("" gives the empty list). Throws ValueError when the text cannot be split.
std::vector<std::string> _args_from_env(const EnvLookup& env, const std::string& name,
                                        const std::vector<std::string>& default_value);

// ---- item ids -----------------------------------------------------------------------------------

// The task id inside a work item id "task-<task id>[-<more>]": the text after "task-" up to the
// next "-". Returns a non-empty id. Throws ValueError "item_id for auto annotation task must start
// with 'task-'." or "Invalid format for auto annotation task item id '<item_id>'; missing task ID."
// Pure; safe from any thread.
std::string extract_task_id_from_runner_item_id(std::string_view item_id);

// ---- texts --------------------------------------------------------------------------------------

// "7:05", "7:05:03", "18:00:00.5", "9:30:00.00000012": hours, two-digit minutes, and seconds and
// nanos (trailing zeros removed) only when they are not zero.
std::string _format_time_of_day(const quorvane::api::TimeOfDay& tod);

// ---- annotations --------------------------------------------------------------------------------

// Entries of an annotation's data metadata, applied in order (a later key replaces an earlier one).
using AnnotationMetadata = std::vector<std::pair<std::string, std::string>>;

// What every annotation of one task names.
struct AnnotationIdentity {
  std::string input_id;
  std::string task_id;
  std::string model_version_id;
};

// The frame time in whole milliseconds, floored (1.0015 s -> 1001, -0.5 ms -> -1).
int64_t frame_time_milliseconds(Duration frame_time);

// Clamps each coordinate of `bbox` into [0.0, 1.0] (a NaN becomes 1.0) and logs one warning listing
// the changed coordinates ("clamping bounding box top row value -0.25 to 0.0, ...") with
// `frame_time` through `logger`. Never throws except std::bad_alloc.
void clamp_bounding_box(utils::auto_annotation_task::Logger& logger,
                        std::optional<Duration> frame_time, quorvane::api::BoundingBox& bbox);

// Turns one filtered prediction (or a notice) into annotation records. With `frame_data` holding
// regions: first clamps every region's box in place in `frame_data`, then returns one annotation
// per region whose frame carries that region alone. Otherwise returns exactly one annotation whose
// frame carries `frame_data` (may be null). Every annotation names `identity`, status
// ANNOTATION_SUCCESS and `metadata` (may be null) in its data; it carries a frame only when
// `frame_time` is present. The caller owns the returned records.
std::vector<quorvane::api::Annotation> make_annotations(
    const AnnotationIdentity& identity, utils::auto_annotation_task::Logger& logger,
    std::optional<Duration> frame_time, quorvane::api::Data* frame_data = nullptr,
    const AnnotationMetadata* metadata = nullptr);

// The largest frame time, 0 or more, among the frames of `annotations`, as a duration; nullopt when
// no frame has one (a batch of frameless notices).
std::optional<Duration> _get_annotations_batch_max_frame_time(
    const std::vector<quorvane::api::Annotation>& annotations);

}  // namespace quorvane_protocol
