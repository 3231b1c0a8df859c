// Scripts for the fake platform's work calls (handlers that hand out items), the messages they
// send, and a reader of what the runner posted on a call. Handlers run on the platform's handler
// threads; the rest are plain functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quorvane/api/service.pb.h"
#include "tests/support/fake_platform.h"

namespace quorvane_protocol::testing {

// The outputs the runner posted on `call`, in order, without its stream-start message.
std::vector<quorvane::api::PostRunnerItemOutputsRequest> results_of(const quorvane::testing::PlatformCall& call);

// `response` with its status code set to `code`.
quorvane::api::MultiRunnerItemResponse with_status(quorvane::api::MultiRunnerItemResponse response,
                                                   quorvane::api::StatusCode code);

// A work message holding one predict item `item_id` that asks for auto-annotation task `task_id`,
// with the credential "secret-key".
quorvane::api::MultiRunnerItemResponse annotation_item(const std::string& item_id, const std::string& task_id);

// A handler that takes in the stream-start message, sends `response`, then waits up to `wait` for
// the client to end its side. It returns at once when the call is gone before the send.
quorvane::testing::FakePlatform::StreamHandler serve(
    quorvane::api::MultiRunnerItemResponse response,
    std::chrono::milliseconds wait = quorvane::testing::kDefaultWait);

// A handler that takes in the stream-start message, sends `messages` and then the end of the
// client's request stream (RUNNER_STREAM_END), and waits for the client to end its side.
quorvane::testing::FakePlatform::StreamHandler serve_stream(
    std::vector<quorvane::api::MultiRunnerItemResponse> messages);

}  // namespace quorvane_protocol::testing
