// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The fixed settings of every auto-annotation task of the process, read from the environment.
//
// A settings value is plain data: safe to copy and to read from any thread. The process's settings
// are computed once, on first use (the construction of the process's first task), and kept; a
// refused variable is kept as the error that every use then throws, so that every task's
// construction fails with it and its item is answered with that failure, before anything says the
// task started. Reading the environment goes through an injected lookup so tests never touch the
// process environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvane_protocol/task/ffmpeg_command.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::task {

using task::Duration;

// The fixed settings of every auto-annotation task of the process. A plain value; safe to copy and
// to read from any thread.
struct AutoAnnotationTaskSettings {
  // Annotations per upload batch, and the longest time a non-full batch waits.
  int64_t ANNOTATIONS_UPLOAD_BATCH_SIZE = 128;
  Duration ANNOTATIONS_UPLOAD_BATCH_INTERVAL = std::chrono::seconds(1);
  // Batches that may wait for upload.
  int64_t ANNOTATIONS_UPLOAD_QUEUE_SIZE = 500;
  // Protocols ffprobe and ffmpeg may use to read the video.
  std::string FFMPEG_PROTOCOL_WHITELIST{task::DEFAULT_PROTOCOL_WHITELIST};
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

// Computes the settings from `env`, reading the variables in the order of the fields above; an
// unset variable leaves the default, a set one (even to "") is converted. Pure apart from `env`.
// Returns the settings; throws ValueError "Invalid value for NAME: 'TEXT' is not ..." (the
// setting, its text and what it takes) for the first text that does not convert or lies outside
// the setting's range: the two counts take 1 to 2147483647; the upload batch interval, the delay
// sync interval and the inactive max wait take seconds from 0; the other intervals seconds above
// 0; the delay skip whole seconds from 0, the delay stop from 1 (an integer setting given a
// fraction, a word or ""; a seconds setting given a word, "", a value that is not finite or beyond
// the range of durations; an argument list with an unclosed quote or a trailing backslash).
AutoAnnotationTaskSettings compute_auto_annotation_task_settings(const EnvLookup& env);

// The process's settings, computed from the environment on first use and kept; a failure is kept
// too, and every call then throws that same ValueError. Thread-safe.
const AutoAnnotationTaskSettings& auto_annotation_task_settings();

// The argument list of the variable `name`: `default_value` when it is not set, else its text split
// by shell quoting rules ("" gives the empty list). Throws ValueError when the text cannot be split.
std::vector<std::string> _args_from_env(const EnvLookup& env, const std::string& name,
                                        const std::vector<std::string>& default_value);

}  // namespace quorvane_protocol::task
