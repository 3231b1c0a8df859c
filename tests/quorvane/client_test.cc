// The client stand-in against a real gRPC server: credentials travel as call metadata, the
// annotation and metrics calls round-trip, and bad configuration is a clear error that never shows
// a credential.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/api_stub.h"
#include "quorvane/auth_helper.h"
#include "quorvane/call_metadata.h"
#include "quorvane/client.h"
#include "quorvane/inputs.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/stderr_capture.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/task_fixture.h"

namespace {

namespace api = quorvane::api;
using quorvane::ClientOptions;
using quorvane::Inputs;
using quorvane::testing::FakePlatform;
using quorvane::testing::UnaryCall;
using quorvane::testing::UnaryOutcome;
using quorvane_protocol::runtime::GrpcError;
using quorvane_protocol::runtime::ValueError;

constexpr const char* kPat = "pat-0123456789abcdef";

// Sets (or unsets, with nullopt) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

ClientOptions options_for(const FakePlatform& platform) {
  ClientOptions options;
  options.user_id = "user-1";
  options.app_id = "app-1";
  options.base = platform.base();
  options.pat = kPat;
  return options;
}

std::vector<api::Annotation> annotations(int n) {
  std::vector<api::Annotation> out(n);
  for (int i = 0; i < n; ++i) out[i].set_input_id("input-" + std::to_string(i));
  return out;
}

TEST(Client, CredentialReachesThePlatformAsFirstMetadataPair) {
  FakePlatform platform;
  ScopedEnv no_pat("QUORVANE_PAT", std::nullopt);
  ScopedEnv no_token("QUORVANE_SESSION_TOKEN", std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> pat, token, env_pat, env_token;
    std::string key, value;
  };
  const Case cases[] = {
      {"given pat", kPat, std::nullopt, std::nullopt, std::nullopt, "authorization", std::string("Key ") + kPat},
      {"given token", std::nullopt, "tok-1", std::nullopt, std::nullopt, "x-quorvane-session-token", "tok-1"},
      {"pat from env", std::nullopt, std::nullopt, "env-pat", "env-tok", "authorization", "Key env-pat"},
      {"token from env", std::nullopt, std::nullopt, std::nullopt, "env-tok", "x-quorvane-session-token", "env-tok"},
      {"given wins over env", "given-pat", std::nullopt, "env-pat", std::nullopt, "authorization", "Key given-pat"},
  };
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv pat("QUORVANE_PAT", c.env_pat);
    ScopedEnv token("QUORVANE_SESSION_TOKEN", c.env_token);
    ClientOptions options = options_for(platform);
    options.pat = c.pat;
    options.token = c.token;
    Inputs client(options);
    ASSERT_FALSE(client.auth_helper().metadata().empty());
    EXPECT_EQ(client.auth_helper().metadata().front(), std::make_pair(c.key, c.value));
    EXPECT_TRUE(client.upload_annotations(annotations(1), false).empty());
    ASSERT_TRUE(platform.wait_for_annotation_requests(++calls));
    EXPECT_EQ(platform.annotation_requests().back().call->metadata_value(c.key), c.value);
  }
}

TEST(Client, AnnotationUploadReportsWhatFailed) {
  quorvane::LogCapture capture;
  FakePlatform platform;
  Inputs client(options_for(platform));
  using Reply = std::function<UnaryOutcome<api::MultiAnnotationResponse>(const api::PostAnnotationsRequest&, UnaryCall&)>;
  // A FAILURE reply that names these indexes.
  auto failure_naming = [](std::vector<uint32_t> indexes) -> Reply {
    return [indexes](const api::PostAnnotationsRequest&, UnaryCall&) {
      UnaryOutcome<api::MultiAnnotationResponse> out;
      out.reply.mutable_status()->set_code(api::FAILURE);
      for (uint32_t index : indexes) out.reply.add_failures()->set_index(index);
      return out;
    };
  };
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> failed_inputs;
  };
  const Case cases[] = {
      {"all accepted", nullptr, {}},
      // 0 repeated: reported once; 99 out of range: ignored.
      {"named failures", failure_naming({2, 0, 0, 99}), {"input-2", "input-0"}},
      {"failure naming only unknown indexes fails nothing", failure_naming({3, 7}), {}},
      {"failure without names fails the batch", failure_naming({}), {"input-0", "input-1", "input-2"}},
      {"unset status fails the batch",
       [](const api::PostAnnotationsRequest&, UnaryCall&) { return UnaryOutcome<api::MultiAnnotationResponse>{}; },
       {"input-0", "input-1", "input-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.set_annotations_handler(c.reply);
    std::vector<std::string> failed;
    for (const auto& a : client.upload_annotations(annotations(3), true)) failed.push_back(a.input_id());
    EXPECT_EQ(failed, c.failed_inputs);
  }
  EXPECT_EQ(capture.messages(quorvane::LogLevel::kWarning),
            (std::vector<std::string>{
                "Ignoring failures of unknown annotation indexes 99 in the reply to a batch of 3",
                "Failed to upload 2 of 3 annotations: ",
                "Ignoring failures of unknown annotation indexes 3, 7 in the reply to a batch of 3",
                "Failed to upload 3 of 3 annotations: ", "Failed to upload 3 of 3 annotations: "}));
  const auto last = platform.annotation_requests().back().request;
  EXPECT_EQ(last.user_app_id().user_id(), "user-1");
  EXPECT_EQ(last.user_app_id().app_id(), "app-1");
  EXPECT_EQ(last.annotations_size(), 3);

  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, UnaryCall&) {
    UnaryOutcome<api::MultiAnnotationResponse> out;
    out.code = grpc::StatusCode::INTERNAL;
    out.details = "boom";
    return out;
  });
  try {
    client.upload_annotations(annotations(2), false);
    FAIL() << "a failed call must raise";
  } catch (const GrpcError& e) {
    EXPECT_EQ(e.code(), static_cast<int>(grpc::StatusCode::INTERNAL));
    EXPECT_EQ(e.details(), "boom");
  }
  const size_t before = platform.annotation_requests().size();
  EXPECT_TRUE(client.upload_annotations({}, true).empty());
  EXPECT_EQ(platform.annotation_requests().size(), before) << "an empty batch makes no call";
}

// The platform's refusal of any length: its description (1 MiB) and its list of unknown indexes
// (200,000) reach the log cut as a child's line is, not whole.
TEST(Client, LongRefusalTextsAreCutInTheLog) {
  quorvane::LogCapture capture;
  FakePlatform platform;
  Inputs client(options_for(platform));
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, UnaryCall&) {
    UnaryOutcome<api::MultiAnnotationResponse> out;
    out.reply.mutable_status()->set_code(api::FAILURE);
    out.reply.mutable_status()->set_description("refused: " + std::string(1 << 20, 'r'));
    out.reply.add_failures()->set_index(0);
    for (uint32_t i = 0; i < 200000; ++i) out.reply.add_failures()->set_index(1000 + i);
    return out;
  });
  EXPECT_EQ(client.upload_annotations(annotations(2), false).size(), 1u);
  const auto warnings = capture.messages(quorvane::LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Ignoring failures of unknown annotation indexes 1000, 1001, ")) << warnings[0].substr(0, 80);
  EXPECT_NE(warnings[0].find(", ... in the reply to a batch of 2"), std::string::npos);
  EXPECT_EQ(warnings[1], "Failed to upload 1 of 2 annotations: refused: " +
                             std::string(quorvane_protocol::runtime::kMaxCapturedLineBytes - 9, 'r'));
  for (const std::string& line : warnings) EXPECT_LE(line.size(), 2200u);
}

TEST(Client, MetricsCallRoundTripsThroughTheStub) {
  FakePlatform platform;
  Inputs client(options_for(platform));
  api::PostRunnerReplicaTaskMetricsRequest request;
  *request.mutable_user_app_id() = client.user_app_id();
  auto* metrics = request.add_runner_replica_task_metrics();
  metrics->set_task_id("t1");
  metrics->set_frames_processed(12);
  metrics->mutable_start_frame_time()->set_value(1500);
  metrics->mutable_avg_upload_latency()->set_nanos(250000000);

  EXPECT_EQ(client.stub()->PostRunnerReplicaTaskMetrics(request).status().code(), api::SUCCESS);
  ASSERT_TRUE(platform.wait_for_metrics_requests(1));
  const auto recorded = platform.metrics_requests().front();
  EXPECT_EQ(recorded.request.SerializeAsString(), request.SerializeAsString());
  EXPECT_EQ(recorded.call->metadata_value("authorization"), std::string("Key ") + kPat);
  EXPECT_EQ(client.stub(), client.stub()) << "one shared stub";

  platform.set_metrics_handler([](const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall&) {
    UnaryOutcome<api::BaseResponse> out;
    out.reply.mutable_status()->set_code(api::FAILURE);
    out.reply.mutable_status()->set_description("rejected");
    return out;
  });
  EXPECT_EQ(client.stub()->PostRunnerReplicaTaskMetrics(request).status().description(), "rejected");
}

// A closed client has given its channel back: a stub taken before still ends its call, later calls
// fail at once, and closing again changes nothing.
TEST(Client, ClosedClientRefusesLaterCalls) {
  FakePlatform platform;
  Inputs client(options_for(platform));
  const std::shared_ptr<quorvane::ApiStub> held = client.stub();
  client.close();
  api::PostRunnerReplicaTaskMetricsRequest request;
  *request.mutable_user_app_id() = client.user_app_id();
  EXPECT_EQ(held->PostRunnerReplicaTaskMetrics(request).status().code(), api::SUCCESS);
  EXPECT_THROW(client.stub(), quorvane_protocol::runtime::RuntimeError);
  EXPECT_THROW(client.upload_annotations({api::Annotation()}), quorvane_protocol::runtime::RuntimeError);
  client.close();
  EXPECT_THROW(client.stub(), quorvane_protocol::runtime::RuntimeError);
}

TEST(Client, MissingCredentialIsAClearError) {
  ScopedEnv pat("QUORVANE_PAT", std::nullopt);
  ScopedEnv token("QUORVANE_SESSION_TOKEN", std::nullopt);
  ClientOptions options;
  options.user_id = "u";
  options.pat = "";
  try {
    quorvane::BaseClient client(options);
    FAIL() << "a client without credential was built";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("QUORVANE_PAT"), std::string::npos) << e.what();
  }
}

TEST(Client, ApiBaseDecidesTargetAndSecurity) {
  struct Case {
    const char* base;
    const char* target;
    bool tls;
  };
  const Case cases[] = {
      {"https://api.quorvane.invalid", "api.quorvane.invalid:443", true},
      {"https://api.example.com:8443/", "api.example.com:8443", true},
      {"api.example.com", "api.example.com:443", true},
      {"http://example.com", "example.com:80", true},  // plaintext only ever on loopback
      {"http://127.0.0.1:50051", "127.0.0.1:50051", false},
      {"127.0.0.9:7", "127.0.0.9:7", false},
      {"http://localhost:1234", "localhost:1234", false},
      {"http://[::1]:1234", "[::1]:1234", false},
      {"https://[2001:db8::1]", "[2001:db8::1]:443", true},
      {"http://127.example.com:1", "127.example.com:1", true},
  };
  for (const auto& c : cases) {
    const auto settings = quorvane::parse_api_base(c.base);
    EXPECT_EQ(settings.target, c.target) << c.base;
    EXPECT_EQ(settings.use_tls, c.tls) << c.base;
  }
}

TEST(Client, DefaultBaseIsAPlaceholderThatCanBeOverridden) {
  ClientOptions options;
  options.pat = kPat;
  {
    ScopedEnv env("QUORVANE_API_BASE", std::nullopt);
    quorvane::BaseClient client(options);
    EXPECT_EQ(client.base(), quorvane::kDefaultApiBase);
    EXPECT_TRUE(client.auth_helper().channel_settings().use_tls);
  }
  {
    ScopedEnv env("QUORVANE_API_BASE", "http://127.0.0.1:9");
    EXPECT_EQ(quorvane::BaseClient(options).base(), "http://127.0.0.1:9");
    options.base = "https://api.example.com";
    EXPECT_EQ(quorvane::BaseClient(options).base(), "https://api.example.com") << "an argument wins";
  }
}

TEST(Client, BadApiBaseIsAClearErrorWithoutSecrets) {
  // An empty base counts as not given (the default applies); blank text is refused.
  const char* cases[] = {
      "   ",
      "ftp://host",
      "https://user:hunter2@host",
      "https://host/v2",
      "https://host?key=hunter2",
      "https://host:0",
      "https://host:70000",
      "https://host:",
      "https://host:abc",
      "https://:443",
      "https://[::1",
      "::1",
  };
  for (const char* base : cases) {
    ClientOptions options;
    options.base = base;
    options.pat = kPat;
    try {
      quorvane::BaseClient client(options);
      ADD_FAILURE() << "accepted '" << base << "'";
    } catch (const ValueError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Invalid API base"), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_EQ(text.find(kPat), std::string::npos) << text;
    }
  }
  // The same base from the environment: the error names the variable it came from.
  ScopedEnv env("QUORVANE_API_BASE", "https://user:hunter2@host");
  ClientOptions options;
  options.pat = kPat;
  try {
    quorvane::BaseClient client(options);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Invalid value for QUORVANE_API_BASE: Invalid API base", 0), 0u) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST(Client, UnreachableBaseFailsTheCallWithoutLeakingTheCredential) {
  int closed_port;
  {
    FakePlatform platform;
    closed_port = platform.port();
  }
  quorvane::LogCapture capture;
  ClientOptions options;
  options.base = "http://127.0.0.1:" + std::to_string(closed_port);
  options.pat = kPat;
  Inputs client(options);
  try {
    client.upload_annotations(annotations(1), true);
    FAIL() << "a call to a closed port succeeded";
  } catch (const GrpcError& e) {
    EXPECT_EQ(e.code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
    EXPECT_EQ(std::string(e.what()).find(kPat), std::string::npos);
  }
  EXPECT_FALSE(capture.contains(kPat));
}

TEST(Client, StubFactoryIsInjectable) {
  FakePlatform platform;
  ClientOptions options = options_for(platform);
  int built = 0;
  options.stub_factory = [&built](const quorvane::ChannelSettings& settings) {
    if (++built == 1) throw quorvane_protocol::runtime::RuntimeError("factory down");
    EXPECT_FALSE(settings.use_tls);
    return quorvane::default_stub_factory(settings);
  };
  Inputs client(options);
  EXPECT_THROW(client.stub(), quorvane_protocol::runtime::RuntimeError);
  EXPECT_NE(client.stub(), nullptr) << "a failed build is retried on next use";
  auto pair = client.auth_helper().get_stub_and_channel();
  EXPECT_NE(pair.stub, nullptr);
  EXPECT_NE(pair.channel, nullptr);
  EXPECT_EQ(built, 3);

  client.auth_helper().set_stub_factory([](const quorvane::ChannelSettings&) -> quorvane::StubAndChannel {
    throw quorvane_protocol::runtime::RuntimeError("replaced");
  });
  EXPECT_THROW(client.auth_helper().get_stub_and_channel(), quorvane_protocol::runtime::RuntimeError);
}

// A credential that the client must refuse: as a pat, a session token or QUORVANE_PAT.
struct RefusedCredential {
  const char* name;
  std::optional<std::string> pat, token, env_pat;
};

// Constructing a client with each of `cases` fails with ValueError `text`, which shows no value;
// one from the environment names its variable first.
void expect_refused(const std::vector<RefusedCredential>& cases, const std::string& text) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv pat("QUORVANE_PAT", c.env_pat);
    ClientOptions options;
    options.pat = c.pat;
    options.token = c.token;
    try {
      quorvane::BaseClient client(options);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.env_pat && !c.pat && !c.token ? "Invalid value for QUORVANE_PAT: " + text : text);
    }
  }
}

// gRPC aborts the process on a metadata value byte outside printable ASCII, after logging the
// value: such a credential must fail the client's construction instead, without showing itself.
TEST(Client, CredentialOutsidePrintableAsciiIsRefused) {
  ScopedEnv no_token("QUORVANE_SESSION_TOKEN", std::nullopt);
  expect_refused(
      {
          {"pat with CR LF", "pat-1\r\nX-Injected: 1", std::nullopt, std::nullopt},
          {"token with LF", std::nullopt, "tok-1\nX-Injected: 1", std::nullopt},
          {"pat from env with CR", std::nullopt, std::nullopt, "pat-1\rX"},
          {"pat with NUL", std::string("pat-1\0x", 7), std::nullopt, std::nullopt},
          {"pat with a pasted no-break space", "pat-1\xc2\xa0", std::nullopt, std::nullopt},
          {"pat with 0x80", "pat-1\x80", std::nullopt, std::nullopt},
          {"token with 0xff", std::nullopt, "tok-1\xff", std::nullopt},
          {"pat with DEL", "pat-1\x7f", std::nullopt, std::nullopt},
          {"pat with a tab", "pat-1\tx", std::nullopt, std::nullopt},
          {"pat from env with 0xa0", std::nullopt, std::nullopt, "pat-1\xa0"},
      },
      "The credential for the platform API must hold printable ASCII characters only (bytes 0x20 to 0x7E).");
  // Every printable byte, the blank and the tilde included, still goes through.
  std::string printable;
  for (int c = 0x20; c <= 0x7e; ++c) printable.push_back(static_cast<char>(c));
  ClientOptions options;
  options.pat = printable;
  EXPECT_NO_THROW(quorvane::BaseClient{options});
}

// A platform's server refuses a call whose header block passes its limit (8 KiB by default) and ends
// the connection it came on. A credential past the bound fails the client's construction without
// showing itself; one at the bound still reaches a platform with the default limit, as a pat and as
// a session token.
TEST(Client, CredentialLongerThanTheBoundIsRefused) {
  ScopedEnv no_pat("QUORVANE_PAT", std::nullopt);
  ScopedEnv no_token("QUORVANE_SESSION_TOKEN", std::nullopt);
  const size_t bound = quorvane::kMaxCredentialBytes;
  EXPECT_EQ(bound, 4096u);
  expect_refused(
      {
          {"pat one byte over", std::string(bound + 1, 'p'), std::nullopt, std::nullopt},
          {"token of 9000", std::nullopt, std::string(9000, 't'), std::nullopt},
          {"pat from env of 17000", std::nullopt, std::nullopt, std::string(17000, 'e')},
          {"pat of 100000", std::string(100000, 'p'), std::nullopt, std::nullopt},
      },
      "The credential for the platform API must be at most 4096 bytes long.");
  // The credential helper refuses on its own too: nothing reaches a stub past it.
  EXPECT_THROW(quorvane::AuthHelper({"127.0.0.1:1", false}, {std::string(bound + 1, 'p'), ""}, nullptr), ValueError);

  FakePlatform platform;
  ClientOptions with_pat = options_for(platform);
  with_pat.pat = std::string(bound, 'p');
  ClientOptions with_token = options_for(platform);
  with_token.pat = std::nullopt;
  with_token.token = std::string(bound, 't');
  for (const ClientOptions& options : {with_pat, with_token}) {
    Inputs client(options);
    EXPECT_TRUE(client.upload_annotations(annotations(1), false).empty());
  }
  const auto recorded = platform.annotation_requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].call->metadata_value("authorization"), "Key " + std::string(bound, 'p'));
  EXPECT_EQ(recorded[1].call->metadata_value("x-quorvane-session-token"), std::string(bound, 't'));
}

// A call that the platform refuses at the transport (a header block past the server's limit) ends
// the connection it came on with every call on it. A client with a connection of its own keeps that
// away from the calls of any other channel to the same platform: an open stream goes on.
TEST(Client, OwnConnectionKeepsATransportRefusalFromOtherChannelsCalls) {
  FakePlatform platform(0, /*max_metadata_bytes=*/2048);
  const quorvane::StubAndChannel other = quorvane::default_stub_factory({platform.address(), false});
  grpc::ClientContext stream_context;
  const auto stream = other.stub->ProcessRunnerItems(&stream_context);
  const auto delivered = [&](size_t count) {
    return platform.wait_until([&] {
      const auto calls = platform.stream_calls();
      return !calls.empty() && calls[0]->request_count() == count;
    });
  };
  ASSERT_TRUE(stream->Write(api::PostRunnerItemOutputsRequest()));
  ASSERT_TRUE(delivered(1));

  ClientOptions options = options_for(platform);
  options.pat = std::string(3000, 'p');  // within the client's bound, past this server's limit
  options.own_connection = true;
  Inputs client(options);
  try {
    client.upload_annotations(annotations(1), false);
    ADD_FAILURE() << "the platform took a header block past its limit";
  } catch (const GrpcError& e) {
    EXPECT_EQ(e.code(), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED)) << e.what();
  }
  EXPECT_TRUE(platform.annotation_requests().empty());

  EXPECT_TRUE(stream->Write(api::PostRunnerItemOutputsRequest()));
  EXPECT_TRUE(delivered(2));
  EXPECT_FALSE(platform.stream_calls()[0]->done());
  stream_context.TryCancel();
  stream->Finish();
}

// A platform that takes a call and never answers: each unary call fails at the client's deadline.
TEST(Client, UnaryCallsEndAtTheirDeadline) {
  FakePlatform platform;
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, UnaryCall& call) {
    call.hang();
    return UnaryOutcome<api::MultiAnnotationResponse>{};
  });
  platform.set_metrics_handler([](const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall& call) {
    call.hang();
    return UnaryOutcome<api::BaseResponse>{};
  });
  EXPECT_EQ(Inputs(options_for(platform)).call_timeout(), quorvane::kDefaultCallTimeout);
  ClientOptions options = options_for(platform);
  options.call_timeout = std::chrono::milliseconds(200);
  Inputs client(options);
  const auto expect_deadline = [](const auto& call) {
    try {
      call();
      ADD_FAILURE() << "a call without an answer returned";
    } catch (const GrpcError& e) {
      EXPECT_EQ(e.code(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
    }
  };
  expect_deadline([&] { client.upload_annotations(annotations(1), false); });
  expect_deadline([&] { client.stub()->PostRunnerReplicaTaskMetrics(api::PostRunnerReplicaTaskMetricsRequest()); });
  // On a busy machine a call's deadline may pass before the call reaches the platform (the first
  // one also connects): calls go on, each ending at its deadline, until one has reached it.
  for (int tries = 0; tries < 20 && !platform.wait_for_annotation_requests(1, std::chrono::milliseconds(500)); ++tries) {
    expect_deadline([&] { client.upload_annotations(annotations(1), false); });
  }
  ASSERT_TRUE(platform.wait_for_annotation_requests(1));
  EXPECT_TRUE(platform.annotation_requests()[0].call->wait_for_cancel(std::chrono::seconds(30)));

  for (const auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    options.call_timeout = timeout;
    EXPECT_THROW(Inputs{options}, ValueError);
  }
}

// A task whose uploads the platform never answers still stops: every upload ends at the deadline.
TEST(Client, TaskStopReturnsWhenThePlatformNeverAnswersUploads) {
  FakePlatform platform;
  platform.set_annotations_handler([](const api::PostAnnotationsRequest&, UnaryCall& call) {
    call.hang();
    return UnaryOutcome<api::MultiAnnotationResponse>{};
  });
  quorvane::LogCapture capture;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
  quorvane_protocol::task::AutoAnnotationTaskOptions options;
  options.settings = quorvane_test::local_file_settings();
  options.client_options.base = platform.base();
  options.client_options.call_timeout = std::chrono::milliseconds(300);
  options.clock = std::make_shared<quorvane_protocol::testing::FakeClock>(
      quorvane_protocol::testing::FakeClock::Mode::kBlock);
  auto task = quorvane_protocol::task::AutoAnnotationTask::create(
      "task-abc", quorvane_test::valid_task_request("abc", quorvane_test::make_test_clip(10, 10)), model.runner(),
      options);
  task->start();
  // The first upload ("task-active") is under way and will never be answered.
  ASSERT_TRUE(platform.wait_for_annotation_requests(1));
  const auto stopping = std::chrono::steady_clock::now();
  task->stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(60));
  EXPECT_TRUE(task->is_done());
  EXPECT_TRUE(platform.annotation_requests()[0].call->wait_for_cancel(std::chrono::seconds(30)));
}

}  // namespace
