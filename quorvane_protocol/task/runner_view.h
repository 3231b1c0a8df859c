// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The runner as its auto-annotation tasks see it (its logger, its model, who waits for the tasks'
// threads); the runner makes it (runner/task_factory.h). A view is a plain value, safe to copy;
// its model method may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "quorvane/api/runner.pb.h"
#include "quorvane/logging.h"

namespace quorvane_protocol::task {

// What a task uses of the runner that received its work item. The runner itself is not held: the
// task must never keep it alive.
struct AutoAnnotationTaskRunner {
  // The runner's logger, which the task's logger wraps. Must not be null.
  std::shared_ptr<quorvane::Logger> logger;
  // The runner's unary model method. Called on the task thread, outside the runner's input
  // permits, possibly while polling threads call it too. Its errors reach the task unchanged.
  std::function<quorvane::api::RunnerItemOutput(const quorvane::api::RunnerItem&)> runner_item_predict;
  // Who waits for the task's threads after a stop without waiting (the runner, through
  // wait_for_tasks_stopped_without_waiting); only compared, never used. Null: nobody.
  const void* owner = nullptr;
};

}  // namespace quorvane_protocol::task
