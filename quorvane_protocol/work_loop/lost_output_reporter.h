// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The report that an item's output did not reach the platform: the worker's calls hand it every
// request they lose, and it has the item aborted, as the call-state check of the output loop would.
// They also hand it the platform's cancellations that they read while their item runs or once the
// worker has let go of them (the item finished, its outputs still on their way): it has the
// cancelled item aborted as the same cancellation on the control connection would, be it the
// call's own item or another one, and warns of one that names no item. And a stream item whose call
// was given up for the inputs it held is aborted.
//
// One per polling worker, shared with its calls; a call may report from any thread, after the
// worker and the runner are gone. It holds the runner weakly: a report that finds the runner gone
// does nothing. Never throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quorvane_protocol/transport/stream_call.h"

namespace quorvane_protocol::runner {
class BaseRunner;
}  // namespace quorvane_protocol::runner

namespace quorvane_protocol::work_loop {

// An output of `item_id` did not reach the platform: aborts the item (cause kCallEnded, ending the
// delivery `delivery`, see _trigger_abort) and says so on the report that aborts it, once however
// many reports tell of one loss (the request side's and the call's): a warning "The runner's stop
// cut off the output of item ...: aborting the item" when `by_stop` (the runner's stop, graceful
// or forced, cancelled the call), a debug line made of `otherwise` (a format of the item's %s)
// when something else ended it (the platform's end or cancel of a call is no news). A report that
// a newer delivery of the item makes moot says so at info level, and at debug level when the stop
// cut it off (the stop's line for the item, or its newer delivery, tells the rest). Throws what
// _trigger_abort throws.
void abort_cut_off(const std::shared_ptr<runner::BaseRunner>& runner, const std::string& item_id, bool by_stop,
                   const char* otherwise, const std::string& delivery);

// The platform's cancellation of `cancelled_id` read on the call of `call_item`, which it does not
// name: the cancellation of that other item, as on the control connection (an info line, then the
// item aborted with cause kCancelledByPlatform), or, for an empty id, of no item (a warning naming
// `call_item`; nothing is aborted). The call and its item go on either way. Throws what
// _trigger_abort throws.
void take_cancellation_of_another(const std::shared_ptr<runner::BaseRunner>& runner, const std::string& cancelled_id,
                                  const std::string& call_item);

class LostOutputReporter final : public transport::LostRequestListener {
 public:
  explicit LostOutputReporter(std::weak_ptr<runner::BaseRunner> runner) : runner_(std::move(runner)) {}

  // Aborts `item_id` (abort_cut_off, the delivery `orig_req_id`; cut off by the stop when the call
  // ended by the runner's cancel while the runner stops) under the logging context of the lost
  // request; a failure of the abort is logged as a warning.
  void request_lost(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id,
                    bool by_cancel) override;

  // Aborts `cancelled_id` (cause kCancelledByPlatform) under the logging context of the call's
  // item, with an info line that says whose item it is; a failure of the abort is logged as a
  // warning. An empty id aborts nothing: a warning names the call's item.
  void item_cancelled(std::string_view cancelled_id, bool finished, std::string_view item_id, std::string_view req_id,
                      std::string_view orig_req_id) override;

  // Aborts `item_id` (abort_cut_off, the delivery `orig_req_id`), whose call was given up for the
  // inputs it held, under the logging context of the item; a failure of the abort is logged as a
  // warning.
  void item_given_up(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) override;

 private:
  const std::weak_ptr<runner::BaseRunner> runner_;
};

}  // namespace quorvane_protocol::work_loop
