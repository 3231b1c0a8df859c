#include "quorvane/client.h"

#include <cstdlib>

#include "quorvane/api_stub.h"
#include "quorvane/auth_helper.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane {
namespace {

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string given_or_env(const std::optional<std::string>& given, const char* env) {
  return given && !given->empty() ? *given : from_env(env);
}

// Credentials travel in request headers (call metadata here, an ffmpeg "-headers" line for video
// reads), where a CR or LF would start a header of the sender's choosing.
bool has_control_character(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

BaseClient::BaseClient(ClientOptions options) {
  base_ = given_or_env(options.base, "QUORVANE_API_BASE");
  if (base_.empty()) base_ = std::string(kDefaultApiBase);
  ChannelSettings settings = parse_api_base(base_);

  Credential credential;
  const bool given = (options.pat && !options.pat->empty()) || (options.token && !options.token->empty());
  credential.pat = given ? options.pat.value_or("") : from_env("QUORVANE_PAT");
  credential.token = given ? options.token.value_or("") : from_env("QUORVANE_SESSION_TOKEN");
  if (credential.pat.empty() && credential.token.empty()) {
    throw quorvane_protocol::runtime::ValueError(
        "No credential for the platform API: pass a pat or a session token, or set QUORVANE_PAT or "
        "QUORVANE_SESSION_TOKEN.");
  }
  if (has_control_character(credential.pat) || has_control_character(credential.token)) {
    throw quorvane_protocol::runtime::ValueError(
        "The credential for the platform API must not contain control characters such as CR or LF.");
  }
  if (options.call_timeout) {
    if (options.call_timeout->count() <= 0) {
      throw quorvane_protocol::runtime::ValueError("call_timeout must be greater than 0");
    }
    call_timeout_ = *options.call_timeout;
  }
  user_app_id_.set_user_id(std::move(options.user_id));
  user_app_id_.set_app_id(std::move(options.app_id));
  auth_helper_ = std::make_unique<AuthHelper>(std::move(settings), std::move(credential),
                                              std::move(options.stub_factory));
}

BaseClient::~BaseClient() = default;

std::shared_ptr<ApiStub> BaseClient::stub() const {
  std::lock_guard<std::mutex> lock(stub_mutex_);
  if (!stub_) stub_ = ApiStub::create(*auth_helper_, call_timeout_);
  return stub_;
}

}  // namespace quorvane
