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

std::size_t give_up_finished_calls(runner::BaseRunner& runner, std::chrono::steady_clock::duration bound,
                                   bool let_outputs_go_out) {
  const runner::RunnerContext context(runner);
  // Held here until their end is handed over; the last reference may go on this thread, which is
  // none of gRPC's.
  std::vector<std::shared_ptr<transport::StreamCallReactor>> calls;
  for (const std::shared_ptr<transport::SendLane>& lane : context.send_lanes()) {
    for (const std::shared_ptr<transport::SendAccount>& account : transport::SendBudget::instance().calls_of(*lane)) {
      if (auto call = std::dynamic_pointer_cast<transport::StreamCallReactor>(account)) calls.push_back(std::move(call));
    }
  }
  // A graceful stop lets the platform take what it is taking, for one bound at most: an output
  // whose last byte the transport is letting go of right now has reached the platform, and
  // cutting its call off would report it lost.
  if (let_outputs_go_out) {
    const auto give_until = std::chrono::steady_clock::now() + bound;
    auto carrying = [&calls] {
      for (const auto& call : calls) {
        if (call->carrying()) return true;
      }
      return false;
    };
    if (carrying()) {
      quorvane::logger().debug("The runner is stopping: letting the outputs of finished items go out for %.1fs at most",
                               std::chrono::duration<double>(bound).count());
    }
    while (carrying() && std::chrono::steady_clock::now() < give_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::shared_ptr<transport::StreamCallReactor>> ending;
  for (std::shared_ptr<transport::StreamCallReactor>& call : calls) {
    // A finished item's call that still carries outputs is cancelled, not quietly: its end tells
    // which of its outputs the cancel cut off, and reports them; one whose outputs the transport
    // has sent is left to the platform to end. A call that is ending already (a running item's,
    // cancelled by the stop) is waited for too: its end reports what the stop cut off. Its
    // handle may still be held for a moment (by the stop's own cancel of the registered calls,
    // say): the workers are done with their items by now, or a forced stop cuts them off.
    if (call->cancel_if_carrying()) ending.push_back(std::move(call));
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (!ending.empty()) {
    quorvane::logger().debug("The runner is stopping: waiting for the end of %d calls that it cut off",
                             static_cast<int>(ending.size()));
  }
  // A call's end comes at once after a cancel; its report goes to the call reaper before the end
  // is handed over, and the reaper runs it (and the abort that follows, on the reaper's thread once
  // the stop has begun) unless an abort callback blocks, which the bound covers.
  for (const std::shared_ptr<transport::StreamCallReactor>& call : ending) {
    while (!call->end_handed_over()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        quorvane::logger().warning("The reports of the outputs the stop cut off did not all come within %.1fs",
                                   std::chrono::duration<double>(bound).count());
        return ending.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The reports handed over so far, those of calls that ended before the look above included.
  transport::CallReaper::instance().wait_until_done(deadline);
  return ending.size();
}

}  // namespace quorvane_protocol::work_loop

namespace quorvane_protocol::runner {

void BaseRunner::_give_up_finished_calls(bool let_outputs_go_out) {
  try {
    work_loop::give_up_finished_calls(*this, runtime::from_seconds(work_loop_timings.per_message_timeout),
                                      let_outputs_go_out);
  } catch (const std::exception&) {
    quorvane::logger().log_at(quorvane::LogLevel::kWarning, true, "Giving up the calls of finished items failed");
  }
}

}  // namespace quorvane_protocol::runner
