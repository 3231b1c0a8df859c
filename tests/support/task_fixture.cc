/*
 * Helpers for tests of the auto-annotation task: builders for a request and for model outputs, a
 * FakeModel whose runner callback records each item and can be held at a gate, ffmpeg-made clips
 * kept in one temporary directory per process, counts of threads and children read from /proc, and
 * a polling wait. The runner's callback, wait_for_calls and the gate methods share mu_ and cv_.
 * Each call records its item and notifies before it waits on the gate, so a waiter counts a call
 * as begun even while the gate holds it.
 */
#include "tests/support/task_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_test {

namespace api = quorvane::api;

api::AutoAnnotationRequest valid_task_request(const std::string& task_id, const std::string& video_url) {
  api::AutoAnnotationRequest request;
  api::Task* task = request.mutable_task();
  task->set_id(task_id);
  task->set_user_id("u1");
  task->set_app_id("app1");
  api::TaskConcept* concept_ = task->add_concepts();
  concept_->mutable_concept_()->set_id("cat");
  concept_->mutable_concept_()->set_value(1.0f);
  auto* config = concept_->mutable_auto_annotation_config();
  config->set_annotation_data_types(api::TAG | api::BOUNDING_BOX);
  config->set_status_code(api::ANNOTATION_SUCCESS);
  config->mutable_threshold_range()->set_lower(0.0f);
  config->mutable_threshold_range()->set_upper(1.0f);
  // Both ends of [0, 1] are inclusive, so any score passes the threshold.
  config->mutable_threshold_range()->set_is_lower_inclusive(true);
  config->mutable_threshold_range()->set_is_upper_inclusive(true);
  task->mutable_input_source()->set_type(api::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("in-1");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv-1");
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(video_url);
  request.set_authorization_value("secret-pat");
  return request;
}

quorvane_protocol::task::AutoAnnotationTaskSettings local_file_settings() {
  quorvane_protocol::task::AutoAnnotationTaskSettings settings;
  settings.FFMPEG_PROTOCOL_WHITELIST = "file,pipe";
  settings.FFMPEG_GLOBAL_ARGS = {"-loglevel", "error"};
  return settings;
}

api::RunnerItemOutput concepts_output(const std::vector<std::pair<std::string, float>>& concepts) {
  api::RunnerItemOutput output;
  auto* response = output.mutable_multi_output_response();
  response->mutable_status()->set_code(api::SUCCESS);
  auto* data = response->add_outputs()->mutable_data();
  for (const auto& [id, value] : concepts) {
    auto* c = data->add_concepts();
    c->set_id(id);
    c->set_value(value);
  }
  return output;
}

api::RunnerItemOutput failure_output(const std::string& description) {
  api::RunnerItemOutput output;
  auto* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(api::FAILURE);
  status->set_description(description);
  return output;
}

FakeModel::FakeModel(Answer answer) : answer_(std::move(answer)) {}

quorvane_protocol::task::AutoAnnotationTaskRunner FakeModel::runner() {
  quorvane_protocol::task::AutoAnnotationTaskRunner runner;
  runner.logger = quorvane::shared_logger();
  // The callback captures this, so it must not run after the FakeModel is destroyed.
  runner.runner_item_predict = [this](const api::RunnerItem& item) {
    Answer answer;
    {
      std::unique_lock lock(mu_);
      items_.push_back(item);
      cv_.notify_all();
      cv_.wait(lock, [this] { return gate_open_; });
      // The answer is copied under the lock and called after the lock is released, so a slow
      // answer does not hold up other calls or set_answer.
      answer = answer_;
    }
    return answer(item);
  };
  return runner;
}

void FakeModel::set_answer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

size_t FakeModel::calls() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::vector<api::RunnerItem> FakeModel::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

bool FakeModel::wait_for_calls(size_t n, const std::function<bool()>& ended) const {
  std::unique_lock lock(mu_);
  for (;;) {
    // With n of 0 this returns true at once.
    if (items_.size() >= n) return true;
    if (ended) {
      // Looked at without the lock: `ended` may ask the model.
      lock.unlock();
      const bool over = ended();
      lock.lock();
      // A call that came meanwhile still counts.
      if (over) return items_.size() >= n;
    }
    // Nothing notifies cv_ when `ended` turns true, so the 5 ms timed wait sets how long such a
    // change goes unseen.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void FakeModel::close_gate() {
  std::lock_guard lock(mu_);
  // Calls already past the gate are not stopped; only later calls wait.
  gate_open_ = false;
}

void FakeModel::open_gate() {
  std::lock_guard lock(mu_);
  gate_open_ = true;
  // notify_all wakes every call held at the gate, as well as any wait_for_calls.
  cv_.notify_all();
}

std::string make_test_clip(int frames, int rate, const std::string& extension) {
  // Removed when the process ends.
  struct TempDir {
    std::string path;
    TempDir() {
      path = (std::filesystem::temp_directory_path() / "task-clips-XXXXXX").string();
      // mkdtemp rewrites the trailing XXXXXX in place, which is why path's own buffer is passed.
      if (!::mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
    }
    ~TempDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  // Made on the first call only; its destructor runs at normal exit and removes every clip.
  static const TempDir temp_dir;
  const std::string& dir = temp_dir.path;
  const std::string path =
      dir + "/clip-" + std::to_string(frames) + "-" + std::to_string(rate) + "." + extension;
  // Clips are cached by name: make_test_clip(20, 10) makes clip-20-10.mp4, and a later call with
  // the same arguments returns that path without running ffmpeg.
  if (std::filesystem::exists(path)) return path;
  const std::string source = "testsrc=size=64x48:rate=" + std::to_string(rate);
  auto child = quorvane_protocol::runtime::ChildProcess::spawn(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
       std::to_string(frames), path},
      {quorvane_protocol::runtime::StdinMode::kDevNull, false, false});
  // -y lets ffmpeg overwrite a file left by an earlier attempt; a nonzero exit throws.
  if (child->wait() != 0) throw std::runtime_error("ffmpeg could not make " + path);
  return path;
}

size_t thread_count() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; every other entry is one thread.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  // Each thread lists the children it started.
  for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
    // Each file lists pids separated by spaces; a file that cannot be opened adds nothing.
    std::ifstream children(thread.path() / "children");
    for (pid_t pid; children >> pid;) pids.push_back(pid);
  }
  return pids;
}

bool wait_until(const std::function<bool()>& condition, std::optional<std::chrono::milliseconds> limit) {
  // Without a limit the deadline is never consulted, so the zero default has no effect.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (!condition()) {
    // The condition is tested before the deadline, so a condition already true returns true even
    // with a zero limit.
    if (limit && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quorvane_test
