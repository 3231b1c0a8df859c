#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorvane_protocol/task/settings.h"
#include "quorvane_protocol/task/item_id.h"
#include "quorvane_protocol/runtime/errors.h"

namespace qp = quorvane_protocol;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// An environment made of `vars`; records the names looked up, in order.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> looked_up;
  qp::task::EnvLookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      looked_up.push_back(name);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

qp::task::AutoAnnotationTaskSettings compute(std::map<std::string, std::string> vars) {
  FakeEnv env{std::move(vars), {}};
  return qp::task::compute_auto_annotation_task_settings(env.lookup());
}

}  // namespace

TEST(AutoAnnotationTaskSettings, DefaultsWhenNothingIsSet) {
  const auto s = compute({});
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, 128);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, seconds(1));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, 500);
  EXPECT_EQ(s.FFMPEG_PROTOCOL_WHITELIST, "https,tcp,tls,crypto");
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, seconds(60));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, seconds(30));
  EXPECT_EQ(s.FRAME_DELAY_STOP, seconds(300));
  EXPECT_EQ(s.FRAME_DROP_CHANCE_UPDATE_INTERVAL, seconds(5));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, seconds(5));
  EXPECT_EQ(s.TIME_OF_DAY_REFRESH_INTERVAL, seconds(5));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL, seconds(5));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_MAX_WAIT, seconds(600));
  EXPECT_EQ(s.FFMPEG_GLOBAL_ARGS, (std::vector<std::string>{"-loglevel", "warning"}));
  EXPECT_TRUE(s.FFMPEG_INPUT_ARGS.empty());
  EXPECT_EQ(s.FFMPEG_OUTPUT_ARGS, (std::vector<std::string>{"-write_index", "0"}));
}

TEST(AutoAnnotationTaskSettings, ConvertsSetValues) {
  const auto s = compute({
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "0.25"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "  42\t"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "-3"},
      {"QUORVANE_FFMPEG_PROTOCOL_WHITELIST", ""},
      {"QUORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", "1e-3"},
      {"QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", " 7 "},
      {"QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS", "0"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "-.5"},
      {"QUORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "0.0000016"},
      {"QUORVANE_FFMPEG_GLOBAL_ARGS", ""},
      {"QUORVANE_FFMPEG_INPUT_ARGS", "-rtsp_transport tcp \"a b\"c"},
      {"QUORVANE_FFMPEG_OUTPUT_ARGS", "  "},
  });
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, milliseconds(250));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, 42);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, -3);
  EXPECT_EQ(s.FFMPEG_PROTOCOL_WHITELIST, "");
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, milliseconds(1));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, seconds(7));
  EXPECT_EQ(s.FRAME_DELAY_STOP, seconds(0));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, milliseconds(-500));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_MAX_WAIT, microseconds(2));  // rounded to the nearest microsecond
  EXPECT_TRUE(s.FFMPEG_GLOBAL_ARGS.empty());
  EXPECT_EQ(s.FFMPEG_INPUT_ARGS, (std::vector<std::string>{"-rtsp_transport", "tcp", "a bc"}));
  EXPECT_TRUE(s.FFMPEG_OUTPUT_ARGS.empty());
}

TEST(AutoAnnotationTaskSettings, RefusesTextsThatDoNotConvert) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", "0.25"},
      {"QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS", "30.5"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", ""},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "1.5"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "ten"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "99999999999999999999"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", ""},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "five"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "inf"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "nan"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "1e300"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "1e"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "."},
      {"QUORVANE_FFMPEG_INPUT_ARGS", "-headers 'Authorization: Key secret"},
      {"QUORVANE_FFMPEG_OUTPUT_ARGS", "trailing\\"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name + "=" + text);
    try {
      compute({{name, text}});
      ADD_FAILURE() << "no error";
    } catch (const quorvane_protocol::runtime::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(AutoAnnotationTaskSettings, FirstFailureEndsTheReading) {
  FakeEnv env{{{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "x"}}, {}};
  EXPECT_THROW(qp::task::compute_auto_annotation_task_settings(env.lookup()),
               quorvane_protocol::runtime::ValueError);
  EXPECT_EQ(env.looked_up,
            (std::vector<std::string>{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE",
                                      "QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
                                      "QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE"}));
}

TEST(AutoAnnotationTaskItemIds, ExtractsTheTaskId) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"task-abc", "abc"}, {"task-abc-2", "abc"}, {"task-abc-def-ghi", "abc"}};
  for (const auto& [item_id, task_id] : ok) {
    EXPECT_EQ(qp::task::extract_task_id_from_runner_item_id(item_id), task_id) << item_id;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"task-", "Invalid format for auto annotation task item id 'task-'; missing task ID."},
      {"task--x", "Invalid format for auto annotation task item id 'task--x'; missing task ID."},
      {"Task-abc", "item_id for auto annotation task must start with 'task-'."},
      {"taskabc", "item_id for auto annotation task must start with 'task-'."},
      {"", "item_id for auto annotation task must start with 'task-'."},
  };
  for (const auto& [item_id, message] : bad) {
    try {
      qp::task::extract_task_id_from_runner_item_id(item_id);
      ADD_FAILURE() << item_id;
    } catch (const quorvane_protocol::runtime::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}
