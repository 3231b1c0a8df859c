#include "quorvane_protocol/task/ffmpeg_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvane_protocol::utils::DEFAULT_PROTOCOL_WHITELIST;
using quorvane_protocol::utils::redact_args;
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

}  // namespace
