// Stopping a task from any thread, ending its ffmpeg child, shutting its helpers down, and the
// upload watchdog's time-out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "quorvane/inputs.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/concept_filter_refresher.h"
#include "quorvane_protocol/task/task_metrics.h"
#include "quorvane_protocol/task/watchdog.h"

namespace quorvane_protocol::task {

namespace {

// How long ffmpeg has to end after SIGTERM before its group is killed: a child that ignores the
// signal, or is blocked on a pipe nobody reads, must not hold a stop.
constexpr std::chrono::seconds kFfmpegTerminateGrace{3};

// The finisher threads still running, per owner. Never destroyed: a finisher may still run while
// the process exits.
struct Finishers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<const void*, int> running;
};

Finishers& finishers() {
  static Finishers* const instance = new Finishers();
  return *instance;
}

}  // namespace

void wait_for_tasks_stopped_without_waiting(const runner::BaseRunner* runner) noexcept {
  Finishers& f = finishers();
  std::unique_lock lock(f.mu);
  f.cv.wait(lock, [&] {
    const auto it = f.running.find(runner);
    return it == f.running.end() || it->second == 0;
  });
}

namespace {

void finisher_ended(const void* owner) noexcept {
  Finishers& f = finishers();
  std::lock_guard lock(f.mu);
  if (--f.running[owner] == 0) f.running.erase(owner);
  f.cv.notify_all();
}

}  // namespace

bool AutoAnnotationTask::claim_finisher() {
  const void* owner = runner_.owner;
  if (owner == nullptr || finisher_started_.exchange(true)) return false;
  Finishers& f = finishers();
  std::lock_guard lock(f.mu);
  ++f.running[owner];
  return true;
}

void AutoAnnotationTask::start_finisher() noexcept {
  const void* owner = runner_.owner;
  std::shared_ptr<AutoAnnotationTask> self = weak_from_this().lock();
  if (!self) {
    finisher_ended(owner);
    return;
  }
  try {
    // A daemon: nobody joins it; the owner waits for its count instead.
    runtime::Thread::spawn(
        "",
        [self, owner]() mutable {
          try {
            self->stop(true);
          } catch (const std::exception&) {
            self->logger_->exception("Finishing the stop of auto-annotation task %s failed", self->task_id_);
          }
          // Released before the count drops: the task's end is part of what the owner waits for.
          self.reset();
          finisher_ended(owner);
        },
        /*daemon=*/true);
  } catch (...) {
    // No thread: the stop stays as it was without waiting.
    self.reset();
    finisher_ended(owner);
  }
}

void AutoAnnotationTask::stop(bool wait, bool skip_wait_concept_filter_refresher) {
  stop_task(wait, skip_wait_concept_filter_refresher, nullptr);
}

bool AutoAnnotationTask::enter_parts_use(bool wait) {
  std::unique_lock lock(final_mu_);
  if (released_) {
    // Another thread may be giving the parts back right now: a waiting stop returns once it has.
    if (wait) final_cv_.wait(lock, [this] { return release_done_; });
    return false;
  }
  ++parts_users_;
  return true;
}

void AutoAnnotationTask::leave_parts_use() {
  {
    std::lock_guard lock(final_mu_);
    --parts_users_;
  }
  release_when_finished(/*cleanup_waited=*/false, /*task_thread_done=*/false);
}

void AutoAnnotationTask::stop_task(bool wait, bool skip_wait_concept_filter_refresher, const std::string* failure) {
  // The parts this stop uses stay until it has left; a task that has given them back is finished
  // and cleaned up, and has nothing left to stop.
  if (!enter_parts_use(wait)) return;
  const PartsUse use{this};
  // A stop without waiting leaves its waiting part to a finisher thread, which counts for the
  // owner from this moment: an owner's wait that comes while this stop still runs waits for it.
  struct FinishLater {
    AutoAnnotationTask* task;
    ~FinishLater() {
      if (task != nullptr) task->start_finisher();
    }
  } finish_later{!wait && claim_finisher() ? this : nullptr};
  bool report_failure = false;
  {
    // Under final_mu_, so that the run's final steps see either this stop or none, and start()
    // either launches before this stop (which then finds the child and the thread) or not at all.
    // A failure is this run's outcome only when nothing else has been: no stop before it, no
    // outcome notice of the run itself, no final steps (the run has ended its own way).
    std::lock_guard lock(final_mu_);
    report_failure = failure != nullptr && !stop_.is_set() && !outcome_claimed_ && !final_steps_begun_;
    stop_.set();
  }
  // The platform gets one call deadline, from now, for everything still to be sent: a waiting stop
  // against a platform that does not answer would otherwise pay a whole deadline for every pending
  // batch and for the last metrics, and a stop without waiting would leave the uploader threads
  // calling for as long. What is still pending when the deadline has passed is dropped.
  client_->cap_call_deadlines(std::chrono::system_clock::now() + client_->call_timeout());
  // A probe still running would hold start() for up to its time limit.
  probe_canceller_->cancel();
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
      // The refresher's own callback waits only until the task thread has reached its final
      // steps, which may be waiting for the refresher thread.
      const auto joined = [this, skip = skip_wait_concept_filter_refresher] {
        return skip ? final_steps_begun_ : run_ended_;
      };
      // The task thread reads ffmpeg's output to its end: an ffmpeg that does not end on SIGTERM
      // would hold it, and this stop, for ever.
      if (!final_cv_.wait_for(lock, kFfmpegTerminateGrace, joined) && ffmpeg_) ffmpeg_->kill();
      final_cv_.wait(lock, joined);
    }
    end_child_from_stop(wait);
  } catch (...) {
    error = std::current_exception();
  }
  _cleanup(wait, skip_wait_concept_filter_refresher);
  if (report_failure) {
    try {
      upload_failure_notice(*failure);
    } catch (const std::exception&) {
      logger_->exception("Reporting the failure of auto-annotation task %s failed", task_id_);
    }
  }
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
  std::lock_guard lock(pipe_mu_);
  ffmpeg_->terminate_within(kFfmpegTerminateGrace);
  pipe_drained_ = true;
}

void AutoAnnotationTask::drain_child_output() {
  std::lock_guard lock(pipe_mu_);
  if (pipe_drained_) return;
  // An ffmpeg that does not end on SIGTERM would keep writing for ever.
  if (!ffmpeg_->discard_stdout(kFfmpegTerminateGrace)) {
    ffmpeg_->kill();
    ffmpeg_->discard_stdout();
  }
  pipe_drained_ = true;
}

void AutoAnnotationTask::_cleanup(bool wait, bool skip_wait_concept_filter_refresher) {
  logger_->debug("Cleaning up auto-annotation task");
  concept_filter_refresher_->stop(wait && !skip_wait_concept_filter_refresher);
  watchdog_->stop(wait);
  executor_->shutdown(wait, !wait);
  // The last metrics upload ends by its call deadline (by the stop's, after a stop): a waiting
  // clean-up waits that long if need be, so the uploader thread never outlives it.
  metrics_uploader_->stop(wait, std::max<Duration>(std::chrono::seconds(10),
                                                   std::chrono::duration_cast<Duration>(client_->call_timeout())));
  if (wait) release_when_finished(/*cleanup_waited=*/true, /*task_thread_done=*/false);
}

void AutoAnnotationTask::release_when_finished(bool cleanup_waited, bool task_thread_done) {
  {
    std::lock_guard lock(final_mu_);
    cleanup_waited_ = cleanup_waited_ || cleanup_waited;
    task_thread_done_ = task_thread_done_ || task_thread_done;
    if (released_ || !cleanup_waited_ || (thread_.started() && !task_thread_done_) || parts_users_ > 0) return;
    released_ = true;
  }
  release_parts();
  {
    std::lock_guard lock(final_mu_);
    release_done_ = true;
  }
  final_cv_.notify_all();
}

void AutoAnnotationTask::release_parts() {
  // Nothing reads the pipe any more: the task thread is done with it, and every stop has left.
  if (ffmpeg_) ffmpeg_->release();
  // The uploads and the last metrics have been waited for; a metrics upload still under way after
  // its bounded wait holds the client, and keeps the channel until it ends.
  client_->close();
  // Moved out and destroyed in turn. The helpers' threads have ended, or hold what they still use
  // by shared ownership (the metrics uploader after its bounded wait, the refresher whose own
  // callback stopped the task, the watchdog whose handler did), so no thread is left on freed
  // memory.
  { auto released = std::move(concept_filter_refresher_); }
  { auto released = std::move(watchdog_); }
  { auto released = std::move(metrics_uploader_); }
  { auto released = std::move(frame_logger_); }
  { auto released = std::move(frame_drop_chance_controller_); }
  { auto released = std::move(metrics_collector_); }
  { auto released = std::move(executor_); }
  { auto released = std::move(concept_filter_); }
  { auto released = std::move(client_); }
  { auto released = std::move(ffmpeg_); }
  // No program reads the video any more: the gate's connections end with it.
  { auto released = std::move(credential_gate_); }
  { auto released = std::move(child_output_redactor_); }
  { auto released = std::move(random_); }
  // An ended thread keeps its stack until it is joined. The task thread is done with the task (the
  // caller may be that thread, at its very end), and nothing joins it: it goes on its own.
  thread_.detach();
  // The request's texts: a signed URL or a credential may be long.
  for (std::string* text : {&video_url_, &input_access_.url, &input_access_.withheld, &video_crossorigin_,
                            &authorization_value_, &input_id_, &model_version_id_, &identity_.input_id,
                            &identity_.task_id, &identity_.model_version_id}) {
    std::string().swap(*text);
  }
}

void AutoAnnotationTask::_watchdog_timeout() {
  const std::string interval = runtime::format_timedelta(settings_.FRAME_DELAY_STOP);
  logger_->error("stopping auto-annotation task due to not uploading a batch for %s", interval);
  const std::string failure = "Auto-annotation task stopped due to not uploading a batch for " + interval + ".";
  stop_task(/*wait=*/false, /*skip_wait_concept_filter_refresher=*/false, &failure);
}

}  // namespace quorvane_protocol::task
