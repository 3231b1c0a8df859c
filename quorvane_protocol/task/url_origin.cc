/*
 * Finds the scheme, host and port origin of http and https URLs with libcurl's URL API, and
 * decides whether a reference read against a base would send a request to another origin. Each
 * parse uses a curl handle owned by a unique_ptr, and each string curl returns is freed by
 * CurlText when part() returns.
 */
#include "quorvane_protocol/task/url_origin.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quorvane_protocol::task {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  CurlText text;
  // A failed lookup, such as a URL without a host, yields nullopt rather than an empty string.
  if (curl_url_get(url, which, &text.text, flags) != CURLUE_OK || text.text == nullptr) return std::nullopt;
  return std::string(text.text);
}

std::string lower(std::string text) {
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The scheme of an absolute reference (RFC 3986: a letter, then letters, digits, '+', '-', '.',
// then ':'), lower case; "" for a relative one.
std::string scheme_of(std::string_view reference) {
  // "Ab1:x" gives "ab1", "1a:x" gives "", and "dir/x:y" stops at '/' with "".
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) return "";
  for (size_t i = 1; i < reference.size(); ++i) {
    const auto c = static_cast<unsigned char>(reference[i]);
    if (c == ':') return lower(std::string(reference.substr(0, i)));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

// A parser of `url` that accepts schemes it does not know; null when it does not parse.
Url parsed(std::string_view url) {
  Url handle(curl_url());
  if (!handle) return nullptr;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return handle;
}

}  // namespace

std::string Origin::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<Origin> origin_of(std::string_view url) {
  const std::string scheme = scheme_of(url);
  // The scheme is checked before parsing, so other schemes never yield an origin even though the
  // parser accepts them.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const Url handle = parsed(url);
  if (!handle) return std::nullopt;
  const std::optional<std::string> host = part(handle.get(), CURLUPART_HOST);
  const std::optional<std::string> port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return std::nullopt;
  Origin origin;
  origin.scheme = scheme;
  origin.host = lower(*host);
  origin.port = std::strtol(port->c_str(), nullptr, 10);
  return origin;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  const Url handle = parsed(base);
  if (!handle) return std::nullopt;
  const std::string text(reference);
  // Setting a URL on a handle that already holds the base resolves the reference against that
  // base.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

bool leaves_origin(std::string_view reference, std::string_view base, const Origin& origin) {
  while (!reference.empty() && std::isspace(static_cast<unsigned char>(reference.front()))) reference.remove_prefix(1);
  while (!reference.empty() && std::isspace(static_cast<unsigned char>(reference.back()))) reference.remove_suffix(1);
  const std::string scheme = scheme_of(reference);
  if (!scheme.empty()) {
    // "crypto+https://host/...": the request goes to the URL of the http part.
    std::string_view rest = reference.substr(scheme.size());
    // Walks the '+'-separated pieces: "crypto+https" tries "crypto", then "https", and builds
    // "https" plus the text after the scheme. With no http piece, as in "mailto:", the loop ends
    // and the reference counts as staying.
    for (size_t start = 0; start <= scheme.size();) {
      const size_t end = std::min(scheme.find('+', start), scheme.size());
      const std::string piece = scheme.substr(start, end - start);
      if (piece == "http" || piece == "https") {
        const std::optional<Origin> to = origin_of(piece + std::string(rest));
        // A target that does not parse to an origin counts as leaving.
        return !to || *to != origin;
      }
      start = end + 1;
    }
    return false;
  }
  // A network-path reference names a host; a parser may take a backslash for a slash.
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (reference.size() >= 2 && slash(reference[0]) && slash(reference[1])) {
    const std::optional<std::string> resolved = resolve_reference(base, reference);
    const std::optional<Origin> to = resolved ? origin_of(*resolved) : std::nullopt;
    return !to || *to != origin;
  }
  // Paths, queries and fragments keep the base's host, so they never leave.
  return false;
}

}  // namespace quorvane_protocol::task
