#include "quorvane_protocol/task/zone.h"

#include <geos_c.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol::task {

namespace {

void remember_error(const char* message, void* userdata) {
  *static_cast<std::string*>(userdata) = message != nullptr ? message : "";
}

// Frees a geometry of the context whatever path leaves its scope.
struct GeometryDeleter {
  GEOSContextHandle_t ctx;
  void operator()(GEOSGeometry* geometry) const noexcept { GEOSGeom_destroy_r(ctx, geometry); }
};
using GeometryPtr = std::unique_ptr<GEOSGeometry, GeometryDeleter>;

}  // namespace

// One GEOS context per zone: a context (and its error text) is never shared between threads
// without the zone's lock.
struct Zone::Geos {
  GEOSContextHandle_t ctx = nullptr;
  std::string last_error;
  GEOSGeometry* polygon = nullptr;
  const GEOSPreparedGeometry* prepared = nullptr;

  Geos() : ctx(GEOS_init_r()) {
    if (ctx == nullptr) throw runtime::RuntimeError("cannot create a geometry context");
    GEOSContext_setErrorMessageHandler_r(ctx, &remember_error, &last_error);
  }
  ~Geos() {
    if (prepared != nullptr) GEOSPreparedGeom_destroy_r(ctx, prepared);
    if (polygon != nullptr) GEOSGeom_destroy_r(ctx, polygon);
    GEOS_finish_r(ctx);
  }

  std::string take_error(const char* fallback) {
    std::string text = last_error.empty() ? std::string(fallback) : std::move(last_error);
    last_error.clear();
    return text;
  }

  // A polygon without holes through the given (x, y) places; the ring is owned by the polygon.
  // Returns nullptr (with last_error set) on failure.
  GEOSGeometry* make_polygon(const std::vector<std::pair<double, double>>& xy) {
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(ctx, static_cast<unsigned>(xy.size()), 2);
    if (seq == nullptr) return nullptr;
    for (unsigned i = 0; i < xy.size(); ++i) {
      if (!GEOSCoordSeq_setXY_r(ctx, seq, i, xy[i].first, xy[i].second)) {
        GEOSCoordSeq_destroy_r(ctx, seq);
        return nullptr;
      }
    }
    GEOSGeometry* ring = GEOSGeom_createLinearRing_r(ctx, seq);  // takes the sequence
    if (ring == nullptr) return nullptr;
    // Takes the ring whether it succeeds or not: on failure GEOS has already freed it.
    return GEOSGeom_createPolygon_r(ctx, ring, nullptr, 0);
  }
};

Zone::Zone(const google::protobuf::RepeatedPtrField<quorvane::api::Point>& points, std::string_view what) {
  // GEOS builds a ring through such a point, but every later test of a box against it fails inside
  // GEOS, which leaks what it had built for the test: the zone is refused here instead.
  for (int i = 0; i < points.size(); ++i) {
    const quorvane::api::Point& point = points[i];
    if (std::isfinite(point.row()) && std::isfinite(point.col())) continue;
    const std::string owner = what.empty() ? std::string() : " of " + std::string(what);
    throw runtime::ValueError("Polygon point " + std::to_string(i) + owner + " is not finite: row " +
                              runtime::format_float(point.row()) + ", col " + runtime::format_float(point.col()));
  }
  geos_ = std::make_unique<Geos>();
  std::vector<std::pair<double, double>> xy;
  xy.reserve(points.size() + 1);
  for (const auto& p : points) xy.emplace_back(p.col(), p.row());
  if (!xy.empty() && xy.front() != xy.back()) xy.push_back(xy.front());
  // GEOS itself accepts a closed ring of three coordinates, which encloses nothing.
  if (xy.size() < 4) throw runtime::ValueError("A linearring requires at least 4 coordinates.");
  geos_->polygon = geos_->make_polygon(xy);
  if (geos_->polygon == nullptr) {
    throw runtime::ValueError(geos_->take_error("cannot build the polygon of the zone"));
  }
  geos_->prepared = GEOSPrepare_r(geos_->ctx, geos_->polygon);
  if (geos_->prepared == nullptr) {
    throw runtime::ValueError(geos_->take_error("cannot prepare the polygon of the zone"));
  }
}

Zone::~Zone() = default;

bool Zone::intersects_box(double left_col, double top_row, double right_col,
                          double bottom_row) const {
  // Such a box has no place on the plane; GEOS would fail on it (a NaN corner leaves the ring
  // unclosed) or answer by chance (an infinite one).
  if (!std::isfinite(left_col) || !std::isfinite(top_row) || !std::isfinite(right_col) ||
      !std::isfinite(bottom_row)) {
    throw runtime::ValueError("bounding box coordinates must be finite numbers: left_col " +
                              runtime::format_float(left_col) + ", top_row " + runtime::format_float(top_row) +
                              ", right_col " + runtime::format_float(right_col) + ", bottom_row " +
                              runtime::format_float(bottom_row));
  }
  std::lock_guard lock(lock_);
  // The ring of a box as the usual box constructor builds it, so inverted or flat boxes behave
  // the same way as there.
  const GeometryPtr box(geos_->make_polygon({{right_col, top_row},
                                             {right_col, bottom_row},
                                             {left_col, bottom_row},
                                             {left_col, top_row},
                                             {right_col, top_row}}),
                        GeometryDeleter{geos_->ctx});
  if (!box) throw runtime::RuntimeError(geos_->take_error("cannot build the box"));
  const char result = GEOSPreparedIntersects_r(geos_->ctx, geos_->prepared, box.get());
  if (result == 2) throw runtime::RuntimeError(geos_->take_error("intersection test failed"));
  return result == 1;
}

}  // namespace quorvane_protocol::task
