// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How a runner makes its auto-annotation tasks unless a factory is set on it: the library's video
// task, wired to the runner through the view that tasks have of it (task/runner_view.h). Both
// functions are safe to call from any thread.
#pragma once

#include <memory>

#include "quorvane_protocol/task/runner_view.h"
#include "quorvane_protocol/task/task_interface.h"

namespace quorvane_protocol::runner {

class BaseRunner;

// The view of `runner` that its tasks use: its logger and its runner_item_predict, the runner held
// weakly (a call after the runner is gone throws RuntimeError), and the runner as the owner that
// waits for them. Throws ValueError for a null runner.
task::AutoAnnotationTaskRunner auto_annotation_task_runner_of(const std::shared_ptr<BaseRunner>& runner);

// The factory that runners use unless one is set on them: creates the library's video task.
task::AutoAnnotationTaskFactory default_auto_annotation_task_factory();

}  // namespace quorvane_protocol::runner
