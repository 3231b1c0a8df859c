// The factory runners use for auto-annotation tasks unless one is set on them.
#include "quorvane_protocol/auto_annotation_task_interface.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol {

AutoAnnotationTaskFactory default_auto_annotation_task_factory() {
  return [](const std::string&, const quorvane::api::AutoAnnotationRequest&,
            const std::shared_ptr<BaseRunner>&,
            const std::string&) -> std::shared_ptr<AutoAnnotationTaskInterface> {
    throw runtime::NotImplementedError("Auto-annotation tasks are not available in this build.");
  };
}

}  // namespace quorvane_protocol
