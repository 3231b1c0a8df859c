// What a stop does with the work calls of finished items that still carry outputs (see
// call_life.h).
#include "quorvane_protocol/work_loop/call_life.h"

#include <chrono>
#include <thread>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/transport/call_reaper.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call_reactor.h"

namespace quorvane_protocol::work_loop {

std::size_t give_up_finished_calls(runner::BaseRunner& runner, std::chrono::steady_clock::duration bound) {
  const runner::RunnerContext context(runner);
  std::vector<std::weak_ptr<transport::SendAccount>> given_up;
  for (const std::shared_ptr<transport::SendLane>& lane : context.send_lanes()) {
    for (std::shared_ptr<transport::SendAccount>& account : transport::SendBudget::instance().released_calls(*lane)) {
      // Only a call that still carries outputs: one whose outputs the transport has sent is left
      // to the platform to end. Not quietly: the call's end tells which of its outputs the cancel
      // cut off, and reports them.
      const auto call = std::dynamic_pointer_cast<transport::StreamCallReactor>(account);
      if (call && call->cancel_if_carrying()) given_up.emplace_back(account);
    }
  }
  // Outputs cut off before (a running item's, by the cancel of the registered calls) are reported
  // from the reaper's thread too.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (given_up.empty()) {
    transport::CallReaper::instance().wait_until_done(deadline);
    return 0;
  }
  quorvane::logger().debug("The runner is stopping: waiting for the end of %d calls of finished items it cut off",
                           static_cast<int>(given_up.size()));
  // A call is freed once its end has been dealt with, its report of what was cut off (and the
  // abort that follows it) included: that comes at once after a cancel, unless an abort callback
  // blocks, which the bound covers.
  for (const std::weak_ptr<transport::SendAccount>& call : given_up) {
    while (!call.expired()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        quorvane::logger().warning("The reports of the outputs the stop cut off did not all come within %.1fs",
                                   std::chrono::duration<double>(bound).count());
        return given_up.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  transport::CallReaper::instance().wait_until_done(deadline);
  return given_up.size();
}

}  // namespace quorvane_protocol::work_loop

namespace quorvane_protocol::runner {

void BaseRunner::_give_up_finished_calls() {
  try {
    work_loop::give_up_finished_calls(*this, runtime::from_seconds(work_loop_timings.per_message_timeout));
  } catch (const std::exception&) {
    quorvane::logger().log_at(quorvane::LogLevel::kWarning, true, "Giving up the calls of finished items failed");
  }
}

}  // namespace quorvane_protocol::runner
