#include "quorvane_protocol/task/credential_scope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/child_canceller.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/task/auto_annotation_task.h"
#include "quorvane_protocol/task/manifest_references.h"
#include "quorvane_protocol/task/url_origin.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/media_shapes.h"
#include "tests/support/task_fixture.h"
#include "tests/support/tls_file_server.h"
#include "tests/support/video_http_server.h"

namespace {

namespace qp = quorvane_protocol;
namespace api = quorvane::api;
using qp::task::ManifestKind;
using qp::task::Origin;

constexpr const char* kCredential = "secret-pat";

TEST(UrlOrigin, ReferencesThatLeaveTheOrigin) {
  const std::string base = "http://a.example:8080/dir/list.m3u8?t=1";
  const Origin origin = *qp::task::origin_of(base);
  EXPECT_EQ(origin.text(), "http://a.example:8080");
  EXPECT_EQ(qp::task::origin_of("HTTPS://A.Example/x")->text(), "https://a.example:443");
  EXPECT_FALSE(qp::task::origin_of("file:///v.mp4").has_value());
  const struct {
    const char* reference;
    bool leaves;
  } cases[] = {
      {"seg0.ts", false},
      {"../up/seg0.ts?sig=1", false},
      {"/abs/seg0.ts", false},
      {"  seg0.ts  ", false},
      {"http://a.example:8080/seg0.ts", false},
      {"HTTP://A.EXAMPLE:8080/seg0.ts", false},
      {"http://a.example/seg0.ts", true},          // another port
      {"https://a.example:8080/seg0.ts", true},    // another scheme
      {"http://b.example:8080/seg0.ts", true},
      {"//b.example:8080/seg0.ts", true},           // network-path reference
      {"//a.example:8080/seg0.ts", false},
      {"crypto+https://b.example/seg0.ts", true},  // the http part of a composite scheme
      {"data:text/plain;base64,AAAA", false},      // no request
      {"http://", true},                            // no host: cannot be told
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qp::task::leaves_origin(c.reference, base, origin), c.leaves) << c.reference;
  }
  EXPECT_EQ(qp::task::resolve_reference(base, "../seg1.ts"), "http://a.example:8080/seg1.ts");
}

TEST(ManifestReferences, KindsAndReferences) {
  EXPECT_EQ(qp::task::manifest_kind("\xEF\xBB\xBF#EXTM3U\n"), ManifestKind::kHls);
  EXPECT_EQ(qp::task::manifest_kind("<?xml version=\"1.0\"?><!-- a --><mpd xmlns=\"urn:mpeg:dash\">"),
            ManifestKind::kDash);
  EXPECT_EQ(qp::task::manifest_kind("<CompositionPlaylist>"), ManifestKind::kOther);
  EXPECT_EQ(qp::task::manifest_kind(std::string("\0\0\0\x20" "ftypisom", 12)), ManifestKind::kNone);
  EXPECT_EQ(qp::task::manifest_kind(std::string("\0\0\0\x20" "ftypisom<mpd", 16)), ManifestKind::kNone);

  const qp::task::HlsReferences master = qp::task::hls_references(
      "#EXTM3U\r\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio/a.m3u8\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv0.m3u8\r\n#EXT-X-I-FRAME-STREAM-INF:URI=\"i.m3u8\"\r\n"
      "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"https://keys/k\"\r\n");
  EXPECT_EQ(master.playlists, (std::vector<std::string>{"audio/a.m3u8", "v0.m3u8", "i.m3u8"}));
  EXPECT_EQ(master.media, std::vector<std::string>{"https://keys/k"});
  const qp::task::HlsReferences media = qp::task::hls_references(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x1\n#EXT-X-MAP:URI=init.mp4\n"
      "#EXT-X-CONTENT-STEERING:SERVER-URI=\"s\"\n#EXTINF:2,\n seg0.ts \n# a comment\n\n#EXTINF:2,\nhttp://cdn/seg1.ts\n");
  EXPECT_TRUE(media.playlists.empty());
  EXPECT_EQ(media.media, (std::vector<std::string>{"k.key", "init.mp4", "seg0.ts", "http://cdn/seg1.ts"}));

  // Entities, CDATA, namespaces and single quotes read as an XML reader reads them; comments and
  // other attributes (xmlns) are no references.
  const std::vector<std::string> dash = qp::task::dash_references(
      "<?xml version='1.0'?><MPD xmlns='urn:mpeg:dash:schema:mpd:2011' xmlns:x='http://www.w3.org/1999/xlink'>"
      "<!-- <BaseURL>http://comment/</BaseURL> -->"
      "<BaseURL> &#104;ttp://cdn.example/ </BaseURL><Period><mpd:BaseURL><![CDATA[http://c2/]]></mpd:BaseURL>"
      "<SegmentTemplate media='v/$Number$.m4s' initialization=\"v/init&amp;x.mp4\"/>"
      "<SegmentURL media=\"s1.m4s\"/><Initialization sourceURL='i.mp4'/><Location>l.mpd</Location>"
      "</Period></MPD>");
  EXPECT_EQ(dash, (std::vector<std::string>{"http://cdn.example/", "http://c2/", "v/$Number$.m4s", "v/init&x.mp4",
                                            "s1.m4s", "i.mp4", "l.mpd"}));
}

std::string file_text(const std::string& path);

// Two origins on the loopback (two ports): the video's, and another that serves the same files.
// Each records every request's head.
class TwoOrigins : public ::testing::Test {
 protected:
  struct Served {
    std::mutex mu;
    std::vector<std::string> heads;
  };
  // Serves the files of `path` (a file or a directory); `plan` may answer a request otherwise.
  std::unique_ptr<quorvane_test::VideoHttpServer> serve(
      const std::string& path, const std::shared_ptr<Served>& served,
      std::function<quorvane_test::VideoHttpServer::Plan(const std::string& head)> plan = nullptr) {
    return std::make_unique<quorvane_test::VideoHttpServer>(path, [served, plan](int, const std::string& head) {
      {
        std::lock_guard lock(served->mu);
        served->heads.push_back(head);
      }
      return plan ? plan(head) : quorvane_test::VideoHttpServer::Plan{};
    });
  }
  static std::vector<std::string> heads(const std::shared_ptr<Served>& served) {
    std::lock_guard lock(served->mu);
    return served->heads;
  }
  static size_t with_credential(const std::vector<std::string>& heads) {
    size_t n = 0;
    for (const std::string& head : heads) n += head.find("\r\nAuthorization: Key ") != std::string::npos;
    return n;
  }
  static quorvane_test::VideoHttpServer::Plan redirect(const std::string& status, const std::string& location) {
    quorvane_test::VideoHttpServer::Plan plan;
    plan.answer = "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\n";
    return plan;
  }

  // The "hls vod" media shape: its directory and its playlist's text, and another origin that
  // serves the directory too, recording its requests' heads.
  struct Vod {
    std::string dir;
    std::string text;
    std::shared_ptr<Served> other_heads;
    std::unique_ptr<quorvane_test::VideoHttpServer> other;
    std::string other_base;  // "http://127.0.0.1:PORT/"
  };
  Vod vod_with_another_origin() {
    Vod vod;
    const std::string playlist = quorvane_test::media_path(quorvane_test::media_shape("hls vod"));
    vod.dir = std::filesystem::path(playlist).parent_path().string();
    vod.text = file_text(playlist);
    vod.other_heads = std::make_shared<Served>();
    vod.other = serve(vod.dir, vod.other_heads);
    vod.other_base = "http://127.0.0.1:" + std::to_string(vod.other->port()) + "/";
    return vod;
  }

  qp::task::InputAccess decide(const std::string& url) {
    return qp::task::decide_input_access(url, kCredential, "http,tcp", std::chrono::seconds(30), nullptr,
                                         *quorvane::shared_logger(), qp::redaction::Redactor(url, kCredential));
  }

  // The task on `url` with the credential for "use-credentials", the real ffprobe and ffmpeg:
  // the frames annotated and the last notice.
  std::pair<size_t, std::string> run_task(const std::string& url) {
    api::AutoAnnotationRequest request = quorvane_test::valid_task_request("abc", url);
    request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()
        ->set_crossorigin("use-credentials");
    qp::task::AutoAnnotationTaskOptions options;
    options.settings = qp::task::AutoAnnotationTaskSettings();
    options.settings->FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
    options.client_options.base = platform.base();
    options.clock = std::make_shared<quorvane_protocol::testing::FakeClock>(quorvane_protocol::testing::FakeClock::Mode::kBlock);
    const size_t calls_before = model.calls();
    const size_t uploads_before = platform.annotation_requests().size();
    auto task = qp::task::AutoAnnotationTask::create("task-abc", request, model.runner(), options);
    task->start();
    EXPECT_TRUE(quorvane_test::wait_until([&] { return task->is_done(); }));
    task->stop(true);
    std::string notice;
    const auto uploads = platform.annotation_requests();
    for (size_t i = uploads_before; i < uploads.size(); ++i) {
      for (const auto& a : uploads[i].request.annotations()) {
        const auto& metadata = a.data().metadata();
        if (metadata.contains("runner_notice")) notice = metadata.at("runner_notice");
      }
    }
    return {model.calls() - calls_before, notice};
  }

  quorvane::LogCapture capture;
  quorvane::testing::FakePlatform platform;
  quorvane_test::FakeModel model{[](const api::RunnerItem&) { return quorvane_test::concepts_output({{"cat", 0.9f}}); }};
};

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Redirects of every kind, chains of them, to the other origin and back to the video's own: the
// runner follows them itself, the credential only to the video's origin; ffprobe and ffmpeg read
// where they lead, with the credential only where that is the video's origin, and no request to
// the other origin carries it. Every frame is annotated.
TEST_F(TwoOrigins, RedirectsTakeTheCredentialOnlyToTheVideosOrigin) {
  const std::string clip = quorvane_test::media_path(quorvane_test::media_shape("mp4"));
  auto other_heads = std::make_shared<Served>();
  auto other = serve(clip, other_heads);
  const std::string elsewhere = other->url(".mp4");
  const struct {
    const char* name;
    std::vector<std::string> statuses;  // the video origin's redirects, in turn; the last one leaves
    bool leaves;
  } cases[] = {
      {"302 to another origin", {"302 Found"}, true},
      {"301, 303, 307 and 308 on the origin, then away", {"301 Moved Permanently", "303 See Other", "307 Temporary Redirect", "308 Permanent Redirect"}, true},
      {"a redirect back to the video's origin", {"302 Found"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own_heads = std::make_shared<Served>();
    const size_t other_before = heads(other_heads).size();
    // "/hop/N" redirects to "/hop/N+1"; the last hop goes to the other origin, or to "/video.mp4".
    const std::vector<std::string> statuses = c.statuses;
    const bool leaves = c.leaves;
    auto own = serve(clip, own_heads, [statuses, leaves, elsewhere](const std::string& head) {
      const size_t at = head.find("GET /hop/");
      if (at != 0) return quorvane_test::VideoHttpServer::Plan{};
      const size_t hop = std::stoul(head.substr(9));
      const std::string next = hop + 1 < statuses.size() ? "/hop/" + std::to_string(hop + 1)
                               : leaves                 ? elsewhere
                                                        : "/video.mp4";
      return redirect(statuses[hop], next);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(own->port()) + "/hop/0";
    const qp::task::InputAccess access = decide(url);
    EXPECT_EQ(access.send_credential, !leaves);
    EXPECT_EQ(access.url, leaves ? elsewhere : own->url(".mp4"));
    if (leaves) {
      EXPECT_EQ(access.withheld,
                "the video's URL redirects to another origin, http://127.0.0.1:" + std::to_string(other->port()));
    }

    const auto [frames, notice] = run_task(url);
    EXPECT_EQ(notice, "task-completed");
    EXPECT_EQ(frames, 50u);
    const auto own_requests = heads(own_heads);
    const auto other_requests = heads(other_heads);
    EXPECT_EQ(with_credential(std::vector<std::string>(other_requests.begin() + static_cast<std::ptrdiff_t>(other_before),
                                                       other_requests.end())),
              0u);
    // On the video's origin: the runner's own look (with it, each hop), and the programs' reading
    // (with it only when it stays there).
    EXPECT_EQ(with_credential(own_requests), leaves ? 2 * statuses.size() : own_requests.size());
    EXPECT_FALSE(capture.contains(kCredential));
  }
}

// Manifests whose references stay on the video's origin or not: an HLS playlist with segments
// elsewhere, a master playlist whose media playlist names segments elsewhere, a playlist whose
// segments the origin redirects elsewhere, a DASH manifest whose BaseURL is elsewhere; and a master
// playlist whose every reference stays, which gets the credential. No request to the other origin
// carries it, and every run annotates every frame.
TEST_F(TwoOrigins, ManifestsGetTheCredentialOnlyWhenEverythingStaysOnTheOrigin) {
  const Vod v = vod_with_another_origin();
  // The playlist with each segment's line prefixed by `prefix`.
  const auto with_segments_at = [&v](const std::string& prefix) {
    std::string text;
    size_t at = 0;
    for (size_t end; (end = v.text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = v.text.substr(at, end - at);
      text += (line.rfind("seg", 0) == 0 ? prefix + line : line) + "\n";
    }
    return text;
  };
  const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000,RESOLUTION=64x48\nmedia.m3u8\n";
  const struct {
    const char* name;
    std::string top;    // the manifest at /top.m3u8
    std::string media;  // the playlist at /media.m3u8
    bool segments_redirect;
    bool stays;
    std::string withheld;
  } cases[] = {
      {"segments on another origin", with_segments_at(v.other_base), "", false, false,
       "the video's manifest refers to another origin, " + v.other_base.substr(0, v.other_base.size() - 1)},
      {"a media playlist with segments on another origin", master, with_segments_at(v.other_base), false, false,
       "the video's manifest refers to another origin, " + v.other_base.substr(0, v.other_base.size() - 1)},
      {"segments the origin redirects to another", v.text, "", true, false,
       "a segment of the video redirects to another origin, " + v.other_base.substr(0, v.other_base.size() - 1)},
      {"everything on the origin", master, v.text, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own_heads = std::make_shared<Served>();
    const size_t other_before = heads(v.other_heads).size();
    const std::string top = c.top, media = c.media;
    const bool segments_redirect = c.segments_redirect;
    auto own = serve(v.dir, own_heads, [&, top, media, segments_redirect](const std::string& head) {
      quorvane_test::VideoHttpServer::Plan plan;
      if (head.rfind("GET /top.m3u8 ", 0) == 0) plan.body = top;
      if (head.rfind("GET /media.m3u8 ", 0) == 0) plan.body = media;
      if (segments_redirect && head.rfind("GET /seg", 0) == 0) {
        plan = redirect("302 Found", v.other_base + head.substr(5, head.find(' ', 5) - 5));
      }
      return plan;
    });
    const std::string url = own->file_url("top.m3u8");
    const qp::task::InputAccess access = decide(url);
    EXPECT_EQ(access.send_credential, c.stays);
    EXPECT_EQ(access.withheld, c.withheld);
    EXPECT_EQ(access.url, url);

    const auto [frames, notice] = run_task(url);
    EXPECT_EQ(notice, "task-completed");
    EXPECT_EQ(frames, 50u);
    const auto other_requests = heads(v.other_heads);
    if (!c.stays) {
      EXPECT_GT(other_requests.size(), other_before) << "the other origin was read";
    }
    EXPECT_EQ(with_credential(std::vector<std::string>(other_requests.begin() + static_cast<std::ptrdiff_t>(other_before),
                                                       other_requests.end())),
              0u);
    if (c.stays) {
      const auto own_requests = heads(own_heads);
      EXPECT_EQ(with_credential(own_requests), own_requests.size()) << "every request of the origin has it";
    }
  }
}

// What the runner checks before the programs start is not what they read later: a segment after the
// first that the origin hands to another origin, or a live playlist whose later reading names one.
// The programs read through the task's gate, which refuses every request for another origin: the
// other origin never sees the credential, the refusal is said, and the run does not complete on a
// picture with a hole.
TEST_F(TwoOrigins, RequestsForAnotherOriginAfterTheCheckAreRefusedAtTheGate) {
  // An environment that would take every host past a proxy: the programs are read through the gate
  // all the same.
  struct NoProxyEverywhere {
    NoProxyEverywhere() { ::setenv("no_proxy", "*", 1); }
    ~NoProxyEverywhere() { ::unsetenv("no_proxy"); }
  } no_proxy;
  const Vod v = vod_with_another_origin();
  // The playlist without its end, and the same with its last segment on the other origin.
  const std::string live = v.text.substr(0, v.text.find("#EXT-X-ENDLIST"));
  const std::string live_later = [&] {
    std::string text = live;
    text.insert(text.rfind("seg"), v.other_base);
    return text;
  }();
  const struct {
    const char* name;
    bool live;
  } cases[] = {
      {"a later segment that the origin redirects to another", false},
      {"a live playlist whose later reading names another origin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own_heads = std::make_shared<Served>();
    const size_t other_before = heads(v.other_heads).size();
    auto playlist_reads = std::make_shared<std::atomic<int>>(0);
    const bool is_live = c.live;
    auto own = serve(v.dir, own_heads, [&, is_live, playlist_reads](const std::string& head) {
      quorvane_test::VideoHttpServer::Plan plan;
      if (head.rfind("GET /top.m3u8 ", 0) == 0) {
        // The runner's check and the probe's reading see the playlist on the origin alone; ffmpeg's
        // first reading sees the later segment, its next the playlist's end.
        const int read = ++*playlist_reads;
        plan.body = !is_live ? v.text : read <= 2 ? live : read == 3 ? live_later : live_later + "#EXT-X-ENDLIST\n";
      }
      const size_t second = v.text.find("seg", v.text.find("seg") + 1);
      const std::string second_name = v.text.substr(second, v.text.find('\n', second) - second);
      if (!is_live && head.rfind("GET /" + second_name + " ", 0) == 0) {
        plan = redirect("302 Found", v.other_base + second_name);
      }
      return plan;
    });
    const std::string url = own->file_url("top.m3u8");
    const auto [frames, notice] = run_task(url);
    // A live input's run is not judged for a picture that does not all arrive.
    if (!c.live) EXPECT_EQ(notice, "task-failed");
    const auto other_requests = heads(v.other_heads);
    EXPECT_EQ(with_credential(std::vector<std::string>(other_requests.begin() + static_cast<std::ptrdiff_t>(other_before),
                                                       other_requests.end())),
              0u);
    EXPECT_TRUE(capture.contains("A request of the video's reading for another origin, " +
                                 v.other_base.substr(0, v.other_base.size() - 1) +
                                 ", was refused: the task's credential goes only to the video's origin, http://127.0.0.1:" +
                                 std::to_string(own->port())));
    const auto own_requests = heads(own_heads);
    EXPECT_EQ(with_credential(own_requests), own_requests.size()) << "every request of the origin has it";
  }
}

// A DASH manifest whose BaseURL names another origin is read without the credential; the runner's
// own request for it is the only one with the credential.
TEST_F(TwoOrigins, DashManifestWithABaseUrlElsewhereIsReadWithoutTheCredential) {
  auto own_heads = std::make_shared<Served>();
  const std::string mpd =
      "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
      "mediaPresentationDuration=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">"
      "<BaseURL>http://127.0.0.1:9/</BaseURL><Period></Period></MPD>";
  const std::string clip = quorvane_test::media_path(quorvane_test::media_shape("mp4"));
  auto own = serve(clip, own_heads, [mpd](const std::string&) {
    quorvane_test::VideoHttpServer::Plan plan;
    plan.body = mpd;
    return plan;
  });
  const qp::task::InputAccess access = decide(own->url(".mpd"));
  EXPECT_FALSE(access.send_credential);
  EXPECT_EQ(access.withheld, "the video's manifest refers to another origin, http://127.0.0.1:9");
  EXPECT_EQ(with_credential(heads(own_heads)), 1u);
  EXPECT_TRUE(capture.contains("The task's credential is not sent with the video's requests: the video's manifest "
                               "refers to another origin, http://127.0.0.1:9."));
}

// A stop while the runner waits on the video's server ends the check at once, whatever the
// server does.
TEST_F(TwoOrigins, CancelEndsTheCheckAtOnce) {
  auto own_heads = std::make_shared<Served>();
  const std::string clip = quorvane_test::media_path(quorvane_test::media_shape("mp4"));
  auto own = serve(clip, own_heads, [](const std::string&) {
    quorvane_test::VideoHttpServer::Plan plan;
    plan.send_up_to = 0;
    plan.stall = true;
    return plan;
  });
  auto canceller = std::make_shared<qp::runtime::ChildCanceller>();
  std::thread stopper([&] {
    EXPECT_TRUE(quorvane_test::wait_until([&] { return !heads(own_heads).empty(); }));
    canceller->cancel();
  });
  EXPECT_THROW(qp::task::decide_input_access(own->url(".mp4"), kCredential, "http,tcp", std::chrono::hours(1), canceller,
                                             *quorvane::shared_logger(), qp::redaction::Redactor()),
               qp::runtime::CancelledError);
  stopper.join();
}

// A server that wants the credential refuses a probe that has to go without it: the start fails
// saying why it went without.
TEST_F(TwoOrigins, ProbeRefusedWithoutTheCredentialSaysWhyItWasNotSent) {
  auto own_heads = std::make_shared<Served>();
  const std::string clip = quorvane_test::media_path(quorvane_test::media_shape("mp4"));
  auto own = serve(clip, own_heads, [](const std::string& head) {
    quorvane_test::VideoHttpServer::Plan plan;
    if (head.find("\r\nAuthorization: Key ") == std::string::npos) {
      plan.answer = "HTTP/1.1 401 Unauthorized\r\n";
    } else {
      plan.body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://127.0.0.1:9/seg0.ts\n#EXT-X-ENDLIST\n";
    }
    return plan;
  });
  api::AutoAnnotationRequest request = quorvane_test::valid_task_request("abc", own->url(".m3u8"));
  request.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->mutable_hosted()
      ->set_crossorigin("use-credentials");
  qp::task::AutoAnnotationTaskOptions options;
  options.settings = qp::task::AutoAnnotationTaskSettings();
  options.settings->FFMPEG_PROTOCOL_WHITELIST = "http,tcp";
  options.client_options.base = platform.base();
  auto task = qp::task::AutoAnnotationTask::create("task-abc", request, model.runner(), options);
  try {
    task->start();
    ADD_FAILURE() << "the probe was refused";
  } catch (const qp::runtime::RuntimeError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("ffprobe failed with non-zero exit code: 1\n", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\nThe task's credential was not sent: the video's manifest refers to another "
                               "origin, http://127.0.0.1:9."))
        << text;
  }
  task->stop(true);
}


// An https server whose certificate the system does not trust (self-signed, made here; openssl's
// own server): the check's request ends in the handshake, so the credential goes nowhere, and
// ffprobe and ffmpeg read without it.
TEST(CredentialScopeTls, AnOriginWhoseCertificateFailsTheCheckGetsNoCredential) {
  quorvane_test::TlsFileServer server;
  std::ofstream(server.dir() + "/v.mp4") << "not a manifest";
  const std::string url = server.url("v.mp4");

  quorvane::LogCapture capture;
  const qp::task::InputAccess access =
      qp::task::decide_input_access(url, kCredential, "https,tls,tcp,http", std::chrono::seconds(30), nullptr,
                                    *quorvane::shared_logger(), qp::redaction::Redactor(url, kCredential));
  EXPECT_FALSE(access.send_credential);
  EXPECT_EQ(access.url, url);
  EXPECT_NE(access.withheld.find("certificate"), std::string::npos) << access.withheld;
  EXPECT_FALSE(capture.contains(kCredential));
}

}  // namespace
