// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Where a task's credential may go. ffprobe and ffmpeg send a "-headers" value with every HTTP
// request they make, to whatever host: a redirect's target, a playlist's segments elsewhere. So the
// task finds out first, with requests of its own (libcurl), where reading the video leads: it
// follows the video URL's redirects itself, sending the credential only to the URL's own origin
// (scheme, host, port), and reads a manifest (HLS, DASH) to see whether everything it refers to
// stays on that origin. ffprobe and ffmpeg then read the URL the redirects lead to, with the
// credential only where every request they make goes to that origin, through the task's gate.
//
// A pure function of its arguments and the network; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quorvane/logging.h"
#include "quorvane_protocol/redaction/redactor.h"

namespace quorvane_protocol::runtime {
class ChildCanceller;
}

namespace quorvane_protocol::task {

// Most redirects followed, as ffmpeg follows at most 8.
inline constexpr int kMaxCheckedRedirects = 8;
// Longest manifest read; a longer one is not checked, and the credential does not go with it.
inline constexpr std::size_t kMaxCheckedManifestBytes = 8 * 1024 * 1024;
// Most further playlists of an HLS master playlist that are read and checked.
inline constexpr int kMaxCheckedPlaylists = 32;

// How ffprobe and ffmpeg read the video.
struct InputAccess {
  // The URL they read: the video URL, or the URL its redirects end at.
  std::string url;
  // Whether the credential goes with their requests (as "-headers"). With it they are told to
  // follow no redirect ("-max_redirects 0"), as the redirects were followed here.
  bool send_credential = false;
  // Why the credential does not go, when it was asked for ("the video's URL redirects to another
  // origin, http://cdn.example:80"); empty otherwise.
  std::string withheld;
};

// Decides how ffprobe and ffmpeg read `video_url` with `credential` (sent as "Authorization: Key
// ..."; not empty). An http or https URL is requested with the credential (as ffmpeg would: a GET,
// ffmpeg's user agent; an https server's certificate checked against the system's trusted ones,
// and one that fails the check gets no credential), its redirects are
// followed by hand, each with the credential only when it goes to the video URL's origin, and the
// first bytes of the last response's body tell whether it is a manifest. The credential goes with
// ffprobe's and ffmpeg's requests only when the redirects end on the video URL's origin with a
// success, and either the body is no manifest (ManifestKind::kNone) or it is an HLS or DASH
// manifest whose every reference stays on that origin: for an HLS master playlist, each further
// playlist is read too (its redirects and references checked alike), and for each media playlist
// the redirects of its first segment are checked (a segment that the origin hands to another one
// would take the credential along). In every other case it does not go, and `withheld` says why:
// a redirect to another origin, a reference to one, a manifest longer than
// kMaxCheckedManifestBytes or with more than kMaxCheckedPlaylists playlists, another kind of
// manifest, an error status, a request that failed. Requests go only to schemes that
// `protocol_whitelist` holds ("http", "https"); a URL of another scheme has no origin and gets no
// credential. Everything ends within `timeout`; `canceller` (may be null) ends it at once, and
// then CancelledError is thrown. What no check before the start can see (a later segment that the
// origin redirects elsewhere, a live playlist's next segments) is held by the task's gate
// (credential_gate.h). Lines go to `logger`: where the redirects lead at debug level, a withheld credential at
// warning level ("The task's credential is not sent with the video's requests: ..."), URLs shown
// as `redact` shows a reference.
InputAccess decide_input_access(const std::string& video_url, const std::string& credential,
                                std::string_view protocol_whitelist, std::chrono::steady_clock::duration timeout,
                                const std::shared_ptr<runtime::ChildCanceller>& canceller, quorvane::Logger& logger,
                                const redaction::Redactor& redact);

}  // namespace quorvane_protocol::task
