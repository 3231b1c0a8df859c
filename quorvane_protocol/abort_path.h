// The item context and the abort path: process-wide state shared by every runner of the process.
//
// Model code reads the id of the item it serves with get_item_id() and registers, normally once,
// the callback that the platform's cancellations reach with register_item_abort_callback(). The
// work loop and the control connection hand every cancelled item id to _trigger_abort(), which
// drops ids seen among the last 1000, records the rest and runs the abort on a pool of at most 4
// threads named "abort-...": a running auto-annotation task of that item is stopped without
// waiting, and the callback is called with the id.
//
// A registered callback runs on an abort thread, never on the polling thread that serves the item,
// possibly while the model still runs that item, possibly for several ids at once and, once an id
// has left the record of the last 1000, more than once for one id. It must be safe to call from any
// thread and must not rely on get_item_id(); its argument is the id.
//
// Every function here is safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_protocol {

namespace runtime {
class ThreadPool;
}
class BaseRunner;

// The id of the work item that the calling polling thread serves; nullopt outside an item and on
// every other thread. Never throws.
std::optional<std::string> get_item_id();

// Sets the calling thread's item context (the polling iteration's use only); nullopt clears it.
void _set_item_id_context(std::optional<std::string> item_id) noexcept;

// An abort callback: called with the id of a cancelled item on a thread of the abort pool. An empty
// function is a callback that "tests false".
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

// True while an abort pool exists.
bool _has_abort_executor();

// Hands `item_id` of `base_runner` to the abort path and returns without waiting for the abort.
// Ignores an empty id, and a plain id (one not beginning with "task-") while an empty callback is
// registered; drops an id recorded among the last 1000 (debug line "Skipping duplicate abort for
// item_id %s"); otherwise logs "Abort item id '%s'" and runs one abort on the abort pool with the
// callback in place now. When the pool refuses the job because the process is exiting, the abort
// runs on the calling thread instead, so that it is not lost. When obtaining or starting the pool
// fails otherwise, the id is taken out of the record again and the error reaches the caller, so a
// repeat of the cancellation is not lost as a duplicate.
void _trigger_abort(const std::shared_ptr<BaseRunner>& base_runner, const std::string& item_id);

// The part of _trigger_abort that needs no runner: the same tests and record, then `job(item_id,
// callback)` on the abort pool (or, as the process exits, on the calling thread). Throws what
// obtaining the pool throws (after un-recording the id).
using AbortJob = std::function<void(const std::string& item_id, const AbortCallback& callback)>;
void _trigger_abort_job(const std::string& item_id, AbortJob job);

// Whether `item_id` is among the recorded ids (under the record's lock).
bool _is_recently_aborted(const std::string& item_id);

// The recorded ids, oldest first (for diagnostics and tests).
std::vector<std::string> _recently_aborted_ids();

// The number of ids the record keeps.
inline constexpr size_t kRecentlyAbortedCapacity = 1000;
// The most abort jobs that run at once.
inline constexpr int kAbortPoolWorkers = 4;

}  // namespace quorvane_protocol
