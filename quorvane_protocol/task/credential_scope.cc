#include "quorvane_protocol/task/credential_scope.h"

#include <curl/curl.h>

extern "C" {
#include <libavformat/version.h>
}

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvane_protocol/runtime/child_canceller.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/task/manifest_references.h"
#include "quorvane_protocol/task/url_origin.h"

namespace quorvane_protocol::task {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How much of a body tells whether it is a manifest: ffmpeg's probing of a format reads 2 KiB at
// first, a DASH manifest's root may come after a long comment.
constexpr std::size_t kManifestHeadBytes = 64 * 1024;

// The user agent ffmpeg's HTTP reader sends, so that a server answers these requests as it answers
// ffmpeg's.
const std::string& ffmpeg_user_agent() {
  static const std::string agent = "Lavf/" AV_STRINGIFY(LIBAVFORMAT_VERSION);
  return agent;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason the credential does not go (the InputAccess's `withheld`), and the URL to read then
// when it is not the last one the checks reached (a redirect's target on another origin).
struct Withheld {
  std::string reason;
  std::optional<std::string> url = std::nullopt;
};

// One response as the checks need it.
struct Response {
  long status = 0;
  std::string redirect;  // the absolute URL a redirect points to
  std::string body;      // its first bytes: all of a manifest's, up to a bound
  bool body_cut = false;  // the body went on past what was kept
};

struct Transfer {
  std::string* body = nullptr;
  std::size_t keep = 0;  // bytes to keep while the body looks like a manifest
  bool cut = false;
  const runtime::ChildCanceller* canceller = nullptr;
};

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string& body = *transfer->body;
  const size_t room = transfer->keep - std::min(transfer->keep, body.size());
  body.append(data, std::min(bytes, room));
  // The head tells whether the rest is needed.
  if (body.size() >= kManifestHeadBytes && transfer->keep > kManifestHeadBytes &&
      manifest_kind(std::string_view(body).substr(0, kManifestHeadBytes)) == ManifestKind::kNone) {
    transfer->keep = kManifestHeadBytes;
  }
  if (bytes > room || body.size() >= transfer->keep) {
    transfer->cut = transfer->cut || bytes > room;
    // Enough: the transfer ends here (CURLE_WRITE_ERROR, which is no failure).
    return bytes > room ? 0 : bytes;
  }
  return bytes;
}

int stop_when_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->canceller != nullptr && transfer->canceller->cancelled() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeadersDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The checks of one decision: its requests, its deadline, what it logs.
class Checker {
 public:
  Checker(const std::string& credential, std::string_view whitelist, SteadyClock::time_point deadline,
          const runtime::ChildCanceller* canceller, const redaction::Redactor& redact)
      : credential_(credential), deadline_(deadline), canceller_(canceller), redact_(redact) {
    std::string schemes;
    for (const char* scheme : {"http", "https"}) {
      if (allowed(whitelist, scheme)) schemes += std::string(schemes.empty() ? "" : ",") + scheme;
    }
    schemes_ = schemes;
  }

  // Whether the whitelist lets ffmpeg read `scheme` URLs.
  static bool allowed(std::string_view whitelist, std::string_view scheme) {
    while (!whitelist.empty()) {
      const size_t comma = std::min(whitelist.find(','), whitelist.size());
      if (whitelist.substr(0, comma) == scheme) return true;
      whitelist.remove_prefix(std::min(comma + 1, whitelist.size()));
    }
    return false;
  }
  bool scheme_allowed(const Origin& origin) const { return allowed(schemes_, origin.scheme); }

  // Follows the redirects of `url` (`what` it is, for the reasons), sending the credential only to
  // `origin`, and returns the URL they end at and its response. Throws Withheld when a redirect
  // leaves the origin (with its target to read), a request fails or the answer is no success.
  // With `first_byte`, asks for the body's first byte only (a segment).
  std::pair<std::string, Response> follow(std::string url, const Origin& origin, bool first_byte,
                                          const std::string& what) {
    for (int hop = 0;; ++hop) {
      const std::optional<Origin> at = origin_of(url);
      if (!at || *at != origin) {
        throw Withheld{what + " redirects to another origin, " + (at ? at->text() : shown(url)), url};
      }
      last_url_ = url;
      Response response = request(url, first_byte);
      const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                            response.status == 307 || response.status == 308;
      if (!redirect) {
        if (response.status < 200 || response.status > 299) {
          throw Withheld{"the origin answered " + std::to_string(response.status) + " to " + shown(url)};
        }
        return {url, std::move(response)};
      }
      if (response.redirect.empty()) throw Withheld{"a redirect of " + shown(url) + " names no target"};
      if (hop + 1 > kMaxCheckedRedirects) {
        throw Withheld{what + " redirects more than " + std::to_string(kMaxCheckedRedirects) + " times"};
      }
      url = response.redirect;
    }
  }

  // The last URL requested on the origin.
  const std::string& last_url() const { return last_url_; }

  std::string shown(std::string_view url) const { return runtime::escape_control_characters(redact_.reference(url)); }

 private:
  Response request(const std::string& url, bool first_byte) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Withheld{"its origin could not be checked: libcurl has no handle"};
    Response response;
    Transfer transfer{&response.body, first_byte ? 0 : kMaxCheckedManifestBytes, false, canceller_};
    std::unique_ptr<curl_slist, HeadersDeleter> headers;
    const std::string authorization = "Authorization: Key " + credential_;
    headers.reset(curl_slist_append(nullptr, authorization.c_str()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    if (left.count() <= 0) throw Withheld{"its origin could not be checked in time"};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, schemes_.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_USERAGENT, ffmpeg_user_agent().c_str());
    // The certificate is checked against the system's trusted ones (libcurl's default): a server
    // that fails the check is no proof of the origin, gets no credential, and ffprobe and ffmpeg
    // are told to check it too when they send one (credential_args).
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (first_byte) curl_easy_setopt(e, CURLOPT_RANGE, "0-0");
    const CURLcode code = curl_easy_perform(e);
    if (canceller_ != nullptr && canceller_->cancelled()) {
      throw runtime::CancelledError("the check of the video's origin was stopped");
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && (transfer.cut || first_byte))) {
      throw Withheld{"its origin could not be checked: " + std::string(curl_easy_strerror(code))};
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      response.redirect = redirect;
    }
    response.body_cut = transfer.cut;
    return response;
  }

  const std::string& credential_;
  std::string schemes_;
  std::string last_url_;
  SteadyClock::time_point deadline_;
  const runtime::ChildCanceller* canceller_;
  const redaction::Redactor& redact_;
};

// The first of `references` (read at `base`) that leads to another origin than `origin`.
std::optional<std::string> first_leaving(const std::vector<std::string>& references, const std::string& base,
                                         const Origin& origin) {
  for (const std::string& reference : references) {
    if (leaves_origin(reference, base, origin)) return reference;
  }
  return std::nullopt;
}

// Checks that the manifest at `url` (if `response` holds one) refers to nothing on another origin
// than `origin`; throws Withheld otherwise.
void check_manifest(Checker& checker, const std::string& url, const Response& response, const Origin& origin) {
  const ManifestKind kind = manifest_kind(std::string_view(response.body).substr(0, kManifestHeadBytes));
  if (kind == ManifestKind::kNone) return;
  if (kind == ManifestKind::kOther) throw Withheld{"the video is a manifest whose references are not checked"};
  if (response.body_cut) {
    throw Withheld{"the video's manifest is longer than " + std::to_string(kMaxCheckedManifestBytes) + " bytes"};
  }
  const auto leaving = [&](const std::string& reference, const std::string& base) {
    const std::optional<std::string> resolved = resolve_reference(base, reference);
    const std::optional<Origin> to = resolved ? origin_of(*resolved) : std::nullopt;
    return Withheld{"the video's manifest refers to another origin, " +
                    (to ? to->text() : checker.shown(reference))};
  };
  if (kind == ManifestKind::kDash) {
    if (const auto reference = first_leaving(dash_references(response.body), url, origin)) {
      throw leaving(*reference, url);
    }
    return;
  }
  // A playlist, and for a master its further playlists, each read where its redirects lead.
  std::vector<std::pair<std::string, HlsReferences>> playlists;
  playlists.emplace_back(url, hls_references(response.body));
  const HlsReferences& top = playlists.front().second;
  if (const auto reference = first_leaving(top.playlists, url, origin)) throw leaving(*reference, url);
  if (static_cast<int>(top.playlists.size()) > kMaxCheckedPlaylists) {
    throw Withheld{"the video's playlist names more than " + std::to_string(kMaxCheckedPlaylists) + " playlists"};
  }
  for (const std::string& reference : std::vector<std::string>(top.playlists)) {
    const std::optional<std::string> playlist_url = resolve_reference(url, reference);
    if (!playlist_url) throw leaving(reference, url);
    auto [at, playlist] = checker.follow(*playlist_url, origin, false, "a playlist of the video");
    if (playlist.body_cut) {
      throw Withheld{"a playlist of the video is longer than " + std::to_string(kMaxCheckedManifestBytes) + " bytes"};
    }
    playlists.emplace_back(at, hls_references(playlist.body));
  }
  for (const auto& [base, references] : playlists) {
    if (const auto reference = first_leaving(references.media, base, origin)) throw leaving(*reference, base);
  }
  // The origin may hand a segment to another one: the first segment of each media playlist tells.
  for (const auto& [base, references] : playlists) {
    for (const std::string& segment : references.media) {
      if (segment.empty() || segment.rfind("data:", 0) == 0) continue;
      const std::optional<std::string> segment_url = resolve_reference(base, segment);
      if (!segment_url) throw leaving(segment, base);
      checker.follow(*segment_url, origin, true, "a segment of the video");
      break;
    }
  }
}

}  // namespace

InputAccess decide_input_access(const std::string& video_url, const std::string& credential,
                                std::string_view protocol_whitelist, std::chrono::steady_clock::duration timeout,
                                const std::shared_ptr<runtime::ChildCanceller>& canceller, quorvane::Logger& logger,
                                const redaction::Redactor& redact) {
  InputAccess access{video_url, false, {}};
  const std::optional<Origin> origin = origin_of(video_url);
  Checker checker(credential, protocol_whitelist, SteadyClock::now() + timeout, canceller.get(), redact);
  try {
    if (!origin) throw Withheld{"the video's URL is no http or https URL, which has an origin"};
    // ffprobe refuses such a URL itself, without a request.
    if (!checker.scheme_allowed(*origin)) return access;
    std::pair<std::string, Response> last;
    try {
      last = checker.follow(video_url, *origin, false, "the video's URL");
    } catch (Withheld& withheld) {
      // The programs read where the redirects got to: another origin's URL, without the credential.
      access.url = withheld.url.value_or(checker.last_url().empty() ? video_url : checker.last_url());
      throw;
    }
    access.url = last.first;
    check_manifest(checker, last.first, last.second, *origin);
    access.send_credential = true;
  } catch (Withheld& withheld) {
    access.withheld = std::move(withheld.reason);
    logger.warning("The task's credential is not sent with the video's requests: %s.", access.withheld);
  }
  if (access.url != video_url) logger.debug("The video's URL redirects to %s", checker.shown(access.url));
  return access;
}

}  // namespace quorvane_protocol::task
