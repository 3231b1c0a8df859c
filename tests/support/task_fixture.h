// Building blocks for tests of the auto-annotation task: a valid request, a model stand-in, short
// clips made by the real ffmpeg, and settings that read local files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/api/auto_annotation.pb.h"
#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/task/auto_annotation_task.h"

namespace quorvane_test {

// A request that passes every check: task "abc", one video input, one task concept "cat" (tags and
// boxes, scores in [0, 1], always active), user "u1", app "app1", input "in-1", model version
// "mv-1", credential "secret-pat".
quorvane::api::AutoAnnotationRequest valid_task_request(const std::string& task_id = "abc",
                                                        const std::string& video_url = "https://example.com/v.mp4");

// The default settings with local files allowed and no ffmpeg chatter.
quorvane_protocol::task::AutoAnnotationTaskSettings local_file_settings();

// A model output with status SUCCESS and one output whose data holds `concepts` (id, score).
quorvane::api::RunnerItemOutput concepts_output(const std::vector<std::pair<std::string, float>>& concepts);
// A model output with status FAILURE.
quorvane::api::RunnerItemOutput failure_output(const std::string& description = "model broke");

// A model stand-in: answers every frame with `answer` and records the items it was given. Safe to
// use from several threads. A closed gate holds every call until it is opened.
class FakeModel {
 public:
  using Answer = std::function<quorvane::api::RunnerItemOutput(const quorvane::api::RunnerItem&)>;
  explicit FakeModel(Answer answer);

  // The runner view a task is created with; it refers to this model, which must outlive the task.
  quorvane_protocol::task::AutoAnnotationTaskRunner runner();

  // Replaces the answer for later calls.
  void set_answer(Answer answer);

  size_t calls() const;
  std::vector<quorvane::api::RunnerItem> items() const;
  // Blocks until `n` calls have begun, or until `ended` (when given) holds: whatever shows that no
  // more calls can come (the task is done, say), looked at every few milliseconds. True when the
  // calls began. No time limit of its own: how long the calls take to come is the machine's
  // speed, and a wait that can never end is the test program's time-out.
  bool wait_for_calls(size_t n, const std::function<bool()>& ended = nullptr) const;
  void close_gate();
  void open_gate();

 private:
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<quorvane::api::RunnerItem> items_;
  bool gate_open_ = true;
};

// A clip of `frames` frames at `rate` frames per second made by ffmpeg's test source, in a
// temporary directory that lives until the process ends. Returns its path.
std::string make_test_clip(int frames, int rate = 10, const std::string& extension = "mp4");

// The number of threads of this process.
size_t thread_count();

// The children of this process that have not been reaped (zombies included), in no order.
std::vector<pid_t> child_pids();

// Waits until `condition` holds, checking every few milliseconds; true once it does. Without a
// `limit` it waits as long as that takes: what it waits for (a probe, ffmpeg's start, a frame
// through the model) takes as long as the machine makes it, and a wait that never ends is the
// test program's time-out. With a `limit`, false once the limit has passed.
bool wait_until(const std::function<bool()>& condition,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quorvane_test
