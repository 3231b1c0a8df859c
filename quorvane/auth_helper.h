// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Credentials and channels of the platform API client.
//
// AuthHelper turns an API base and a credential into gRPC channels and stubs and into the metadata
// pair that authorises each call. Channel creation goes through a StubFactory that callers (tests)
// may replace, so a factory can be made to hang or fail. This header pulls in the generated service
// stubs; include it only where stubs are used.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/api/service.grpc.pb.h"

namespace grpc {
class Channel;
}

namespace quorvane {

// The placeholder base used when neither an argument nor QUORVANE_API_BASE names one.
inline constexpr std::string_view kDefaultApiBase = "https://api.quorvane.invalid";

// Where and how to connect. Plain value type.
struct ChannelSettings {
  std::string target;  // "host:port" as gRPC expects it
  bool use_tls = true; // false only for loopback hosts
  // Whether each channel built from these settings opens a connection of its own. Otherwise gRPC
  // lets channels to one target with equal arguments share a connection, and whatever a call
  // provokes at the transport (a header block the server refuses ends the connection) ends every
  // other call on it too.
  bool own_connection = false;
};

// A stub with the channel it runs on. The stub does not keep the channel alive by itself in every
// gRPC version, so holders keep both.
struct StubAndChannel {
  std::shared_ptr<api::V2Api::Stub> stub;
  std::shared_ptr<grpc::Channel> channel;
  // The channel of the runner's control connection, built with the other two: a connection of its
  // own, so that what it sends (its start, its window updates) never waits behind the output
  // bytes that the work calls queued on `channel`'s connection. Null: the control connection runs
  // on `channel`.
  std::shared_ptr<grpc::Channel> control_channel;
};

// Builds a stub and channel for the settings. May block or throw; AuthHelper passes both through.
using StubFactory = std::function<StubAndChannel(const ChannelSettings&)>;

// The real factory: TLS credentials for non-loopback targets, plaintext on loopback, no message
// size limits, a connection shared with no other channel when `settings.own_connection` says so,
// and a control channel on a connection of its own.
// Never blocks (channels connect lazily). Throws RuntimeError when gRPC refuses.
StubAndChannel default_stub_factory(const ChannelSettings& settings);

// Parses an API base ("https://host[:port]", "http://host[:port]", or "host[:port]", optionally with
// a trailing "/") into channel settings. Loopback hosts (localhost, 127.0.0.0/8, ::1) get plaintext,
// every other host TLS. Throws ValueError naming the base (without user info or query) and the
// reason for an empty base, an unknown scheme, user info, a path, query or fragment, an empty host
// or a bad port.
ChannelSettings parse_api_base(std::string_view base);

// The credential a client authorises with. Exactly one of the two is non-empty.
struct Credential {
  std::string pat;
  std::string token;
};

// Hands out stubs and the credential metadata. Safe to use from several threads.
class AuthHelper {
 public:
  // `factory` may be empty (the default factory is used). Throws ValueError (without the credential)
  // when the credential holds a byte that call metadata cannot carry or is longer than
  // kMaxCredentialBytes (see check_credential in call_metadata.h).
  AuthHelper(ChannelSettings settings, Credential credential, StubFactory factory);

  // Returns a new stub and its channel from the current factory. Errors of the factory (or a hang)
  // reach the caller; the caller owns the returned pointers.
  StubAndChannel get_stub_and_channel() const;

  // The call metadata: one pair whose key is lower case and whose value carries the credential
  // (("authorization", "Key <pat>") or ("x-quorvane-session-token", <token>)). Never log it.
  const std::vector<std::pair<std::string, std::string>>& metadata() const noexcept { return metadata_; }

  const ChannelSettings& channel_settings() const noexcept { return settings_; }

  // Replaces the factory for later get_stub_and_channel calls; empty restores the default.
  void set_stub_factory(StubFactory factory);

 private:
  ChannelSettings settings_;
  std::vector<std::pair<std::string, std::string>> metadata_;
  mutable std::mutex factory_mutex_;
  StubFactory factory_;
};

}  // namespace quorvane
