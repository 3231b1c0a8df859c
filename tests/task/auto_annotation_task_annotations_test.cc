#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/task/annotations.h"
#include "quorvane_protocol/task/time_of_day.h"

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class AnnotationsTest : public ::testing::Test {
 protected:
  quorvane::LogCapture capture;
  qp::task::Logger logger{quorvane::shared_logger(), "a1b2c3d4"};
  qp::task::AnnotationIdentity identity{"input-1", "a1b2c3d4", "mv-1"};
};

api::Region region_with_box(const std::string& id, double top, double left, double bottom,
                            double right) {
  api::Region region;
  region.set_id(id);
  auto* box = region.mutable_region_info()->mutable_bounding_box();
  box->set_top_row(top);
  box->set_left_col(left);
  box->set_bottom_row(bottom);
  box->set_right_col(right);
  return region;
}

api::Data data_with_concepts() {
  api::Data data;
  auto* concept_ = data.add_concepts();
  concept_->set_id("cat");
  concept_->set_value(0.9f);
  return data;
}

}  // namespace

TEST(FrameTimeMilliseconds, FloorsToWholeMilliseconds) {
  const std::vector<std::pair<microseconds, int64_t>> cases = {
      {microseconds(1001500), 1001}, {microseconds(2999900), 2999}, {microseconds(900), 0},
      {microseconds(-500), -1},      {seconds(61), 61000},          {microseconds(0), 0}};
  for (const auto& [time, ms] : cases) EXPECT_EQ(qp::task::frame_time_milliseconds(time), ms) << time.count();
}

TEST_F(AnnotationsTest, WholeDataBecomesOneAnnotationWithEveryField) {
  api::Data data = data_with_concepts();
  const auto annotations = qp::task::make_annotations(identity, logger, seconds(0), &data);
  ASSERT_EQ(annotations.size(), 1u);
  api::Annotation expected;
  expected.set_input_id("input-1");
  expected.set_task_id("a1b2c3d4");
  expected.mutable_status()->set_code(api::ANNOTATION_SUCCESS);
  expected.mutable_worker()->mutable_model()->mutable_model_version()->set_id("mv-1");
  auto* frame = expected.mutable_data()->add_frames();
  frame->mutable_frame_info()->set_time(0);  // a zero frame time still makes a frame
  *frame->mutable_data() = data;
  EXPECT_EQ(annotations[0].SerializeAsString(), expected.SerializeAsString())
      << annotations[0].DebugString();
}

TEST_F(AnnotationsTest, RegionsBecomeOneAnnotationEachWithoutTheImageConcepts) {
  api::Data data = data_with_concepts();
  *data.add_regions() = region_with_box("r1", 0.1, 0.2, 0.3, 0.4);
  api::Region no_box;
  no_box.set_id("r2");
  *data.add_regions() = no_box;
  const auto annotations = qp::task::make_annotations(identity, logger, milliseconds(2999), &data);
  ASSERT_EQ(annotations.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& frame_data = annotations[i].data().frames(0).data();
    EXPECT_EQ(annotations[i].data().frames(0).frame_info().time(), 2999);
    ASSERT_EQ(frame_data.regions_size(), 1);
    EXPECT_EQ(frame_data.regions(0).id(), i == 0 ? "r1" : "r2");
    EXPECT_EQ(frame_data.concepts_size(), 0);
  }
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(AnnotationsTest, FrameAndMetadataCombinations) {
  api::Data data = data_with_concepts();
  // No frame time: no frame, and the frame data is not carried at all.
  auto annotations = qp::task::make_annotations(identity, logger, std::nullopt, &data);
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0].data().frames_size(), 0);
  EXPECT_TRUE(annotations[0].data().metadata().empty());

  // A notice: metadata in the data, a frame without data.
  const qp::task::AnnotationMetadata metadata = {{"runner_notice", "skipping-frames"}, {"details", "x"}};
  annotations = qp::task::make_annotations(identity, logger, seconds(61), nullptr, &metadata);
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0].data().metadata().at("runner_notice"), "skipping-frames");
  EXPECT_EQ(annotations[0].data().metadata().at("details"), "x");
  ASSERT_EQ(annotations[0].data().frames_size(), 1);
  EXPECT_EQ(annotations[0].data().frames(0).frame_info().time(), 61000);
  EXPECT_FALSE(annotations[0].data().frames(0).has_data());
  EXPECT_EQ(annotations[0].data().concepts_size(), 0);

  // A later entry replaces an earlier one with the same key.
  const qp::task::AnnotationMetadata replacing = {{"runner_notice", "a"}, {"runner_notice", "b"}};
  annotations = qp::task::make_annotations(identity, logger, std::nullopt, nullptr, &replacing);
  EXPECT_EQ(annotations[0].data().metadata().at("runner_notice"), "b");
  EXPECT_EQ(annotations[0].data().metadata().size(), 1u);
}

TEST_F(AnnotationsTest, ClampsBoxesInPlaceAndLogsOneLinePerBox) {
  api::Data data;
  *data.add_regions() = region_with_box("r1", -0.25, 0.1, 1.5, 0.75);
  *data.add_regions() = region_with_box("r2", 0.0, 1.0, 0.5, 0.0);
  const auto annotations = qp::task::make_annotations(identity, logger, seconds(5), &data);
  ASSERT_EQ(annotations.size(), 2u);
  const auto& box = data.regions(0).region_info().bounding_box();
  EXPECT_EQ(box.top_row(), 0.0);
  EXPECT_EQ(box.left_col(), 0.1);
  EXPECT_EQ(box.bottom_row(), 1.0);
  EXPECT_EQ(box.right_col(), 0.75);
  EXPECT_EQ(annotations[0].data().frames(0).data().regions(0).region_info().bounding_box().top_row(),
            0.0);
  EXPECT_EQ(capture.messages(quorvane::LogLevel::kWarning),
            (std::vector<std::string>{"[a1b2c3d4 0:00:05] clamping bounding box top row value -0.25 to "
                                      "0.0, bottom row value 1.5 to 1.0"}));
}

TEST_F(AnnotationsTest, ClampsNonFiniteCoordinates) {
  api::BoundingBox box;
  box.set_top_row(std::nan(""));
  box.set_left_col(-std::numeric_limits<double>::infinity());
  box.set_bottom_row(std::numeric_limits<double>::infinity());
  box.set_right_col(1e-05);
  qp::task::clamp_bounding_box(logger, std::nullopt, box);
  EXPECT_EQ(box.top_row(), 1.0);
  EXPECT_EQ(box.left_col(), 0.0);
  EXPECT_EQ(box.bottom_row(), 1.0);
  EXPECT_EQ(box.right_col(), 1e-05);
  EXPECT_EQ(capture.messages(quorvane::LogLevel::kWarning),
            (std::vector<std::string>{"[a1b2c3d4] clamping bounding box top row value nan to 1.0, "
                                      "left column value -inf to 0.0, bottom row value inf to 1.0"}));
}

TEST(AnnotationsBatch, MaxFrameTime) {
  const auto with_frames = [](std::vector<int64_t> times) {
    api::Annotation annotation;
    for (int64_t t : times) annotation.mutable_data()->add_frames()->mutable_frame_info()->set_time(t);
    return annotation;
  };
  EXPECT_EQ(qp::task::_get_annotations_batch_max_frame_time(
                {with_frames({1000}), with_frames({2500}), with_frames({1500})}),
            milliseconds(2500));
  EXPECT_EQ(qp::task::_get_annotations_batch_max_frame_time({with_frames({}), with_frames({})}),
            std::nullopt);
  EXPECT_EQ(qp::task::_get_annotations_batch_max_frame_time({with_frames({0})}), milliseconds(0));
  EXPECT_EQ(qp::task::_get_annotations_batch_max_frame_time({with_frames({-5})}), std::nullopt);
  EXPECT_EQ(qp::task::_get_annotations_batch_max_frame_time({with_frames({0, -5, 7})}), milliseconds(7));
}

TEST(FormatTimeOfDay, WritesOnlyTheNonZeroParts) {
  const auto tod = [](int h, int m, int s, int n) {
    api::TimeOfDay t;
    t.set_hours(h);
    t.set_minutes(m);
    t.set_seconds(s);
    t.set_nanos(n);
    return t;
  };
  EXPECT_EQ(qp::task::_format_time_of_day(tod(7, 5, 0, 0)), "7:05");
  EXPECT_EQ(qp::task::_format_time_of_day(tod(7, 5, 3, 0)), "7:05:03");
  EXPECT_EQ(qp::task::_format_time_of_day(tod(18, 0, 0, 500000000)), "18:00:00.5");
  EXPECT_EQ(qp::task::_format_time_of_day(tod(9, 30, 0, 120)), "9:30:00.00000012");
  EXPECT_EQ(qp::task::_format_time_of_day(tod(0, 0, 0, 0)), "0:00");
  EXPECT_EQ(qp::task::_format_time_of_day(tod(23, 59, 59, 0)), "23:59:59");
}

// Whatever bytes the model's output, a failure's details or the request hold, the records go out
// valid UTF-8 (invalid bytes become U+FFFD), so they serialize and the platform can read them; valid
// texts are left as they are.
TEST_F(AnnotationsTest, EveryTextOfTheRecordsIsValidUtf8) {
  const std::string bad = "caf\xE9 \xC3";  // a Latin-1 byte, then a character cut short
  const std::string shown = "caf\xEF\xBF\xBD \xEF\xBF\xBD";
  const qp::task::AnnotationIdentity bad_identity{"in-" + bad, "t-" + bad, "mv-" + bad};
  api::Data data = data_with_concepts();
  data.mutable_concepts(0)->set_name(bad);
  data.mutable_concepts(0)->set_id("\xC3\xA9t\xC3\xA9");  // valid: left alone
  (*data.mutable_metadata())["k" + bad] = bad;
  *data.add_regions() = region_with_box("r-" + bad, 0.1, 0.1, 0.5, 0.5);
  data.mutable_regions(0)->mutable_data()->add_concepts()->set_name(bad);
  const qp::task::AnnotationMetadata metadata = {{"runner_notice", "task-failed"}, {"details", "404 " + bad}};

  const struct {
    const char* name;
    api::Data* data;
    const qp::task::AnnotationMetadata* metadata;
  } cases[] = {{"model output with regions", &data, nullptr}, {"notice with details", nullptr, &metadata}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto annotations = qp::task::make_annotations(bad_identity, logger, seconds(1), c.data, c.metadata);
    ASSERT_FALSE(annotations.empty());
    for (const api::Annotation& annotation : annotations) {
      std::string wire;
      ASSERT_TRUE(annotation.SerializeToString(&wire));
      api::Annotation read;
      ASSERT_TRUE(read.ParseFromString(wire)) << "the platform could not read the record";
      EXPECT_EQ(read.input_id(), "in-" + shown);
      EXPECT_EQ(read.task_id(), "t-" + shown);
      EXPECT_EQ(read.worker().model().model_version().id(), "mv-" + shown);
      EXPECT_EQ(read.DebugString().find("caf\xE9"), std::string::npos);
    }
    if (c.metadata != nullptr) {
      EXPECT_EQ(annotations[0].data().metadata().at("details"), "404 " + shown);
    } else {
      const api::Region& region = annotations[0].data().frames(0).data().regions(0);
      EXPECT_EQ(region.id(), "r-" + shown);
      EXPECT_EQ(region.data().concepts(0).name(), shown);
    }
  }
  // The model's frame data itself was made valid, its valid texts untouched.
  EXPECT_EQ(data.concepts(0).name(), shown);
  EXPECT_EQ(data.concepts(0).id(), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(data.metadata().at("k" + shown), shown);
}
