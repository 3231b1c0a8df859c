/*
 * Turns a call's reports of lost outputs, given-up calls and platform cancellations into item
 * aborts. The three listener methods share one shape: they lock the weak runner and return if it
 * is gone, set the logging context from the request ids, and run the abort inside a try block that
 * logs a std::exception as a warning. They then clear the context. abort_cut_off chooses its log
 * line from the decision that _trigger_abort hands its callback. take_cancellation_of_another
 * handles a cancellation naming some item other than the call's own.
 */
#include "quorvane_protocol/work_loop/lost_output_reporter.h"

#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/item_abort.h"
#include "quorvane_protocol/runner/base_runner.h"

namespace quorvane_protocol::work_loop {

void abort_cut_off(const std::shared_ptr<runner::BaseRunner>& runner, const std::string& item_id, bool by_stop,
                   const char* otherwise, const std::string& delivery) {
  // The callback receives _trigger_abort's decision and writes one line for it, so the abort's
  // outcome decides what is logged.
  cancellation::_trigger_abort(
      runner, item_id, cancellation::AbortCause::kCallEnded, delivery,
      [&item_id, by_stop, otherwise](cancellation::AbortDecision decision) {
        quorvane::Logger& log = quorvane::logger();
        // A newer delivery makes this loss moot: it is logged at info level normally, but only at
        // debug level when the stop cut it off.
        if (decision == cancellation::AbortDecision::kNewerDelivery) {
          log.log_at(by_stop ? quorvane::LogLevel::kDebug : quorvane::LogLevel::kInfo, false,
                     "Item %s lost its outputs with its call, but it is delivered again meanwhile: not aborting it",
                     item_id);
        } else if (by_stop) {
          log.warning("The runner's stop cut off the output of item %s before the platform took it: aborting the item",
                      item_id);
        } else {
          // `otherwise` is a format string with one %s, which is filled with the item id.
          log.debug(otherwise, item_id);
        }
      });
}

void take_cancellation_of_another(const std::shared_ptr<runner::BaseRunner>& runner, const std::string& cancelled_id,
                                  const std::string& call_item) {
  quorvane::Logger& log = quorvane::logger();
  // An empty id names no item, so the warning is the whole effect and nothing is aborted.
  if (cancelled_id.empty()) {
    log.warning("The platform sent a cancellation on the call of item %s that names no item: nothing is cancelled",
                call_item);
    return;
  }
  log.info("Item %s was cancelled by the platform on the call of item %s: aborting it, the call goes on",
           cancelled_id, call_item);
  cancellation::_trigger_abort(runner, cancelled_id, cancellation::AbortCause::kCancelledByPlatform);
}

void LostOutputReporter::request_lost(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id,
                                      bool by_cancel) {
  std::shared_ptr<runner::BaseRunner> owner = runner_.lock();
  // Once the runner is gone a report has nothing to abort, so it does nothing.
  if (!owner) return;
  const std::string id(item_id);
  // Setting the context first means the abort's own log lines carry the lost request's ids; it is
  // cleared again once the abort is done.
  quorvane::set_logger_context(std::string(req_id), std::string(orig_req_id));
  try {
    // by_stop holds only when the runner's cancel ended the call while the runner stops. With
    // by_cancel true but is_stop false, the debug line of the text below is used.
    abort_cut_off(owner, id, by_cancel && owner->is_stop.load(),
                  "The call of item %s ended before its output reached the platform", std::string(orig_req_id));
  } catch (const std::exception&) {
    quorvane::logger().log_at(quorvane::LogLevel::kWarning, true, "Aborting item %s after its call ended failed", id);
  }
  quorvane::clear_logger_context();
}

void LostOutputReporter::item_given_up(std::string_view item_id, std::string_view req_id,
                                       std::string_view orig_req_id) {
  std::shared_ptr<runner::BaseRunner> owner = runner_.lock();
  if (!owner) return;
  const std::string id(item_id);
  quorvane::set_logger_context(std::string(req_id), std::string(orig_req_id));
  try {
    // by_stop is always false here, so a given-up call logs this debug text, or the info line when
    // a newer delivery exists.
    abort_cut_off(owner, id, false, "Item %s is aborted: its call was given up", std::string(orig_req_id));
  } catch (const std::exception&) {
    quorvane::logger().log_at(quorvane::LogLevel::kWarning, true, "Aborting item %s after its call was given up failed",
                              id);
  }
  quorvane::clear_logger_context();
}

void LostOutputReporter::item_cancelled(std::string_view cancelled_id, bool finished, std::string_view item_id,
                                        std::string_view req_id, std::string_view orig_req_id) {
  std::shared_ptr<runner::BaseRunner> owner = runner_.lock();
  if (!owner) return;
  const std::string id(cancelled_id);
  quorvane::set_logger_context(std::string(req_id), std::string(orig_req_id));
  quorvane::Logger& log = quorvane::logger();
  try {
    // If a cancellation read on item a's call names item b, b is aborted and the call goes on. An
    // empty id also takes that path.
    if (id.empty() || id != item_id) {
      take_cancellation_of_another(owner, id, std::string(item_id));
    } else {
      // `finished` changes only the wording: the item is aborted either way.
      if (finished) {
        log.info("Item %s was cancelled by the platform on its call after it finished: the call is cancelled, "
                 "freeing what it still held",
                 id);
      } else {
        log.info("Item %s was cancelled by the platform on its call while it ran: aborting it, its call is cancelled",
                 id);
      }
      cancellation::_trigger_abort(owner, id, cancellation::AbortCause::kCancelledByPlatform);
    }
  } catch (const std::exception&) {
    log.log_at(quorvane::LogLevel::kWarning, true, "Aborting item %s after its cancellation failed", id);
  }
  quorvane::clear_logger_context();
}

}  // namespace quorvane_protocol::work_loop
