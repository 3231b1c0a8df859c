// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What the frames of a video covered of its picture: their times are noted one by one as they are
// read, and at the end the coverage tells where they began and ended and where the widest gaps
// between them lie, which is where parts of the picture that never arrived would be, and how the
// frames are usually spaced. Nothing here tells a gap that the picture holds (a frame shown for
// long) from one it lost: the caller decides, by what ffmpeg said, the usual spacing and ffprobe,
// which gaps are lost parts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::task {

// A stretch of the picture, from `from` (included) to `to` (excluded).
struct PictureSpan {
  Duration from{0};
  Duration to{0};
};

// The frames noted so far. Not thread-safe: one thread notes the frames and reads the result.
class PictureCoverage {
 public:
  // How many of the widest gaps are kept.
  static constexpr size_t kKeptGaps = 8;

  // Notes the next frame's time. A time that does not go past the latest one noted extends
  // nothing. Constant time.
  void note(Duration frame_time);

  // The first frame's time; nullopt before any.
  std::optional<Duration> first() const { return first_; }
  // The latest frame time; nullopt before any.
  std::optional<Duration> last() const { return last_; }
  // The interval from the frame before the latest one to it; 0 while fewer than two frames went
  // forward.
  Duration last_interval() const { return last_interval_; }
  // The shortest interval between frames that went forward; 0 while there is none.
  Duration shortest_interval() const { return shortest_interval_; }
  // The median interval between frames that went forward, to within a fifth (intervals are
  // counted in buckets a fifth of an octave wide, the median told by its bucket's lower end);
  // 0 while there is none. What a frame's spacing usually is, however much it varies.
  Duration typical_interval() const;
  // Where the frames end: the latest frame's time plus the interval before it (how long a frame
  // lasts is not noted); nullopt before any frame.
  std::optional<Duration> end() const;

  // The widest gaps between frames that went forward, widest first (at most kKeptGaps), each as
  // the span that no frame covered: from the frame before it plus the shortest interval seen to
  // the frame after it. Only gaps wider than `wider_than` count.
  std::vector<PictureSpan> widest_gaps(Duration wider_than) const;

 private:
  struct Gap {
    Duration before{0};  // the frame before the gap
    Duration after{0};   // the frame after it
    Duration width() const { return after - before; }
  };

  std::optional<Duration> first_;
  std::optional<Duration> last_;
  Duration last_interval_{0};
  Duration shortest_interval_{0};
  // The widest gaps so far, in no order; `narrowest_kept_` is the narrowest of them once all are
  // taken, so most frames cost one comparison.
  std::array<Gap, kKeptGaps> gaps_{};
  size_t gap_count_ = 0;
  Duration narrowest_kept_{0};
  // How many intervals fell in each bucket: bucket b holds intervals from 2^(b/5) microseconds up.
  static constexpr int kBucketsPerOctave = 5;
  std::array<uint64_t, 64 * kBucketsPerOctave> interval_counts_{};
  uint64_t intervals_ = 0;
};

}  // namespace quorvane_protocol::task
