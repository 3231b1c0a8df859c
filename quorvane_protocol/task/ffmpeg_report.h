// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What ffmpeg says of its reading of the input, whatever log level the operator gives it: ffmpeg
// writes a report of its own (the FFREPORT environment variable) at a level this file fixes, to
// its descriptor 3, which the task captures; the lines here are read from that report and never
// logged (its first lines repeat the command line, credential and all).
//
// The facts kept are the ones that tell a picture that did not all arrive, and why: transfers that
// ended before their declared length, playlist segments that ffmpeg could not open, the
// #EXT-X-DISCONTINUITY tags of the playlists ffmpeg read, and the times the chosen stream's clock
// went back (a restart that ffmpeg mended, so that the frames after it carry on).
//
// Thread-safety: add_line() runs on the report's capture thread while facts() may be read from any
// thread; both take the report's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane_protocol::task {

// The child environment entry that makes ffmpeg write its report to descriptor 3, whatever
// "-loglevel" says: every line up to verbose level, or with `restarts` up to debug level, where
// alone a stream's restarts are told (among lines about every frame, which cost ffmpeg a little).
std::string ffmpeg_report_environment(bool restarts);

// What ffmpeg's report told so far.
struct FfmpegReportFacts {
  // Transfers that ended before their declared length ("Stream ends prematurely at X, should be
  // Y"), each as the bytes that arrived and the bytes declared (once however often ffmpeg read
  // it again), and the last one told. A body that declared no length (Y is 2^64-1) is none.
  std::set<std::pair<uint64_t, uint64_t>> cut_transfers;
  std::pair<uint64_t, uint64_t> last_cut{0, 0};
  // The playlist segments ffmpeg could not open ("3 of playlist 0"), each once however often
  // ffmpeg retried it.
  std::set<std::string> unopened_segments;
  // The #EXT-X-DISCONTINUITY tags in the playlists ffmpeg read (a live playlist's each time it was
  // read again).
  int discontinuity_tags = 0;
  // The times the chosen stream's clock went back and ffmpeg mended it (told in a report of debug
  // level only).
  int restarts = 0;
};

// The facts of one ffmpeg run's report. Safe from any thread.
class FfmpegReport {
 public:
  // `stream_index`: the input stream whose restarts count (the one the task maps).
  explicit FfmpegReport(int64_t stream_index);

  // Takes one line of the report (without its end). Lines that tell none of the facts are passed
  // over. Never throws.
  void add_line(std::string_view line) noexcept;

  // A copy of the facts so far.
  FfmpegReportFacts facts() const;

 private:
  const std::string restart_prefix_;
  mutable std::mutex mu_;
  FfmpegReportFacts facts_;  // guarded by mu_
};

}  // namespace quorvane_protocol::task
