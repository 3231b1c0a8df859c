// Construction of a task: the request's checks in their fixed order, and the helpers it builds.
#include <climits>
#include <random>
#include <stdexcept>
#include <string>

#include "quorvane/inputs.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/utf8.h"
#include "quorvane_protocol/task/concept_filter.h"
#include "quorvane_protocol/task/ffmpeg_command.h"
#include "quorvane_protocol/task/concept_filter_refresher.h"
#include "quorvane_protocol/task/frame_drop_chance.h"
#include "quorvane_protocol/task/item_id.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "quorvane_protocol/task/watchdog.h"

namespace quorvane_protocol::task {

namespace api = quorvane::api;

namespace {

// Seeded once from random_device. The engine sits behind a shared_ptr, so every copy of the
// returned function draws from the same sequence.
std::function<double()> default_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  // The top 53 bits scaled by 2^-53: uniform in [0, 1), never 1.0.
  return [engine] { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
}

// Saturates a 64-bit setting into int range: 5'000'000'000 becomes INT_MAX rather than wrapping
// around to a negative or small queue size.
int clamp_to_int(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

AutoAnnotationTask::RunBatcher::RunBatcher(int64_t batch_size, Duration max_interval,
                                           task::MonotonicSecondsFn clock)
    : batcher(static_cast<long>(batch_size), max_interval, std::move(clock)) {}

// Construction runs in two steps because build_helpers calls weak_from_this(), which works only
// once a shared_ptr owns the object, so it cannot run inside the constructor.
std::shared_ptr<AutoAnnotationTask> AutoAnnotationTask::create(std::string item_id,
                                                               const api::AutoAnnotationRequest& request,
                                                               AutoAnnotationTaskRunner runner,
                                                               AutoAnnotationTaskOptions options) {
  auto task = std::make_shared<AutoAnnotationTask>(Key{}, std::move(item_id), request, std::move(runner),
                                                   std::move(options));
  task->build_helpers();
  return task;
}

AutoAnnotationTask::AutoAnnotationTask(Key, std::string item_id, const api::AutoAnnotationRequest& request,
                                       AutoAnnotationTaskRunner runner, AutoAnnotationTaskOptions options)
    : item_id_(std::move(item_id)) {
  // Each option left empty falls back to its default: the task settings, the shared real clock, or
  // a freshly seeded generator.
  settings_ = options.settings ? std::move(*options.settings) : auto_annotation_task_settings();
  clock_ = options.clock ? std::move(options.clock) : runtime::shared_real_clock();
  random_ = options.random ? std::move(options.random) : default_random();

  // The task id parsed from the item id must equal request.task.id; a mismatch throws before the
  // logger or any helper exists.
  task_id_ = extract_task_id_from_runner_item_id(item_id_);
  const api::Task& task = request.task();
  if (task_id_ != task.id()) {
    throw runtime::ValueError("Mismatched task ID in auto annotation request. item_id is '" + item_id_ +
                              "', but request.task.id is '" + task.id() + "'.");
  }
  logger_ = std::make_shared<Logger>(runner.logger, task_id_);

  const auto& inputs = request.post_model_outputs_request().inputs();
  if (inputs.size() != 1) {
    throw runtime::ValueError("Expected exactly one input for auto-annotation task.");
  }
  // Safe to index only because exactly one input was required just above.
  video_url_ = inputs[0].data().video().url();
  if (video_url_.empty()) throw runtime::ValueError("Input video URL is missing.");
  // Neither ffprobe nor ffmpeg could be given it; refused before anything is built for it (its
  // redactor's cost grows with it).
  if (video_url_.size() > kMaxProgramArgumentBytes) {
    throw runtime::ValueError("Input video URL is " + std::to_string(video_url_.size()) +
                              " bytes long; ffmpeg takes at most " + std::to_string(kMaxProgramArgumentBytes) +
                              " bytes in one argument.");
  }
  video_crossorigin_ = inputs[0].data().video().hosted().crossorigin();
  authorization_value_ = request.authorization_value();
  // One redactor, covering both the URL and the authorization value, is shared by child-process
  // output and the client's redact hook below.
  child_output_redactor_ = std::make_shared<const redaction::Redactor>(video_url_, authorization_value_);
  runner_ = std::move(runner);

  // The filter reads wall time through the task's clock, so a clock injected in options also
  // drives time-of-day activation. The filter's constructor throws for an unsupported or malformed
  // concept before the emptiness check is reached.
  concept_filter_ = std::make_shared<ConceptFilter>(
      task.concepts(), [clock = clock_] { return clock->wall_now(); });
  if (concept_filter_->is_empty()) {
    throw runtime::ValueError("At least one task concept must be provided");
  }
  // No inactive callback is given here; one can be set later through set_inactive_callback.
  concept_filter_refresher_ = std::make_unique<ConceptFilterRefresher>(
      concept_filter_, logger_, settings_.TIME_OF_DAY_REFRESH_INTERVAL, nullptr, clock_);

  // These checks come after the filter and refresher are built, so a request with a malformed
  // concept reports that error first, even when the user or app id is also empty.
  if (task.user_id().empty()) throw runtime::ValueError("User ID is missing in auto-annotation request.");
  if (task.app_id().empty()) throw runtime::ValueError("App ID is missing in auto-annotation request.");

  quorvane::ClientOptions client_options = std::move(options.client_options);
  // Copied into every upload request: a text that is not UTF-8 would keep each from serializing.
  client_options.user_id = runtime::to_valid_utf8(task.user_id());
  client_options.app_id = runtime::to_valid_utf8(task.app_id());
  // The request's authorization value doubles as the client's access token.
  client_options.pat = authorization_value_;
  // The credential and everything the uploads send come with the work item: whatever they provoke
  // at the transport stays on the task's own connection, away from the runner's work and control
  // calls.
  client_options.own_connection = true;
  // The platform may quote the task's credential, or the video's secrets, in what it answers.
  client_options.redact = [redactor = child_output_redactor_](std::string_view text) { return (*redactor)(text); };
  client_ = std::make_shared<quorvane::Inputs>(std::move(client_options));
  client_->set_logger(logger_);

  if (task.input_source().type() != api::TaskInputSource::INPUT) {
    // The message carries the enum's numeric value, not its name.
    throw runtime::NotImplementedError("Input source type " +
                                       std::to_string(static_cast<int>(task.input_source().type())) +
                                       " not supported.");
  }
  input_id_ = task.input_source().id();
  if (input_id_.empty()) throw runtime::ValueError("Input ID is missing in auto-annotation request.");

  // Throws std::out_of_range with this exact text before workers(0) could be read from an empty
  // list.
  if (task.worker().workers().empty()) throw std::out_of_range("list index out of range");
  model_version_id_ = task.worker().workers(0).model().model_version().id();
  if (model_version_id_.empty()) {
    throw runtime::ValueError("Model version ID is missing in auto-annotation request.");
  }
  sample_ms_ = task.sample_ms();
  // Built only after all three ids have been checked non-empty.
  identity_ = AnnotationIdentity{input_id_, task_id_, model_version_id_};
}

void AutoAnnotationTask::build_helpers() {
  // The queue and watchdog callbacks hold only a weak reference, so they never keep the task
  // alive; once the task is gone, a late callback does nothing.
  const std::weak_ptr<AutoAnnotationTask> weak = weak_from_this();
  UploadExecutor::Options executor_options;
  // A single worker runs the uploads one at a time.
  executor_options.max_workers = 1;
  // The setting is 64-bit while the executor takes an int, so it is clamped rather than narrowed.
  executor_options.max_queue_size = clamp_to_int(settings_.ANNOTATIONS_UPLOAD_QUEUE_SIZE);
  executor_options.block_callback = [weak](const UploadExecutor::Fn&, const AnnotationBatch& batch) {
    if (auto task = weak.lock()) task->_on_upload_queue_full_block(batch);
  };
  executor_options.drop_callback = [weak](const UploadExecutor::Fn&, const AnnotationBatch& batch) {
    if (auto task = weak.lock()) task->_on_upload_queue_full_drop(batch);
  };
  executor_ = std::make_shared<UploadExecutor>(std::move(executor_options));
  try {
    metrics_collector_ = std::make_shared<MetricsCollector>(
        executor_, [clock = clock_] { return clock->wall_now(); });
    metrics_uploader_ = std::make_unique<MetricsUploader>(
        metrics_collector_, client_, input_id_, task_id_, model_version_id_,
        settings_.METRICS_UPLOAD_INTERVAL, logger_, clock_);
    frame_logger_ = std::make_unique<FrameLogger>(logger_, 1.0, metrics_collector_,
                                                       [this] { return monotonic_now(); });
    // FRAME_DELAY_STOP is taken as seconds, in a double duration.
    watchdog_ = std::make_unique<task::Watchdog>(
        std::chrono::duration<double>(settings_.FRAME_DELAY_STOP),
        [weak] {
          if (auto task = weak.lock()) task->_watchdog_timeout();
        },
        clock_);
  } catch (...) {
    // Nothing is pending yet; this only lets the dispatcher thread end.
    executor_->shutdown(false, true);
    throw;
  }
}

AutoAnnotationTask::~AutoAnnotationTask() = default;

// Ignores both the item id and the request, so a refreshed request changes nothing in a running
// task.
void AutoAnnotationTask::refresh(const std::string&, const api::AutoAnnotationRequest&) {}

// Monotonic time from the task's clock, as time since its epoch; the frame logger reads time
// through this.
Duration AutoAnnotationTask::monotonic_now() const {
  return std::chrono::duration_cast<Duration>(clock_->now().time_since_epoch());
}

// Each call draws the next value from the configured generator; the default one yields values in
// [0, 1).
double AutoAnnotationTask::random_unit() { return random_(); }

}  // namespace quorvane_protocol::task
