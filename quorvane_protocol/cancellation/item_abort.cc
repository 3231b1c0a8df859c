#include "quorvane_protocol/cancellation/item_abort.h"

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/item_id.h"
#include "quorvane_protocol/runner/runner_context.h"

namespace quorvane_protocol::cancellation {
namespace {

// Runs on an abort thread; logs the errors of its two halves and raises nothing of theirs.
void run_abort(const std::shared_ptr<runner::BaseRunner>& base_runner, const std::string& item_id,
               const AbortCallback& callback) {
  quorvane::Logger& log = quorvane::logger();
  if (item_id.rfind("task-", 0) == 0) {
    try {
      const std::string task_id = task::extract_task_id_from_runner_item_id(item_id);
      // Held until the stop below has returned. Refused once the runner's stop has stopped every
      // task itself: this abort may have waited in the queue past that stop's end.
      const runner::RunnerContext shared(*base_runner);
      const task::TaskStopGate::Pass pass = shared.task_stop_gate().enter();
      std::shared_ptr<task::AutoAnnotationTaskInterface> stopping;
      if (!pass) {
        log.debug("Runner has stopped its auto-annotation tasks itself; abort of %s leaves them alone", item_id);
      } else {
        std::lock_guard<std::mutex> lock(shared.tasks_lock());
        if (std::shared_ptr<task::AutoAnnotationTaskInterface> task = shared.tasks().find(task_id)) {
          if (task->item_id() == item_id) {
            log.info("Stopping auto-annotation task '%s'", task_id);
            shared.tasks().erase(task_id);
            stopping = std::move(task);
          } else {
            log.warning(
                "Ignoring request to stop auto-annotation task with ID '%s' because cancellation item_id "
                "%s does not match current task item_id %s.",
                task_id, item_id, task->item_id());
          }
        }
      }
      // Out of the map, so no one else stops it; stopped outside the lock, which its stop (the
      // kill of its child) would otherwise hold.
      if (stopping) stopping->stop(/*wait=*/false);
    } catch (const std::exception&) {
      log.log_at(quorvane::LogLevel::kWarning, true,
                 "Stopping auto-annotation task raised exception for item_id %s", item_id);
    }
  }
  if (callback) {
    try {
      callback(item_id);
    } catch (const std::exception&) {
      log.log_at(quorvane::LogLevel::kWarning, true, "Abort callback raised exception for item_id %s",
                 item_id);
    }
  }
}

}  // namespace

void _trigger_abort(const std::shared_ptr<runner::BaseRunner>& base_runner, const std::string& item_id, AbortCause cause,
                    const std::string& delivery, const AbortAnnounce& announce) {
  _trigger_abort_job(
      item_id,
      [base_runner](const std::string& id, const AbortCallback& callback) { run_abort(base_runner, id, callback); },
      cause, delivery, &base_runner->is_stop, announce);
}

}  // namespace quorvane_protocol::cancellation

namespace quorvane_protocol::runner {

void BaseRunner::_shutdown_abort_pool() { cancellation::shutdown_abort_executor(); }

}  // namespace quorvane_protocol::runner
