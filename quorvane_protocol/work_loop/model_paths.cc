// The model-call paths of a work item (predict, generate, stream), the auto-annotation hand-off and
// the input permits.
#include <cstdio>
#include <mutex>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/work_loop/chunked_request.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/work_loop/polling_worker.h"
#include "quorvane_protocol/runner/runner_context.h"

namespace quorvane_protocol::work_loop {
namespace {

// Input permits held for one scope; given back (with the debug line `release_text`) when the scope
// ends, whichever way.
class PermitHold {
 public:
  PermitHold(std::shared_ptr<runner::MultiAcquireSemaphore> semaphore, int count, const char* release_text)
      : semaphore_(std::move(semaphore)), count_(count), release_text_(release_text) {}
  ~PermitHold() {
    quorvane::logger().debug(release_text_, count_);
    semaphore_->release(count_);
  }
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;

 private:
  std::shared_ptr<runner::MultiAcquireSemaphore> semaphore_;
  int count_;
  const char* release_text_;
};

std::optional<int64_t> batch_size(const runner::BaseRunner& runner) {
  if (!runner.max_batch_inputs()) return std::nullopt;
  return *runner.max_batch_inputs();
}

// Appends the outputs of `from` behind those of `into`, moving them.
void append_outputs(RunnerItemOutput& into, RunnerItemOutput& from) {
  auto* target = into.mutable_multi_output_response()->mutable_outputs();
  auto* source = from.mutable_multi_output_response()->mutable_outputs();
  target->Reserve(target->size() + source->size());
  for (auto& output : *source) target->Add()->Swap(&output);
}

// The auto-annotation hand-off of `request`: refreshes the task of its task id while that runs, and
// otherwise creates, stores and starts a new one (replacing a finished one). Returns the new task's
// start output, or nullopt for a refresh or a task stopped while it started. Throws the task's
// construction and start errors, and RuntimeError once the runner is stopping; the map is then as
// it was.
std::optional<RunnerItemOutput> hand_off_auto_annotation_task(const std::shared_ptr<runner::BaseRunner>& runner,
                                                              const RunnerItem& request) {
  quorvane::Logger& log = quorvane::logger();
  const runner::RunnerContext shared(*runner);
  const std::string& task_id = request.auto_annotation_request().task().id();
  // The task map's lock is held for look-ups and changes only, never across a task's start (which
  // probes the video) or a stop, so the runner's stop and cancellations are never kept waiting.
  // Hand-offs run on the primary worker alone, so no other thread adds a task meanwhile.
  std::shared_ptr<task::AutoAnnotationTaskInterface> finished;
  {
    std::lock_guard<std::mutex> tasks_lock(shared.tasks_lock());
    log.info("Handling auto-annotation task with ID: %s", task_id);
    if (std::shared_ptr<task::AutoAnnotationTaskInterface> existing = shared.tasks().find(task_id)) {
      if (!existing->is_done()) {
        existing->refresh(request.id(), request.auto_annotation_request());
        return std::nullopt;
      }
      finished = std::move(existing);
    }
  }
  // Held until the hand-off returns, over every task it stops or creates: once the runner's stop
  // has stopped the tasks itself, no task is stopped or created here any more.
  const task::TaskStopGate::Pass pass = shared.task_stop_gate().enter();
  if (!pass) throw runtime::RuntimeError("Runner is stopping; auto-annotation task not started.");
  if (finished) finished->stop(/*wait=*/false);

  std::shared_ptr<task::AutoAnnotationTaskInterface> task = runner->auto_annotation_task_factory()(
      request.id(), request.auto_annotation_request(), runner, runner->base());
  // Stored before it starts, so that the runner's stop and a cancellation of its item reach it
  // while it starts; put back as it was if the start fails.
  const auto restore = [&] {
    std::lock_guard<std::mutex> tasks_lock(shared.tasks_lock());
    if (shared.tasks().find(task_id) != task) return;
    if (finished) {
      shared.tasks().insert_or_assign(task_id, finished);
    } else {
      shared.tasks().erase(task_id);
    }
  };
  try {
    {
      std::lock_guard<std::mutex> tasks_lock(shared.tasks_lock());
      // Tested under the lock that the runner's stop takes to collect its tasks after setting the
      // flag: a task stored here is either collected by that stop or never started.
      if (shared.is_stop().load()) {
        throw runtime::RuntimeError("Runner is stopping; auto-annotation task not started.");
      }
      shared.tasks().insert_or_assign(task_id, task);
    }
    return task->start();
  } catch (const runtime::CancelledError&) {
    // A stop of the runner or a cancellation of the item reached the task while it started: that
    // is no failure, and nobody waits for an answer.
    restore();
    log.debug("Auto-annotation task %s was stopped while it started", task_id);
    return std::nullopt;
  } catch (...) {
    restore();
    // What the task's construction already started must not outlive the failed start.
    try {
      task->stop(/*wait=*/false);
    } catch (const std::exception&) {
      log.log_at(quorvane::LogLevel::kDebug, true, "Stopping a task whose start failed raised");
    }
    throw;
  }
}

}  // namespace

runtime::Generator<RunnerItem> PollingWorker::single_item_iterator(
    runtime::Generator<ResponseOrEnd> source) {
  while (std::optional<ResponseOrEnd> element = source.next()) {
    if (std::holds_alternative<runtime::EndOfQueue>(*element)) co_return;
    auto& message = std::get<MultiRunnerItemResponse>(*element);
    if (message.runner_items_size() != 1) {
      const std::string text = runtime::masked_text(message);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      throw runtime::Error("Expected one item. Please contact " + std::string(kSupportContact));
    }
    co_yield std::move(*message.mutable_runner_items(0));
  }
}

RunnerItemOutput PollingWorker::process_with_semaphore(const RunnerItem& request) {
  std::shared_ptr<runner::MultiAcquireSemaphore> semaphore = runner_->input_semaphore();
  if (!semaphore) return runner_->runner_item_predict(request);
  const int num_inputs = input_count(request);
  quorvane::Logger& log = quorvane::logger();
  log.debug("Acquiring %d permits from semaphore", num_inputs);
  semaphore->acquire(num_inputs);
  PermitHold permits(semaphore, num_inputs, "Releasing %d permits to semaphore");
  log.debug("Running model on chunk of %d inputs", num_inputs);
  return runner_->runner_item_predict(request);
}

runtime::Generator<RunnerItemOutput> PollingWorker::process_with_semaphore_streaming(RunnerItem request,
                                                                                    bool take_permits) {
  quorvane::Logger& log = quorvane::logger();
  const int num_inputs = input_count(request);
  std::shared_ptr<runner::MultiAcquireSemaphore> semaphore = take_permits ? runner_->input_semaphore() : nullptr;
  std::optional<PermitHold> permits;
  if (semaphore) {
    log.debug("Acquiring %d permits from semaphore for streaming", num_inputs);
    semaphore->acquire(num_inputs);
    permits.emplace(semaphore, num_inputs, "Releasing %d permits to semaphore after streaming");
  }
  log.debug("Running streaming model on chunk of %d inputs", num_inputs);
  runtime::Generator<RunnerItemOutput> outputs = runner_->runner_item_generate(request);
  while (std::optional<RunnerItemOutput> output = outputs.next()) co_yield std::move(*output);
}

runtime::Generator<OutputOrEnd> PollingWorker::predict_iterator(runtime::Generator<ResponseOrEnd> source) {
  quorvane::Logger& log = quorvane::logger();
  if (extra_logs_) log.debug("run_iterator");
  runtime::Generator<RunnerItem> items = single_item_iterator(std::move(source));
  int idx = 0;
  while (std::optional<RunnerItem> request = items.next()) {
    if (idx == 0) {
      if (request->has_auto_annotation_request()) {
        if (!is_primary_thread) {
          throw runtime::Error("Auto-annotation tasks can only be handled by the primary runner thread.");
        }
        if (std::optional<RunnerItemOutput> started = hand_off_auto_annotation_task(runner_, *request)) {
          co_yield std::move(*started);
        }
      } else {
        std::optional<RunnerItemOutput> response;
        {
          auto chunk_outputs = process_chunked_request(*request, batch_size(*runner_), [this](const RunnerItem& chunk) {
            return process_with_semaphore(chunk);
          });
          while (std::optional<RunnerItemOutput> chunk_output = chunk_outputs.next()) {
            if (!response) {
              response = std::move(*chunk_output);
            } else {
              append_outputs(*response, *chunk_output);
            }
          }
        }
        // The model is done with the inputs: they go before the output waits to be sent, which may
        // last as long as the platform does not read.
        request.reset();
        co_yield std::move(response).value_or(RunnerItemOutput());
      }
      co_yield runtime::END_OF_QUEUE;
    }
    if (extra_logs_) log.debug("run_iterator just yielded %d", idx);
    ++idx;
  }
}

runtime::Generator<OutputOrEnd> PollingWorker::generate_iterator(runtime::Generator<ResponseOrEnd> source) {
  quorvane::Logger& log = quorvane::logger();
  if (extra_logs_) log.debug("generate_iterator");
  runtime::Generator<RunnerItem> items = single_item_iterator(std::move(source));
  int idx = 0;
  while (std::optional<RunnerItem> request = items.next()) {
    if (idx++ != 0) continue;
    const int num_inputs = input_count(*request);
    std::vector<runtime::Generator<RunnerItemOutput>> chunk_generators;
    {
      // Each chunk's call owns its inputs, moved out of the item, which goes: while the outputs are
      // produced (and wait for the platform) each input is held once.
      ChunkSplitter chunks(*request, batch_size(*runner_));
      while (chunks.next()) {
        chunk_generators.push_back(process_with_semaphore_streaming(chunks.take(), /*take_permits=*/false));
      }
    }
    request.reset();
    if (extra_logs_) log.debug("generate_iterator before yield");

    // The chunks of one item produce side by side, so the item takes its permits once, for all of
    // them (never more than the semaphore holds), and gives them back when the last chunk ends.
    std::optional<PermitHold> permits;
    if (std::shared_ptr<runner::MultiAcquireSemaphore> semaphore = runner_->input_semaphore()) {
      int count = num_inputs;
      if (runner_->max_batch_inputs() && *runner_->max_batch_inputs() > 0) {
        count = std::min(count, *runner_->max_batch_inputs());
      }
      log.debug("Acquiring %d permits from semaphore for streaming", count);
      semaphore->acquire(count);
      permits.emplace(semaphore, count, "Releasing %d permits to semaphore after streaming");
    }

    std::vector<bool> active(chunk_generators.size(), true);
    auto any_active = [&active] {
      for (bool a : active) {
        if (a) return true;
      }
      return false;
    };
    while (any_active()) {
      std::optional<RunnerItemOutput> response;
      for (size_t i = 0; i < chunk_generators.size(); ++i) {
        if (!active[i]) continue;
        std::optional<RunnerItemOutput> output = chunk_generators[i].next();
        if (!output) {
          active[i] = false;
          continue;
        }
        if (!response) {
          response = std::move(*output);
        } else {
          append_outputs(*response, *output);
        }
      }
      if (response) {
        co_yield std::move(*response);
        if (extra_logs_) log.debug("generate_iterator AFTER yield");
      }
    }
    chunk_generators.clear();
    permits.reset();
    if (extra_logs_) log.debug("generate_iterator before yield END_OF_QUEUE");
    co_yield runtime::END_OF_QUEUE;
    if (extra_logs_) log.debug("generate_iterator after yield END_OF_QUEUE");
  }
}

runtime::Generator<OutputOrEnd> PollingWorker::stream_iterator(runtime::Generator<ResponseOrEnd> source) {
  runtime::Generator<RunnerItemOutput> outputs = runner_->runner_item_stream(single_item_iterator(std::move(source)));
  while (std::optional<RunnerItemOutput> output = outputs.next()) co_yield std::move(*output);
  co_yield runtime::END_OF_QUEUE;
}

}  // namespace quorvane_protocol::work_loop
