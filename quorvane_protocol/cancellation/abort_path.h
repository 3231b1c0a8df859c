// The item context and the abort path: process-wide state shared by every runner of the process.
//
// For model code: get_item_id() gives the id of the item that the calling model method serves, and
// register_item_abort_callback() sets, normally once, the callback that the platform's
// cancellations reach. That callback runs on an abort thread (a pool of at most 4 named "abort-"),
// never on the thread that serves the item: possibly while the model still runs that item,
// possibly for several ids at once, and possibly more than once for one id (a retry of an item the
// runner gave up itself is a new delivery, aborted anew; an id whose record has been pushed out by
// 1000 later ones is aborted again). It must be safe to call from any thread and must not rely on
// get_item_id(); its argument is the id. The model's call is not interrupted: the callback tells
// the model to end early, if it wants to.
//
// For the library: the work loop and the control connection hand every cancelled item id to
// _trigger_abort() (declared in item_abort.h, the abort of one runner's item), which drops ids
// seen among the last 1000, records the rest and runs the abort on the pool: a running
// auto-annotation task of that item is stopped without waiting, and the callback is called with
// the id. The record keeps why each id was aborted, which decides whether a later delivery of the
// item is served (AbortCause), and each item's latest delivery (served now, or among the last
// kRecentDeliveriesCapacity ended), so that an abort meant for an earlier delivery never reaches a
// retry nor aborts the item again.
//
// Every function here is safe to call from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_protocol::runtime {
class ThreadPool;
}  // namespace quorvane_protocol::runtime

namespace quorvane_protocol::transport {
class StreamCall;
}  // namespace quorvane_protocol::transport

namespace quorvane_protocol::cancellation {

// The id of the work item that the calling polling thread serves; nullopt outside an item and on
// every other thread. Never throws.
std::optional<std::string> get_item_id();

// Sets the calling thread's item context (the polling iteration's use only); nullopt clears it.
void _set_item_id_context(std::optional<std::string> item_id) noexcept;

// An abort callback: called with the id of a cancelled item on a thread of the abort pool. It may
// be an empty std::function (see register_item_abort_callback).
using AbortCallback = std::function<void(const std::string& item_id)>;

// Makes `callback` the process-wide abort callback, replacing the previous one (the default only
// logs). Any value is stored, an empty one included. An empty callback switches off the recording
// of every id that does not begin with "task-".
void register_item_abort_callback(AbortCallback callback);

// The abort callback in place (the default until a registration).
AbortCallback _get_abort_callback();

// The callback in place until model code registers one: logs "Item %s was cancelled, but abort
// callback not implemented for this model".
void _default_abort_callback(const std::string& item_id);

// The abort pool (at most 4 threads named "abort-..."), created on first use. A pool obtained just
// before a concurrent shutdown_abort_executor refuses new work with runtime::ExecutorShutdownError.
std::shared_ptr<runtime::ThreadPool> _get_abort_executor();

// Shuts the abort pool down without waiting (aborts already accepted still run) and forgets it, so
// the next abort creates a new pool. Does nothing when there is no pool. Never throws.
void shutdown_abort_executor();

// Why an item is aborted. The record keeps the cause with the id, because it decides what a later
// delivery of the same id meets:
// - kCancelledByPlatform: the platform cancelled the item (on the control connection or on its work
//   call). The cancellation holds for the id: a delivery of it that arrives later is not served
//   (its call is cancelled at once: the platform may keep it open).
// - kCallEnded: the runner gave the item up itself because its work call ended, or was cancelled by
//   the runner, before the item's outputs reached the platform. That holds for the delivery it
//   ended only: the platform may deliver the item again (a retry), and that delivery is served like
//   a new item; an abort of it later is a new abort, which reaches the callback again.
enum class AbortCause { kCancelledByPlatform, kCallEnded };

// The part of _trigger_abort that needs no runner: the same checks and record, then `job(item_id,
// callback)` on the abort pool (or, as the process exits, on the calling thread). Throws what
// obtaining the pool throws (after un-recording the id). The default cause is the platform's
// cancellation.
//
// `stopped`, when given, is read under the pool's lock, the lock shutdown_abort_executor takes: once
// it is set the job runs on the calling thread instead of on a pool. A runner passes its stop flag,
// which its stop sets before it shuts the pool down, so that an abort that comes after the stop (the
// end of a call the runner had let go of, reported on the library's own thread) does not start a
// pool whose thread would outlive the stop; one that saw the flag clear was accepted by the pool
// that the stop then shuts down, and still runs.
//
// `announce`, when given, hears what becomes of the id before anything of it is logged here, so
// that its caller says why the item is aborted on the one report that aborts it: kAborting once
// the id is recorded (then "Abort item id" and the abort follow), kNewerDelivery when a kCallEnded
// abort is skipped for a newer delivery (the caller then says so: the info line below is not
// logged). It is not called for an id that is ignored or recorded already. What it throws reaches
// the caller (after the id is taken out of the record again, for kAborting).
using AbortJob = std::function<void(const std::string& item_id, const AbortCallback& callback)>;
enum class AbortDecision { kAborting, kNewerDelivery };
using AbortAnnounce = std::function<void(AbortDecision decision)>;
void _trigger_abort_job(const std::string& item_id, AbortJob job,
                        AbortCause cause = AbortCause::kCancelledByPlatform, const std::string& delivery = {},
                        const std::atomic<bool>* stopped = nullptr, const AbortAnnounce& announce = nullptr);

// What a polling worker does with the first reply of a work call that delivers `item_id`.
enum class Delivery {
  kServe,       // the id is not recorded: serve it
  kServeAgain,  // the runner gave the item up itself (kCallEnded); this is a new delivery of it,
                // served like a new item: the id has been taken out of the record
  kDrop,        // the platform cancelled the item: do not serve it
};
// Decides, under the record's lock, what a new delivery of `item_id` meets (see AbortCause). A
// delivery that is served (kServe, kServeAgain) becomes the item's latest delivery, named by
// `delivery` (the taking iteration's request id), until a newer delivery of the same item replaces
// it; once _end_delivery() has ended it, it is remembered among the last kRecentDeliveriesCapacity
// ended deliveries. Never throws but std::bad_alloc.
//
// `call`, when given, is the work call that serves the delivery; the record keeps it weakly until
// the delivery ends. The platform's cancellation of the item while it is served (on the control
// connection, say, while a stream item waits for its next input and the platform keeps the call
// open) makes a read of that call that would wait cancel it instead (StreamCall::cancel_on_read(),
// quietly: the item is aborted), so the worker's wait for the next input ends at once, and its
// poll goes on.
Delivery _take_delivery(const std::string& item_id, const std::string& delivery,
                        const std::shared_ptr<transport::StreamCall>& call = nullptr);

// Ends the delivery of `item_id` named `delivery`, unless a newer one has replaced it; it stays the
// item's latest delivery until a newer one is taken or kRecentDeliveriesCapacity later ends push
// it out. Takes the id, which the record keeps. Never throws.
void _end_delivery(std::string item_id, const std::string& delivery) noexcept;

// Whether `item_id` is among the recorded ids (under the record's lock).
bool _is_recently_aborted(const std::string& item_id);
// Whether `item_id` is recorded as cancelled by the platform (kCancelledByPlatform).
bool _is_cancelled_by_platform(const std::string& item_id);

// The number of ids the record keeps.
inline constexpr size_t kRecentlyAbortedCapacity = 1000;
// How many ended deliveries the record remembers, so that a call's late loss report finds whether
// the item was delivered again since.
inline constexpr size_t kRecentDeliveriesCapacity = 1000;
// The most abort jobs that run at once.
inline constexpr int kAbortPoolWorkers = 4;

}  // namespace quorvane_protocol::cancellation

// The item context and the abort path's operations, where the package entry puts them.
namespace quorvane_protocol {
using cancellation::get_item_id;
using cancellation::register_item_abort_callback;
using cancellation::shutdown_abort_executor;
}  // namespace quorvane_protocol
