// The polling worker's run: the admission check and the wait for room to send before each
// iteration, and the warning about a platform that holds the worker back.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/iteration.h"
#include "quorvane_protocol/work_loop/lost_output_reporter.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {

PollingWorker::PollingWorker(std::shared_ptr<runner::BaseRunner> runner, bool is_primary)
    : is_primary_thread(is_primary),
      runner_(std::move(runner)),
      context_(*runner_),
      timings_(runner_->work_loop_timings),
      lost_output_reporter_(std::make_shared<LostOutputReporter>(runner_)),
      send_lane_(std::make_shared<transport::SendLane>(timings_.max_queued_send_bytes /
                                            static_cast<std::size_t>(std::max(1, runner_->num_parallel_polls().value_or(1))))),
      extra_logs_(runner_->settings().EXTRA_LOGS) {
  context_.add_send_lane(send_lane_);
}

PollingWorker::~PollingWorker() {
  if (executor) executor->shutdown(/*wait=*/false);
}

runtime::Clock& PollingWorker::clock() const { return runner_->clock(); }

double PollingWorker::now() const { return runner_->clock().time(); }

void PollingWorker::sleep(double seconds) const { context_.pause_unless_stopped(seconds); }

void PollingWorker::replace_executor() {
  executor->shutdown(/*wait=*/false);
  executor = std::make_shared<runtime::ThreadPool>(1);
}

void PollingWorker::run() {
  executor = std::make_shared<runtime::ThreadPool>(1);
  iteration_count_ = 0;
  for (;;) {
    if (context_.is_stop().load()) return;
    if (!is_primary_thread && !runner_->check_admission()) {
      const double backoff = runner_->admission_control_backoff();
      quorvane::logger().debug("Model busy. Thread %d sleeping for admission control backoff %d seconds",
                               thread_ident(), static_cast<int>(backoff));
      sleep(runner_->admission_control_backoff());
      continue;
    }
    if (!wait_for_send_room()) return;
    iteration();
  }
}

bool PollingWorker::wait_for_send_room() {
  const std::function<bool()> stopping = [this] { return context_.is_stop().load(); };
  const transport::StreamCall::SendWait wait = send_wait(stopping);
  // When this wait began: one receive budget before the first one that found no room ended.
  std::optional<runtime::SteadyTime> began;
  for (;;) {
    const transport::StreamCall::Room room = transport::StreamCall::wait_for_lane_room(*send_lane_, timings_.max_queued_send_bytes, wait);
    if (room == transport::StreamCall::Room::kReady) return true;
    if (room == transport::StreamCall::Room::kGaveUp) return false;
    const runtime::SteadyTime now = clock().now();
    if (!began) began = now - runtime::from_seconds(timings_.per_message_timeout);
    warn_held(nullptr, now - *began);
  }
}

transport::StreamCall::SendWait PollingWorker::send_wait(const std::function<bool()>& give_up) const {
  return transport::StreamCall::SendWait{std::chrono::duration<double>(timings_.per_message_timeout), &give_up, unread_rule()};
}

transport::send_policy::UnreadRule PollingWorker::unread_rule() const {
  return transport::send_policy::UnreadRule{runtime::from_seconds(timings_.unread_call_timeout), timings_.min_read_rate};
}

void PollingWorker::warn_held(const char* what, runtime::Duration waited_for) {
  if (send_lane_->warned()) return;
  const std::optional<transport::SendBudget::Stall> stall = transport::SendBudget::instance().blocker(*send_lane_, unread_rule());
  if (!stall || !send_lane_->first_warning()) return;
  const std::string waited =
      fmt::sprintf(what ? "this poll waited %.1fs to queue one" : "this poll waited %.1fs for them to go out",
                   runtime::to_seconds(waited_for));
  if (!stall->own) {
    // Nothing of this poll's holds it back: the other polls' outputs fill the room it waits for.
    quorvane::logger().warning("The outputs of other polls fill the send queue (%d bytes queued in all, limit %d): "
                               "this poll waited %.1fs for room to queue one. %s until there is room.",
                               static_cast<long long>(transport::StreamCall::process_queued_bytes()),
                               static_cast<long long>(timings_.max_queued_send_bytes),
                               runtime::to_seconds(waited_for), what ? what : "Asking for no more work");
    return;
  }
  const std::string item = stall->item_id.empty() ? "(unnamed)" : stall->item_id;
  // The warning says only what the runner measured: "slowly" once a write of the call was seen to
  // complete during this wait; before that its bytes may be moving or not (gRPC tells only of whole
  // writes, and a slow link that the platform reads all the time looks the same as a platform that
  // reads nothing), so it says how long ago the write in flight began and that it has not completed.
  const std::string state =
      stall->moved ? fmt::sprintf("The outputs of item %s are going out slowly: ", item)
                   : fmt::sprintf("The outputs of item %s have not gone out: its write of %d bytes began %.1fs ago "
                                  "and has not completed, and ",
                                  item, static_cast<long long>(stall->in_flight), runtime::to_seconds(stall->writing));
  const std::string end =
      stall->until_due
          ? fmt::sprintf("unless they do, its call is cancelled after %.1fs more of waiting for room (at the earliest)",
                         runtime::to_seconds(*stall->until_due))
          : std::string("its item still runs, so its call ends when they do, when the platform cancels or ends it, "
                        "or at its deadline");
  quorvane::logger().warning("%s%s (%d bytes queued by this poll, %d in all, limit %d). %s until they go out; %s.",
                             state, waited, static_cast<long long>(send_lane_->held()),
                             static_cast<long long>(transport::StreamCall::process_queued_bytes()),
                             static_cast<long long>(timings_.max_queued_send_bytes),
                             what ? what : "Asking for no more work", end);
}

}  // namespace quorvane_protocol::work_loop
