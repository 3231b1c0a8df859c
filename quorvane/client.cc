#include "quorvane/client.h"

#include "quorvane/api_stub.h"
#include "quorvane/auth_helper.h"
#include "quorvane/call_metadata.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane {
namespace {

namespace settings = quorvane_protocol::utils;

// Read when a client is built, each time: a client built with neither a base nor a credential
// takes them from the environment then.
constexpr settings::EnvironmentVariable kApiBase{"QUORVANE_API_BASE"};
constexpr settings::EnvironmentVariable kPat{"QUORVANE_PAT"};
constexpr settings::EnvironmentVariable kSessionToken{"QUORVANE_SESSION_TOKEN"};

std::string from_env(settings::EnvironmentVariable variable) {
  return settings::environment_value(variable).value_or("");
}

// Runs `check` on a value; when the value came from `variable`, a refusal names the variable first,
// so that an operator knows which setting to mend. The checks never quote a credential.
template <typename Check>
auto checked(Check check, bool from_environment, settings::EnvironmentVariable variable) {
  try {
    return check();
  } catch (const quorvane_protocol::runtime::ValueError& e) {
    if (!from_environment) throw;
    throw quorvane_protocol::runtime::ValueError("Invalid value for " + std::string(variable.name) + ": " + e.what());
  }
}

}  // namespace

BaseClient::BaseClient(ClientOptions options) {
  const bool base_given = options.base && !options.base->empty();
  base_ = base_given ? *options.base : from_env(kApiBase);
  const bool base_from_environment = !base_given && !base_.empty();
  if (base_.empty()) base_ = std::string(kDefaultApiBase);
  ChannelSettings settings =
      checked([this] { return parse_api_base(base_); }, base_from_environment, kApiBase);
  settings.own_connection = options.own_connection;

  Credential credential;
  const bool given = (options.pat && !options.pat->empty()) || (options.token && !options.token->empty());
  credential.pat = given ? options.pat.value_or("") : from_env(kPat);
  credential.token = given ? options.token.value_or("") : from_env(kSessionToken);
  if (credential.pat.empty() && credential.token.empty()) {
    throw quorvane_protocol::runtime::ValueError(
        "No credential for the platform API: pass a pat or a session token, or set QUORVANE_PAT or "
        "QUORVANE_SESSION_TOKEN.");
  }
  // Credentials travel in request headers (call metadata here, an ffmpeg "-headers" line for video
  // reads): a CR or LF would start a header of the sender's choosing, gRPC aborts the process on
  // any byte it does not take, and a platform's server ends the whole connection over a header block
  // past its limit. Refused here, the bad credential fails only what it came with.
  checked([&credential] { check_credential(credential.pat); }, !given, kPat);
  checked([&credential] { check_credential(credential.token); }, !given, kSessionToken);
  if (options.call_timeout) {
    if (options.call_timeout->count() <= 0) {
      throw quorvane_protocol::runtime::ValueError("call_timeout must be greater than 0");
    }
    call_timeout_ = *options.call_timeout;
  }
  redact_ = std::move(options.redact);
  user_app_id_.set_user_id(std::move(options.user_id));
  user_app_id_.set_app_id(std::move(options.app_id));
  auth_helper_ = std::make_unique<AuthHelper>(std::move(settings), std::move(credential),
                                              std::move(options.stub_factory));
}

BaseClient::~BaseClient() = default;

std::string BaseClient::printable_platform_text(std::string_view text) const {
  return redact_ ? quorvane_protocol::runtime::printable_outside_text(redact_(text))
                 : quorvane_protocol::runtime::printable_outside_text(text);
}

std::shared_ptr<ApiStub> BaseClient::stub() const {
  std::lock_guard<std::mutex> lock(stub_mutex_);
  if (closed_) throw quorvane_protocol::runtime::RuntimeError("The client is closed");
  if (!stub_) stub_ = ApiStub::create(*auth_helper_, call_timeout_, deadline_cap_, redact_);
  return stub_;
}

void BaseClient::close() noexcept {
  std::shared_ptr<ApiStub> released;
  {
    std::lock_guard<std::mutex> lock(stub_mutex_);
    closed_ = true;
    released = std::move(stub_);
  }
  // The channel goes outside the lock (its end may take a moment).
}

void BaseClient::cap_call_deadlines(std::chrono::system_clock::time_point latest) noexcept {
  deadline_cap_->lower_to(latest);
}

bool BaseClient::call_deadlines_capped_out() const noexcept {
  const auto cap = deadline_cap_->get();
  return cap && *cap <= std::chrono::system_clock::now();
}

void CallDeadlineCap::lower_to(TimePoint latest) noexcept {
  const TimePoint::rep wanted = latest.time_since_epoch().count();
  TimePoint::rep current = latest_.load();
  while (wanted < current && !latest_.compare_exchange_weak(current, wanted)) {
  }
}

std::optional<CallDeadlineCap::TimePoint> CallDeadlineCap::get() const noexcept {
  const TimePoint::rep value = latest_.load();
  if (value == kNone) return std::nullopt;
  return TimePoint(TimePoint::duration(value));
}

}  // namespace quorvane
