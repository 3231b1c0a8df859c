// Stopping a task from any thread, ending its ffmpeg child, shutting its helpers down, and the
// upload watchdog's time-out.
#include <exception>

#include "quorvane_protocol/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/utils/auto_annotation_task/concept_filter_refresher.h"
#include "quorvane_protocol/utils/auto_annotation_task/metrics.h"
#include "quorvane_protocol/utils/watchdog.h"

namespace quorvane_protocol {

void AutoAnnotationTask::stop(bool wait, bool skip_wait_concept_filter_refresher) {
  {
    // Under final_mu_, so that the run's final steps see either this stop or none, and start()
    // either launches before this stop (which then finds the child and the thread) or not at all.
    std::lock_guard lock(final_mu_);
    stop_.set();
  }
  // Ends an activation wait (and the refresher's sleep) now: a waiting stop must not wait for the
  // task's time of day to begin before it can join the task thread.
  concept_filter_refresher_->stop(false);
  std::exception_ptr error;
  try {
    if (ffmpeg_ && !ffmpeg_->poll()) {
      if (wait) {
        ffmpeg_->terminate();
      } else {
        ffmpeg_->kill();
      }
    }
    if (wait && thread_.started() && !thread_.is_current()) {
      std::unique_lock lock(final_mu_);
      if (skip_wait_concept_filter_refresher) {
        // The refresher's own callback: the task thread's final steps may be waiting for the
        // refresher thread, so wait only until the task thread has reached them.
        final_cv_.wait(lock, [this] { return final_steps_begun_; });
      } else {
        final_cv_.wait(lock, [this] { return run_ended_; });
      }
    }
    end_child_from_stop(wait);
  } catch (...) {
    error = std::current_exception();
  }
  _cleanup(wait, skip_wait_concept_filter_refresher);
  if (error) std::rethrow_exception(error);
}

void AutoAnnotationTask::end_child_from_stop(bool wait) {
  if (!ffmpeg_ || ffmpeg_->poll()) return;
  if (wait) {
    bool may_read;
    {
      std::lock_guard lock(final_mu_);
      // The pipe is ours once the task thread no longer reads it: its body has ended, or it left
      // the child to the stoppers.
      may_read = !thread_.started() || run_ended_ || (final_steps_begun_ && !child_ended_by_task_) ||
                 thread_.is_current();
    }
    if (may_read) drain_child_output();
  }
  // Without waiting the child has just been killed, so it exits without anyone reading.
  ffmpeg_->wait();
}

void AutoAnnotationTask::end_child_from_task_thread() {
  if (!ffmpeg_ || ffmpeg_->poll()) return;
  ffmpeg_->terminate();
  if (ffmpeg_->poll()) return;
  drain_child_output();
  ffmpeg_->wait();
}

void AutoAnnotationTask::drain_child_output() {
  std::lock_guard lock(pipe_mu_);
  if (pipe_drained_) return;
  ffmpeg_->discard_stdout();
  pipe_drained_ = true;
}

void AutoAnnotationTask::_cleanup(bool wait, bool skip_wait_concept_filter_refresher) {
  logger_->debug("Cleaning up auto-annotation task");
  concept_filter_refresher_->stop(wait && !skip_wait_concept_filter_refresher);
  watchdog_->stop(wait);
  executor_->shutdown(wait, !wait);
  metrics_uploader_->stop(wait);
}

void AutoAnnotationTask::_watchdog_timeout() {
  logger_->error("stopping auto-annotation task due to not uploading a batch for %s",
                 runtime::format_timedelta(settings_.FRAME_DELAY_STOP));
  stop(false);
}

}  // namespace quorvane_protocol
