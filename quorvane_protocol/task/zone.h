// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The polygon zone of a task concept and the test whether a bounding box touches it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quorvane/api/auto_annotation.pb.h"

namespace quorvane_protocol::task {

// A polygon built once from a task concept's points (x = column, y = row, the ring closed back to
// the first point, no holes), prepared for repeated intersection tests. Safe to use from several
// threads: its GEOS context and prepared polygon are used only under its own lock.
class Zone {
 public:
  // Builds and prepares the polygon. Throws ValueError "Polygon point N of <what> is not finite:
  // row R, col C" for the first point with a NaN or infinite coordinate (without " of <what>" when
  // `what` is empty), before any geometry is built; ValueError "A linearring requires at least 4
  // coordinates." for one or two points (three with the closing one); and ValueError with the
  // geometry library's own text when it cannot build the ring.
  explicit Zone(const google::protobuf::RepeatedPtrField<quorvane::api::Point>& points,
                std::string_view what = {});
  ~Zone();
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // Whether the axis-aligned box with the corners (left_col, top_row) and (right_col, bottom_row)
  // has any point in common with the zone (touching the boundary counts). The values are used as
  // given, without clamping or ordering. Throws ValueError "bounding box coordinates must be finite
  // numbers: ..." (naming the four values) for a NaN or infinite value, before any geometry is
  // built, and RuntimeError with the geometry library's text when the test fails. Every geometry
  // it builds is freed on every path.
  bool intersects_box(double left_col, double top_row, double right_col, double bottom_row) const;

 private:
  struct Geos;
  std::unique_ptr<Geos> geos_;
  mutable std::mutex lock_;
};

}  // namespace quorvane_protocol::task
