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
      {"x=S3CRET,V2;V2S3CRET", "x=***,***;******"},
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

}  // namespace
