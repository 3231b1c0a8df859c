// How much the auto-annotation task adds to ffmpeg's own work on a video.
//
// One clip is made first: ffmpeg's test source, 1280x720 at 30 fps for 30 s (900 frames, H.264 in
// MP4). Then, in interleaved rounds (the order of the two flips every round, so drifts of a loaded
// machine hit both alike):
//   (a) ffmpeg alone: the very command line the task launches (the same settings, input, stream,
//       JPEG-in-NUT output to its standard output), with standard output on /dev/null;
//   (b) the task pipeline: a task built as the runner builds it, with a model that returns nothing,
//       uploading its notices and metrics to a fake platform on 127.0.0.1; timed from start() (the
//       probe, the launch of ffmpeg) until the task is done (every frame demultiplexed and predicted,
//       the uploads finished, ffmpeg reaped, the helpers shut down).
// Frames per second are the clip's frames over each run's wall time; the ratio is the pipeline's
// rate over ffmpeg's in the same round. Each round also shows when the task's start() returned
// (the probe is a whole ffprobe run, which ffmpeg alone does not pay) and when the model saw the
// first and the last frame. The last line gives the ratio's median, minimum and maximum.
//
//   video_task_bench [rounds, default 5]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/ffmpeg_command.h"
#include "tests/support/fake_platform.h"
#include "tests/support/task_fixture.h"

extern char** environ;

namespace {

namespace api = quorvane::api;
using quorvane_protocol::task::AutoAnnotationTask;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 30;
constexpr int kSeconds = 30;
constexpr int kFrames = kRate * kSeconds;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `args` (looked up in PATH) with its standard input and output on /dev/null and its standard
// error inherited; returns its exit status, or -1 when it could not run or ended by a signal.
int run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The clip, in a directory of its own that is removed at exit.
class Clip {
 public:
  Clip() {
    dir_ = (std::filesystem::temp_directory_path() / "video-task-bench-XXXXXX").string();
    if (!::mkdtemp(dir_.data())) throw std::runtime_error("mkdtemp failed");
    path_ = dir_ + "/clip.mp4";
    const std::string source = "testsrc=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                               ":rate=" + std::to_string(kRate);
    if (run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-t",
                     std::to_string(kSeconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                     path_}) != 0) {
      throw std::runtime_error("ffmpeg could not make " + path_);
    }
  }
  ~Clip() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

struct Stats {
  double median, min, max;
};

Stats stats_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Where one run of the task pipeline spent its time, in seconds from the call of start().
struct TaskRun {
  int frames = 0;         // frames the model was given
  double started = 0;     // start() returned: the probe ran and ffmpeg was launched
  double first_frame = 0;
  double last_frame = 0;
  double done = 0;        // the task is done: uploads finished, ffmpeg reaped, helpers shut down
};

TaskRun run_task(const std::string& clip, const quorvane_protocol::task::AutoAnnotationTaskSettings& settings,
                 const std::string& platform_base, int round) {
  std::atomic<int> predicted{0};
  // Written by the task thread only; read after the task is done.
  Clock::time_point first_frame;
  Clock::time_point last_frame;
  quorvane_protocol::task::AutoAnnotationTaskRunner runner;
  runner.logger = quorvane::shared_logger();
  runner.runner_item_predict = [&](const api::RunnerItem&) {
    last_frame = Clock::now();
    if (predicted++ == 0) first_frame = last_frame;
    api::RunnerItemOutput nothing;
    nothing.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
    return nothing;
  };
  quorvane_protocol::task::AutoAnnotationTaskOptions options;
  options.settings = settings;
  options.client_options.base = platform_base;
  const std::string task_id = "bench" + std::to_string(round);
  auto task = AutoAnnotationTask::create("task-" + task_id + "-1", quorvane_test::valid_task_request(task_id, clip),
                                         runner, options);
  const Clock::time_point start = Clock::now();
  task->start();
  TaskRun run;
  run.started = seconds_since(start);
  while (!task->is_done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.done = seconds_since(start);
  task->stop(true);
  run.frames = predicted.load();
  if (run.frames > 0) {
    run.first_frame = std::chrono::duration<double>(first_frame - start).count();
    run.last_frame = std::chrono::duration<double>(last_frame - start).count();
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: video_task_bench [rounds, default 5]\n");
    return 2;
  }
  // The task's own lines would only slow both sides' terminal alike; warnings still show.
  quorvane::set_log_level(quorvane::LogLevel::kWarning);

  const Clock::time_point made = Clock::now();
  const Clip clip;
  std::printf("clip: testsrc %dx%d, %d fps, %d s (%d frames, H.264), made in %.1f s\n", kWidth, kHeight, kRate,
              kSeconds, kFrames, seconds_since(made));

  // The process's task settings, except that the clip is a local file.
  quorvane_protocol::task::AutoAnnotationTaskSettings settings = quorvane_protocol::task::auto_annotation_task_settings();
  settings.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
  std::vector<std::string> ffmpeg_alone =
      quorvane_protocol::task::build_ffmpeg_args(settings, clip.path(), std::nullopt, 0, 0,
                                                 quorvane_protocol::task::ffmpeg_timing(settings, false, "", 0.0, 0.0, 0));
  std::printf("ffmpeg alone: %s >/dev/null\n", quorvane_protocol::task::loggable_command_line(ffmpeg_alone).c_str());

  quorvane::testing::FakePlatform platform;
  std::vector<double> ffmpeg_fps, task_fps, ratios, starts;
  for (int round = 0; round < rounds; ++round) {
    double ffmpeg_seconds = 0;
    TaskRun task;
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        const Clock::time_point start = Clock::now();
        if (run_quietly(ffmpeg_alone) != 0) {
          std::fprintf(stderr, "video_task_bench: ffmpeg alone failed\n");
          return 1;
        }
        ffmpeg_seconds = seconds_since(start);
      } else {
        task = run_task(clip.path(), settings, platform.base(), round);
      }
    }
    if (task.frames != kFrames) {
      std::fprintf(stderr, "video_task_bench: the model was given %d frames, not %d\n", task.frames, kFrames);
      return 1;
    }
    ffmpeg_fps.push_back(kFrames / ffmpeg_seconds);
    task_fps.push_back(kFrames / task.done);
    ratios.push_back(task_fps.back() / ffmpeg_fps.back());
    starts.push_back(task.started);
    std::printf("round %d: ffmpeg alone %.2f s (%.1f fps), task pipeline %.2f s (%.1f fps), ratio %.3f\n"
                "         task: start() returned at %.3f s, frames from %.3f s to %.3f s, done at %.3f s\n",
                round + 1, ffmpeg_seconds, ffmpeg_fps.back(), task.done, task_fps.back(), ratios.back(), task.started,
                task.first_frame, task.last_frame, task.done);
    std::fflush(stdout);
  }
  const Stats f = stats_of(ffmpeg_fps);
  const Stats t = stats_of(task_fps);
  const Stats r = stats_of(ratios);
  const Stats s = stats_of(starts);
  std::printf("ffmpeg alone fps:  median %.1f, min %.1f, max %.1f\n", f.median, f.min, f.max);
  std::printf("task pipeline fps: median %.1f, min %.1f, max %.1f\n", t.median, t.min, t.max);
  std::printf("task start() (ffprobe's probe, ffmpeg's launch): median %.3f s, min %.3f s, max %.3f s\n", s.median,
              s.min, s.max);
  std::printf("task pipeline / ffmpeg alone: median %.3f, min %.3f, max %.3f (%d rounds)\n", r.median, r.min, r.max,
              rounds);
  return 0;
}
