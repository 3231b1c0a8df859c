#include "quorvane_protocol/utils/ffmpeg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvane_protocol::utils::DEFAULT_PROTOCOL_WHITELIST;
using quorvane_protocol::utils::redact_args;
using quorvane_protocol::utils::redact_child_output;
using Args = std::vector<std::string>;

TEST(Ffmpeg, DefaultWhitelist) { EXPECT_EQ(DEFAULT_PROTOCOL_WHITELIST, "https,tcp,tls,crypto"); }

TEST(Ffmpeg, RedactArgs) {
  const std::string kRedacted = "Authorization: Key ***REDACTED***";
  struct Case {
    Args in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"ffmpeg", "-headers", "Authorization: Key s3cret", "-i", "x"},
       {"ffmpeg", "-headers", kRedacted, "-i", "x"}},
      // The whole value is replaced, whatever else it holds.
      {{"-headers", "X-A: 1\r\nAuthorization: Bearer t"}, {"-headers", kRedacted}},
      // Every pair, not only the first.
      {{"-headers", "Authorization: Key a", "-headers", "Authorization: Key b"},
       {"-headers", kRedacted, "-headers", kRedacted}},
      // Left alone: no "Authorization" (case-sensitive), a final "-headers", a value elsewhere.
      {{"-headers", "authorization: Key a"}, {"-headers", "authorization: Key a"}},
      {{"-headers", "X-Other: 1"}, {"-headers", "X-Other: 1"}},
      {{"-i", "Authorization", "-headers"}, {"-i", "Authorization", "-headers"}},
  };
  for (const auto& c : cases) {
    const Args before = c.in;
    EXPECT_EQ(redact_args(c.in), c.out);
    EXPECT_EQ(c.in, before);
  }
}

TEST(Ffmpeg, AuthorizationHeaderEndsWithCrlf) {
  // ffmpeg and ffprobe warn "No trailing CRLF found in HTTP header" about a header without it.
  EXPECT_EQ(quorvane_protocol::utils::authorization_header("pat-1"), "Authorization: Key pat-1\r\n");
}

TEST(Ffmpeg, RedactChildOutput) {
  const std::string input = "https://user:S3CRET@cam.example/live.m3u8?token=S3CRET&x=V2";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      // ffmpeg's own forms: the input at the start of a line, quoted, or ending a sentence.
      {input + ": Connection refused", "https://cam.example/live.m3u8?token=***&x=***: Connection refused"},
      {"Opening '" + input + "' for reading", "Opening 'https://cam.example/live.m3u8?token=***&x=***' for reading"},
      {"input url " + input + ".", "input url https://cam.example/live.m3u8?token=***&x=***."},
      // Other URLs: segments, redirects, URLs in angle brackets or double quotes.
      {"[hls @ 0x1] Opening 'https://u:p@cdn.example/seg1.ts?sig=OTHER' for reading",
       "[hls @ 0x1] Opening 'https://cdn.example/seg1.ts?sig=***' for reading"},
      {"redirect to <http://a:b@h/x?k=OTHER>, \"rtsp://c:d@cam/s?t=OTHER\"",
       "redirect to <http://h/x?k=***>, \"rtsp://cam/s?t=***\""},
      // The input's secrets outside any URL, as ffmpeg prints them at its debug level.
      {"[http @ 0x2] request: GET /live.m3u8?token=S3CRET&x=V2 HTTP/1.1",
       "[http @ 0x2] request: GET /live.m3u8?token=***&x=*** HTTP/1.1"},
      {"Authorization: Basic dXNlcjpTM0NSRVQ=", "Authorization: Basic ***"},
      // A known secret of 4 bytes or more is hidden wherever it stands; a shorter one ("V2") only
      // as a URL's value, as above.
      {"x=S3CRET,V2;V2S3CRET", "x=***,V2;V2***"},
      // Nothing to hide: left as it is, stray bytes included.
      {"[tcp @ 0x2] Connection to tcp://127.0.0.1:9 failed: Connection refused",
       "[tcp @ 0x2] Connection to tcp://127.0.0.1:9 failed: Connection refused"},
      {"no url here \xff://", "no url here \xff://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_child_output(c.text, input), c.expected) << c.text;
  // A password holding a blank would end the URL early for the scan: the input is replaced whole.
  const std::string odd = "http://user:pa ss@h/v?token=S3CRET";
  EXPECT_EQ(redact_child_output(odd + ": refused", odd), "http://h/v?token=***: refused");
  EXPECT_EQ(redact_child_output("http://u:S3CRET@h/", ""), "http://h/");
}

// Each input shape with the pieces of ffmpeg's verbose output that carry its secrets: the option
// echo of the credential header, the request line and the headers sent. Nothing secret is left,
// however the user info, query and fragment are written.
TEST(Ffmpeg, RedactChildOutputKnowsTheTasksSecrets) {
  const std::string credential = "PAT-0123";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> secrets;
    std::string request_target;  // as ffmpeg's request line shows it
    std::string basic;           // the Basic token HTTP sends for the user info, "" for none
  };
  const Case cases[] = {
      {"plain", "http://u:PW1@h/v.mp4?token=TOK1&sig=SIG1", {"PW1", "TOK1", "SIG1"}, "/v.mp4?token=TOK1&sig=SIG1",
       "dTpQVzE="},
      {"user with @, password with /", "http://me@mail.com:pa/ss@cam.example/v.mp4", {"pa/ss"}, "/v.mp4",
       "bWVAbWFpbC5jb206cGEvc3M="},
      {"password with # and ?", "http://u:p#a?ss@h/v.mp4?t=TOK2", {"p#a?ss", "TOK2"}, "/v.mp4?t=TOK2",
       "dTpwI2E/c3M="},
      {"password with :", "http://u:pa:ss@h:8080/v.mp4", {"pa:ss"}, "/v.mp4", ""},
      {"escaped password", "http://u:pa%2Fss%40x@h/v.mp4", {"pa%2Fss%40x", "pa/ss@x"}, "/v.mp4", "dTpwYS9zc0B4"},
      {"bare query item", "http://h/v.mp4?BARETOKEN", {"BARETOKEN"}, "/v.mp4?BARETOKEN", ""},
      {"bare fragment", "http://h/v.mp4#FRAGSECRET", {"FRAGSECRET"}, "/v.mp4", ""},
      {"fragment value", "http://h/v.mp4?a=QV#key=FRAGVALUE", {"QV", "FRAGVALUE"}, "/v.mp4?a=QV", ""},
      {"escaped query value", "http://h/v.mp4?t=a%20b%2Bc", {"a%20b%2Bc", "a b+c"}, "/v.mp4?t=a%20b%2Bc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quorvane_protocol::utils::ChildOutputRedactor redact(c.url, credential);
    const std::string basic = c.basic.empty() ? "" : "Authorization: Basic " + c.basic;
    const std::vector<std::string> lines = {
        "Reading option '-headers' ... matched as AVOption 'headers' with argument 'Authorization: Key " +
            credential,
        "Reading option '-i' ... matched as input url with argument '" + c.url + "'.",
        "[http @ 0x55cd6bce71c0] request: GET " + c.request_target + " HTTP/1.1",
        "Authorization: Key " + credential,
        basic,
        c.url + ": Server returned 403 Forbidden (access denied)",
    };
    for (const std::string& line : lines) {
      const std::string shown = redact(line);
      EXPECT_EQ(shown.find(credential), std::string::npos) << shown;
      for (const std::string& secret : c.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
    EXPECT_EQ(redact(lines[3]), "Authorization: Key ***");
    if (!basic.empty()) {
      EXPECT_EQ(redact(basic), "Authorization: Basic ***");
    }
  }
}

// ffmpeg's debug output about an input whose query holds one-byte values, after a relative and an
// absolute redirect whose targets carry secrets the task never knew: the lines are scanned for
// URLs and request targets as ffmpeg wrote them, so the short values neither take apart the other
// URLs and numbers of a line nor let a redirect's password through.
TEST(Ffmpeg, RedactChildOutputScansTheLineBeforeReplacingKnownSecrets) {
  const std::string input = "http://127.0.0.1:44669/start?sep=:&p=@&w=1&sig=LONGSECRET";
  const std::string shown_input = "http://127.0.0.1:44669/start?sep=***&p=***&w=***&sig=***";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"[tcp @ 0x55d1] Successfully connected to 127.0.0.1 port 44669",
       "[tcp @ 0x55d1] Successfully connected to 127.0.0.1 port 44669"},
      {"  Stream #0:0: Video: mjpeg, yuvj420p(pc), 1280x720, 40 fps, 1k tbn",
       "  Stream #0:0: Video: mjpeg, yuvj420p(pc), 1280x720, 40 fps, 1k tbn"},
      {"[NULL @ 0x55d0] Opening '" + input + "' for reading", "[NULL @ 0x55d0] Opening '" + shown_input + "' for reading"},
      {input + ": Server returned 404 Not Found", shown_input + ": Server returned 404 Not Found"},
      // The request line of a relative redirect, and its header at ffmpeg's trace level.
      {"[http @ 0x55d2] request: GET /next?sig=REDIRSECRET&x=Q HTTP/1.1",
       "[http @ 0x55d2] request: GET /next?sig=***&x=*** HTTP/1.1"},
      {"[http @ 0x55d2] header='Location: next.m3u8?sig=REDIRSECRET'",
       "[http @ 0x55d2] header='Location: next.m3u8?sig=***'"},
      // An absolute redirect with user info, and the Basic token ffmpeg makes of it.
      {"[http @ 0x55d2] header='Location: http://ru:REDIRPASS@127.0.0.1:44669/a?tok=ABSSECRET'",
       "[http @ 0x55d2] header='Location: http://127.0.0.1:44669/a?tok=***'"},
      {"Opening 'http://ru:REDIRPASS@127.0.0.1:44669/a?tok=ABSSECRET' for reading",
       "Opening 'http://127.0.0.1:44669/a?tok=***' for reading"},
      {"Authorization: Basic cnU6UkVESVJQQVNT", "Authorization: Basic ***"},
      {"[http @ 0x55d2] header='Set-Cookie: sid=COOKIESECRET; Path=/'", "[http @ 0x55d2] header='Set-Cookie: ***"},
      // A known secret is hidden anywhere, a short one nowhere but as a URL's value.
      {"sig LONGSECRET, sep : p @ w 1", "sig ***, sep : p @ w 1"},
  };
  const quorvane_protocol::utils::ChildOutputRedactor redact(input);
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

// A URL or request target that ffmpeg prints does not end inside a known secret: a password or
// value holding a quote or a blank is hidden whole, not its part before the cut.
TEST(Ffmpeg, RedactChildOutputHidesKnownSecretsWholeInsideUrls) {
  const std::string input = "http://u:pa'ss word@cam.example/v.m3u8?t=to'ken";
  const quorvane_protocol::utils::ChildOutputRedactor redact(input);
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[hls @ 0x1] Opening 'http://u:pa'ss word@cam.example/seg1.ts?t=to'ken' for reading",
       "[hls @ 0x1] Opening 'http://cam.example/seg1.ts?t=***' for reading"},
      {"request: GET /seg1.ts?t=to'ken HTTP/1.1", "request: GET /seg1.ts?t=*** HTTP/1.1"},
      {"mirror http://cdn.example/pa'ss word/x", "mirror http://cdn.example/***/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

// What the redactor of a hostile input holds grows with the URL's size, not with the count of its
// "@", "?", "#" or query pairs.
TEST(Ffmpeg, RedactorOfAHostileUrlStaysLinearInItsSize) {
  const std::size_t size = 12000;
  std::string pairs = "http://h/v?";
  for (int i = 0; pairs.size() < size; ++i) pairs += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"at signs", "http://" + std::string(size, '@')},
      {"user info of at signs", "http://u:" + std::string(size, '@') + "h/v"},
      {"query and fragment marks", "http://h/v" + std::string(size, '?') + std::string(size, '#')},
      {"query pairs", pairs},
      {"long password", "http://u:" + std::string(size, 'p') + "@h/v?t=" + std::string(size, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quorvane_protocol::utils::ChildOutputRedactor redact(c.url, std::string(size, 'k'));
    std::size_t total = 0;
    for (const std::string& secret : redact.secrets()) total += secret.size();
    EXPECT_LE(total, 12 * (c.url.size() + size));
    EXPECT_LE(redact.memory_bytes(), 64 * (c.url.size() + size) + 65536);
    // And it still hides them: the input whole, and a request line with its query.
    EXPECT_EQ(redact(c.url + " and GET /v?" + std::string(size, 't')).find(std::string(64, 't')), std::string::npos);
  }
}

}  // namespace
