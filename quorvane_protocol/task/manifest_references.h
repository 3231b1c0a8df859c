// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What a streaming manifest makes its reader request: the references of an HLS playlist and of a
// DASH manifest, as ffmpeg's readers of them follow them, so that the task can tell whether they all
// stay on the origin its credential is for. Pure functions over the manifest's text; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::task {

// The kind of manifest a response's body begins as.
enum class ManifestKind {
  kNone,   // no manifest: media, or anything ffmpeg reads without requesting more
  kHls,    // an HLS playlist: begins with "#EXTM3U" (a byte-order mark and blanks before it allowed)
  kDash,   // a DASH manifest: an XML document (it begins with "<") that holds "<MPD" (any case)
  kOther,  // another XML document that makes ffmpeg request more: an IMF composition playlist
};

// What `head` (the first bytes of a body, as many as it has) says the body is.
ManifestKind manifest_kind(std::string_view head);

// The references of an HLS playlist, as written (relative or absolute).
struct HlsReferences {
  // Further playlists: a master playlist's variants (the line after each "#EXT-X-STREAM-INF") and
  // the URI attributes of its "#EXT-X-MEDIA" and "#EXT-X-I-FRAME-STREAM-INF" tags.
  std::vector<std::string> playlists;
  // Everything else it is read with: segments (a media playlist's lines that are no tag or
  // comment), and the URI attribute of every other tag (keys, initialization maps, ...).
  std::vector<std::string> media;
};
HlsReferences hls_references(std::string_view playlist);

// The references of a DASH manifest, as written: the text of its BaseURL, Location and
// PatchLocation elements and the values of its media, initialization, sourceURL and href
// attributes, XML entities and CDATA sections read as an XML reader reads them. A reference
// relative to another (a template under a BaseURL) is listed alone: it names no origin of its own.
std::vector<std::string> dash_references(std::string_view manifest);

}  // namespace quorvane_protocol::task
