#include "quorvane_protocol/work_loop/lost_output_reporter.h"

#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/cancellation/item_abort.h"

namespace quorvane_protocol::work_loop {

void LostOutputReporter::request_lost(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) {
  std::shared_ptr<runner::BaseRunner> owner = runner_.lock();
  if (!owner) return;
  const std::string id(item_id);
  quorvane::set_logger_context(std::string(req_id), std::string(orig_req_id));
  quorvane::Logger& log = quorvane::logger();
  log.debug("The call of item %s ended before its output reached the platform", id);
  try {
    cancellation::_trigger_abort(owner, id, cancellation::AbortCause::kCallEnded, std::string(orig_req_id));
  } catch (const std::exception&) {
    log.log_at(quorvane::LogLevel::kWarning, true, "Aborting item %s after its call ended failed", id);
  }
  quorvane::clear_logger_context();
}
}  // namespace quorvane_protocol::work_loop
