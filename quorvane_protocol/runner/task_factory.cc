/*
 * Builds the view an auto-annotation task has of its runner, and the default factory that creates
 * the library's AutoAnnotationTask with that view and the given base URL as its client base. A
 * task therefore reaches the runner's predict only through a weak reference, and a call made after
 * the runner is gone throws RuntimeError.
 */
#include "quorvane_protocol/runner/task_factory.h"

#include <memory>
#include <string>
#include <utility>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/auto_annotation_task.h"

namespace quorvane_protocol::runner {

task::AutoAnnotationTaskRunner auto_annotation_task_runner_of(const std::shared_ptr<BaseRunner>& runner) {
  if (!runner) throw runtime::ValueError("runner must not be null");
  task::AutoAnnotationTaskRunner view;
  view.logger = runner->logger;
  // Held weakly: the runner owns its tasks, so a task must not own the runner.
  view.runner_item_predict = [weak = std::weak_ptr<BaseRunner>(runner)](const RunnerItem& item) {
    // Locked for each call, so the runner stays alive until the predict returns, even if its last
    // other owner lets go meanwhile.
    const std::shared_ptr<BaseRunner> runner = weak.lock();
    if (!runner) throw runtime::RuntimeError("the runner of this auto-annotation task is gone");
    return runner->runner_item_predict(item);
  };
  // A raw pointer: through it the view does not keep the runner alive.
  view.owner = runner.get();
  return view;
}

task::AutoAnnotationTaskFactory default_auto_annotation_task_factory() {
  return [](const std::string& item_id, const quorvane::api::AutoAnnotationRequest& request,
            const std::shared_ptr<BaseRunner>& runner,
            const std::string& base_url) -> std::shared_ptr<task::AutoAnnotationTaskInterface> {
    task::AutoAnnotationTaskOptions options;
    options.client_options.base = base_url;
    return task::AutoAnnotationTask::create(item_id, request, auto_annotation_task_runner_of(runner),
                                      std::move(options));
  };
}

}  // namespace quorvane_protocol::runner
