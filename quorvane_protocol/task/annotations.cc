/*
 * Builds the annotation records a task uploads, and reads back the latest frame time of a batch.
 * make_annotations is the main path: it first rewrites every invalid UTF-8 text in the frame data,
 * clamps each region's box in place, then copies each region into an annotation of its own. Each
 * annotation also carries the identity and metadata, and a millisecond frame time.
 * drop_non_finite_boxes and clamp_bounding_box can also be called alone. Apart from
 * clamp_bounding_box's warning, they all work only on the records passed in.
 */
#include "quorvane_protocol/task/annotations.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/utf8.h"

namespace quorvane_protocol::task {

namespace api = quorvane::api;

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Replaces the invalid bytes of every text field of `record`, at any depth (map entries included),
// by U+FFFD. One walk that reads every text once; a valid text (the usual case) is left untouched.
void make_texts_valid(Message& record) {
  const google::protobuf::Reflection& reflection = *record.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields reports only set singular fields and non-empty repeated ones, so unset fields cost
  // nothing. Map fields show up as repeated messages, which is how map entries get covered by the
  // recursion below.
  reflection.ListFields(record, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection.FieldSize(record, field); ++i) {
          const std::string& text = reflection.GetRepeatedStringReference(record, field, i, nullptr);
          // to_valid_utf8 runs before SetRepeatedString replaces the element, so the reference is
          // still valid when it is read.
          if (!runtime::is_valid_utf8(text)) reflection.SetRepeatedString(&record, field, i, runtime::to_valid_utf8(text));
        }
      } else if (const std::string& text = reflection.GetStringReference(record, field, nullptr);
                 !runtime::is_valid_utf8(text)) {
        reflection.SetString(&record, field, runtime::to_valid_utf8(text));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The field is set (ListFields lists only those): taking it mutable changes nothing.
      if (field->is_repeated()) {
        for (int i = 0; i < reflection.FieldSize(record, field); ++i) {
          make_texts_valid(*reflection.MutableRepeatedMessage(&record, field, i));
        }
      } else {
        make_texts_valid(*reflection.MutableMessage(&record, field));
      }
    }
  }
}

}  // namespace

int64_t frame_time_milliseconds(Duration frame_time) {
  const int64_t us = frame_time.count();
  int64_t ms = us / 1000;
  // Division truncates toward zero, so a negative count with a remainder steps down by one to
  // floor it. For example, -500 gives 0, then -1.
  if (us % 1000 != 0 && us < 0) --ms;
  return ms;
}

void clamp_bounding_box(task::Logger& logger,
                        std::optional<Duration> frame_time, api::BoundingBox& bbox) {
  std::vector<std::string> changes;
  // NaN fails both comparisons, so it ends at 1.0 and is reported as changed.
  const auto clamp = [&changes](const char* name, double value) {
    const double smaller = value < 1.0 ? value : 1.0;
    // The bounds apply in two steps: -0.25 becomes 0.0 and 1.5 becomes 1.0. A -0.0 is stored as
    // +0.0 but not reported, because 0.0 == -0.0.
    const double clamped = smaller > 0.0 ? smaller : 0.0;
    if (!(clamped == value)) {
      changes.push_back(std::string(name) + " value " + runtime::format_float(value) + " to " +
                        runtime::format_float(clamped));
    }
    return clamped;
  };
  bbox.set_top_row(clamp("top row", bbox.top_row()));
  bbox.set_left_col(clamp("left column", bbox.left_col()));
  bbox.set_bottom_row(clamp("bottom row", bbox.bottom_row()));
  bbox.set_right_col(clamp("right column", bbox.right_col()));
  // A box that is already in range is left as it was and logs nothing.
  if (changes.empty()) return;
  std::string joined;
  for (const std::string& change : changes) {
    if (!joined.empty()) joined += ", ";
    joined += change;
  }
  logger.warning(task::FrameTime{frame_time}, "clamping bounding box %s", joined);
}

std::optional<api::BoundingBox> drop_non_finite_boxes(api::Data& data) {
  std::optional<api::BoundingBox> first;
  auto& regions = *data.mutable_regions();
  int kept = 0;
  for (int i = 0; i < regions.size(); ++i) {
    api::Region& region = *regions.Mutable(i);
    if (region.has_data()) {
      // Inner regions are filtered first, so a box found inside a region counts as "first" before
      // the region's own box.
      std::optional<api::BoundingBox> inner = drop_non_finite_boxes(*region.mutable_data());
      if (!first) first = std::move(inner);
    }
    const api::BoundingBox& box = region.region_info().bounding_box();
    // region_info() gives a default when unset; without the has_bounding_box check, a region with
    // no box would be tested against default coordinates.
    if (region.region_info().has_bounding_box() &&
        !(std::isfinite(box.top_row()) && std::isfinite(box.left_col()) && std::isfinite(box.bottom_row()) &&
          std::isfinite(box.right_col()))) {
      if (!first) first = box;
      continue;
    }
    // Kept regions keep their order as they are compacted to the front. For [A ok, B bad, C ok]: C
    // is swapped into slot 1, giving [A, C, B], and the tail B is deleted.
    if (kept != i) regions.SwapElements(kept, i);
    ++kept;
  }
  // Removes the dropped regions that the swaps collected at the tail.
  if (kept < regions.size()) regions.DeleteSubrange(kept, regions.size() - kept);
  return first;
}

std::vector<api::Annotation> make_annotations(const AnnotationIdentity& identity,
                                              task::Logger& logger,
                                              std::optional<Duration> frame_time,
                                              api::Data* frame_data,
                                              const AnnotationMetadata* metadata) {
  std::optional<int64_t> frame_time_ms;
  if (frame_time) frame_time_ms = frame_time_milliseconds(*frame_time);
  // A record with a text that is not UTF-8 does not serialize, and its whole batch, notices and
  // all, would be lost: every text goes in valid, whatever its source (the model's output,
  // ffmpeg's words in a failure's details, the request).
  if (frame_data != nullptr) make_texts_valid(*frame_data);

  const auto make_annotation = [&](const api::Data* data) {
    api::Annotation annotation;
    // The identity texts are converted again for every annotation, since these are copies and the
    // identity itself stays unchanged.
    annotation.set_input_id(runtime::to_valid_utf8(identity.input_id));
    annotation.set_task_id(runtime::to_valid_utf8(identity.task_id));
    annotation.mutable_status()->set_code(api::ANNOTATION_SUCCESS);
    api::Data* annotation_data = annotation.mutable_data();
    if (metadata != nullptr) {
      auto& entries = *annotation_data->mutable_metadata();
      // Entries are assigned in order, so a repeated key keeps its last value.
      for (const auto& [key, value] : *metadata) entries[runtime::to_valid_utf8(key)] = runtime::to_valid_utf8(value);
    }
    annotation.mutable_worker()->mutable_model()->mutable_model_version()->set_id(
        runtime::to_valid_utf8(identity.model_version_id));
    // Without a frame time there is no frame, so the data, including its regions, is not carried.
    if (frame_time_ms) {
      api::Frame* frame = annotation_data->add_frames();
      frame->mutable_frame_info()->set_time(*frame_time_ms);
      if (data != nullptr) frame->mutable_data()->CopyFrom(*data);
    }
    return annotation;
  };

  std::vector<api::Annotation> annotations;
  // Clamping happens before the copies below, so each annotation carries the clamped box.
  if (frame_data != nullptr && frame_data->regions_size() > 0) {
    for (api::Region& region : *frame_data->mutable_regions()) {
      if (region.has_region_info() && region.region_info().has_bounding_box()) {
        clamp_bounding_box(logger, frame_time,
                           *region.mutable_region_info()->mutable_bounding_box());
      }
    }
    annotations.reserve(frame_data->regions_size());
    for (const api::Region& region : frame_data->regions()) {
      api::Data region_data;
      *region_data.add_regions() = region;
      annotations.push_back(make_annotation(&region_data));
    }
    return annotations;
  }
  // With no regions, or no frame_data at all, exactly one annotation is made; with a time, its
  // frame carries frame_data whole, or no data when frame_data is null.
  annotations.push_back(make_annotation(frame_data));
  return annotations;
}

std::optional<Duration> _get_annotations_batch_max_frame_time(
    const std::vector<api::Annotation>& annotations) {
  std::optional<int64_t> max_time_ms;
  for (const api::Annotation& annotation : annotations) {
    for (const api::Frame& frame : annotation.data().frames()) {
      // While nothing is recorded, or the record is 0, the bar is -1, so any time of 0 or more
      // replaces it. Negative times are never recorded.
      const int64_t current = (!max_time_ms || *max_time_ms == 0) ? -1 : *max_time_ms;
      if (frame.frame_info().time() > current) max_time_ms = frame.frame_info().time();
    }
  }
  // No frame in the batch had a time of 0 or more.
  if (!max_time_ms) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(*max_time_ms));
}

}  // namespace quorvane_protocol::task
