// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The origin of a URL (scheme, host, port), as a credential is scoped to it, and the resolution of
// a reference against a base URL, through libcurl's URL parser. Pure functions; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane_protocol::task {

// Where an HTTP request goes: the scheme ("http" or "https"), the host (lower case) and the port
// (the scheme's default when the URL names none).
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;

  bool operator==(const Origin&) const = default;
  // "https://cdn.example:443".
  std::string text() const;
};

// The origin of an absolute http or https URL; nullopt for any other scheme and for a text that
// does not parse as a URL.
std::optional<Origin> origin_of(std::string_view url);

// `reference` (absolute, or relative: a path, "?query", "//host/...") resolved against the absolute
// URL `base`, as RFC 3986 resolves it. nullopt when either does not parse.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Whether following `reference`, found in a document read from `base` (whose origin is `origin`),
// makes an HTTP request to another origin than `origin`: an absolute http or https URL (also
// inside a composite scheme such as "crypto+https:") or a network-path reference ("//host/...") of
// another origin, or one that does not parse. A relative path stays on the base's origin; a
// "data:" URL and any other scheme make no HTTP request.
bool leaves_origin(std::string_view reference, std::string_view base, const Origin& origin);

}  // namespace quorvane_protocol::task
