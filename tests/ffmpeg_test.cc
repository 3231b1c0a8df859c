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

TEST(Ffmpeg, RedactChildOutput) {
  const std::string input = "https://user:S3CRET@cam.example/live.m3u8?token=S3CRET&x=1";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      // ffmpeg's own forms: the input at the start of a line, quoted, or ending a sentence.
      {input + ": Connection refused", "https://cam.example/live.m3u8?token=***&x=***: Connection refused"},
      {"Opening '" + input + "' for reading", "Opening 'https://cam.example/live.m3u8?token=***&x=***' for reading"},
      {"input url " + input + ".", "input url https://cam.example/live.m3u8?token=***&x=***."},
      // Other URLs: segments, redirects, URLs in angle brackets or double quotes.
      {"[hls @ 0x1] Opening 'https://u:p@cdn.example/seg1.ts?sig=S3CRET' for reading",
       "[hls @ 0x1] Opening 'https://cdn.example/seg1.ts?sig=***' for reading"},
      {"redirect to <http://a:b@h/x?k=S3CRET>, \"rtsp://c:d@cam/s?t=S3CRET\"",
       "redirect to <http://h/x?k=***>, \"rtsp://cam/s?t=***\""},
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

}  // namespace
