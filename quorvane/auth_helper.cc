#include "quorvane/auth_helper.h"

#include <grpcpp/grpcpp.h>

#include <cctype>
#include <charconv>

#include "quorvane/call_metadata.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane {
namespace {

using quorvane_protocol::runtime::RuntimeError;
using quorvane_protocol::runtime::ValueError;

// The base as it may appear in an error text: user info and query dropped.
std::string displayable(std::string_view base) {
  std::string out;
  size_t scheme_end = base.find("://");
  size_t rest = 0;
  if (scheme_end != std::string_view::npos) {
    out.assign(base.substr(0, scheme_end + 3));
    rest = scheme_end + 3;
  }
  std::string_view tail = base.substr(rest);
  size_t authority_end = tail.find_first_of("/?#");
  std::string_view authority = tail.substr(0, authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  if (authority_end != std::string_view::npos) {
    std::string_view path = tail.substr(authority_end);
    out.append(path.substr(0, path.find_first_of("?#")));
  }
  return out;
}

[[noreturn]] void bad_base(std::string_view base, std::string_view reason) {
  throw ValueError("Invalid API base '" + displayable(base) + "': " + std::string(reason));
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    int value = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

ChannelSettings parse_api_base(std::string_view base) {
  std::string_view rest = base;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  if (rest.empty()) bad_base(base, "it is empty");
  int default_port = 443;
  if (size_t pos = rest.find("://"); pos != std::string_view::npos) {
    std::string scheme(rest.substr(0, pos));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http") {
      default_port = 80;
    } else if (scheme != "https") {
      bad_base(base, "the scheme must be https or http");
    }
    rest.remove_prefix(pos + 3);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) bad_base(base, "it must not have a query or fragment");
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) bad_base(base, "it must not have a path");
    rest.remove_suffix(1);
  }
  if (rest.find('@') != std::string_view::npos) bad_base(base, "it must not carry user info");

  std::string_view host;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) bad_base(base, "unclosed '[' in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') bad_base(base, "unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) bad_base(base, "the port is empty");
    }
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(':') != colon) bad_base(base, "IPv6 hosts need brackets");
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) bad_base(base, "the port is empty");
    }
  }
  if (host.empty()) bad_base(base, "the host is empty");
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']') {
      bad_base(base, "the host is malformed");
    }
  }
  int port = default_port;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      bad_base(base, "the port must be a number from 1 to 65535");
    }
  }
  ChannelSettings settings;
  const bool ipv6 = host.find(':') != std::string_view::npos;
  settings.target = (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
  settings.use_tls = !is_loopback(host);
  return settings;
}

StubAndChannel default_stub_factory(const ChannelSettings& settings) {
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      settings.use_tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  if (!credentials) throw RuntimeError("Could not create channel credentials for " + settings.target);
  grpc::ChannelArguments args;
  // Work items and outputs may be far larger than gRPC's 4 MB default.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A fixed receive window ahead of the reader (gRPC's 64 KiB): a message that a reader asks for
  // still gets the window it needs, but what the platform sends that nobody has asked for yet
  // waits with the platform. The window's growth with the measured bandwidth would let the
  // transport take in tens of megabytes of such inputs on a fast link, held beside the outputs of
  // a call that the platform does not read.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  grpc::ChannelArguments own_connection = args;
  // A pool of this channel's own holds its connection: no other channel finds it to share.
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  StubAndChannel out;
  out.channel = grpc::CreateCustomChannel(settings.target, credentials, settings.own_connection ? own_connection : args);
  if (!out.channel) throw RuntimeError("Could not create a channel to " + settings.target);
  // On a slow uplink the kernel's send buffer and gRPC's write in progress hold a megabyte or more
  // of the work calls' outputs, and every frame that a call on the same connection sends (a new
  // call's headers, a window update for the inputs it reads) goes out behind them. The control
  // connection has a connection of its own: its start and its reads do not wait for those bytes.
  out.control_channel = grpc::CreateCustomChannel(settings.target, credentials, own_connection);
  if (!out.control_channel) throw RuntimeError("Could not create a channel to " + settings.target);
  out.stub = std::shared_ptr<api::V2Api::Stub>(api::V2Api::NewStub(out.channel));
  return out;
}

AuthHelper::AuthHelper(ChannelSettings settings, Credential credential, StubFactory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {
  // Every call of every stub carries the credential: nothing gRPC or the platform's server would
  // refuse may get this far.
  check_credential(credential.pat);
  check_credential(credential.token);
  if (!credential.pat.empty()) {
    metadata_.emplace_back("authorization", "Key " + credential.pat);
  } else {
    metadata_.emplace_back("x-quorvane-session-token", credential.token);
  }
}

StubAndChannel AuthHelper::get_stub_and_channel() const {
  StubFactory factory;
  {
    std::lock_guard<std::mutex> lock(factory_mutex_);
    factory = factory_;
  }
  return factory ? factory(settings_) : default_stub_factory(settings_);
}

void AuthHelper::set_stub_factory(StubFactory factory) {
  std::lock_guard<std::mutex> lock(factory_mutex_);
  factory_ = std::move(factory);
}

}  // namespace quorvane
