// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Annotation records made from the concept filter's reduced predictions and from the task's
// notices, and the facts the upload reads back from a batch of them.
//
// Every function here is pure apart from the warning it may log through the given logger, and safe
// from any thread; the caller owns every record it passes and every record returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/api/resources.pb.h"
#include "quorvane_protocol/task/task_logger.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::task {

using task::Duration;

// Entries of an annotation's data metadata, applied in order (a later key replaces an earlier one).
using AnnotationMetadata = std::vector<std::pair<std::string, std::string>>;

// What every annotation of one task names.
struct AnnotationIdentity {
  std::string input_id;
  std::string task_id;
  std::string model_version_id;
};

// The frame time in whole milliseconds, floored (1.0015 s -> 1001, -0.5 ms -> -1).
int64_t frame_time_milliseconds(Duration frame_time);

// Clamps each coordinate of `bbox` into [0.0, 1.0] (a NaN becomes 1.0) and logs one warning listing
// the changed coordinates ("clamping bounding box top row value -0.25 to 0.0, ...") with
// `frame_time` through `logger`. Never throws except std::bad_alloc.
void clamp_bounding_box(task::Logger& logger,
                        std::optional<Duration> frame_time, quorvane::api::BoundingBox& bbox);

// Removes from `data`, in place and at any depth of regions within regions, every region whose
// bounding box has a coordinate that is NaN or infinite. Returns the first such box, nullopt when
// none was found. Never throws except std::bad_alloc.
std::optional<quorvane::api::BoundingBox> drop_non_finite_boxes(quorvane::api::Data& data);

// Turns one filtered prediction (or a notice) into annotation records. With `frame_data` holding
// regions: first clamps every region's box in place in `frame_data`, then returns one annotation
// per region whose frame carries that region alone. Otherwise returns exactly one annotation whose
// frame carries `frame_data` (may be null). Every annotation names `identity`, status
// ANNOTATION_SUCCESS and `metadata` (may be null) in its data; it carries a frame only when
// `frame_time` is present. Every text of the records is valid UTF-8: invalid bytes of the identity,
// the metadata and `frame_data` (replaced in place) become U+FFFD. The caller owns the returned
// records.
std::vector<quorvane::api::Annotation> make_annotations(
    const AnnotationIdentity& identity, task::Logger& logger,
    std::optional<Duration> frame_time, quorvane::api::Data* frame_data = nullptr,
    const AnnotationMetadata* metadata = nullptr);

// The largest frame time, 0 or more, among the frames of `annotations`, as a duration; nullopt when
// no frame has one (a batch of frameless notices).
std::optional<Duration> _get_annotations_batch_max_frame_time(
    const std::vector<quorvane::api::Annotation>& annotations);

}  // namespace quorvane_protocol::task
