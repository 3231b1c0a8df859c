#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/inputs.h"
#include "quorvane_protocol/runner/task_factory.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/auto_annotation_task_testing.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/concept_filter.h"
#include "tests/support/fake_runner.h"
#include "tests/support/task_fixture.h"

using quorvane_protocol::task::AutoAnnotationTaskTesting;

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::task::AutoAnnotationTask;

namespace {

enum class Kind { kValue, kNotImplemented, kOutOfRange };

struct Case {
  std::string name;
  std::string item_id;
  std::function<void(api::AutoAnnotationRequest&)> edit;
  Kind kind;
  std::string message;  // empty: not compared
};

class ConstructionTest : public ::testing::Test {
 protected:
  qp::task::AutoAnnotationTaskOptions options(qp::task::AutoAnnotationTaskSettings settings = quorvane_test::local_file_settings()) {
    qp::task::AutoAnnotationTaskOptions o;
    o.settings = std::move(settings);
    // Nothing is uploaded in these tests: no server needs to listen.
    o.client_options.base = "http://127.0.0.1:1";
    return o;
  }
  std::shared_ptr<AutoAnnotationTask> create(const std::string& item_id, const api::AutoAnnotationRequest& request) {
    return AutoAnnotationTask::create(item_id, request, model.runner(), options());
  }

  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({}); }};
};

void unsupported_type(api::AutoAnnotationRequest& r) {
  r.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->set_annotation_data_types(
      api::TAG | api::POLYGON);
}

}  // namespace

// The longest input a program can be given is taken.
TEST_F(ConstructionTest, VideoUrlAsLongAsOneProgramArgumentIsTaken) {
  api::AutoAnnotationRequest request = quorvane_test::valid_task_request();
  request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->set_url(
      "https://h/v.mp4?t=" + std::string(128 * 1024 - 19, 's'));
  EXPECT_NE(create("task-abc", request), nullptr);
}

TEST_F(ConstructionTest, ChecksRunInTheirOrderAndTheFirstFailureIsRaised) {
  const std::vector<Case> cases = {
      {"item id prefix", "Task-abc", [](auto&) {}, Kind::kValue,
       "item_id for auto annotation task must start with 'task-'."},
      {"item id without task id", "task--7", [](auto& r) { r.mutable_task()->set_id(""); }, Kind::kValue,
       "Invalid format for auto annotation task item id 'task--7'; missing task ID."},
      {"task id mismatch quotes the full item id", "task-abc-7", [](auto& r) { r.mutable_task()->set_id("xyz"); },
       Kind::kValue, "Mismatched task ID in auto annotation request. item_id is 'task-abc-7', but request.task.id is 'xyz'."},
      {"task id compared exactly", "task-ABC", [](auto&) {}, Kind::kValue,
       "Mismatched task ID in auto annotation request. item_id is 'task-ABC', but request.task.id is 'abc'."},
      {"no input and no concept", "task-abc",
       [](auto& r) {
         r.mutable_post_model_outputs_request()->clear_inputs();
         r.mutable_task()->clear_concepts();
       },
       Kind::kValue, "Expected exactly one input for auto-annotation task."},
      {"two inputs", "task-abc",
       [](auto& r) { *r.mutable_post_model_outputs_request()->add_inputs() = r.post_model_outputs_request().inputs(0); },
       Kind::kValue, "Expected exactly one input for auto-annotation task."},
      {"no video url before empty ids", "task-abc",
       [](auto& r) {
         r.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->clear_url();
         r.mutable_task()->clear_user_id();
         r.mutable_task()->clear_app_id();
       },
       Kind::kValue, "Input video URL is missing."},
      {"video url past what a program takes as one argument, before empty ids", "task-abc",
       [](auto& r) {
         r.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->set_url(
             "https://h/v.mp4?t=" + std::string(128 * 1024 - 18, 's'));
         r.mutable_task()->clear_user_id();
       },
       Kind::kValue, "Input video URL is 131072 bytes long; ffmpeg takes at most 131071 bytes in one argument."},
      {"unsupported data type before empty user", "task-abc",
       [](auto& r) {
         unsupported_type(r);
         r.mutable_task()->clear_user_id();
       },
       Kind::kNotImplemented, "Unsupported annotation data types: 4"},
      {"no concept", "task-abc", [](auto& r) { r.mutable_task()->clear_concepts(); }, Kind::kValue,
       "At least one task concept must be provided"},
      {"zone point that is not finite before empty user", "task-abc",
       [](auto& r) {
         auto* points = r.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->mutable_polygon();
         for (const auto& [row, col] : {std::pair{0.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.5f},
                                        {0.5f, 0.5f}}) {
           api::Point* point = points->add_points();
           point->set_row(row);
           point->set_col(col);
         }
         r.mutable_task()->clear_user_id();
       },
       Kind::kValue, "Polygon point 1 of concept 'cat' is not finite: row nan, col 0.5"},
      {"user id before app id", "task-abc",
       [](auto& r) {
         r.mutable_task()->clear_user_id();
         r.mutable_task()->clear_app_id();
       },
       Kind::kValue, "User ID is missing in auto-annotation request."},
      {"app id", "task-abc", [](auto& r) { r.mutable_task()->clear_app_id(); }, Kind::kValue,
       "App ID is missing in auto-annotation request."},
      {"credential past the bound before the input source type", "task-abc",
       [](auto& r) {
         r.set_authorization_value(std::string(9000, 'k'));
         r.mutable_task()->mutable_input_source()->set_type(api::TaskInputSource::DATASET);
       },
       Kind::kValue, "The credential for the platform API must be at most 4096 bytes long."},
      {"input source type before input id", "task-abc",
       [](auto& r) {
         r.mutable_task()->mutable_input_source()->set_type(api::TaskInputSource::DATASET);
         r.mutable_task()->mutable_input_source()->clear_id();
       },
       Kind::kNotImplemented, "Input source type 3 not supported."},
      {"input id", "task-abc", [](auto& r) { r.mutable_task()->mutable_input_source()->clear_id(); }, Kind::kValue,
       "Input ID is missing in auto-annotation request."},
      {"no worker", "task-abc", [](auto& r) { r.mutable_task()->mutable_worker()->clear_workers(); },
       Kind::kOutOfRange, ""},
      {"model version id", "task-abc",
       [](auto& r) { r.mutable_task()->mutable_worker()->mutable_workers(0)->clear_model(); }, Kind::kValue,
       "Model version ID is missing in auto-annotation request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request();
    c.edit(request);
    try {
      create(c.item_id, request);
      ADD_FAILURE() << "no error";
    } catch (const qp::runtime::NotImplementedError& e) {
      EXPECT_EQ(c.kind, Kind::kNotImplemented);
      EXPECT_EQ(e.what(), c.message);
    } catch (const qp::runtime::ValueError& e) {
      EXPECT_EQ(c.kind, Kind::kValue);
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::out_of_range&) {
      EXPECT_EQ(c.kind, Kind::kOutOfRange);
    }
  }
}

TEST_F(ConstructionTest, RefusedSettingsLeaveNoThreadBehind) {
  create("task-abc", quorvane_test::valid_task_request());  // the client library's own threads start here
  const size_t threads_before = quorvane_test::thread_count();
  struct SettingCase {
    std::function<void(qp::task::AutoAnnotationTaskSettings&)> edit;
    std::string message;
  };
  const std::vector<SettingCase> cases = {
      {[](auto& s) { s.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 0; }, "max_queue_size must be greater than 0"},
      {[](auto& s) { s.FRAME_DELAY_STOP = qp::task::Duration(0); }, "interval must be greater than 0"},
      {[](auto& s) { s.FRAME_DELAY_STOP = std::chrono::seconds(-5); }, "interval must be greater than 0"},
  };
  for (const auto& c : cases) {
    auto settings = quorvane_test::local_file_settings();
    c.edit(settings);
    try {
      AutoAnnotationTask::create("task-abc", quorvane_test::valid_task_request(), model.runner(), options(settings));
      ADD_FAILURE() << c.message;
    } catch (const qp::runtime::ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(quorvane_test::wait_until([&] { return quorvane_test::thread_count() <= threads_before; }))
      << quorvane_test::thread_count() << " threads, " << threads_before << " before";
}

TEST_F(ConstructionTest, ANewTaskIsIdleAndRefreshChangesNothing) {
  api::AutoAnnotationRequest request = quorvane_test::valid_task_request();
  auto task = create("task-abc-7", request);
  EXPECT_EQ(task->item_id(), "task-abc-7");
  EXPECT_EQ(AutoAnnotationTaskTesting::task_id(*task), "abc");
  EXPECT_EQ(AutoAnnotationTaskTesting::video_url(*task), "https://example.com/v.mp4");
  EXPECT_EQ(AutoAnnotationTaskTesting::video_crossorigin(*task), "");
  EXPECT_EQ(AutoAnnotationTaskTesting::sample_ms(*task), 0);
  EXPECT_EQ(AutoAnnotationTaskTesting::input_id(*task), "in-1");
  EXPECT_EQ(AutoAnnotationTaskTesting::model_version_id(*task), "mv-1");
  EXPECT_EQ(AutoAnnotationTaskTesting::client(*task)->user_id(), "u1");
  EXPECT_EQ(AutoAnnotationTaskTesting::client(*task)->app_id(), "app1");
  EXPECT_EQ(AutoAnnotationTaskTesting::client(*task)->logger(), AutoAnnotationTaskTesting::logger(*task));
  EXPECT_FALSE(task->is_done());
  EXPECT_EQ(AutoAnnotationTaskTesting::ffmpeg(*task), nullptr);
  EXPECT_FALSE(AutoAnnotationTaskTesting::has_thread(*task));
  EXPECT_EQ(AutoAnnotationTaskTesting::frame_drop_chance_controller(*task), nullptr);
  EXPECT_FALSE(AutoAnnotationTaskTesting::is_livestream(*task));
  EXPECT_FALSE(AutoAnnotationTaskTesting::stop_requested(*task));
  EXPECT_FALSE(AutoAnnotationTaskTesting::at_least_one_prediction_uploaded(*task));
  EXPECT_EQ(AutoAnnotationTaskTesting::executor(*task)->max_queue_size(), 500);
  EXPECT_EQ(AutoAnnotationTaskTesting::executor(*task)->queue_full_behavior(), qp::task::QueueFullBehavior::BLOCK);

  api::AutoAnnotationRequest other = quorvane_test::valid_task_request("zzz", "https://other/v.mp4");
  other.mutable_task()->set_sample_ms(500);
  task->refresh("task-zzz", other);
  EXPECT_EQ(task->item_id(), "task-abc-7");
  EXPECT_EQ(AutoAnnotationTaskTesting::video_url(*task), "https://example.com/v.mp4");
  EXPECT_EQ(AutoAnnotationTaskTesting::sample_ms(*task), 0);
  EXPECT_EQ(AutoAnnotationTaskTesting::concept_filter(*task)->all_configs().size(), 1u);

  request.mutable_task()->set_sample_ms(200);
  request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()
      ->set_crossorigin("use-credentials");
  auto second = create("task-abc", request);
  EXPECT_EQ(AutoAnnotationTaskTesting::sample_ms(*second), 200);
  EXPECT_EQ(AutoAnnotationTaskTesting::video_crossorigin(*second), "use-credentials");
}

// A stop without waiting shuts the helpers down; a waiting one cleans up and then gives every part
// back, the task having nothing left to run.
TEST_F(ConstructionTest, StopBeforeStartCleansUpAndNeverFinishes) {
  for (const auto& order : std::vector<std::vector<bool>>{{false}, {false, true}, {true, false}, {true, true}}) {
    auto task = create("task-abc", quorvane_test::valid_task_request());
    for (bool wait : order) task->stop(wait);
    EXPECT_TRUE(AutoAnnotationTaskTesting::stop_requested(*task));
    EXPECT_FALSE(task->is_done());
    if (order.size() == 1) {
      EXPECT_TRUE(AutoAnnotationTaskTesting::executor(*task)->is_shutdown());
      EXPECT_THROW(AutoAnnotationTaskTesting::executor(*task)->submit([](AutoAnnotationTask::AnnotationBatch) {}, {}),
                   qp::runtime::RuntimeError);
    } else {
      EXPECT_EQ(AutoAnnotationTaskTesting::parts_held(*task), std::vector<std::string>{});
    }
  }
}

namespace {

class RecordingRunner : public qp::testing::FakeRunner {
 public:
  using FakeRunner::FakeRunner;
  qp::RunnerItemOutput runner_item_predict(const qp::RunnerItem& request) override {
    ++calls;
    return quorvane_test::concepts_output({{"cat", request.post_model_outputs_request().inputs_size() * 0.5f}});
  }
  std::atomic<int> calls{0};
};

}  // namespace

TEST(AutoAnnotationTaskFactory, CreatesTheVideoTaskOnTheRunnersModelWithoutOwningTheRunner) {
  auto runner = std::make_shared<RecordingRunner>(qp::testing::test_config());
  const auto factory = qp::runner::default_auto_annotation_task_factory();
  auto task = std::dynamic_pointer_cast<AutoAnnotationTask>(
      factory("task-abc-1", quorvane_test::valid_task_request(), runner, "http://127.0.0.1:2"));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->item_id(), "task-abc-1");
  EXPECT_EQ(AutoAnnotationTaskTesting::client(*task)->base(), "http://127.0.0.1:2");
  EXPECT_EQ(AutoAnnotationTaskTesting::logger(*task)->logger(), runner->logger);
  const auto output = task->_predict_frame("jpeg");
  EXPECT_EQ(runner->calls.load(), 1);
  EXPECT_EQ(output.multi_output_response().outputs(0).data().concepts(0).value(), 0.5f);

  EXPECT_THROW(factory("task-abc", quorvane_test::valid_task_request("xyz"), runner, "http://127.0.0.1:2"),
               qp::runtime::ValueError);

  const std::weak_ptr<RecordingRunner> weak = runner;
  runner.reset();
  EXPECT_TRUE(weak.expired());  // the task does not keep its runner alive
  EXPECT_THROW(task->_predict_frame("jpeg"), qp::runtime::RuntimeError);
}
