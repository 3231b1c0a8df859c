// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests reach of a runner beyond what the library shares with its loops (RunnerContext): the
// registered calls, the polling pool, the stub build's time limit and the process-tree set-up on
// its own. Header-only; included by tests only, never by the library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/clock.h"

namespace quorvane_protocol::runner {

struct BaseRunnerTesting {
  // The number of registered calls. Safe from any thread.
  static size_t active_stream_count(BaseRunner& runner) {
    std::lock_guard lock(runner._active_streams_lock);
    return runner._active_streams.size();
  }
  // The registered calls at this moment, in no particular order. Safe from any thread.
  static std::vector<std::shared_ptr<transport::CancellableCall>> registered_streams(BaseRunner& runner) {
    std::lock_guard lock(runner._active_streams_lock);
    return {runner._active_streams.begin(), runner._active_streams.end()};
  }
  // The polling pool, set while the long-poll loop runs more than one worker.
  static std::atomic<std::shared_ptr<runtime::ThreadPool>>& pool(BaseRunner& runner) { return runner.pool; }
  // The longest wait for a new stub and channel; set it before the build it should bound.
  static runtime::Duration& stub_build_timeout(BaseRunner& runner) { return runner.stub_build_timeout_; }
  // Runs the process-tree set-up that start() runs first.
  static void run_init_process(BaseRunner& runner) { runner._run_init_process(); }
};

}  // namespace quorvane_protocol::runner
