/*
 * Wraps the generated V2Api stub so that each unary call carries the credential metadata and a
 * deadline, and a failed status becomes a GrpcError. create gathers everything into one Impl: the
 * stub from the AuthHelper's factory, its metadata, the timeout, the cap and the redaction. Each
 * public method then forwards its request through Impl::call, naming the stub method to run.
 * Impl's fields are set only in create, and calls only read them.
 */
#include "quorvane/api_stub.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "quorvane/auth_helper.h"
#include "quorvane/client.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane {

namespace {

// A deadline far enough away to be no deadline, yet safe from overflow in the clock's arithmetic.
constexpr std::chrono::milliseconds kLongestCallTimeout = std::chrono::hours(24 * 365);

}  // namespace

struct ApiStub::Impl {
  StubAndChannel stub_and_channel;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::chrono::milliseconds call_timeout{};
  std::shared_ptr<const CallDeadlineCap> deadline_cap;
  std::function<std::string(std::string_view)> redact;

  template <typename Request, typename Reply, typename Method>
  Reply call(Method method, const Request& request) const {
    const auto now = std::chrono::system_clock::now();
    // The min keeps a huge call_timeout, such as milliseconds::max(), from overflowing when added
    // to now.
    auto deadline = now + std::min(call_timeout, kLongestCallTimeout);
    if (deadline_cap) {
      if (const auto cap = deadline_cap->get()) {
        // A cap already reached fails the call at once, before any context or network work.
        if (*cap <= now) {
          throw quorvane_protocol::runtime::GrpcError(static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED),
                                                      "Deadline Exceeded");
        }
        // With a 30 s timeout and a cap 5 s away, the deadline becomes now plus 5 s.
        deadline = std::min(deadline, *cap);
      }
    }
    // A fresh context per call, since a grpc::ClientContext serves only one call.
    grpc::ClientContext context;
    context.set_deadline(deadline);
    for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
    Reply reply;
    // Runs the chosen blocking method of the generated stub through a member pointer.
    grpc::Status status = (stub_and_channel.stub.get()->*method)(&context, request, &reply);
    if (!status.ok()) {
      // GrpcError shows its details through the general redaction; an owner's redaction comes first,
      // on the platform's own text.
      throw quorvane_protocol::runtime::GrpcError(static_cast<int>(status.error_code()),
                                                  redact ? redact(status.error_message()) : status.error_message());
    }
    return reply;
  }
};

ApiStub::ApiStub(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<ApiStub> ApiStub::create(const AuthHelper& auth, std::chrono::milliseconds call_timeout,
                                         std::shared_ptr<const CallDeadlineCap> deadline_cap,
                                         std::function<std::string(std::string_view)> redact) {
  auto impl = std::make_shared<Impl>();
  impl->redact = std::move(redact);
  impl->call_timeout = call_timeout;
  impl->deadline_cap = std::move(deadline_cap);
  impl->stub_and_channel = auth.get_stub_and_channel();
  // A factory returning no stub is refused here, so call never dereferences a null stub.
  if (!impl->stub_and_channel.stub) {
    throw quorvane_protocol::runtime::RuntimeError("The stub factory returned no stub");
  }
  impl->metadata = auth.metadata();
  return std::make_shared<ApiStub>(std::move(impl));
}

api::BaseResponse ApiStub::PostRunnerReplicaTaskMetrics(const api::PostRunnerReplicaTaskMetricsRequest& request) const {
  // Reply cannot be deduced from the arguments, so both types are named.
  return impl_->call<api::PostRunnerReplicaTaskMetricsRequest, api::BaseResponse>(
      &api::V2Api::Stub::PostRunnerReplicaTaskMetrics, request);
}

api::MultiAnnotationResponse ApiStub::PostAnnotations(const api::PostAnnotationsRequest& request) const {
  return impl_->call<api::PostAnnotationsRequest, api::MultiAnnotationResponse>(&api::V2Api::Stub::PostAnnotations,
                                                                                request);
}

}  // namespace quorvane
