// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The video auto-annotation task that the runner starts for auto-annotation work items: it probes
// the video, reads JPEG frames from an ffmpeg child, paces live streams, predicts every frame through
// the runner's model, keeps what the task's concept filter admits, and uploads the annotations in
// batches with notices about its state and periodic metrics.
//
// The task's parts live beside it: its settings (settings.h), the ffmpeg command line
// (ffmpeg_command.h), the video packets it reads (nut_demuxer.h), the annotation records
// (annotations.h) and what it uses of the runner (runner_view.h). Its methods are defined by what
// they do: construction.cc, start.cc, frame_reading.cc, run.cc, upload.cc and stop.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/api/auto_annotation.pb.h"
#include "quorvane/api/resources.pb.h"
#include "quorvane/api/runner.pb.h"
#include "quorvane/client.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/event.h"
#include "quorvane_protocol/runtime/generator.h"
#include "quorvane_protocol/runtime/thread.h"
#include "quorvane_protocol/task/annotations.h"
#include "quorvane_protocol/task/ffmpeg_command.h"
#include "quorvane_protocol/task/picture_coverage.h"
#include "quorvane_protocol/task/runner_view.h"
#include "quorvane_protocol/task/settings.h"
#include "quorvane_protocol/task/task_interface.h"
#include "quorvane_protocol/task/task_logger.h"
#include "quorvane_protocol/task/time_types.h"
#include "quorvane_protocol/task/batcher.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "quorvane_protocol/task/credential_scope.h"
#include "quorvane_protocol/task/thread_pool_executor_limited_deque.h"

namespace quorvane {
class Inputs;
}

namespace quorvane_protocol::task {
class VideoMetadata;
class Watchdog;
}  // namespace quorvane_protocol::task

namespace quorvane_protocol::task {
class ConceptFilter;
class ConceptFilterRefresher;
class FrameDropChanceController;
class MetricsCollector;
class MetricsUploader;
}  // namespace quorvane_protocol::task

namespace quorvane_protocol::task {

class VideoPacketSource;
class FfmpegReport;
struct FfmpegReportFacts;

// How a task is built beyond its request: settings, the client's further options, and the seams
// that tests drive.
struct AutoAnnotationTaskOptions {
  // nullopt: the process's settings (auto_annotation_task_settings()).
  std::optional<AutoAnnotationTaskSettings> settings;
  // Further options of the task's platform client (its API base, a stub factory). The task sets
  // user_id, app_id and pat from the request, and gives the client a connection of its own.
  quorvane::ClientOptions client_options;
  // Monotonic time for pacing, batching and latencies, UTC time for the concept filter and the
  // metrics windows, and the waits of the background threads. Null: the real clock.
  std::shared_ptr<runtime::Clock> clock;
  // Uniform numbers in [0, 1) for the drop decisions of live streams. Empty: a generator of the
  // task's own, seeded at random.
  std::function<double()> random;
};

// One running auto-annotation job: one video, one model version, one set of task concepts.
//
// Life: create() validates the request and builds the helpers (only the upload executor's
// dispatcher thread runs); start() probes the video, launches ffmpeg and the task thread and
// answers the work item; the task thread runs until the stream ends or a stop ends the child, and
// then is_done() answers true. Owned by std::shared_ptr: the task thread and the upload jobs hold
// the task while they run. A finished task that has been cleaned up keeps only what its owner's
// map asks of it (its item id, is_done(), a stop that does nothing): see stop().
//
// Thread-safety: item_id(), is_done(), refresh() and stop() are safe from any thread at any time,
// also concurrently. create() and start() run once, on one thread, before the task is shared.
// The members with a leading underscore are the task's own steps, public so that tests can drive
// them; they run on the threads their comments name. Tests read the task's state through
// auto_annotation_task_testing.h.
class AutoAnnotationTask final : public AutoAnnotationTaskInterface,
                                 public std::enable_shared_from_this<AutoAnnotationTask> {
 public:
  using AnnotationBatch = std::vector<quorvane::api::Annotation>;
  using UploadExecutor = task::ThreadPoolExecutorLimitedDeque<AnnotationBatch>;

  // The run's batcher, shared by the task thread and the refresher thread (through the
  // "task-inactive" notice): every use holds `mu`, so the repeat check of a notice and its add act
  // as one step, and a release and its submission stay in order.
  struct RunBatcher {
    RunBatcher(int64_t batch_size, Duration max_interval, task::MonotonicSecondsFn clock);
    std::mutex mu;
    task::Batcher<quorvane::api::Annotation> batcher;
  };

  // A frame handed out by _read_frames: its time in the stream and its JPEG bytes (empty for a
  // frame skipped because processing lags).
  struct Frame {
    Duration frame_time;
    std::string data;
  };

  // Builds a task for the work item `item_id` carrying `request`, run for `runner`. Checks, in
  // order, and throws the first that fails: the item id (ValueError of
  // extract_task_id_from_runner_item_id), the task id against request.task.id (ValueError
  // "Mismatched task ID in auto annotation request. ..."), exactly one input (ValueError), a video
  // URL (ValueError), the task concepts (NotImplementedError / ValueError of the concept filter,
  // then ValueError "At least one task concept must be provided"), the refresh interval (ValueError
  // of the refresher), user id and app id (ValueError), the client's construction (its error; a
  // credential outside printable ASCII or longer than quorvane::kMaxCredentialBytes is a ValueError
  // that does not show it), the input source type (NotImplementedError "Input source type N not
  // supported."), the input id (ValueError), the workers (std::out_of_range for none, then
  // ValueError for an empty model version id), the upload queue size (ValueError "max_queue_size
  // must be greater than 0"), the metrics interval (ValueError of the uploader), and
  // FRAME_DELAY_STOP (ValueError "interval must be greater than 0"). A failed construction leaves
  // no thread behind. Logs nothing. Returns the new task, idle and owned by the caller.
  static std::shared_ptr<AutoAnnotationTask> create(std::string item_id,
                                                    const quorvane::api::AutoAnnotationRequest& request,
                                                    AutoAnnotationTaskRunner runner,
                                                    AutoAnnotationTaskOptions options = {});

  // Releases what the task still holds: an ffmpeg child still running is killed and reaped.
  ~AutoAnnotationTask() override;

  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // ---- what the runner calls --------------------------------------------------------------------

  // The id of the work item the task was created with. Never changes.
  const std::string& item_id() const noexcept override { return item_id_; }

  // True once the task thread has run its final steps (after a normal end, a failure or a stop).
  bool is_done() const noexcept override { return done_.is_set(); }

  // Finds out where reading the video leads when its credential is asked for (decide_input_access,
  // blocking up to the probe's time limit), probes the video (blocking up to that limit again),
  // configures a live stream or a fixed-size video, launches ffmpeg and starts the task thread. Returns an output with status
  // SUCCESS and "Auto-annotation task started.". Throws RuntimeError "Auto-annotation task was
  // already started." on a second call (touching nothing), CancelledError "Auto-annotation task was
  // stopped before it started." when a stop came first (from any thread; a stop during the probe
  // kills the probe at once, and nothing is launched after a stop), RuntimeError when the demuxing
  // library is missing, ValueError "Video input has no video stream." when the probe finds none
  // (audio alone; ffmpeg is not launched), NotImplementedError "Video input is a DASH manifest of N
  // periods: its later periods cannot be read." for a DASH manifest of more than one period (its
  // manifest is read once more to tell), and the errors of the probe, the set-up, the launch and
  // the thread start; after such a failure the upload executor is shut down and a launched child
  // killed and reaped. libavformat's log lines on the task thread go to the task's logger.
  quorvane::api::RunnerItemOutput start() override;

  // Does nothing: a further work item of a running task changes nothing.
  void refresh(const std::string& item_id, const quorvane::api::AutoAnnotationRequest& request) override;

  // Asks the task to stop: gives every platform call of the task one call deadline from now to end
  // (a batch whose upload would start after that is dropped as a stop drops it, and counted as
  // failed), ends an activation wait at once (no notice follows it), ends the ffmpeg child (SIGTERM
  // with `wait`, SIGKILL without), with
  // `wait` waits for the task thread (only until it has begun its final steps when
  // `skip_wait_concept_filter_refresher` is set, which is how the refresher's own callback calls
  // it) and drains the child's output, waits for the child to exit, then shuts the helpers down,
  // waiting for them with `wait` (for the refresher only without the skip). An error of ending the
  // child or of the wait reaches the caller after the clean-up has run. Without `wait` it never
  // blocks on the task thread, the pipe or an upload; for a task with an owner, a thread of the
  // task's own then finishes the waiting part (the joins, the last uploads, bounded by the call
  // deadline) and the owner's wait_for_tasks_stopped_without_waiting waits for it. Safe to repeat.
  // A stop is quiet: the platform hears nothing of it (the watchdog's stop is the exception, see
  // _watchdog_timeout).
  // A finished task holds nothing it no longer needs: once a waiting clean-up (the run's own final
  // steps, or a waiting stop) has ended, the task thread is done and no stop is under way, the
  // child, the client and its connection, the helpers, the redactor and the request's texts are
  // given back, so a runner that keeps its finished tasks keeps a small shell of each (a stop
  // during start() leaves them to the start's end). A stop of such a task has nothing to do: it
  // returns at once, a waiting one once the parts are back (another thread may be giving them
  // back).
  void stop(bool wait, bool skip_wait_concept_filter_refresher = false) override;

  // ---- the task's own steps ---------------------------------------------------------------------

  // Sets the live or fixed-size configuration from the probe's result (start(), before launch):
  // live when the probe reports no duration (-1.0) or one of zero or less.
  // Throws the frame-drop-chance controller's ValueError for an upload queue it refuses.
  void _setup_based_on_video_metadata(const task::VideoMetadata& video_metadata);

  // The task thread's body: activation wait, frame loop, end of stream, final steps. Handles the
  // errors of the run itself: a failure unless a stop has begun, which ends the run quietly (a
  // debug line, no "task-failed"); an error of the "task-failed" notice or of the final steps ends
  // the thread after the final steps. A fixed-size video whose picture did not all arrive although
  // ffmpeg exited with 0 (a transfer cut short, playlist segments that ffmpeg could not open, holes
  // between frames, a playlist's clock that went back unannounced) is a failure naming what is
  // missing (see picture_not_delivered).
  void _run(int fd);

  // The paced frames of `container` (task thread). Ends at the end of the stream or after the stop
  // for excessive delay; errors of the source propagate.
  runtime::Generator<Frame> _read_frames(VideoPacketSource& container);

  // Sends one JPEG frame to the model and returns its output unchanged (task thread).
  quorvane::api::RunnerItemOutput _predict_frame(const std::string& image_data);

  // make_annotations with this task's identity and logger.
  AnnotationBatch _make_annotations(std::optional<Duration> frame_time,
                                    quorvane::api::Data* frame_data = nullptr,
                                    const AnnotationMetadata* metadata = nullptr);

  // Adds the notice annotation unless the last pending annotation is the same notice, then
  // submits what the batcher releases. Throws RuntimeError "Cannot submit new work after shutdown"
  // once the upload executor has been shut down.
  void _send_notice(std::optional<Duration> frame_time, const std::string& notice, RunBatcher& batcher,
                    bool force = false, const AnnotationMetadata* additional_metadata = nullptr);

  // Submits every batch the batcher releases (all pending ones with `force`) to the upload
  // executor. Throws as _send_notice.
  void _async_upload_annotations(RunBatcher& batcher, bool force = false);

  // The upload job of one batch (upload worker). After a stop whose time for the platform has run
  // out the batch is dropped instead of sent.
  void _upload(const AnnotationBatch& annotations);

  // Sends "task-inactive" with its details and, with `stop`, stops the task (task thread through
  // the activation wait, refresher thread through the inactive callback).
  void _on_task_inactive(RunBatcher& batcher, bool stop);

  // The upload executor's callbacks.
  void _on_upload_queue_full_block(const AnnotationBatch& annotations);
  void _on_upload_queue_full_drop(const AnnotationBatch& annotations);

  // Shuts the helpers down (refresher, watchdog, upload executor, metrics uploader). With `wait`,
  // waits for the metrics uploader's last upload for 10 s or the client's call deadline, whichever
  // is longer (the upload itself ends by its deadline).
  void _cleanup(bool wait, bool skip_wait_concept_filter_refresher = false);

  // The watchdog's reaction to no upload returning for FRAME_DELAY_STOP (watchdog thread): logs,
  // then stops without waiting. Unlike the other stops it is a failure of the run: unless the run
  // has already sent its outcome, begun its final steps or been stopped, the platform gets one
  // "task-failed" naming the time-out, uploaded on this thread once the stop has shut the upload
  // executor down and the upload under way has ended (within the stop's call deadline).
  void _watchdog_timeout();

 private:
  friend struct AutoAnnotationTaskTesting;
  struct Key {};

 public:
  // Reads and checks the request and settings and sets up the task's own state; create() builds
  // the helpers after it. Use create().
  AutoAnnotationTask(Key, std::string item_id, const quorvane::api::AutoAnnotationRequest& request,
                     AutoAnnotationTaskRunner runner, AutoAnnotationTaskOptions options);

 private:
  // Builds the helpers (filter, loggers, uploads, metrics), whose callbacks need the task's weak
  // self.
  void build_helpers();
  // Launches ffmpeg, with its report read into ffmpeg_report_ (set before), and the task thread,
  // unless a stop came first (then throws RuntimeError).
  void launch(const std::vector<std::string>& args);
  // stop(); with `failure`, a stop that fails the run and reports it (see _watchdog_timeout).
  void stop_task(bool wait, bool skip_wait_concept_filter_refresher, const std::string* failure);
  // Counts a stop under way, which uses the parts from outside the task thread; false (nothing
  // counted) when the task has given its parts back, and then the stop has nothing to do. With
  // `wait`, returns false only once the parts are back, also when another thread is giving them
  // back now.
  bool enter_parts_use(bool wait);
  // Ends what enter_parts_use() counted, and gives the parts back when the task is finished.
  void leave_parts_use();
  // Ends a counted use when it goes out of scope.
  struct PartsUse {
    AutoAnnotationTask* task;
    ~PartsUse() { task->leave_parts_use(); }
  };
  // Marks the run's outcome ("task-completed" or "task-failed") as about to be sent, unless a stop
  // came first (false). A watchdog stop after it reports nothing.
  bool claim_outcome();
  // Uploads "task-failed" with `reason` on the calling thread, once the upload executor (shut
  // down by a stop) has no upload under way (stop's thread).
  void upload_failure_notice(const std::string& reason);
  // The failure text when the picture of a fixed-size video did not all arrive, nullopt when it did
  // (task thread, after the frame loop, once ffmpeg has exited with 0). In this order:
  // - ffmpeg could not open segments of the playlist: the text names each span of the expected
  //   picture that no frame covered (its start, the widest gaps between frames, its end), or says
  //   that the spans are unknown;
  // - a playlist's clock went back more often than the playlist has #EXT-X-DISCONTINUITY tags: its
  //   source sent other bytes than the ones named;
  // - holes_in_picture() found gaps: the text names them, and a cut transfer as their cause;
  // - picture_ended_early();
  // - a transfer ended before its declared length: the text names where the frames end and the
  //   bytes that arrived.
  // Times in the text count from the picture's start. Throws CancelledError when a stop ends a
  // question to ffprobe.
  std::optional<std::string> picture_not_delivered();
  // The gaps between frames inside the expected picture that are holes: wider than the frames'
  // usual spacing (their median interval) plus the larger of 1 s and nine times it (one time it
  // with sampling), and, for an input that is one file, where ffprobe finds picture inside the gap
  // (none after a restart of the clock, `clock_went_back`, whose mended times say not where).
  // Earliest first.
  std::vector<PictureSpan> holes_in_picture(bool clock_went_back);
  // The failure text when the last frame ends more than max(2 s, 2 % of the span's duration)
  // before the probed end of the expected picture and ffprobe, asked about the input's end
  // (probe_picture_after), does not find the last frame received to be the picture's last (a last
  // frame shown for long is no cut); its cause is ffmpeg's for a playlist none of whose transfers
  // was cut (`facts`), the source's otherwise. Nullopt when the picture reached its end.
  std::optional<std::string> picture_ended_early(const FfmpegReportFacts& facts);
  // _send_notice; with `unless_stopped` the notice is queued only while no stop has begun. Returns
  // whether it was queued.
  bool send_notice(std::optional<Duration> frame_time, const std::string& notice, RunBatcher& batcher,
                   bool force, const AnnotationMetadata* additional_metadata, bool unless_stopped);
  // When a stop has begun, `error` is one of its effects (a killed child's cut stream, an upload
  // refused by the shut-down executor): logs it at debug level and returns true. False otherwise.
  bool stopped_quietly(const std::exception& error);
  // For a DASH input (`format_name` as the probe tells it): reads its manifest (with `api_key` as
  // the probe sends it) and throws NotImplementedError when it has more than one period, the errors
  // of read_manifest_text when it cannot be read (start()).
  void throw_if_dash_of_periods(const std::string& format_name, const std::string& api_key);
  // Activation wait, frame loop and end-of-stream steps of _run.
  void run_active(int fd, const std::shared_ptr<RunBatcher>& batcher);
  void frame_step(const Frame& frame, RunBatcher& batcher, bool& attempted, bool& succeeded,
                  bool& submitted);
  // Submits the released batches; the caller holds batcher.mu.
  void drain_batcher(RunBatcher& batcher, bool force);
  // The final steps of _run.
  void final_steps();
  // Ends the child as the run's final steps do: terminate, drain, wait.
  void end_child_from_task_thread();
  // Throws RuntimeError naming ffmpeg's exit status and its last error lines when ffmpeg has
  // closed its output `fd` and ended with a status other than 0 (a signal included), unless a stop
  // was requested. Returns at once while ffmpeg still holds its output open (task thread).
  void throw_if_ffmpeg_failed(int fd);
  // A stop's end of the ffmpeg child, once it has been told to end: reads what it still writes when
  // `wait` and no one else reads its pipe, then reaps it.
  void end_child_from_stop(bool wait);
  // For a stop without waiting: counts a finisher for the owner, once per task. Returns whether it
  // did (false without an owner or when one was counted before); start_finisher() must follow.
  bool claim_finisher();
  // Lets a thread of its own run the waiting stop, and drops the owner's count when done (at once
  // when no thread can be made).
  void start_finisher() noexcept;
  // Reads and discards what is left of the child's output and closes the pipe, once; kills the
  // child when it still writes after a grace.
  void drain_child_output();
  // Notes that a waiting clean-up has ended (`cleanup_waited`) or that the task thread is done with
  // the child's pipe and the client (`task_thread_done`). Once both hold (the first alone for a
  // task whose thread never started) and no stop or start is under way, gives back, once, what a
  // finished task would otherwise keep while the runner keeps it (release_parts()).
  void release_when_finished(bool cleanup_waited, bool task_thread_done);
  // Gives back the child (its pipes, pidfd and capture), the client and its connection, the
  // helpers, the redactor, the drop-chance generator, the request's texts and the task thread's
  // stack (the thread is detached; it has run its final steps). Only once nothing can
  // use them any more: the task thread is done, the helpers' threads have been waited for (or hold
  // what they use by shared ownership) and no stop or start is under way.
  void release_parts();
  Duration monotonic_now() const;
  double random_unit();

  // Identity and request data (constructor values; never change).
  const std::string item_id_;
  std::string task_id_;
  AutoAnnotationTaskSettings settings_;
  std::shared_ptr<runtime::Clock> clock_;
  std::function<double()> random_;
  std::shared_ptr<task::Logger> logger_;
  std::string video_url_;
  std::string video_crossorigin_;
  std::string authorization_value_;  // a credential: never logged
  // Hides the credential and the video URL's secrets in what ffprobe and ffmpeg write.
  std::shared_ptr<const redaction::Redactor> child_output_redactor_;
  AutoAnnotationTaskRunner runner_;
  std::shared_ptr<task::ConceptFilter> concept_filter_;
  std::unique_ptr<task::ConceptFilterRefresher> concept_filter_refresher_;
  std::shared_ptr<quorvane::Inputs> client_;
  std::string input_id_;
  std::string model_version_id_;
  int64_t sample_ms_ = 0;
  AnnotationIdentity identity_;

  // Helpers built by build_helpers().
  std::shared_ptr<UploadExecutor> executor_;
  std::shared_ptr<task::MetricsCollector> metrics_collector_;
  std::unique_ptr<task::MetricsUploader> metrics_uploader_;
  std::unique_ptr<task::FrameLogger> frame_logger_;
  std::unique_ptr<task::Watchdog> watchdog_;

  // Written by start() before the task thread runs; read-only afterwards.
  std::shared_ptr<task::FrameDropChanceController> frame_drop_chance_controller_;
  bool is_livestream_ = false;
  std::unique_ptr<runtime::ChildProcess> ffmpeg_;
  runtime::Thread thread_;

  // The span of the picture that ffmpeg is expected to deliver whole, as the probe reported the
  // chosen stream's own start and duration, and the stream's index (start(), before the task
  // thread runs; read-only afterwards); nullopt for a live stream, for a span the probe does not
  // tell, and when the operator's ffmpeg options may end or shift the picture.
  struct ExpectedPicture {
    Duration start{0};
    Duration duration{0};
    int64_t stream_index = 0;
  };
  std::optional<ExpectedPicture> expected_picture_;
  // How ffmpeg times its output, and how a packet's time is taken back to the input's own
  // (ffmpeg_timing; start(), before the task thread runs).
  FfmpegTiming ffmpeg_timing_;
  // The URL ffprobe and ffmpeg read and whether the credential goes with them (start(), before the
  // task thread runs; see credential_scope.h).
  InputAccess input_access_;
  // The gate every request that carries the credential goes through, while the credential goes
  // (start(), before ffprobe runs; held until the task's parts are released: later probes read
  // through it too). Shared with other tasks that read from the same origin with the same key.
  std::shared_ptr<CredentialGate> credential_gate_;
  // The input is a playlist (HLS or DASH): its picture runs on through its segments, and its clock
  // goes back only where it says so (start(), before the task thread runs).
  bool playlist_input_ = false;
  // What ffmpeg's report tells of its reading (start(), before ffmpeg runs: its report's capture
  // thread fills it, the task thread reads it once ffmpeg has ended).
  std::shared_ptr<FfmpegReport> ffmpeg_report_;

  // Whether the run has warned about a dropped non-finite box, and about a dropped corrupt packet
  // (task thread only).
  bool non_finite_box_warned_ = false;
  bool corrupt_packet_warned_ = false;
  // The times of the packets read (task thread only).
  PictureCoverage coverage_;

  // Cross-thread signals.
  runtime::Event stop_;
  runtime::Event done_;
  runtime::Event at_least_one_prediction_uploaded_;

  // Who ends the child when a stop meets the run's final steps. Guarded by final_mu_: stop_ is set,
  // and read by the final steps, by launch() and by the notices that must not follow a stop, under
  // it, so exactly one side ends the child and nothing is launched or announced after a stop.
  // Taken after a batcher's lock, never before.
  std::mutex final_mu_;
  std::condition_variable final_cv_;
  bool start_called_ = false;
  bool final_steps_begun_ = false;   // the task thread has reached its final steps
  bool child_ended_by_task_ = false;  // ... and found no stop requested, so it ends the child
  bool run_ended_ = false;           // the task thread's body has returned
  bool task_thread_done_ = false;    // ... or is past its final steps
  bool cleanup_waited_ = false;      // a waiting clean-up has ended
  bool outcome_claimed_ = false;     // the run is sending "task-completed" or "task-failed"
  int parts_users_ = 0;              // stops and a start under way (enter_parts_use())
  bool released_ = false;            // release_when_finished() is giving the parts back
  bool release_done_ = false;        // ... and has given them back

  // Whether a stop without waiting has handed the rest of the stop to a finisher thread.
  std::atomic<bool> finisher_started_{false};

  // Serialises the draining of the child's output between concurrent stops.
  std::mutex pipe_mu_;
  bool pipe_drained_ = false;

  // A stop that comes while start() probes the video ends the probe through this.
  const std::shared_ptr<runtime::ChildCanceller> probe_canceller_ = std::make_shared<runtime::ChildCanceller>();
};

}  // namespace quorvane_protocol::task

// The task's public name, where a model author's program finds it beside the runner.
namespace quorvane_protocol {
using task::AutoAnnotationTask;
}  // namespace quorvane_protocol
