// The factory runners use for auto-annotation tasks unless one is set on them: the library's video
// task, wired to the runner's logger and model.
#include <memory>
#include <string>

#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/task_interface.h"
#include "quorvane_protocol/task/runner_view.h"

namespace quorvane_protocol {

AutoAnnotationTaskFactory default_auto_annotation_task_factory() {
  return [](const std::string& item_id, const quorvane::api::AutoAnnotationRequest& request,
            const std::shared_ptr<BaseRunner>& runner,
            const std::string& base_url) -> std::shared_ptr<AutoAnnotationTaskInterface> {
    AutoAnnotationTaskOptions options;
    options.client_options.base = base_url;
    return AutoAnnotationTask::create(item_id, request, auto_annotation_task_runner_of(runner),
                                      std::move(options));
  };
}

}  // namespace quorvane_protocol
