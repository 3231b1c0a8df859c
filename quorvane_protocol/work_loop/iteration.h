// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The state of one polling iteration, shared by the iteration's steps (iteration.cc), the request
// side of its call (request_side.cc) and the handling of the errors that escape it
// (failure_handling.cc). Internal to the work loop; used on the worker's thread only.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/generator.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/buffered_stream.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {

// The state of one iteration. Members are destroyed in reverse order: the output sequence (which
// reads the receive side) goes before the receive side, and both before the call.
struct PollingWorker::Iteration {
  runner::BaseRunner::StubPtr current_stub_for_rpc;
  std::shared_ptr<transport::StreamCall> call;
  std::optional<utils::UnbufferedStream<ResponseOrEnd>> peek_iterator;
  // Set once the first reply has been taken apart.
  std::optional<std::string> item_id;
  std::optional<runtime::Generator<OutputOrEnd>> outputs;
};

// The id of the calling thread, as the worker's log lines name it.
inline long thread_ident() { return static_cast<long>(::gettid()); }

}  // namespace quorvane_protocol::work_loop
