// The one table of media shapes that the task's tests run the real ffprobe and ffmpeg on: tiny
// clips that ffmpeg makes (64x48 at 5 frames a second), each with how a local HTTP server serves it
// to the programs (whole, in chunks, without ranges, as a playlist and its segments, or cut short)
// and what the task should make of it.
//
// Each clip is made once, by the real ffmpeg, the first time a test asks for it, into a directory
// shared by every test program of the user (named after what makes it, so a changed shape is made
// anew; written aside and renamed, so programs running at once never read half a clip). Not safe to
// use from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/video_http_server.h"

namespace quorvane_test {

// How a shape reaches ffprobe and ffmpeg.
enum class Delivery {
  kHttp,                  // over HTTP with its length, ranges served
  kHttpChunkedSized,      // over HTTP in chunks; ranges served, so Content-Range tells the size
  kHttpChunkedUnsized,    // over HTTP in chunks, no ranges: the size is never told
  kHttpUnseekable,        // over HTTP with its length, no ranges
  kHlsDirectory,          // a playlist (or a DASH manifest) and its segments over HTTP
};

struct MediaShape {
  std::string name;
  // ffmpeg's arguments between "-y" and the output; "{dir}" in them stands for the directory the
  // output goes into.
  std::vector<std::string> make;
  // The file made (or, for an HLS shape, the playlist that the task is given).
  std::string file;
  Delivery delivery = Delivery::kHttp;
  // What the probe should tell: a live input (no duration), and otherwise the picture's own span.
  bool live = false;
  double picture_start = 0;
  double picture_duration = 0;
  // The index of the picture's stream, and how many frames it holds.
  int video_index = 0;
  int frames = 0;
  // Further steps after `make` (which may be empty), in order, "{dir}" in them standing for the
  // directory: ffmpeg's arguments ({"ffmpeg", ...}, the output included), files joined byte for
  // byte ({"cat", output, input...}), or two playlists joined, a discontinuity between them
  // ({"discontinuity", output, first, second}).
  std::vector<std::vector<std::string>> then = {};
  // Files of the shape that its server answers 404 for, to every reader: a playlist's segments
  // that never arrive. A shape with missing files is not whole.
  std::vector<std::string> missing = {};
  // Whether ffprobe tells the picture's size (not of a picture whose first key frame lies beyond
  // what ffprobe reads).
  bool size_told = true;
  // A shape that ffmpeg, and ffprobe, read only in part although every byte arrives: `frames` is
  // what they read of it, `picture_duration` what its playlist states.
  bool loses_picture = false;
};

// Every shape, by name: "mp4", "mp4 with audio outlasting the picture", "mkv with audio outlasting
// the picture", "mp4 with cover art", "mp4 with its last frame held", "mp4 with a frame held 8 s
// in the middle", "mp4 of one frame every 10 s", "ts", "ts starting at 3600 s", "ts whose clock
// wraps", "ts joined from two", "ts joined from two, the clock jumping forward", "ts with audio
// first, begun after a key frame of a 10 s group", "mpeg-ps" (25 frames a second), "hls vod",
// "hls vod in byte ranges", "hls vod with a discontinuity", "hls vod whose codec changes at a
// discontinuity" (ffmpeg reads its first part only), "hls vod with audio", "hls master
// playlist", "hls live", "chunked ts with its size", "chunked ts", "unseekable ts", the playlists
// with segments missing: "hls vod missing its second segment", "hls vod with audio missing its
// last two segments", "hls master playlist missing the last segment of each variant", and "fmp4
// hls vod with a discontinuity and a second init", whose first segment after the discontinuity
// ffmpeg drops, and the DASH manifests "dash" (one period of 5 s) and "dash of two 5 s periods".
// The pictures last 10 s (50 frames, in 2 s segments for a playlist) unless their names say
// otherwise.
const std::vector<MediaShape>& media_shapes();
const MediaShape& media_shape(const std::string& name);

// The path of the shape's file (made on first use). Throws std::runtime_error when ffmpeg fails.
std::string media_path(const MediaShape& shape);

// What the server behind a shape does wrong, under each body's full Content-Length.
enum class ServerFault {
  kNone,
  // It cuts the bodies it sends to the reader that marks its requests with kFfmpegMark (ffmpeg,
  // given ffmpeg_marking_args as input options; the probe reads whole): at half the file, or for an
  // HLS shape by sending nothing of the segments from the middle one on.
  kCutForFfmpeg,
  // It cuts the bodies it sends to every reader: at half the file, or for an HLS shape the middle
  // segment (seg2.ts) at half.
  kCutForEveryReader,
  // It answers every range with the bytes from the file's start (a playlist in byte ranges whose
  // server sends other bytes than the ones named).
  kRangesFromStart,
};

// A shape as the task reaches it: its URL and the server behind it.
struct ServedMedia {
  std::string url;
  std::unique_ptr<VideoHttpServer> server;
};
ServedMedia serve_media(const MediaShape& shape, ServerFault fault = ServerFault::kNone);

// The header line that marks ffmpeg's requests, and the input options that make ffmpeg send it.
inline constexpr const char* kFfmpegMark = "X-Reader: task-ffmpeg";
std::vector<std::string> ffmpeg_marking_args();

}  // namespace quorvane_test
