/*
 * Tests that auto-annotation task settings come from environment variables read through an
 * injected lookup function, and how they are read: defaults, text conversion, allowed ranges, and
 * stopping at the first refusal. FakeEnv serves a fixed map of variables and records each name
 * asked for, and compute wraps it so that each test passes in only a map. The file also checks how
 * the task id is taken from a runner item id. A last test re-runs a disabled test in a child
 * process with a refused setting, because settings are read once per process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quorvane_protocol/task/settings.h"
#include "quorvane_protocol/task/item_id.h"
#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/runner_harness.h"
#include "tests/support/self_exec.h"
#include "tests/support/task_fixture.h"

namespace qp = quorvane_protocol;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// An environment made of `vars`; records the names looked up, in order.
struct FakeEnv {
  // The values the lookup returns; a name missing from the map reads as unset (nullopt), which is
  // not the same as a variable set to "".
  std::map<std::string, std::string> vars;
  // Every call appends, repeats included, so a test can check which names were read and in what
  // order.
  std::vector<std::string> looked_up;
  // The returned function refers to this FakeEnv by pointer, so it is valid only while the FakeEnv
  // lives.
  qp::task::EnvLookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      looked_up.push_back(name);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The record of names looked up is thrown away here; a refusal propagates out of compute as the
// ValueError thrown by the settings computation.
qp::task::AutoAnnotationTaskSettings compute(std::map<std::string, std::string> vars) {
  FakeEnv env{std::move(vars), {}};
  return qp::task::compute_auto_annotation_task_settings(env.lookup());
}

}  // namespace

// With nothing set, every field takes its default, including the three ffmpeg argument lists.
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

// Surrounding blanks are trimmed ("  42\t" gives 42), a leading '+' is accepted, and seconds may
// be fractional, in exponent form, or start with '.'; a set but empty text replaces a default
// rather than falling back to it.
TEST(AutoAnnotationTaskSettings, ConvertsSetValues) {
  const auto s = compute({
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "0.25"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "  42\t"},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "+3"},
      {"QUORVANE_FFMPEG_PROTOCOL_WHITELIST", ""},
      {"QUORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", "1e-3"},
      {"QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", " 7 "},
      {"QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS", "1"},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", ".5"},
      {"QUORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "0.0000016"},
      {"QUORVANE_FFMPEG_GLOBAL_ARGS", ""},
      {"QUORVANE_FFMPEG_INPUT_ARGS", "-rtsp_transport tcp \"a b\"c"},
      {"QUORVANE_FFMPEG_OUTPUT_ARGS", "  "},
  });
  // 0.25 s converts to 250 ms.
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, milliseconds(250));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, 42);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, 3);
  EXPECT_EQ(s.FFMPEG_PROTOCOL_WHITELIST, "");
  // 1e-3 s converts to 1 ms.
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, milliseconds(1));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, seconds(7));
  EXPECT_EQ(s.FRAME_DELAY_STOP, seconds(1));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, milliseconds(500));
  // 0.0000016 s is 1.6 µs, which becomes 2 µs, not the 1 µs that truncation would give.
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_MAX_WAIT, microseconds(2));  // rounded to the nearest microsecond
  // An empty text yields an empty list, not the default {"-loglevel", "warning"}.
  EXPECT_TRUE(s.FFMPEG_GLOBAL_ARGS.empty());
  // The text is split into words: double quotes keep "a b" as one word, and the c that follows the
  // closing quote joins it, giving "a bc".
  EXPECT_EQ(s.FFMPEG_INPUT_ARGS, (std::vector<std::string>{"-rtsp_transport", "tcp", "a bc"}));
  EXPECT_TRUE(s.FFMPEG_OUTPUT_ARGS.empty());
}

// Each number setting at 0 and at -1: taken where 0 means something of its own (no wait, no
// delay allowed), refused, naming the setting, its value and its range, where it would leave the
// task with no batch, no queue room, or an interval that is waited for again and again.
TEST(AutoAnnotationTaskSettings, EachNumberSettingTakesItsRangeOnly) {
  // 2147483647 is the largest 32-bit signed int; 9223372036854 equals the largest signed 64-bit
  // count of microseconds, in whole seconds.
  const std::string kCount = "is not a whole number from 1 to 2147483647";
  const std::string kFromZero = "is not a number of seconds from 0 to 9223372036854";
  const std::string kAboveZero = "is not a number of seconds above 0, up to 9223372036854";
  const std::string kWholeFromZero = "is not a whole number of seconds from 0 to 9223372036854";
  const std::string kWholeFromOne = "is not a whole number of seconds from 1 to 9223372036854";
  const struct {
    std::string variable;
    std::string zero;  // "": 0 is taken
    std::string minus_one;
  } cases[] = {
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", kCount, kCount},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "", kFromZero},
      {"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", kCount, kCount},
      {"QUORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", "", kFromZero},
      {"QUORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", "", kWholeFromZero},
      {"QUORVANE_TASK_FRAME_DELAY_STOP_SECONDS", kWholeFromOne, kWholeFromOne},
      {"QUORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", kAboveZero, kAboveZero},
      {"QUORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", kAboveZero, kAboveZero},
      {"QUORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", kAboveZero, kAboveZero},
      {"QUORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", kAboveZero, kAboveZero},
      {"QUORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "", kFromZero},
  };
  for (const auto& c : cases) {
    // Each setting is tried alone at "0" and at "-1", each paired with the refusal text expected
    // for that value.
    for (const auto& [value, refusal] : {std::pair{std::string("0"), c.zero}, std::pair{std::string("-1"), c.minus_one}}) {
      SCOPED_TRACE(c.variable + "=" + value);
      // An empty refusal means the value must be accepted.
      if (refusal.empty()) {
        EXPECT_NO_THROW(compute({{c.variable, value}}));
        continue;
      }
      try {
        compute({{c.variable, value}});
        // Reached only when compute threw nothing.
        ADD_FAILURE() << "taken";
      } catch (const quorvane_protocol::runtime::ValueError& e) {
        // The whole message is compared, so the variable's name, the quoted value and the range
        // text must match exactly.
        EXPECT_EQ(e.what(), "Invalid value for " + c.variable + ": '" + value + "' " + refusal);
      }
    }
  }
}

// Whole-second settings refuse fractions; number settings also refuse empty text, words, integers
// too big for an int, inf, nan, 1e300 and malformed numbers; argument lists refuse an unclosed
// quote or a trailing backslash.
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
      // Each refusal must name the variable that failed.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      // The input with the unclosed quote contains a header value, and the message must not repeat
      // it.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

// Only the queue size is bad, and it is the third name read, so no later name may appear in the
// record.
TEST(AutoAnnotationTaskSettings, FirstFailureEndsTheReading) {
  FakeEnv env{{{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "x"}}, {}};
  EXPECT_THROW(qp::task::compute_auto_annotation_task_settings(env.lookup()),
               quorvane_protocol::runtime::ValueError);
  EXPECT_EQ(env.looked_up,
            (std::vector<std::string>{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE",
                                      "QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
                                      "QUORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE"}));
}

// The task id is the text after "task-" up to the next '-'; an empty id is refused, and the prefix
// test is case-sensitive.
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

namespace {

// In a process of its own (the settings are read once per process), with
// QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE=0: every task item is answered with the refusal,
// naming the setting and its value, and nothing tells the platform that a task started: no start
// result, no notice, no upload. The runner serves on.
TEST(AutoAnnotationTaskSettingsChild, DISABLED_RefusedSettingFailsEveryTaskItem) {
  namespace api = quorvane::api;
  using quorvane::testing::PlatformCall;
  // Runs the runner against a fake platform; each stream handler pushed below serves one stream
  // call.
  quorvane_protocol::testing::RunnerHarness h;
  // Two items with the same task id, one per stream, so the refusal must repeat for each item.
  for (const char* id : {"task-abc-1", "task-abc-2"}) {
    api::MultiRunnerItemResponse work;
    work.mutable_status()->set_code(api::SUCCESS);
    api::RunnerItem* item = work.add_runner_items();
    item->set_id(id);
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    *item->mutable_auto_annotation_request() = quorvane_test::valid_task_request("abc");
    // The handler reads the runner's first request, sends it the work item, then polls (a zero
    // wait) until the runner ends the call or cancels it.
    h.platform.push_stream_handler([work](PlatformCall& call) {
      call.read();
      call.write(work);
      while (!call.wait_for_client_end() && !call.wait_for_cancel(std::chrono::milliseconds(0))) {
      }
    });
  }
  h.start();
  // Each stream should carry two requests, the runner's opening one and the item's output; up to
  // two minutes is allowed for both streams.
  ASSERT_TRUE(h.platform.wait_until(
      [&h] {
        const auto streams = h.platform.stream_calls();
        return streams.size() >= 2 && streams[1]->requests().size() >= 2;
      },
      std::chrono::minutes(2)));
  const auto streams = h.platform.stream_calls();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto posted = streams[i]->requests();
    ASSERT_EQ(posted.size(), 2u);
    // The second request carries the item's output, whose status holds the refusal.
    const api::Status& status = posted[1].runner_item_outputs(0).multi_output_response().status();
    EXPECT_EQ(status.code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(status.details(),
              "Invalid value for QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE: '0' is not a whole number from 1 to "
              "2147483647");
  }
  EXPECT_EQ(h.stop(), nullptr);
  // A refused task must never upload annotations.
  EXPECT_TRUE(h.platform.annotation_requests().empty());
  // The parent test looks for this line; any ASSERT failure above returns before it is printed.
  std::printf("every task item refused\n");
}

// The DISABLED_ prefix keeps gtest from running the child test in an ordinary run; here it runs in
// its own process with the batch size set to 0.
TEST(AutoAnnotationTaskSettings, ARefusedSettingFailsEveryTaskItemBeforeItStarts) {
  const auto child = quorvane_test::run_test_in_child("AutoAnnotationTaskSettingsChild.DISABLED_RefusedSettingFailsEveryTaskItem",
                                                      {{"QUORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "0"}});
  // Both a clean exit and the printed marker are required, so the child must have reached its last
  // line.
  EXPECT_TRUE(child.exited_ok()) << child.output;
  EXPECT_NE(child.output.find("every task item refused"), std::string::npos) << child.output;
}

}  // namespace
