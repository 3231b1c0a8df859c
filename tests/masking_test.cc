// Credentials never survive the text form of a record, at any depth, and the caller's record is
// left untouched.
#include "quorvane_protocol/runtime/masking.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "quorvane/api/service.pb.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::runtime::is_secret_field_name;
using quorvane_protocol::runtime::mask_secrets;
using quorvane_protocol::runtime::masked_short_text;
using quorvane_protocol::runtime::masked_text;

constexpr const char* kSecret = "s3cr3t-credential";

api::AutoAnnotationRequest request_with_secret() {
  api::AutoAnnotationRequest req;
  req.set_authorization_value(kSecret);
  req.mutable_task()->set_id("t1");
  req.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url("rtsp://cam");
  return req;
}

// A work stream message holding the credential two oneof levels and one repeated level down.
api::MultiRunnerItemResponse response_with(int items) {
  api::MultiRunnerItemResponse resp;
  resp.mutable_status()->set_code(api::SUCCESS);
  for (int i = 0; i < items; ++i) {
    auto* item = resp.add_runner_items();
    item->set_id("task-t1-" + std::to_string(i));
    *item->mutable_auto_annotation_request() = request_with_secret();
  }
  return resp;
}

TEST(Masking, HidesCredentialsAtEveryDepth) {
  struct Case {
    const char* name;
    const google::protobuf::Message* record;
    std::string must_show;
  };
  const auto top = request_with_secret();
  api::RunnerItem in_oneof;
  *in_oneof.mutable_auto_annotation_request() = request_with_secret();
  const auto in_repeated = response_with(3);
  api::Data metadata_map;
  (*metadata_map.mutable_metadata())["access_token"] = kSecret;
  (*metadata_map.mutable_metadata())["runner_notice"] = "task-active";
  api::Runner struct_value;
  (*struct_value.mutable_metadata()->mutable_fields())["pat"].set_string_value(kSecret);
  (*struct_value.mutable_metadata()->mutable_fields())["region"].set_string_value("eu");

  const Case cases[] = {
      {"top level", &top, "rtsp://cam"},
      {"oneof member", &in_oneof, "t1"},
      {"repeated oneof members", &in_repeated, "task-t1-2"},
      {"map value under a credential key", &metadata_map, "task-active"},
      {"struct value under a credential key", &struct_value, "eu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.record->SerializeAsString();
    for (const std::string& text : {masked_text(*c.record), masked_short_text(*c.record)}) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_NE(text.find("***"), std::string::npos) << text;
      EXPECT_NE(text.find(c.must_show), std::string::npos) << text;
    }
    EXPECT_EQ(c.record->SerializeAsString(), before) << "the caller's record was modified";
  }
}

TEST(Masking, RecordWithoutCredentialsPrintsAsTextFormat) {
  api::Status status;
  status.set_code(api::FAILURE);
  status.set_description("Failed");
  status.add_stack_trace("line 1");
  EXPECT_EQ(masked_text(status), "code: FAILURE\ndescription: \"Failed\"\nstack_trace: \"line 1\"\n");
  EXPECT_EQ(masked_short_text(status), "code: FAILURE description: \"Failed\" stack_trace: \"line 1\"");
}

TEST(Masking, MaskInPlaceCountsEveryReplacedValue) {
  auto resp = response_with(4);
  EXPECT_EQ(mask_secrets(resp), 4);
  for (const auto& item : resp.runner_items()) {
    EXPECT_EQ(item.auto_annotation_request().authorization_value(), "***");
  }
  EXPECT_EQ(mask_secrets(resp), 4) << "already masked values are still credentials";
  api::Status clean;
  clean.set_details("token was missing");
  EXPECT_EQ(mask_secrets(clean), 0);
}

TEST(Masking, SecretFieldNames) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"authorization_value", true}, {"pat", true},          {"user_pat", true},
      {"session_token", true},       {"Token", true},        {"api_key", true},
      {"x-api-key", true},           {"apikey", true},       {"password", true},
      {"client_secret", true},       {"pattern", false},     {"tokenizer", false},
      {"description", false},        {"runner_notice", false}, {"compute_cluster_id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_field_name(c.name), c.secret) << c.name;
}

}  // namespace
