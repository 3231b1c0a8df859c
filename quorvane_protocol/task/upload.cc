// Notices, the draining of the run's batcher into the upload executor, the upload job with its
// metrics and watchdog reset, and the executor's queue-full callbacks.
#include <algorithm>
#include <cmath>
#include <string>

#include "quorvane/inputs.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/frame_drop_chance.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "quorvane_protocol/utils/watchdog.h"

namespace quorvane_protocol {

namespace api = quorvane::api;
namespace aat = utils::auto_annotation_task;

namespace {

constexpr const char* kNoticeKey = "runner_notice";

bool is_notice(const api::Annotation& annotation) {
  return annotation.data().metadata().contains(kNoticeKey);
}

}  // namespace

AutoAnnotationTask::AnnotationBatch AutoAnnotationTask::_make_annotations(std::optional<Duration> frame_time,
                                                                          api::Data* frame_data,
                                                                          const AnnotationMetadata* metadata) {
  return make_annotations(identity_, *logger_, frame_time, frame_data, metadata);
}

void AutoAnnotationTask::_send_notice(std::optional<Duration> frame_time, const std::string& notice,
                                      RunBatcher& batcher, bool force,
                                      const AnnotationMetadata* additional_metadata) {
  send_notice(frame_time, notice, batcher, force, additional_metadata, /*unless_stopped=*/false);
}

bool AutoAnnotationTask::send_notice(std::optional<Duration> frame_time, const std::string& notice,
                                     RunBatcher& batcher, bool force,
                                     const AnnotationMetadata* additional_metadata, bool unless_stopped) {
  std::lock_guard lock(batcher.mu);
  {
    // stop() sets its flag under final_mu_, so a notice tested here is queued before the stop
    // began or not at all.
    std::unique_lock<std::mutex> final_lock;
    if (unless_stopped) {
      final_lock = std::unique_lock(final_mu_);
      if (stop_.is_set()) return false;
    }
    const api::Annotation* last = batcher.batcher.peek_last();
    bool repeat = false;
    if (last != nullptr) {
      const auto& metadata = last->data().metadata();
      auto it = metadata.find(kNoticeKey);
      repeat = it != metadata.end() && it->second == notice;
    }
    if (!repeat) {
      logger_->debug(aat::FrameTime{frame_time}, "sending notice '%s'", notice);
      AnnotationMetadata entries = {{kNoticeKey, notice}};
      if (additional_metadata != nullptr) {
        entries.insert(entries.end(), additional_metadata->begin(), additional_metadata->end());
      }
      batcher.batcher.add(_make_annotations(frame_time, nullptr, &entries));
    }
  }
  drain_batcher(batcher, force);
  return true;
}

void AutoAnnotationTask::_async_upload_annotations(RunBatcher& batcher, bool force) {
  std::lock_guard lock(batcher.mu);
  drain_batcher(batcher, force);
}

void AutoAnnotationTask::drain_batcher(RunBatcher& batcher, bool force) {
  // The lock stays held across the submissions, so two threads' batches reach the executor in the
  // order the batcher released them.
  std::optional<AnnotationBatch> batch = batcher.batcher.get(force);
  while (batch && !batch->empty()) {
    executor_->submit([self = shared_from_this()](AnnotationBatch annotations) { self->_upload(annotations); },
                      std::move(*batch));
    batch = batcher.batcher.get(force);
  }
}

void AutoAnnotationTask::_upload(const AnnotationBatch& annotations) {
  // A stop's time for the platform has run out: the batch goes as the ones a stop drops.
  if (stop_.is_set() && client_->call_deadlines_capped_out()) {
    _on_upload_queue_full_drop(annotations);
    return;
  }
  const std::optional<Duration> max_frame_time = _get_annotations_batch_max_frame_time(annotations);
  logger_->info(aat::FrameTime{max_frame_time}, "uploading batch of %d annotations",
                static_cast<int>(annotations.size()));
  if (frame_drop_chance_controller_) {
    if (std::optional<double> frame_drop_chance = frame_drop_chance_controller_->adjust()) {
      metrics_collector_->update_frame_drop_chance(*frame_drop_chance);
    }
  }
  const double start = clock_->monotonic();
  AnnotationBatch failed_annotations;
  try {
    failed_annotations =
        client_->upload_annotations(annotations, logger_->is_enabled_for(quorvane::LogLevel::kDebug));
    watchdog_->reset();
  } catch (const std::exception&) {
    logger_->exception(aat::FrameTime{max_frame_time}, "failed to upload annotations");
    failed_annotations = annotations;
  }
  const Duration upload_time(
      static_cast<Duration::rep>(std::llround((clock_->monotonic() - start) * 1e6)));
  if (failed_annotations.empty()) {
    metrics_collector_->record_annotations_uploaded(static_cast<int64_t>(annotations.size()), upload_time);
  } else {
    // What the platform did not refuse has arrived; counting the whole batch as failed would both
    // misreport the metrics and fail a run whose predictions reached the platform.
    const auto failed = static_cast<int64_t>(std::min(failed_annotations.size(), annotations.size()));
    metrics_collector_->record_annotations_partly_uploaded(
        static_cast<int64_t>(annotations.size()) - failed, failed, upload_time);
  }
  // The refused annotations are copies of some of the batch's, so a prediction arrived exactly when
  // the batch holds more predictions than were refused.
  const auto predictions = [](const AnnotationBatch& batch) {
    return std::count_if(batch.begin(), batch.end(), [](const api::Annotation& a) { return !is_notice(a); });
  };
  if (predictions(annotations) > predictions(failed_annotations)) at_least_one_prediction_uploaded_.set();
}

void AutoAnnotationTask::upload_failure_notice(const std::string& reason) {
  AnnotationMetadata entries = {{kNoticeKey, "task-failed"}, {"details", reason}};
  logger_->debug("sending notice 'task-failed'");
  AnnotationBatch batch = _make_annotations(std::nullopt, nullptr, &entries);
  // The stop has shut the executor down, dropping what was pending; the upload still under way ends
  // by the stop's call deadline. The notice goes after it, so it is the last the platform gets, and
  // by the same upload job, which drops it once that deadline has passed.
  executor_->wait_until_idle();
  _upload(batch);
}

void AutoAnnotationTask::_on_upload_queue_full_block(const AnnotationBatch& annotations) {
  logger_->debug(aat::FrameTime{_get_annotations_batch_max_frame_time(annotations)},
                 "waiting to upload batch of %d annotations due to full queue...",
                 static_cast<int>(annotations.size()));
}

void AutoAnnotationTask::_on_upload_queue_full_drop(const AnnotationBatch& annotations) {
  const char* drop_reason = "overload";
  if (stop_.is_set()) {
    drop_reason = "stop signal";
  } else if (executor_->is_shutdown()) {
    drop_reason = "shutdown";
  }
  logger_->warning(aat::FrameTime{_get_annotations_batch_max_frame_time(annotations)},
                   "dropping batch of %d annotations due to %s", static_cast<int>(annotations.size()),
                   drop_reason);
  metrics_collector_->record_batch_dropped(static_cast<int64_t>(annotations.size()));
}

}  // namespace quorvane_protocol
