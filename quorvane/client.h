// The base of every platform API client: identity, API base and credentials.
//
// Credentials come from the options or, when neither a pat nor a token is given, from QUORVANE_PAT
// or QUORVANE_SESSION_TOKEN. They are kept in memory only and appear in no log line or error text.
// gRPC headers stay out of this header: stubs are reached through auth_helper.h and api_stub.h.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/api/resources.pb.h"

namespace quorvane {

class AuthHelper;
class ApiStub;
struct ChannelSettings;
struct StubAndChannel;

// How long a unary call of a client may take unless its options say otherwise.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout = std::chrono::seconds(30);

// Construction options of a client. Absent values fall back to the environment, then to defaults.
struct ClientOptions {
  std::string user_id;
  std::string app_id;
  // API base; absent or empty: QUORVANE_API_BASE, else kDefaultApiBase.
  std::optional<std::string> base;
  // Personal access token; absent or empty together with `token`: QUORVANE_PAT.
  std::optional<std::string> pat;
  // Session token; used when no pat is found: QUORVANE_SESSION_TOKEN when absent.
  std::optional<std::string> token;
  // Builds stubs and channels; empty: the real factory (for a program that makes its channels itself).
  std::function<StubAndChannel(const ChannelSettings&)> stub_factory;
  // Whether every channel of this client opens a connection of its own (ChannelSettings), so that
  // nothing its calls provoke at the transport reaches the calls of any other channel.
  bool own_connection = false;
  // The deadline of every unary call, from its start: a platform that never answers fails the call
  // with DEADLINE_EXCEEDED after it. Absent: kDefaultCallTimeout.
  std::optional<std::chrono::milliseconds> call_timeout;
  // Hides the secrets of a text from the platform (a failed call's status message, a reply's
  // description) before the client prints it or puts it in an error. It must hide at least what
  // quorvane_protocol::redaction::redact_text hides, which the client applies when this is empty. An
  // owner that knows secrets of its own (a task knows its credential, which the platform may quote
  // in prose) passes a redaction that hides them too. Called on the calling thread of each call.
  std::function<std::string(std::string_view)> redact;
};

// The latest moment by which every call of a client must end, once one is set. Safe to use from
// several threads.
class CallDeadlineCap {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Sets the cap to `latest`, or keeps the one set before when that is sooner.
  void lower_to(TimePoint latest) noexcept;
  // The cap, nullopt while none is set.
  std::optional<TimePoint> get() const noexcept;

 private:
  static constexpr TimePoint::rep kNone = std::numeric_limits<TimePoint::rep>::max();
  std::atomic<TimePoint::rep> latest_{kNone};
};

// Identity, base and credentials of one client. Safe to use from several threads after
// construction.
class BaseClient {
 public:
  // Throws quorvane_protocol::runtime::ValueError when no credential is found, when the credential
  // holds a byte outside printable ASCII (a CR or LF would end the header that carries it, and gRPC
  // aborts the process on any such byte in call metadata) or is longer than kMaxCredentialBytes (a
  // server ends the whole connection over a header block past its limit; see call_metadata.h), when
  // the base is malformed, or when the call timeout is not positive; the texts never contain a
  // credential.
  explicit BaseClient(ClientOptions options);
  virtual ~BaseClient();
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  const std::string& user_id() const noexcept { return user_app_id_.user_id(); }
  const std::string& app_id() const noexcept { return user_app_id_.app_id(); }
  // The API base as given (or defaulted); it never contains a credential of ours.
  const std::string& base() const noexcept { return base_; }
  // The caller identity copied into requests.
  const api::UserAppIDSet& user_app_id() const noexcept { return user_app_id_; }
  // The deadline of every unary call of this client.
  std::chrono::milliseconds call_timeout() const noexcept { return call_timeout_; }

  // The stub and metadata source. Lives as long as the client.
  AuthHelper& auth_helper() const noexcept { return *auth_helper_; }

  // The unary-call stub (the platform library's STUB), built on first use and shared afterwards.
  // Errors of the stub factory reach the caller and the next call tries again. Throws
  // quorvane_protocol::runtime::RuntimeError "The client is closed" after close().
  std::shared_ptr<ApiStub> stub() const;

  // Gives back the client's channel, and with it its connection once the calls under way (which
  // hold the stub) have ended; later calls fail (see stub()). For an owner that is done with the
  // client but keeps it. Idempotent; never throws.
  void close() noexcept;

  // Makes every call of this client that starts from now on end by `latest` at the latest: its
  // deadline is the sooner of its own and `latest`, and one that starts after `latest` fails at
  // once with DEADLINE_EXCEEDED without reaching the platform. Calls already under way keep their
  // own deadline. A later cap can only move the moment earlier. For an owner that winds the client
  // down and must not wait one call deadline per call still to come.
  void cap_call_deadlines(std::chrono::system_clock::time_point latest) noexcept;
  // Whether a cap is set and has passed.
  bool call_deadlines_capped_out() const noexcept;

  // A text from the platform as this client prints it: redacted (ClientOptions::redact), then its
  // control characters escaped (see quorvane_protocol/runtime/outside_text.h). Never throws except
  // std::bad_alloc.
  std::string printable_platform_text(std::string_view text) const;

 private:
  std::string base_;
  api::UserAppIDSet user_app_id_;
  std::chrono::milliseconds call_timeout_ = kDefaultCallTimeout;
  std::unique_ptr<AuthHelper> auth_helper_;
  std::shared_ptr<CallDeadlineCap> deadline_cap_ = std::make_shared<CallDeadlineCap>();
  std::function<std::string(std::string_view)> redact_;
  mutable std::mutex stub_mutex_;
  mutable std::shared_ptr<ApiStub> stub_;
  bool closed_ = false;  // guarded by stub_mutex_
};

}  // namespace quorvane
