/*
 * Takes frame times one at a time and keeps a log-scale histogram of the intervals between
 * successive frames, a bounded set of the widest gaps, and the first time, last time, last
 * interval and shortest interval. From these it reports the median interval, the covered end and
 * the widest gaps without storing every frame.
 */
#include "quorvane_protocol/task/picture_coverage.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvane_protocol::task {

void PictureCoverage::note(Duration frame_time) {
  if (!last_) {
    first_ = frame_time;
    last_ = frame_time;
    return;
  }
  // Duplicate or earlier times are dropped, so every interval counted is positive and bit_width
  // gives an octave of 0 or more.
  if (frame_time <= *last_) return;
  const Duration interval = frame_time - *last_;
  last_interval_ = interval;
  if (shortest_interval_ == Duration(0) || interval < shortest_interval_) shortest_interval_ = interval;
  const auto micros = static_cast<uint64_t>(interval.count());
  // The octave by the top bit, the fifth within it by the bits below it.
  const int octave = std::bit_width(micros) - 1;
  const double within = static_cast<double>(micros) / static_cast<double>(uint64_t{1} << octave);
  const int fifth = std::min(static_cast<int>(std::log2(within) * kBucketsPerOctave), kBucketsPerOctave - 1);
  ++interval_counts_[static_cast<size_t>(octave * kBucketsPerOctave + fifth)];
  ++intervals_;
  // While the gap store is not full every gap is kept; after that a gap replaces the narrowest
  // kept one only when it is wider.
  if (gap_count_ < kKeptGaps || interval > narrowest_kept_) {
    const Gap gap{*last_, frame_time};
    if (gap_count_ < kKeptGaps) {
      gaps_[gap_count_++] = gap;
    } else {
      *std::min_element(gaps_.begin(), gaps_.end(),
                        [](const Gap& a, const Gap& b) { return a.width() < b.width(); }) = gap;
    }
    if (gap_count_ == kKeptGaps) {
      narrowest_kept_ = std::min_element(gaps_.begin(), gaps_.end(), [](const Gap& a, const Gap& b) {
                          return a.width() < b.width();
                        })->width();
    }
  }
  last_ = frame_time;
}

Duration PictureCoverage::typical_interval() const {
  uint64_t counted = 0;
  for (size_t bucket = 0; bucket < interval_counts_.size(); ++bucket) {
    counted += interval_counts_[bucket];
    // The first bucket where the running count reaches half of all intervals holds the median, and
    // its lower edge 2^(bucket/kBucketsPerOctave) is returned; with no intervals the result is 0.
    if (2 * counted >= intervals_ && counted > 0) {
      return Duration(static_cast<Duration::rep>(
          std::llround(std::exp2(static_cast<double>(bucket) / kBucketsPerOctave))));
    }
  }
  return Duration(0);
}

std::optional<Duration> PictureCoverage::end() const {
  if (!last_) return std::nullopt;
  return *last_ + last_interval_;
}

std::vector<PictureSpan> PictureCoverage::widest_gaps(Duration wider_than) const {
  std::vector<Gap> gaps(gaps_.begin(), gaps_.begin() + static_cast<std::ptrdiff_t>(gap_count_));
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.width() > b.width(); });
  std::vector<PictureSpan> spans;
  for (const Gap& gap : gaps) {
    if (gap.width() <= wider_than) break;
    // Sorted widest first, so the loop stops at the first gap that is not wide enough. A span
    // starts one shortest interval after the frame before the gap, capped at the frame after it.
    spans.push_back({std::min(gap.before + shortest_interval_, gap.after), gap.after});
  }
  return spans;
}

}  // namespace quorvane_protocol::task
