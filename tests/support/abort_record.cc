/*
 * Installs a counting abort callback for as long as an AbortRecord lives and puts the default one
 * back when it ends. count() reads the same per-id map under the same mutex.
 */
#include "tests/support/abort_record.h"

#include "quorvane_protocol/cancellation/abort_path.h"

namespace quorvane_protocol::testing {

AbortRecord::AbortRecord() {
  cancellation::register_item_abort_callback([calls = calls_](const std::string& item_id) {
    std::lock_guard lock(calls->mu);
    ++calls->counts[item_id];
  });
}

AbortRecord::~AbortRecord() { cancellation::register_item_abort_callback(cancellation::_default_abort_callback); }

int AbortRecord::count(const std::string& item_id) const {
  std::lock_guard lock(calls_->mu);
  auto it = calls_->counts.find(item_id);
  return it == calls_->counts.end() ? 0 : it->second;
}

}  // namespace quorvane_protocol::testing
