// The platform records carry every field the runner and the task read or write, and an unset status
// never reads as a success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "quorvane/api/service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Follows "a.b.c" from `root`; returns the last field or nullptr when any step is missing.
const FieldDescriptor* resolve(const Descriptor* root, const std::string& path) {
  const Descriptor* d = root;
  const FieldDescriptor* f = nullptr;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (d == nullptr) return nullptr;
    f = d->FindFieldByName(name);
    if (f == nullptr) return nullptr;
    d = f->message_type();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return f;
}

TEST(Records, FieldPathsUsedByTheLibraryExist) {
  namespace api = quorvane::api;
  struct Case {
    const Descriptor* root;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {api::PostRunnerItemOutputsRequest::descriptor(),
       {"user_app_id.user_id", "user_app_id.app_id", "runner_id", "runner_replica_id", "nodepool_id",
        "compute_cluster_id", "runner_item_id", "status.internal_details", "runner_item_outputs"}},
      {api::MultiRunnerItemResponse::descriptor(), {"status.req_id", "runner_items.id"}},
      {api::RunnerItem::descriptor(),
       {"processing_info.status.code", "processing_info.runner_method_type",
        "post_model_outputs_request.inputs.data.image.base64",
        "auto_annotation_request.authorization_value", "auto_annotation_request.task.sample_ms",
        "auto_annotation_request.task.input_source.type", "auto_annotation_request.task.input_source.id",
        "auto_annotation_request.task.worker.workers.model.model_version.id",
        "auto_annotation_request.post_model_outputs_request.inputs.data.video.url",
        "auto_annotation_request.post_model_outputs_request.inputs.data.video.hosted.crossorigin"}},
      {api::RunnerItemOutput::descriptor(),
       {"multi_output_response.status.stack_trace", "multi_output_response.outputs.status.details",
        "multi_output_response.outputs.data.text.raw",
        "multi_output_response.outputs.data.parts.data.string_value",
        "multi_output_response.outputs.data.audio.base64", "multi_output_response.outputs.data.video.base64"}},
      {api::TaskConcept::descriptor(),
       {"concept_.id", "concept_.value", "concept_.metadata",
        "auto_annotation_config.annotation_data_types", "auto_annotation_config.status_code",
        "auto_annotation_config.threshold_range.is_upper_inclusive",
        "auto_annotation_config.polygon.points.row", "auto_annotation_config.polygon.points.col",
        "auto_annotation_config.time_of_day_range.end.nanos",
        "auto_annotation_config.time_of_day_range.is_start_inclusive"}},
      {api::Annotation::descriptor(),
       {"input_id", "task_id", "status.code", "worker.model.model_version.id", "data.metadata",
        "data.frames.frame_info.time", "data.frames.data.regions.region_info.bounding_box.right_col",
        "data.concepts.name"}},
      {api::PostRunnerReplicaTaskMetricsRequest::descriptor(),
       {"user_app_id", "runner_replica_task_metrics.start_frame_time.value",
        "runner_replica_task_metrics.last_stream_delay.nanos",
        "runner_replica_task_metrics.current_frame_drop_chance"}},
  };
  for (const auto& c : cases) {
    for (const auto& path : c.paths) {
      EXPECT_NE(resolve(c.root, path), nullptr) << c.root->name() << "." << path;
    }
  }
}

TEST(Records, ZeroOfEveryEnumIsNoMeaningfulValue) {
  namespace api = quorvane::api;
  EXPECT_NE(api::Status().code(), api::SUCCESS);
  EXPECT_NE(api::TaskConceptAutoAnnotationConfig().status_code(), api::ANNOTATION_SUCCESS);
  EXPECT_NE(api::ProcessingInfo().runner_method_type(), api::UNARY_UNARY);
  EXPECT_NE(api::TaskInputSource().type(), api::TaskInputSource::INPUT);
}

TEST(Records, FieldKindsThatCallersRelyOn) {
  namespace api = quorvane::api;
  // Negative frame times are representable; metrics frame times are unsigned.
  EXPECT_EQ(resolve(api::Frame::descriptor(), "frame_info.time")->cpp_type(), FieldDescriptor::CPPTYPE_INT64);
  EXPECT_TRUE(resolve(api::Data::descriptor(), "metadata")->is_map());
  EXPECT_TRUE(resolve(api::RunnerItem::descriptor(), "auto_annotation_request")->containing_oneof());
  // Chunk splitting copies a scalar, a message and a map field of the request besides its inputs.
  const Descriptor* pmo = api::PostModelOutputsRequest::descriptor();
  bool scalar = false, message = false, map = false;
  for (int i = 0; i < pmo->field_count(); ++i) {
    const FieldDescriptor* f = pmo->field(i);
    if (f->name() == "inputs") continue;
    map |= f->is_map();
    message |= !f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    scalar |= !f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
  }
  EXPECT_TRUE(scalar && message && map);
}

}  // namespace
