// What the runner and its work loop need of a video auto-annotation task, and the factory through
// which the work loop creates one. The runner holds tasks only through this interface, so a program
// may give it tasks of its own (RunnerConfig::auto_annotation_task_factory).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/api/auto_annotation.pb.h"
#include "quorvane/api/runner.pb.h"

namespace quorvane_protocol::runner {
class BaseRunner;
}  // namespace quorvane_protocol::runner

namespace quorvane_protocol::task {

// One auto-annotation task, created for one work item. Implementations are safe to use from
// several threads: the work loop, the abort pool and the runner's stop call in at any time.
class AutoAnnotationTaskInterface {
 public:
  virtual ~AutoAnnotationTaskInterface() = default;

  // The id of the work item the task was created with. Never changes; never throws.
  virtual const std::string& item_id() const noexcept = 0;

  // True once the task has finished its run, false while it runs. Never throws.
  virtual bool is_done() const noexcept = 0;

  // Launches the task. Returns the output to post as the item's result (status SUCCESS,
  // "Auto-annotation task started."). Throws on a second call and on a failed launch; the caller
  // then still owns the task and must stop it.
  virtual quorvane::api::RunnerItemOutput start() = 0;

  // Called when a running task's item arrives again. Returns nothing.
  virtual void refresh(const std::string& item_id,
                       const quorvane::api::AutoAnnotationRequest& request) = 0;

  // Asks the task to stop; also reaches a task whose start() is still running on another thread,
  // which then fails without launching anything. With `wait` true it returns only after the task's
  // thread has ended; with `wait` false it returns without waiting for that thread. Callers never
  // hold the runner's auto_annotation_tasks_lock. `skip_wait_concept_filter_refresher` skips the
  // wait for the concept-filter refresher. Errors of any step reach the caller.
  virtual void stop(bool wait, bool skip_wait_concept_filter_refresher = false) = 0;
};

// Creates a task for the work item `item_id` carrying `request`, run for `runner`, uploading to
// `base_url`. Returns the new task, owned by the caller, not yet started; throws the request's
// validation errors. The task must not keep `runner` alive after its own thread has ended (hold a
// weak_ptr), or the runner and its task map would own each other.
using AutoAnnotationTaskFactory = std::function<std::shared_ptr<AutoAnnotationTaskInterface>(
    const std::string& item_id, const quorvane::api::AutoAnnotationRequest& request,
    const std::shared_ptr<runner::BaseRunner>& runner, const std::string& base_url)>;

// Waits until every task of `runner` (made by the library's factory) that was stopped without
// waiting (an abort, a replaced finished task, the watchdog) has ended its threads, so that no
// thread of a task outlives the runner's stop; the wait for each is bounded by the task's own
// waits (its platform calls by one call deadline). Returns at once when there is none. Safe from
// any thread but those of the tasks; never throws.
void wait_for_tasks_stopped_without_waiting(const runner::BaseRunner* runner) noexcept;

// The runner's tasks by task id, in insertion order (replacing the task of an existing id keeps its
// place). Not thread-safe: guard every use with the runner's auto_annotation_tasks_lock.
class AutoAnnotationTaskMap {
 public:
  using Task = std::shared_ptr<AutoAnnotationTaskInterface>;
  using Entry = std::pair<std::string, Task>;

  // The task stored under `task_id`, or null.
  Task find(const std::string& task_id) const {
    auto it = locate(task_id);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Stores `task` under `task_id`; an existing entry is replaced in place.
  void insert_or_assign(const std::string& task_id, Task task) {
    auto it = locate(task_id);
    if (it != entries_.end()) {
      it->second = std::move(task);
    } else {
      entries_.emplace_back(task_id, std::move(task));
    }
  }
  // Removes the entry of `task_id`; returns whether there was one.
  bool erase(const std::string& task_id) {
    auto it = locate(task_id);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry>::const_iterator locate(const std::string& task_id) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.first == task_id; });
  }
  std::vector<Entry>::iterator locate(const std::string& task_id) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.first == task_id; });
  }

  std::vector<Entry> entries_;
};

}  // namespace quorvane_protocol::task
