// The polling worker's run: the admission check and the wait for room to send before each
// iteration, and the warning about a platform that holds the worker back.
#include <algorithm>
#include <chrono>
#include <functional>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/iteration.h"
#include "quorvane_protocol/work_loop/lost_output_reporter.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol {

PollingWorker::PollingWorker(std::shared_ptr<BaseRunner> runner, bool is_primary)
    : is_primary_thread(is_primary),
      runner_(std::move(runner)),
      context_(*runner_),
      timings_(runner_->work_loop_timings),
      lost_output_reporter_(std::make_shared<LostOutputReporter>(runner_)),
      send_lane_(std::make_shared<SendLane>(timings_.max_queued_send_bytes /
                                            static_cast<std::size_t>(std::max(1, runner_->num_parallel_polls().value_or(1))))),
      extra_logs_(runner_->settings().EXTRA_LOGS) {}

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
  c_ = 0;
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
    if (!iteration()) return;
  }
}

bool PollingWorker::wait_for_send_room() {
  const std::function<bool()> stopping = [this] { return context_.is_stop().load(); };
  const StreamCall::SendWait wait = send_wait(stopping);
  for (;;) {
    const StreamCall::Room room = StreamCall::wait_for_lane_room(*send_lane_, timings_.max_queued_send_bytes, wait);
    if (room == StreamCall::Room::kReady) return true;
    if (room == StreamCall::Room::kGaveUp) return false;
    warn_held(nullptr);
  }
}

StreamCall::SendWait PollingWorker::send_wait(const std::function<bool()>& give_up) const {
  return StreamCall::SendWait{
      std::chrono::duration<double>(timings_.per_message_timeout), &give_up,
      send_policy::UnreadRule{runtime::from_seconds(timings_.unread_call_timeout), timings_.min_read_rate}};
}

void PollingWorker::warn_held(const char* what) {
  if (send_lane_->warned()) return;
  const SendBudget::Stall stall = SendBudget::instance().blocker(
      *send_lane_, std::chrono::duration<double>(timings_.per_message_timeout), timings_.min_read_rate);
  // Said once it is known whether the platform takes the bytes, only slowly, or takes none.
  if (!stall.known || !send_lane_->first_warning()) return;
  const long long held = static_cast<long long>(send_lane_->held());
  const long long total = static_cast<long long>(StreamCall::process_queued_bytes());
  const long long limit = static_cast<long long>(timings_.max_queued_send_bytes);
  quorvane::Logger& log = quorvane::logger();
  if (!what) {
    log.warning(
        "Platform is %s the outputs already sent%s: waited %.1fs for them to go out (%d bytes queued by this poll, "
        "%d in all, limit %d, held back by item %s). Asking for no more work until it %s them.",
        stall.slow ? "reading" : "not reading", stall.slow ? " slowly" : "", timings_.per_message_timeout, held,
        total, limit, stall.item_id, stall.slow ? "takes" : "reads");
    return;
  }
  log.warning(
      "Platform is %s the outputs of item %s%s: waited %.1fs to queue one (%d bytes queued by this poll, %d in all, "
      "limit %d). %s until it %s them.",
      stall.slow ? "reading" : "not reading", stall.item_id, stall.slow ? " slowly" : "",
      timings_.per_message_timeout, held, total, limit, what, stall.slow ? "takes" : "reads");
}

}  // namespace quorvane_protocol
