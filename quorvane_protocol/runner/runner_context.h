// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What the library's own loops share with the runner they serve: the polling workers, the model
// paths' task hand-off, the abort of an item and the control connection. The runner keeps this
// state private; a RunnerContext is the one way in, and it exposes exactly these parts:
//
// - the stop flag, which stop, force_stop and a stub refresh that finds the process exiting set;
// - the stub and its refresh, the registry of live calls that stop cancels, and the polling
//   workers' send lanes, whose finished calls a stop gives up;
// - the pause that a stop cuts short, and the runner's clock;
// - the auto-annotation task map with its lock and the gate that task stops pass;
// - the connection-error budget that recoverable gRPC errors count against;
// - the size limit of predict outputs.
//
// A context is a reference to its runner and costs nothing to make or copy; every accessor is
// inline. It is valid while the runner lives: a loop that outlives a wait holds the runner by
// shared_ptr beside it. Each part keeps the guarding rule that BaseRunner states for it; the
// context adds no lock of its own and is safe to use from any thread as far as the part is.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane_protocol/runner/base_runner.h"

namespace quorvane_protocol::runner {

class RunnerContext {
 public:
  using StubPtr = BaseRunner::StubPtr;

  explicit RunnerContext(BaseRunner& runner) noexcept : runner_(&runner) {}

  // Set once the runner stops; never cleared.
  std::atomic<bool>& is_stop() const noexcept { return runner_->is_stop; }

  // The current stub and its channel, null until the first successful build; read without a lock.
  std::atomic<StubPtr>& stub() const noexcept { return runner_->stub; }
  // Rebuilds the stub (see BaseRunner::_update_stub): never throws an ordinary error.
  void update_stub(std::optional<StubPtr> current_active_stub = std::nullopt) const {
    runner_->_update_stub(std::move(current_active_stub));
  }
  // Adds a live call to the registry that stop cancels; a call registered once stop has begun is
  // cancelled at once.
  void register_stream(const std::shared_ptr<transport::CancellableCall>& stream) const { runner_->_register_stream(stream); }
  // Removes a call from the registry; an absent call is no error.
  void unregister_stream(const std::shared_ptr<transport::CancellableCall>& stream) const {
    runner_->_unregister_stream(stream);
  }

  // Adds a polling worker's send lane to those whose finished calls a stop gives up; forgets the
  // lanes that are gone.
  void add_send_lane(const std::shared_ptr<transport::SendLane>& lane) const {
    std::lock_guard lock(runner_->send_lanes_lock_);
    std::erase_if(runner_->send_lanes_, [](const std::weak_ptr<transport::SendLane>& known) { return known.expired(); });
    runner_->send_lanes_.push_back(lane);
  }
  // The polling workers' send lanes that are still in use.
  std::vector<std::shared_ptr<transport::SendLane>> send_lanes() const {
    std::vector<std::shared_ptr<transport::SendLane>> lanes;
    std::lock_guard lock(runner_->send_lanes_lock_);
    for (const std::weak_ptr<transport::SendLane>& known : runner_->send_lanes_) {
      if (std::shared_ptr<transport::SendLane> lane = known.lock()) lanes.push_back(std::move(lane));
    }
    return lanes;
  }

  // The runner's clock, shared with what may read it after the runner is gone (a work call's
  // arrival times of responses).
  const std::shared_ptr<runtime::Clock>& shared_clock() const noexcept { return runner_->clock_; }

  // Pauses for `seconds` on the runner's clock, or less once the runner stops; false when the stop
  // ended it early.
  bool pause_unless_stopped(double seconds) const { return runner_->_pause_unless_stopped(seconds); }

  // The auto-annotation tasks by task id, guarded by tasks_lock() (a plain mutex, never held
  // together with another runner lock).
  std::mutex& tasks_lock() const noexcept { return runner_->auto_annotation_tasks_lock; }
  task::AutoAnnotationTaskMap& tasks() const noexcept { return runner_->auto_annotation_tasks; }
  // Passed by every task stop that the runner's stop does not make itself.
  task::TaskStopGate& task_stop_gate() const noexcept { return runner_->task_stop_gate; }
  // "task runner item ids: " + the item ids of the unfinished tasks; "" when none. Takes
  // tasks_lock().
  std::string task_runner_item_ids() const { return runner_->_task_runner_item_ids(); }

  // The connection-error budget: the count of recoverable errors and the time of the last
  // successful stub build (clock().time()), both guarded by error_lock(), which is taken after the
  // stub refresh's own lock, never before it.
  std::mutex& error_lock() const noexcept { return runner_->_error_lock; }
  int& conn_error_count() const noexcept { return runner_->_conn_error_count; }
  double& last_successful_conn_time() const noexcept { return runner_->_last_successful_conn_time; }

  // Shrinks an over-size predict output in place (see BaseRunner::_truncate_runner_item_output).
  std::pair<RunnerItemOutput&, bool> truncate_runner_item_output(RunnerItemOutput& result) const {
    return runner_->_truncate_runner_item_output(result);
  }

 private:
  BaseRunner* runner_;
};

}  // namespace quorvane_protocol::runner
