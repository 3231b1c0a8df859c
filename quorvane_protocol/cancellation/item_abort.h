// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The abort of one runner's item: what the work loop and the control connection call when an item
// is cancelled or its call ended. The record of aborted ids, the callback and the abort pool it
// runs on are the process-wide abort path (abort_path.h); this adds what is the runner's own, the
// stop of the item's auto-annotation task.
//
// Safe to call from any thread. The abort holds the runner until it has run.
#pragma once

#include <memory>
#include <string>

#include "quorvane_protocol/cancellation/abort_path.h"

namespace quorvane_protocol::runner {
class BaseRunner;
}  // namespace quorvane_protocol::runner

namespace quorvane_protocol::cancellation {

// Hands `item_id` of `base_runner` to the abort path and returns without waiting for the abort.
// Ignores an empty id, and a plain id (one not beginning with "task-") while an empty callback is
// registered; drops an id recorded among the last 1000 (debug line "Skipping duplicate abort for
// item_id %s"; a platform's cancellation of an id recorded for kCallEnded still turns its cause
// into kCancelledByPlatform); otherwise logs "Abort item id '%s'" and runs one abort on the abort
// pool with the callback in place now. When the pool refuses the job because the process is
// exiting, the abort runs on the calling thread instead, so that it is not lost. When obtaining or
// starting the pool fails otherwise, the id is taken out of the record again and the error reaches
// the caller, so a repeat of the cancellation is not lost as a duplicate. Once the runner's stop has
// begun, the abort runs on the calling thread: the stop shuts the pool down, and a pool started
// again for a late abort (a call the runner had let go of, ending after the stop) would leave its
// thread behind.
//
// `delivery` names the delivery that a kCallEnded abort ends: the request id of the polling
// iteration that took it (see _take_delivery). Such an abort is skipped, with an info line, when a
// newer delivery of the item has been taken meanwhile, whether it is still served or has ended (the
// platform retried the item before the runner learnt that the earlier call had ended): it must not
// reach the retry's work, nor abort an item a second time for a delivery already given up.
//
// On the abort thread: a running auto-annotation task of the item (an id beginning with "task-") is
// taken out of the runner's task map and stopped without waiting, unless the runner's stop has
// stopped its tasks itself; then the callback is called with the id. Errors of either half are
// logged as warnings.
//
// `announce` hears what becomes of the id, as _trigger_abort_job's does.
void _trigger_abort(const std::shared_ptr<runner::BaseRunner>& base_runner, const std::string& item_id, AbortCause cause,
                    const std::string& delivery = {}, const AbortAnnounce& announce = nullptr);

}  // namespace quorvane_protocol::cancellation
