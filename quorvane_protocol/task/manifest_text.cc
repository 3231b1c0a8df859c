/*
 * Fetches a manifest's bytes through libavformat's I/O layer and counts the Period elements of an
 * MPD's text. read_manifest_text sets the protocol whitelist and credential options from
 * input_protocol_whitelist and credential_args. It bounds the read by a deadline, a canceller and
 * kMaxManifestBytes, and closes the context before it returns or throws. count_dash_periods works
 * only on text it is given.
 */
#include "quorvane_protocol/task/manifest_text.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane_protocol/task/av_error.h"
#include "quorvane_protocol/runtime/child_canceller.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/ffmpeg_command.h"

namespace quorvane_protocol::task {

namespace {

// When libavformat's blocking reads give up: at the deadline, or once the canceller is cancelled.
struct ReadLimit {
  std::chrono::steady_clock::time_point deadline;
  const runtime::ChildCanceller* canceller;
};

// A non-zero return makes libavformat abort the blocking open or read that polled it.
int read_interrupted(void* opaque) {
  const auto* limit = static_cast<const ReadLimit*>(opaque);
  return (limit->canceller != nullptr && limit->canceller->cancelled()) ||
         std::chrono::steady_clock::now() >= limit->deadline;
}

}  // namespace

std::string read_manifest_text(const std::string& url, const std::string& api_key, std::string_view protocol_whitelist,
                               std::chrono::steady_clock::duration timeout,
                               const std::shared_ptr<runtime::ChildCanceller>& canceller) {
  static std::once_flag network;
  // call_once runs the network setup once per process, even when several threads call this at
  // once.
  std::call_once(network, [] { avformat_network_init(); });
  const auto cancelled = [&] { return canceller && canceller->cancelled(); };
  if (cancelled()) throw runtime::CancelledError("the video's manifest was not read: cancelled");

  // `limit` stays on this stack frame, and the context that points to it is closed before every
  // return or throw.
  ReadLimit limit{std::chrono::steady_clock::now() + timeout, canceller.get()};
  const AVIOInterruptCB interrupt{&read_interrupted, &limit};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", input_protocol_whitelist(protocol_whitelist, api_key, url).c_str(), 0);
  // The credential goes as it goes with ffprobe's and ffmpeg's requests (no redirects of its own).
  if (!api_key.empty()) {
    const std::vector<std::string> sent = credential_args(api_key, url);
    // Takes name/value pairs (sent[i], sent[i + 1]) and drops each name's first character; an odd
    // last element is ignored.
    for (size_t i = 0; i + 1 < sent.size(); i += 2) av_dict_set(&options, sent[i].c_str() + 1, sent[i + 1].c_str(), 0);
  }
  // A stalled read gives up by itself too, not only at the interrupt's next look.
  av_dict_set_int(&options, "rw_timeout", std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(), 0);
  AVIOContext* io = nullptr;
  const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &interrupt, &options);
  av_dict_free(&options);
  // Cancellation is checked first, so a read that the interrupt cut short after a cancel reports
  // CancelledError rather than RuntimeError.
  const auto fail = [&](const std::string& why) {
    if (cancelled()) throw runtime::CancelledError("the video's manifest was not read: cancelled");
    throw runtime::RuntimeError("cannot read the video's manifest: " + why);
  };
  if (opened < 0) fail(av_error_text(opened));

  std::string text;
  char buffer[65536];
  int read = 0;
  while ((read = avio_read(io, reinterpret_cast<unsigned char*>(buffer), sizeof buffer)) > 0) {
    // The check runs before the append, so a body of exactly kMaxManifestBytes passes and one more
    // byte fails.
    if (text.size() + static_cast<size_t>(read) > kMaxManifestBytes) {
      avio_closep(&io);
      fail("larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    text.append(buffer, static_cast<size_t>(read));
  }
  avio_closep(&io);
  // A read of 0 or AVERROR_EOF is the normal end; only another negative code fails.
  if (read < 0 && read != AVERROR_EOF) fail(av_error_text(read));
  return text;
}

size_t count_dash_periods(std::string_view mpd) {
  constexpr std::string_view kPeriod = "Period";
  size_t periods = 0;
  for (size_t at = mpd.find('<'); at != std::string_view::npos; at = mpd.find('<', at + 1)) {
    if (mpd.substr(at, 4) == "<!--") {
      const size_t end = mpd.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end;
      continue;
    }
    // "<Period", "<mpd:Period", never "</Period" or "<PeriodX".
    size_t name = at + 1;
    // Only a ':' found before any '>', '/' or blank counts as the end of a prefix. In "</Period"
    // the name starts at the '/', so it never matches.
    const size_t colon = mpd.find_first_of(":> \t\r\n/", name);
    if (colon != std::string_view::npos && mpd[colon] == ':') name = colon + 1;
    if (mpd.substr(name, kPeriod.size()) != kPeriod) continue;
    const size_t after = name + kPeriod.size();
    // The name must end at '>', '/' or a blank, so "<PeriodX" is not counted, and neither is a
    // "<Period" that ends the text.
    if (after < mpd.size() && (mpd[after] == '>' || mpd[after] == '/' ||
                               std::isspace(static_cast<unsigned char>(mpd[after])))) {
      ++periods;
    }
  }
  return periods;
}

}  // namespace quorvane_protocol::task
