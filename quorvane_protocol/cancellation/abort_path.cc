#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/cancellation/abort_path_testing.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "quorvane/logging.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/thread_pool.h"

namespace quorvane_protocol::cancellation {
namespace {

thread_local std::optional<std::string> t_item_id;

// The process-wide state of the abort path. Each lock guards its own part and none is held while
// another is taken.
struct AbortState {
  std::mutex callback_lock;
  AbortCallback callback = _default_abort_callback;

  std::mutex executor_lock;
  std::shared_ptr<runtime::ThreadPool> executor;

  std::mutex recently_aborted_lock;
  std::deque<std::string> recently_aborted_ids;
  // The same ids, each with the cause of its abort.
  std::unordered_map<std::string, AbortCause> recently_aborted_ids_set;
  // The latest delivery of each item: item id -> the request id of the iteration that took it,
  // whether that iteration still serves it or has ended. A report about an older delivery is late.
  // Entries of ended deliveries are kept for the last kRecentDeliveriesCapacity ends, oldest
  // forgotten first; `ended_at` numbers an entry's end, so a later delivery that re-took the same
  // id is never forgotten by the end of an earlier one.
  struct LatestDelivery {
    std::string delivery;
    uint64_t ended_at = 0;  // 0: still being served
    // The call that serves it, while it is served.
    std::weak_ptr<transport::StreamCall> call;
  };
  std::unordered_map<std::string, LatestDelivery> deliveries;
  std::deque<std::pair<std::string, uint64_t>> ended_deliveries;
  uint64_t ends = 0;
};


AbortState& state() {
  // Never destroyed: the control connection and abort jobs may still use it while the process
  // exits.
  static AbortState* const s = std::make_unique<AbortState>().release();
  return *s;
}

bool is_task_item_id(const std::string& item_id) { return item_id.rfind("task-", 0) == 0; }

// Takes `item_id` out of the record; the caller holds the record's lock.
void unrecord_locked(AbortState& s, const std::string& item_id) {
  if (s.recently_aborted_ids_set.erase(item_id) == 0) return;
  for (auto it = s.recently_aborted_ids.begin(); it != s.recently_aborted_ids.end(); ++it) {
    if (*it == item_id) {
      s.recently_aborted_ids.erase(it);
      break;
    }
  }
}

// The live call that serves `item_id` now, if one does; the caller holds the record's lock.
std::shared_ptr<transport::StreamCall> serving_call_locked(AbortState& s, const std::string& item_id) {
  auto found = s.deliveries.find(item_id);
  if (found == s.deliveries.end() || found->second.ended_at != 0) return nullptr;
  return found->second.call.lock();
}

// Ends the call that serves `item_id`, which the platform cancelled, as soon as its worker waits
// on it (for a stream's next input, say), rather than at the call's deadline; a worker busy with
// the model finds the item cancelled at its own checks.
void end_serving_call(transport::StreamCall& call) { call.cancel_on_read(); }

void unrecord(const std::string& item_id) {
  AbortState& s = state();
  std::lock_guard lock(s.recently_aborted_lock);
  unrecord_locked(s, item_id);
}

}  // namespace

std::optional<std::string> get_item_id() { return t_item_id; }

void _set_item_id_context(std::optional<std::string> item_id) noexcept { t_item_id = std::move(item_id); }

void register_item_abort_callback(AbortCallback callback) {
  AbortState& s = state();
  std::lock_guard lock(s.callback_lock);
  s.callback = std::move(callback);
}

AbortCallback _get_abort_callback() {
  AbortState& s = state();
  std::lock_guard lock(s.callback_lock);
  return s.callback;
}

void _default_abort_callback(const std::string& item_id) {
  quorvane::logger().info("Item %s was cancelled, but abort callback not implemented for this model",
                          item_id);
}

std::shared_ptr<runtime::ThreadPool> _get_abort_executor() {
  AbortState& s = state();
  std::lock_guard lock(s.executor_lock);
  if (!s.executor) s.executor = std::make_shared<runtime::ThreadPool>(kAbortPoolWorkers, "abort-");
  return s.executor;
}

void shutdown_abort_executor() {
  std::shared_ptr<runtime::ThreadPool> pool;
  {
    AbortState& s = state();
    std::lock_guard lock(s.executor_lock);
    pool = std::move(s.executor);
    s.executor.reset();
    if (pool) pool->shutdown(/*wait=*/false);
  }
}

void _trigger_abort_job(const std::string& item_id, AbortJob job, AbortCause cause, const std::string& delivery,
                        const std::atomic<bool>* stopped, const AbortAnnounce& announce) {
  AbortCallback callback = _get_abort_callback();
  if (item_id.empty()) return;
  if (!callback && !is_task_item_id(item_id)) return;
  AbortState& s = state();
  // The call that serves the item, when the platform's cancellation reaches it while it is served.
  std::shared_ptr<transport::StreamCall> serving;
  bool duplicate = false;
  bool newer_delivery = false;
  {
    std::lock_guard lock(s.recently_aborted_lock);
    if (cause == AbortCause::kCallEnded && !delivery.empty()) {
      auto latest = s.deliveries.find(item_id);
      newer_delivery = latest != s.deliveries.end() && latest->second.delivery != delivery;
    }
    if (newer_delivery) {
      // Nothing to record; said below, outside the lock.
    } else if (auto found = s.recently_aborted_ids_set.find(item_id); found != s.recently_aborted_ids_set.end()) {
      // The platform's cancellation outlasts the delivery that the runner gave up.
      if (cause == AbortCause::kCancelledByPlatform && found->second != cause) {
        found->second = cause;
        serving = serving_call_locked(s, item_id);
      }
      quorvane::logger().debug("Skipping duplicate abort for item_id %s", item_id);
      duplicate = true;
    } else {
      if (s.recently_aborted_ids.size() >= kRecentlyAbortedCapacity) {
        s.recently_aborted_ids_set.erase(s.recently_aborted_ids.front());
        s.recently_aborted_ids.pop_front();
      }
      s.recently_aborted_ids.push_back(item_id);
      s.recently_aborted_ids_set.emplace(item_id, cause);
      if (cause == AbortCause::kCancelledByPlatform) serving = serving_call_locked(s, item_id);
    }
  }
  // Recorded first: the worker that finds its call cancelled finds the item cancelled too.
  if (serving) end_serving_call(*serving);
  // Dropped outside the lock: it may be the call's last handle.
  serving.reset();
  if (newer_delivery) {
    if (announce) {
      announce(AbortDecision::kNewerDelivery);
    } else {
      quorvane::logger().info(
          "Item %s lost its outputs with its call, but it is delivered again meanwhile: not aborting it", item_id);
    }
    return;
  }
  if (duplicate) return;
  if (announce) {
    try {
      announce(AbortDecision::kAborting);
    } catch (...) {
      unrecord(item_id);
      throw;
    }
  }
  // The item's calls that still hold queued outputs free them, and a worker whose output waits
  // for room in the send queue looks at the record again now.
  transport::StreamCall::item_cancelled(item_id);
  quorvane::logger().info("Abort item id '%s'", item_id);
  try {
    // Obtaining the pool and submitting under one hold of the lock: a concurrent
    // shutdown_abort_executor cannot slip in between and make the submission fail.
    std::unique_lock lock(s.executor_lock);
    if (stopped != nullptr && stopped->load()) {
      lock.unlock();
      job(item_id, callback);
      return;
    }
    if (!s.executor) s.executor = std::make_shared<runtime::ThreadPool>(kAbortPoolWorkers, "abort-");
    s.executor->submit([job, item_id, callback] { job(item_id, callback); });
  } catch (const runtime::ExecutorShutdownError&) {
    // The process is exiting and no pool takes work any more: the abort runs here rather than not
    // at all.
    job(item_id, callback);
  } catch (...) {
    // The abort will not run; a repeat of this cancellation must not be dropped as a duplicate.
    unrecord(item_id);
    throw;
  }
}

bool _is_recently_aborted(const std::string& item_id) {
  AbortState& s = state();
  std::lock_guard lock(s.recently_aborted_lock);
  return s.recently_aborted_ids_set.count(item_id) != 0;
}

bool _is_cancelled_by_platform(const std::string& item_id) {
  AbortState& s = state();
  std::lock_guard lock(s.recently_aborted_lock);
  const auto found = s.recently_aborted_ids_set.find(item_id);
  return found != s.recently_aborted_ids_set.end() && found->second == AbortCause::kCancelledByPlatform;
}

Delivery _take_delivery(const std::string& item_id, const std::string& delivery,
                        const std::shared_ptr<transport::StreamCall>& call) {
  AbortState& s = state();
  std::lock_guard lock(s.recently_aborted_lock);
  Delivery outcome = Delivery::kServe;
  if (auto found = s.recently_aborted_ids_set.find(item_id); found != s.recently_aborted_ids_set.end()) {
    if (found->second == AbortCause::kCancelledByPlatform) return Delivery::kDrop;
    // From here on the record speaks of this delivery: an abort of it is recorded anew.
    unrecord_locked(s, item_id);
    outcome = Delivery::kServeAgain;
  }
  s.deliveries.insert_or_assign(item_id, AbortState::LatestDelivery{delivery, 0, call});
  return outcome;
}

void _end_delivery(std::string item_id, const std::string& delivery) noexcept {
  AbortState& s = state();
  std::lock_guard lock(s.recently_aborted_lock);
  auto found = s.deliveries.find(item_id);
  if (found == s.deliveries.end() || found->second.delivery != delivery || found->second.ended_at != 0) return;
  found->second.call.reset();
  try {
    found->second.ended_at = ++s.ends;
    s.ended_deliveries.emplace_back(std::move(item_id), found->second.ended_at);
  } catch (...) {
    // Without memory to remember it, the delivery is forgotten at once: a late report about it
    // then finds nothing and aborts the item, as it would once the delivery is pushed out.
    s.deliveries.erase(found);
    return;
  }
  while (s.ended_deliveries.size() > kRecentDeliveriesCapacity) {
    const auto& [oldest, ended_at] = s.ended_deliveries.front();
    if (auto entry = s.deliveries.find(oldest); entry != s.deliveries.end() && entry->second.ended_at == ended_at) {
      s.deliveries.erase(entry);
    }
    s.ended_deliveries.pop_front();
  }
}

namespace abort_path_testing {

bool has_abort_executor() {
  AbortState& s = state();
  std::lock_guard lock(s.executor_lock);
  return s.executor != nullptr;
}

std::vector<std::string> recently_aborted_ids() {
  AbortState& s = state();
  std::lock_guard lock(s.recently_aborted_lock);
  return {s.recently_aborted_ids.begin(), s.recently_aborted_ids.end()};
}

}  // namespace abort_path_testing

}  // namespace quorvane_protocol::cancellation
