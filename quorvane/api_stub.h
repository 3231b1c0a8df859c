// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The client's own stub for the unary platform calls: it attaches the credential metadata to every
// call and turns a failed call into an exception, so callers pass the request alone.
//
// Safe to use from several threads at once; each call blocks its caller until the platform answers
// or the call's deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/api/service.pb.h"

namespace quorvane {

class AuthHelper;
class CallDeadlineCap;

class ApiStub {
 public:
  // Builds a stub on a fresh channel from `auth`'s factory whose every call has the deadline
  // `call_timeout` from its start, or `deadline_cap`'s time when that is sooner (see
  // BaseClient::cap_call_deadlines; null: no cap). A failed call's status message passes through
  // `redact` (ClientOptions::redact; empty: the general redaction alone) before it reaches the
  // error. Errors of the factory reach the caller.
  static std::shared_ptr<ApiStub> create(const AuthHelper& auth, std::chrono::milliseconds call_timeout,
                                         std::shared_ptr<const CallDeadlineCap> deadline_cap = nullptr,
                                         std::function<std::string(std::string_view)> redact = nullptr);

  // Returns the platform's reply. Throws quorvane_protocol::runtime::GrpcError{code, details} when the
  // call fails (the platform unreachable: UNAVAILABLE; no answer before the deadline:
  // DEADLINE_EXCEEDED, also at once, without a call, when the cap has passed).
  api::BaseResponse PostRunnerReplicaTaskMetrics(const api::PostRunnerReplicaTaskMetricsRequest& request) const;

  // Returns the platform's reply; failures as above.
  api::MultiAnnotationResponse PostAnnotations(const api::PostAnnotationsRequest& request) const;

  struct Impl;
  explicit ApiStub(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane
