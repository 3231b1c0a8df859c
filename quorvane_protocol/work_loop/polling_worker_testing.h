// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests drive of a PollingWorker: one bounded wait of an iteration on a live call, outside
// the worker's run. Header-only; included by tests only. Same thread rules as the worker itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {

struct PollingWorkerTesting {
  static PollingWorker::Next get_next_with_timeout(PollingWorker& worker,
                                                   const std::shared_ptr<transport::StreamCall>& stream,
                                                   double timeout) {
    return worker._get_next_with_timeout(stream, timeout);
  }
  static std::pair<std::optional<std::string>, std::optional<std::string>> check_for_metadata(
      PollingWorker& worker, const std::shared_ptr<transport::StreamCall>& stream, double timeout) {
    return worker.check_for_metadata(stream, timeout);
  }
};

}  // namespace quorvane_protocol::work_loop
