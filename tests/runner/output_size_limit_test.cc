/*
 * Tests for truncate_runner_item_output, which returns the same result object together with a flag
 * for whether its serialized size (ByteSizeLong) exceeded the limit. Over the limit, it aims at
 * 95% of the limit. It walks the outputs in order: texts and string parts longer than 1000 bytes
 * are cut in proportion, with a 0.9 margin, and get a marker. Media payloads are cleared and the
 * output's status is set to FAILURE. This goes on until a running size estimate falls below the
 * target. The response status is then rewritten with the original and estimated sizes, and a
 * warning and an info line are logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"

namespace quorvane_protocol {
namespace {

using quorvane::LogCapture;
using quorvane::LogLevel;
using ::testing::ElementsAre;

// Appended to each text or string part that is cut. Its 42 bytes are counted in the size estimates
// below.
constexpr std::string_view kSuffix = "\n\n[TRUNCATED - output exceeded size limit]";

// The mutable_ accessor creates the multi-output response if the result has none yet.
quorvane::api::Output* add_output(RunnerItemOutput& result) {
  return result.mutable_multi_output_response()->add_outputs();
}

RunnerItemOutput with_text(const std::string& text) {
  RunnerItemOutput result;
  add_output(result)->mutable_data()->mutable_text()->set_raw(text);
  return result;
}

// Passes the process logger so that LogCapture sees what truncation logs.
std::pair<RunnerItemOutput&, bool> truncate(RunnerItemOutput& result, int64_t limit) {
  return runner::truncate_runner_item_output(result, limit, quorvane::logger());
}

// An empty result serializes to 0 bytes, so even a limit of 0 returns it unchanged and logs
// nothing.
TEST(SizeLimitTest, ResultWithoutResponseIsLeftAloneSilently) {
  LogCapture capture;
  RunnerItemOutput result;
  auto [same, truncated] = truncate(result, 0);
  EXPECT_EQ(&same, &result);
  EXPECT_FALSE(truncated);
  EXPECT_TRUE(capture.messages().empty());
}

// The limit is compared with a strict greater-than: a size equal to the limit passes untouched,
// and one byte over triggers truncation.
TEST(SizeLimitTest, LimitItselfIsAllowedOneByteMoreIsNot) {
  RunnerItemOutput result = with_text(std::string(5000, 'a'));
  const auto size = static_cast<int64_t>(result.ByteSizeLong());

  EXPECT_FALSE(truncate(result, size).second);
  EXPECT_EQ(result.multi_output_response().outputs(0).data().text().raw().size(), 5000u);

  EXPECT_TRUE(truncate(result, size - 1).second);
}

TEST(SizeLimitTest, ShortensTextInProportionAndRewritesStatus) {
  LogCapture capture;
  // 20000 ASCII bytes serialize to 20020; the limit 10000 aims at 9500, so the text keeps
  // int(20000 * 9500 / 20020 * 0.9) = 8541 characters.
  RunnerItemOutput result = with_text(std::string(20000, 'a'));
  auto [same, truncated] = truncate(result, 10000);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(&same, &result);

  const std::string& text = result.multi_output_response().outputs(0).data().text().raw();
  EXPECT_EQ(text, std::string(8541, 'a') + std::string(kSuffix));

  const Status& status = result.multi_output_response().status();
  EXPECT_EQ(status.code(), quorvane::api::SUCCESS);
  EXPECT_EQ(status.description(), "Success (output truncated to fit size limit)");
  // 20020 - (20000 - (8541 + 42)) = 8603
  EXPECT_EQ(status.details(), "Original size: 20020 bytes, truncated to approx: 8603 bytes");
  EXPECT_THAT(capture.messages(LogLevel::kWarning),
              ElementsAre("Runner response size (20020 bytes) exceeds maximum allowed size (10000 "
                          "bytes). Truncating data to fit."));
  EXPECT_THAT(capture.messages(LogLevel::kInfo),
              ElementsAre("Successfully truncated response from 20020 to approx 8603 bytes"));
}

// Both lengths exceed the 500 limit, so both results are reported as truncated. Only the text of
// 1001 bytes is actually cut and marked.
TEST(SizeLimitTest, TextsOfAtMostThousandBytesAreNeverShortened) {
  struct Case {
    size_t length;
    bool shortened;
  };
  for (const Case& c : {Case{1000, false}, Case{1001, true}}) {
    SCOPED_TRACE(c.length);
    RunnerItemOutput result = with_text(std::string(c.length, 'x'));
    ASSERT_TRUE(truncate(result, 500).second);
    const std::string& text = result.multi_output_response().outputs(0).data().text().raw();
    EXPECT_EQ(text.size() != c.length, c.shortened);
    EXPECT_EQ(text.ends_with(kSuffix), c.shortened);
  }
}

TEST(SizeLimitTest, MultiByteTextIsCutAtCharacters) {
  // 1500 two-byte characters (3000 bytes) serialize to 3015; limit 1000 -> target 950, so
  // int(3000 * 950 / 3015 * 0.9) = 850 characters stay, 1700 bytes.
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "\xC3\xA9";
  RunnerItemOutput result = with_text(text);
  ASSERT_TRUE(truncate(result, 1000).second);
  // 850 two-byte characters are exactly 1700 bytes, so the cut falls between characters and never
  // splits one.
  EXPECT_EQ(result.multi_output_response().outputs(0).data().text().raw(),
            text.substr(0, 1700) + std::string(kSuffix));
  // The estimate uses the real byte size of the new text: 3015 - (3000 - 1742).
  EXPECT_EQ(result.multi_output_response().status().details(),
            "Original size: 3015 bytes, truncated to approx: 1757 bytes");
}

TEST(SizeLimitTest, TextThatWouldKeepAllItsCharactersGetsNoMarker) {
  // 400 three-byte characters: 1200 bytes, but the share it may keep is more than 400 characters.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";
  RunnerItemOutput result = with_text(text);
  const auto size = static_cast<int64_t>(result.ByteSizeLong());
  // The proportional cut would keep more than the text's 400 characters, so it stays whole with no
  // marker. The flag is still true, and the details report the same size twice.
  ASSERT_TRUE(truncate(result, size - 10).second);
  EXPECT_EQ(result.multi_output_response().outputs(0).data().text().raw(), text);
  const std::string n = std::to_string(size);
  EXPECT_EQ(result.multi_output_response().status().details(),
            "Original size: " + n + " bytes, truncated to approx: " + n + " bytes");
}

// The limit of 20000 gives a target of 19000. Cutting the first part alone brings the estimate
// below it, so the second part is never touched.
TEST(SizeLimitTest, PartsAreShortenedUntilTheTargetIsReached) {
  RunnerItemOutput result;
  auto* data = add_output(result)->mutable_data();
  data->add_parts()->mutable_data()->set_string_value(std::string(20000, 'p'));
  data->add_parts()->mutable_data()->set_string_value(std::string(2000, 'q'));
  ASSERT_TRUE(truncate(result, 20000).second);
  EXPECT_TRUE(data->parts(0).data().string_value().ends_with(kSuffix));
  EXPECT_LT(data->parts(0).data().string_value().size(), 20000u);
  EXPECT_EQ(data->parts(1).data().string_value(), std::string(2000, 'q'));
}

// The limit of 1000 gives a target of 950. The video has no base64, so nothing of it is cleared
// and no line is logged for it.
TEST(SizeLimitTest, MediaAreClearedWithFailureStatusUntilTheTargetIsReached) {
  LogCapture capture;
  RunnerItemOutput result;
  // 0: an image without payload keeps its status.
  auto* keeps_status = add_output(result);
  keeps_status->mutable_data()->mutable_image()->set_url("u0");
  keeps_status->mutable_status()->set_description("model status");
  // 1: image and audio payloads go; the video without payload stays as it is.
  auto* cleared = add_output(result);
  cleared->mutable_data()->mutable_image()->set_base64(std::string(3000, 'i'));
  cleared->mutable_data()->mutable_image()->set_url("u1");
  cleared->mutable_data()->mutable_audio()->set_base64(std::string(3000, 'a'));
  cleared->mutable_data()->mutable_video()->set_url("v1");
  // 2: reached after the estimate fell below the target: untouched.
  auto* untouched = add_output(result);
  untouched->mutable_data()->mutable_image()->set_base64(std::string(200, 'k'));

  ASSERT_TRUE(truncate(result, 1000).second);

  // Output 0 had nothing to clear, so its status stays as the model set it. Statuses change only
  // where a payload was removed.
  EXPECT_EQ(keeps_status->status().code(), quorvane::api::STATUS_CODE_UNSPECIFIED);
  EXPECT_EQ(keeps_status->status().description(), "model status");

  EXPECT_TRUE(cleared->data().image().base64().empty());
  EXPECT_EQ(cleared->data().image().url(), "u1");
  EXPECT_TRUE(cleared->data().audio().base64().empty());
  EXPECT_EQ(cleared->data().video().url(), "v1");
  EXPECT_EQ(cleared->status().code(), quorvane::api::FAILURE);
  EXPECT_EQ(cleared->status().description(), "Binary data cleared due to size limit");
  EXPECT_EQ(cleared->status().details(),
            "Image/audio/video data was removed because response exceeded size limit");

  EXPECT_EQ(untouched->data().image().base64().size(), 200u);
  EXPECT_EQ(untouched->status().code(), quorvane::api::STATUS_CODE_UNSPECIFIED);

  EXPECT_EQ(capture.count("Cleared image.base64 due to size limit"), 1u);
  EXPECT_EQ(capture.count("Cleared audio.base64 due to size limit"), 1u);
  EXPECT_EQ(capture.count("Cleared video.base64"), 0u);
}

// The limit of 15000 gives a target of 14250. Cutting the first output's text reaches it, yet that
// output's video payload is still cleared. The estimate is therefore checked between outputs, not
// between fields, and the second output is left as it is.
TEST(SizeLimitTest, OutputThatReachesTheTargetByTextStillLosesItsMedia) {
  RunnerItemOutput result = with_text(std::string(20000, 'a'));
  auto* first = result.mutable_multi_output_response()->mutable_outputs(0);
  first->mutable_data()->mutable_video()->set_base64("vv");
  auto* second = add_output(result);
  second->mutable_data()->mutable_video()->set_base64("ww");
  ASSERT_TRUE(truncate(result, 15000).second);
  EXPECT_TRUE(first->data().video().base64().empty());
  EXPECT_EQ(first->status().code(), quorvane::api::FAILURE);
  EXPECT_EQ(second->data().video().base64(), "ww");
}

// A FAILURE code set by the model survives. The description gets the suffix, and the details are
// prefixed with the model's own details and "; ". The 20050 bytes include the status fields.
TEST(SizeLimitTest, ModelFailureCodeIsKept) {
  RunnerItemOutput result = with_text(std::string(20000, 'a'));
  auto* status = result.mutable_multi_output_response()->mutable_status();
  status->set_code(quorvane::api::FAILURE);
  status->set_description("Model failed");
  status->set_details("bad input");
  ASSERT_TRUE(truncate(result, 10000).second);
  EXPECT_EQ(status->code(), quorvane::api::FAILURE);
  EXPECT_EQ(status->description(), "Model failed (output truncated to fit size limit)");
  EXPECT_EQ(status->details(),
            "bad input; Original size: 20050 bytes, truncated to approx: 8620 bytes");
}

TEST(SizeLimitTest, RealLimitOf128MiB) {
  // Five levels of records around the text take 5 bytes each at this size.
  RunnerItemOutput result = with_text(std::string(runner::MAX_RUNNER_RESPONSE_SIZE - 25, 'z'));
  ASSERT_EQ(static_cast<int64_t>(result.ByteSizeLong()), runner::MAX_RUNNER_RESPONSE_SIZE);
  EXPECT_FALSE(truncate(result, runner::MAX_RUNNER_RESPONSE_SIZE).second);

  // One extra byte puts the serialized size one byte over the real limit.
  result.mutable_multi_output_response()->mutable_outputs(0)->mutable_data()->mutable_text()->mutable_raw()->push_back('z');
  ASSERT_TRUE(truncate(result, runner::MAX_RUNNER_RESPONSE_SIZE).second);
  // int(134217704 * 127506841 / 134217729 * 0.9) characters stay.
  EXPECT_EQ(result.multi_output_response().outputs(0).data().text().raw().size(),
            114756135u + kSuffix.size());
}

}  // namespace
}  // namespace quorvane_protocol
