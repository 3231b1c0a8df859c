/*
 * Builds fake-platform work-call handlers and the messages they send, and reads back what the
 * runner posted. Each handler first reads the runner's stream-start request and only then writes,
 * so items go out after the runner has opened its side. results_of reads the requests on that same
 * call and drops the first one.
 */
#include "tests/support/platform_scripts.h"

namespace quorvane_protocol::testing {

namespace api = quorvane::api;
using quorvane::testing::PlatformCall;

std::vector<api::PostRunnerItemOutputsRequest> results_of(const PlatformCall& call) {
  std::vector<api::PostRunnerItemOutputsRequest> results = call.requests();
  // The first request on a call is the stream-start message, so dropping it leaves only posted
  // outputs. A call with no requests yields an empty list rather than an erase on nothing.
  if (!results.empty()) results.erase(results.begin());
  return results;
}

api::MultiRunnerItemResponse with_status(api::MultiRunnerItemResponse response, api::StatusCode code) {
  response.mutable_status()->set_code(code);
  return response;
}

api::MultiRunnerItemResponse annotation_item(const std::string& item_id, const std::string& task_id) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  item->mutable_auto_annotation_request()->mutable_task()->set_id(task_id);
  item->mutable_auto_annotation_request()->set_authorization_value("secret-key");
  return response;
}

quorvane::testing::FakePlatform::StreamHandler serve(api::MultiRunnerItemResponse response,
                                                     std::chrono::milliseconds wait) {
  // The response is moved into the lambda, so the handler owns its own copy and stays valid after
  // serve returns.
  return [response = std::move(response), wait](PlatformCall& call) {
    call.read();
    if (!call.write(response)) return;
    call.wait_for_client_end(wait);
  };
}

quorvane::testing::FakePlatform::StreamHandler serve_stream(std::vector<api::MultiRunnerItemResponse> messages) {
  return [messages = std::move(messages)](PlatformCall& call) {
    call.read();
    // Unlike serve, write results are not checked here: every message and then the end marker are
    // attempted in order, whatever the earlier writes returned.
    for (const auto& message : messages) call.write(message);
    call.write(with_status(api::MultiRunnerItemResponse(), api::RUNNER_STREAM_END));
    call.wait_for_client_end();
  };
}

}  // namespace quorvane_protocol::testing
