// A local stand-in for the platform that drives example_runner: it serves scripted work items of
// all three kinds over ProcessRunnerItems on 127.0.0.1 and prints what comes back.
//
//   local_platform [--port N] [--video PATH]
//
// It prints "local_platform listening on 127.0.0.1:PORT" once it serves, then, as a runner asks
// for work: a predict item with 10 inputs, a generate item, a stream item of three messages, and a
// stream item that it cancels after the first output. Each output it receives is printed.
//
// With --video, one more item follows: an auto-annotation task ("video1") over the video file at
// PATH, for the concept "demo-object" as bounding boxes. Only the runner's primary polling thread
// takes such items, so it goes to the first work call of that thread once the others are through.
// The task's annotation uploads and metrics windows arrive on this platform's unary calls; each
// batch and each window is printed, and the task counts as answered once its "task-completed" (or
// "task-failed") notice arrives. The runner needs QUORVANE_FFMPEG_PROTOCOL_WHITELIST=file,pipe to
// read a local file.
//
// Once the script is through it prints "local_platform: script done" and holds later calls open; a
// runner's control connection is held open too. SIGTERM or SIGINT stops it; it then prints a
// summary and exits with status 0.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "tests/support/fake_platform.h"

namespace {

namespace api = quorvane::api;
using quorvane::testing::FakePlatform;
using quorvane::testing::PlatformCall;
using quorvane::testing::UnaryCall;
using quorvane::testing::UnaryOutcome;

std::mutex print_mu;
std::atomic<int> outputs_received{0};
std::atomic<int> items_done{0};
int scripted_items = 4;

constexpr const char* kTaskId = "video1";
constexpr const char* kTaskItemId = "task-video1-1";
constexpr const char* kTaskConcept = "demo-object";

void say(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

api::MultiRunnerItemResponse item(const std::string& id, api::RunnerMethodType type,
                                  const std::vector<std::string>& texts) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* runner_item = response.add_runner_items();
  runner_item->set_id(id);
  runner_item->mutable_processing_info()->set_runner_method_type(type);
  for (size_t i = 0; i < texts.size(); ++i) {
    api::Input* input = runner_item->mutable_post_model_outputs_request()->add_inputs();
    input->set_id(id + "-input-" + std::to_string(i));
    input->mutable_data()->mutable_text()->set_raw(texts[i]);
  }
  return response;
}

// Prints one output message of the runner as "item-id -> [text, text, ...]", or as
// "item-id -> description" for an answer without outputs (a task's start).
void print_output(const api::PostRunnerItemOutputsRequest& message) {
  std::string line = "  " + message.runner_item_id() + " -> ";
  std::string texts;
  std::string description;
  bool first = true;
  for (const auto& output : message.runner_item_outputs()) {
    for (const auto& out : output.multi_output_response().outputs()) {
      texts += (first ? "" : ", ") + out.data().text().raw();
      first = false;
    }
    if (description.empty()) description = output.multi_output_response().status().description();
  }
  line += first && !description.empty() ? description : "[" + texts + "]";
  if (message.status().code() != api::SUCCESS) line += " status " + message.status().description();
  ++outputs_received;
  say(line);
}

// Reads the runner's messages until it ends its side, printing each output.
void print_until_client_end(PlatformCall& call) {
  while (auto message = call.read()) print_output(*message);
}

// Scripted items go out one at a time, in script order, so the transcript reads in order even when
// the runner polls with several threads.
void wait_for_turn(PlatformCall& call, int turn) {
  while (items_done.load() < turn) call.wait_for_cancel(std::chrono::milliseconds(10));
}

void finished(const std::string& what) {
  say("local_platform: " + what + " answered");
  if (++items_done == scripted_items) say("local_platform: script done");
}

// An auto-annotation work item for `video_path`: one task concept, kept as bounding boxes at any
// score.
api::MultiRunnerItemResponse task_item(const std::string& video_path) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* runner_item = response.add_runner_items();
  runner_item->set_id(kTaskItemId);
  runner_item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  api::AutoAnnotationRequest* request = runner_item->mutable_auto_annotation_request();
  api::Task* task = request->mutable_task();
  task->set_id(kTaskId);
  task->set_user_id("demo-user");
  task->set_app_id("demo-app");
  api::TaskConcept* task_concept = task->add_concepts();
  task_concept->mutable_concept_()->set_id(kTaskConcept);
  task_concept->mutable_concept_()->set_value(1.0f);
  auto* config = task_concept->mutable_auto_annotation_config();
  config->set_annotation_data_types(api::BOUNDING_BOX);
  config->set_status_code(api::ANNOTATION_SUCCESS);
  config->mutable_threshold_range()->set_lower(0.0f);
  config->mutable_threshold_range()->set_upper(1.0f);
  config->mutable_threshold_range()->set_is_lower_inclusive(true);
  config->mutable_threshold_range()->set_is_upper_inclusive(true);
  task->mutable_input_source()->set_type(api::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("demo-input");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("demo-model-version");
  request->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(video_path);
  request->set_authorization_value("demo-pat");
  return response;
}

// "1 box", "3 boxes", "2 batches", "1 annotation", "2 annotations".
std::string counted(int n, const std::string& noun) {
  const char* plural = noun.ends_with("x") || noun.ends_with("ch") ? "es" : "s";
  return std::to_string(n) + " " + noun + (n == 1 ? "" : plural);
}

// What the task sent: its annotation batches and its metrics windows.
class TaskRecord {
 public:
  // Prints one annotation batch and returns the final notice ("task-completed", "task-failed") it
  // holds, or "".
  std::string add_batch(const api::PostAnnotationsRequest& request) {
    std::lock_guard lock(mu_);
    ++batches_;
    int regions = 0;
    std::vector<std::string> notices;
    std::string final_notice;
    for (const auto& annotation : request.annotations()) {
      ++annotations_;
      const auto& metadata = annotation.data().metadata();
      if (auto notice = metadata.find("runner_notice"); notice != metadata.end()) {
        notices.push_back(notice->second);
        notices_.push_back(notice->second);
        if (notice->second == "task-completed" || notice->second == "task-failed") final_notice = notice->second;
        if (auto details = metadata.find("details"); details != metadata.end()) {
          notices.back() += " (" + details->second + ")";
        }
      } else {
        ++regions;
      }
    }
    regions_ += regions;
    std::vector<std::string> parts;
    if (regions > 0) parts.push_back(counted(regions, "box") + " of " + kTaskConcept);
    for (const auto& notice : notices) parts.push_back("notice " + notice);
    std::string line = "  annotation batch " + std::to_string(batches_) + ": " +
                       counted(request.annotations_size(), "annotation") + " (";
    for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : ", ") + parts[i];
    say(line + ")");
    return final_notice;
  }

  void add_window(const api::RunnerReplicaTaskMetrics& window) {
    std::lock_guard lock(mu_);
    ++windows_;
    frames_processed_ += window.frames_processed();
    say("  metrics window " + std::to_string(windows_) + " of task " + window.task_id() +
        ": frames_processed=" + std::to_string(window.frames_processed()) +
        ", frames_dropped=" + std::to_string(window.frames_dropped()) +
        ", annotations_uploaded=" + std::to_string(window.annotations_uploaded()) +
        ", annotations_failed=" + std::to_string(window.annotations_failed()) +
        ", upload_queue_size=" + std::to_string(window.upload_queue_size()));
  }

  std::string summary() const {
    std::lock_guard lock(mu_);
    std::string notices;
    for (const auto& notice : notices_) notices += (notices.empty() ? "" : ", ") + notice;
    return "task " + std::string(kTaskId) + ": notices [" + notices + "]; " + counted(annotations_, "annotation") +
           " (" + counted(regions_, "box") + ") in " + counted(batches_, "batch") + "; " +
           counted(windows_, "metrics window") + " counting " + std::to_string(frames_processed_) +
           " frames processed";
  }

 private:
  mutable std::mutex mu_;
  int batches_ = 0;
  int annotations_ = 0;
  int regions_ = 0;
  int windows_ = 0;
  uint64_t frames_processed_ = 0;
  std::vector<std::string> notices_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string video_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else if (arg == "--video" && i + 1 < argc) {
      video_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: local_platform [--port N] [--video PATH]\n");
      return 2;
    }
  }
  if (!video_path.empty()) ++scripted_items;
  // The signals are waited for below, not handled asynchronously.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakePlatform platform(port);

  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("word " + std::to_string(i));
  // The scripted work items, one per work call, in order.
  std::vector<std::function<void(PlatformCall&)>> script;
  script.push_back([ten](PlatformCall& call) {
    say("local_platform: predict item predict-1 with 10 inputs");
    call.write(item("predict-1", api::UNARY_UNARY, ten));
    print_until_client_end(call);
    finished("predict-1");
  });
  script.push_back([](PlatformCall& call) {
    say("local_platform: generate item generate-1 \"the quick brown fox\"");
    call.write(item("generate-1", api::UNARY_STREAMING, {"the quick brown fox"}));
    print_until_client_end(call);
    finished("generate-1");
  });
  script.push_back([](PlatformCall& call) {
    say("local_platform: stream item stream-1 in three messages");
    for (const char* text : {"first", "second", "third"}) {
      call.write(item("stream-1", api::STREAMING_STREAMING, {text}));
      if (auto message = call.read()) print_output(*message);
    }
    api::MultiRunnerItemResponse end;
    end.mutable_status()->set_code(api::RUNNER_STREAM_END);
    call.write(end);
    print_until_client_end(call);
    finished("stream-1");
  });
  script.push_back([](PlatformCall& call) {
    say("local_platform: stream item cancel-1, cancelled after its first output");
    call.write(item("cancel-1", api::STREAMING_STREAMING, {"never finished"}));
    if (auto message = call.read()) print_output(*message);
    api::MultiRunnerItemResponse cancel;
    cancel.mutable_status()->set_code(api::SUCCESS);
    api::RunnerItem* cancelled = cancel.add_runner_items();
    cancelled->set_id("cancel-1");
    cancelled->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
    call.write(cancel);
    // Ending the call lets the runner finish draining it.
    finished("cancel-1 (cancelled)");
  });

  TaskRecord task_record;
  if (!video_path.empty()) {
    platform.set_annotations_handler([&task_record](const api::PostAnnotationsRequest& request, UnaryCall&) {
      const std::string final_notice = task_record.add_batch(request);
      if (!final_notice.empty()) finished(std::string("task ") + kTaskId + " (" + final_notice + ")");
      UnaryOutcome<api::MultiAnnotationResponse> outcome;
      outcome.reply.mutable_status()->set_code(api::SUCCESS);
      *outcome.reply.mutable_annotations() = request.annotations();
      return outcome;
    });
    platform.set_metrics_handler([&task_record](const api::PostRunnerReplicaTaskMetricsRequest& request, UnaryCall&) {
      for (const auto& window : request.runner_replica_task_metrics()) task_record.add_window(window);
      UnaryOutcome<api::BaseResponse> outcome;
      outcome.reply.mutable_status()->set_code(api::SUCCESS);
      return outcome;
    });
  }
  // The task's item is answered with the task's start; the task itself counts as answered when its
  // final notice arrives (or at once, when it did not start).
  const auto task_step = [&video_path](PlatformCall& call) {
    say(std::string("local_platform: auto-annotation item ") + kTaskItemId + " for task " + kTaskId + " on " +
        video_path);
    call.write(task_item(video_path));
    bool started = false;
    while (auto message = call.read()) {
      print_output(*message);
      for (const auto& output : message->runner_item_outputs()) {
        started = started || output.multi_output_response().status().code() == api::SUCCESS;
      }
    }
    if (!started) finished(std::string("task ") + kTaskId + " (not started)");
  };

  // Work calls take the text items in the order they arrive; the task item goes to the first call
  // of the runner's primary polling thread (its request id ends in "-p") after them. The runner's
  // control connection (its start message names the runner "control-...") is only held open, as
  // the platform holds it until it has a cancellation to announce.
  std::mutex steps_mu;
  size_t next_step = 0;
  bool task_given = video_path.empty();
  platform.set_stream_handler([&](PlatformCall& call) {
    std::optional<api::PostRunnerItemOutputsRequest> start = call.read();
    if (!start) return;
    if (start->runner_id().rfind("control-", 0) == 0) {
      say("local_platform: control connection of " + start->runner_id() + " held open");
      call.hang();
      return;
    }
    const std::string request_id = call.metadata_value("x-request-id");
    const bool primary = request_id.size() >= 2 && request_id.compare(request_id.size() - 2, 2, "-p") == 0;
    std::function<void(PlatformCall&)> step;
    int turn = 0;
    {
      std::lock_guard lock(steps_mu);
      if (next_step < script.size()) {
        turn = static_cast<int>(next_step);
        step = script[next_step++];
      } else if (primary && !task_given) {
        task_given = true;
        turn = static_cast<int>(script.size());
        step = task_step;
      }
    }
    if (!step) {
      call.hang();
      return;
    }
    wait_for_turn(call, turn);
    step(call);
  });

  say("local_platform listening on " + platform.address());
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  platform.stop();
  say("local_platform: stopped; " + std::to_string(outputs_received.load()) + " outputs received for " +
      std::to_string(items_done.load()) + " of " + std::to_string(scripted_items) + " scripted items");
  if (!video_path.empty()) say("local_platform: " + task_record.summary());
  return 0;
}
