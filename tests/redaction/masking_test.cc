// Credentials never survive the text form of a record, at any depth, and the caller's record is
// left untouched.
#include "quorvane_protocol/redaction/masking.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/api/service.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/redaction/secret_names.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/runner_harness.h"
#include "tests/support/url_shapes.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::redaction::is_secret_field_name;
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
      {"accessToken", true},         {"sessionToken", true}, {"privateKey", true},
      {"private_key", true},         {"PRIVATE_KEY", true},  {"clientSecret", true},
      {"X-API-Key", true},           {"APIKey", true},       {"refresh-token", true},
      {"accesstoken", true},         {"dbPassword", true},   {"Proxy-Authorization", true},
      {"JSESSIONID", true},          {"compat", false},      {"keyframe", false},
      {"url", false},                {"author", false},      {"passenger", false},
      {"pinned", false},             {"sessions", false},    {"keys", true},
      {"code", false},               {"monkey", true},       {"CONNECTION-STRING", true},
      {"sidebar", false},            {"processId", false},   {"assertion", false},
      {"policyholder", false},       {"ticketing", false},   {"considerations", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_field_name(c.name), c.secret) << c.name;
  for (const std::string& name : quorvane_protocol::testing::credential_key_names()) {
    EXPECT_TRUE(is_secret_field_name(name)) << name;
  }
}

// --- credentials in URLs and under keys of any case form ------------------------------------

// A credential that a dump must never show, and a neighbour of it that the dump must keep.
struct Planted {
  std::string secret;
  std::string kept;
};

// Inputs that carry each credential of `planted` in a different place: URLs of odd shapes, map and
// struct keys in camelCase and snake_case, nested records and free text.
api::PostModelOutputsRequest request_with_planted(std::vector<Planted>& planted) {
  api::PostModelOutputsRequest request;
  const auto input_with_url = [&request](const std::string& url) {
    request.add_inputs()->mutable_data()->mutable_image()->set_url(url);
  };
  const struct {
    const char* before;
    const char* after;
    const char* kept;
  } urls[] = {
      {"rtsp://admin:", "@cam-a/live?x=1", "cam-a/live"},
      {"https://cam-b/v.mp4?token=", "&x=1", "cam-b/v.mp4"},
      {" rtsp://admin:", "@cam-c/s", "cam-c/s"},
      {"//admin:", "@cam-d/s", "cam-d/s"},
      {"rtsp://admin:p/", "@cam-e/s", "cam-e/s"},
      {"rtsp://admin:p#", "@cam-f/s", "cam-f/s"},
      {"rtsp://admin:p?", "@cam-g/s", "cam-g/s"},
      {"https://cam-h/cb#access_token=", "&state=1", "cam-h/cb"},
      {"/clips/cam-i.mp4?token=", "", "/clips/cam-i.mp4"},
      // User info written without a scheme.
      {"cam:", "@10.0.0.7:554/live", "10.0.0.7:554/live"},
      {"  cam:", "@10.0.0.8:554/live?x=1 (lobby)", "10.0.0.8:554/live?x=*** (lobby)"},
  };
  for (const auto& u : urls) {
    const std::string secret = "url-secret-" + std::to_string(planted.size());
    input_with_url(u.before + secret + u.after);
    planted.push_back({secret, u.kept});
  }
  // Every URL shape as a field of its own, and those safe inside text in a sentence.
  std::string sentences;
  for (const auto& shape : quorvane_protocol::testing::url_shapes()) {
    input_with_url(shape.url);
    if (shape.in_text) sentences += "fetch of " + shape.url + " failed; ";
    for (const std::string& secret : shape.secrets) planted.push_back({secret, shape.kept});
  }
  request.add_inputs()->mutable_data()->mutable_text()->set_raw(sentences);

  api::Data* data = request.add_inputs()->mutable_data();
  for (const std::string& key : quorvane_protocol::testing::credential_key_names()) {
    const std::string secret = "map-secret-" + key;
    (*data->mutable_metadata())[key] = secret;
    planted.push_back({secret, key});
  }
  (*data->mutable_metadata())["camera"] = "lobby";
  planted.push_back({"never-planted", "lobby"});

  // Two levels down: a part's concept whose struct metadata nests the credential.
  api::Concept* person = data->add_parts()->mutable_data()->add_concepts();
  person->set_id("person");
  auto& fields = *person->mutable_metadata()->mutable_fields();
  auto& auth = *fields["access"].mutable_struct_value()->mutable_fields();
  auth["refreshToken"].set_string_value("struct-secret-1");
  auth["SessionKey"].set_string_value("struct-secret-3");
  planted.push_back({"struct-secret-3", "eu-west"});
  auth["region"].set_string_value("eu-west");
  planted.push_back({"struct-secret-1", "eu-west"});
  fields["source"].set_string_value("see https://u:struct-secret-2@cam-j/feed for the feed");
  planted.push_back({"struct-secret-2", "cam-j/feed for the feed"});
  data->mutable_text()->set_raw("fetch of 'https://cam-k/v?sig=text-secret-1' failed");
  planted.push_back({"text-secret-1", "failed"});
  return request;
}

TEST(Masking, DumpsShowNoCredentialOfUrlsKeysOrNestedRecords) {
  std::vector<Planted> planted;
  api::RunnerItem item;
  item.set_id("dump-1");
  *item.mutable_post_model_outputs_request() = request_with_planted(planted);
  for (const std::string& text : {masked_text(item), masked_short_text(item)}) {
    for (const Planted& p : planted) {
      EXPECT_EQ(text.find(p.secret), std::string::npos) << p.secret << " in\n" << text;
      EXPECT_NE(text.find(p.kept), std::string::npos) << p.kept << " lost from\n" << text;
    }
  }
}

// The two places where a whole work message is printed: the "Expected one item" dump on stdout and
// the received message logged with EXTRA_LOGS.
TEST(Masking, RunnerPrintsWorkMessagesWithoutCredentials) {
  std::vector<Planted> planted;
  const api::PostModelOutputsRequest inputs = request_with_planted(planted);
  api::MultiRunnerItemResponse first =
      quorvane::testing::work_item_response("dumped-1", api::STREAMING_STREAMING);
  *first.mutable_runner_items(0)->mutable_post_model_outputs_request() = inputs;
  api::MultiRunnerItemResponse second = first;
  *second.add_runner_items() = first.runner_items(0);

  quorvane_protocol::testing::RunnerHarness::Options options;
  options.extra_logs = true;
  quorvane_protocol::testing::RunnerHarness h(options);
  auto& platform = h.platform;
  h.runner->stream = [](quorvane_protocol::runtime::Generator<api::RunnerItem> items)
      -> quorvane_protocol::runtime::Generator<quorvane_protocol::RunnerItemOutput> {
    const std::vector<std::string> seen = {"seen"};
    while (items.next()) co_yield quorvane_protocol::testing::texts_output(seen);
  };
  platform.push_stream_handler([&](quorvane::testing::PlatformCall& call) {
    call.read();
    call.write(first);
    call.read();
    call.write(second);
    call.wait_for_client_end();
  });

  quorvane::LogCapture capture;
  ::testing::internal::CaptureStdout();
  h.start();
  const auto call = platform.wait_for_stream_call(1);
  const bool ended = call && platform.wait_until([&] { return call->client_half_closed() || call->done(); });
  h.stop();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);

  EXPECT_NE(printed.find("dumped-1"), std::string::npos) << printed;
  EXPECT_EQ(capture.count("Got multi_runner_item_response: "), 2u);
  std::string logged;
  for (const std::string& message : capture.messages()) logged += message + "\n";
  for (const Planted& p : planted) {
    EXPECT_EQ(printed.find(p.secret), std::string::npos) << p.secret << " in\n" << printed;
    EXPECT_EQ(logged.find(p.secret), std::string::npos) << p.secret << " in\n" << logged;
    EXPECT_NE(printed.find(p.kept), std::string::npos) << p.kept << " lost from\n" << printed;
  }
}

}  // namespace
