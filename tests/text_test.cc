#include "quorvane_protocol/runtime/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"
#include "tests/support/url_shapes.h"

namespace {

using namespace quorvane_protocol::runtime;
using std::chrono::microseconds;

TEST(Text, TimedeltaMatchesPython) {
  const struct {
    long long micros;
    const char* expected;
  } cases[] = {
      {0, "0:00:00"},
      {5'000'000, "0:00:05"},
      {62'500'000, "0:01:02.500000"},
      {33'333, "0:00:00.033333"},
      {300'000'000, "0:05:00"},
      {600'000'001, "0:10:00.000001"},
      {90'001'000'000, "1 day, 1:00:01"},
      {172'800'000'000, "2 days, 0:00:00"},
      {-1, "-1 day, 23:59:59.999999"},
      {-500'000, "-1 day, 23:59:59.500000"},
      {-86'400'000'000, "-1 day, 0:00:00"},
      {-172'800'000'001, "-3 days, 23:59:59.999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timedelta(microseconds(c.micros)), c.expected) << c.micros;
  }
  // The extremes of the representation neither overflow nor lose the sign.
  EXPECT_EQ(format_timedelta(microseconds::min()), "-106751992 days, 19:59:05.224192");
  EXPECT_EQ(format_timedelta(microseconds::max()), "106751991 days, 4:00:54.775807");
}

TEST(Text, FloatReprMatchesPython) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-0.25, "-0.25"},
      {1.5, "1.5"},
      {123.0, "123.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {-2.5e-07, "-2.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.expected);
}

TEST(Text, BoolAndNone) {
  EXPECT_EQ(format_bool(true), "True");
  EXPECT_EQ(format_bool(false), "False");
  EXPECT_EQ(kNoneText, "None");
}

TEST(Text, FixedPercentAndSecondsRoundFromTheExactDouble) {
  EXPECT_EQ(format_seconds(microseconds(250'000)), "0.250s");
  EXPECT_EQ(format_seconds(microseconds(0)), "0.000s");
  EXPECT_EQ(format_seconds(microseconds(500)), "0.001s");
  EXPECT_EQ(format_seconds(microseconds(499)), "0.000s");
  EXPECT_EQ(format_seconds(microseconds(-1'500'000)), "-1.500s");
  EXPECT_EQ(format_seconds(microseconds(-1)), "-0.000s");
  EXPECT_EQ(format_seconds(microseconds(31'500'000)), "31.500s");

  EXPECT_EQ(format_percent(0.0), "0.00%");
  EXPECT_EQ(format_percent(0.125), "12.50%");
  EXPECT_EQ(format_percent(0.9), "90.00%");
  EXPECT_EQ(format_percent(0.00005), "0.01%");

  EXPECT_EQ(format_fixed(2.25, 1), "2.2");  // 2.25 is exact: ties go to even
  EXPECT_EQ(format_fixed(1e20, 0), "100000000000000000000");
}

TEST(Text, ShellQuoteMatchesPython) {
  const struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"a@%+=:,./-_9", "a@%+=:,./-_9"},
      {"stream=index,width,height:format=format_name,duration",
       "stream=index,width,height:format=format_name,duration"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"\xc3\xbc", "'\xc3\xbc'"},
      {"Authorization: Key ***REDACTED***", "'Authorization: Key ***REDACTED***'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.argument), c.expected);
  EXPECT_EQ(shell_join({"ffprobe", "-i", "a b", ""}), "ffprobe -i 'a b' ''");
  EXPECT_EQ(shell_join({}), "");
}

TEST(Text, ShellSplitMatchesPython) {
  using Words = std::vector<std::string>;
  const struct {
    const char* text;
    Words expected;
  } cases[] = {
      {"a \"b c\" 'd'", {"a", "b c", "d"}},
      {"-loglevel warning", {"-loglevel", "warning"}},
      {"", {}},
      {"  \t\r\n ", {}},
      {"''", {""}},
      {"'' \"\"", {"", ""}},
      {"a\"\"b", {"ab"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"x\\ y", {"x y"}},
      {"a\\\nb", {"a\nb"}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},
      {"# not $HOME ~", {"#", "not", "$HOME", "~"}},
      {"\xc3\xbc \"\xc3\xa4 \xc3\xb6\"", {"\xc3\xbc", "\xc3\xa4 \xc3\xb6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.text), c.expected) << c.text;

  // Quoting and splitting are inverse for any argument list.
  const Words arguments = {"", "it's", "a \"b\" \\c", "\n", "plain"};
  EXPECT_EQ(shell_split(shell_join(arguments)), arguments);
}

TEST(Text, ShellSplitRejectsUnfinishedText) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"\"abc", "No closing quotation"},
      {"a 'bc", "No closing quotation"},
      {"abc\\", "No escaped character"},
      {"\"abc\\", "No escaped character"},
  };
  for (const auto& c : cases) {
    try {
      shell_split(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(Text, RedactUrlDropsUserInfoAndQueryValues) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://user:secret@example.com:8443/v/a.mp4?token=abc&x=1#t=5",
       "https://example.com:8443/v/a.mp4?token=***&x=***#t=***"},
      {"rtsp://admin:p%40ss@10.0.0.2/stream", "rtsp://10.0.0.2/stream"},
      {"rtsp://a@b@cam", "rtsp://cam"},
      {"https://example.com/a.mp4?SECRET&empty=&", "https://example.com/a.mp4?***&empty=&"},
      {"https://example.com/p@th/file", "https://example.com/p@th/file"},
      {"https://example.com?sig=1", "https://example.com?sig=***"},
      {"https://example.com/a#frag?not=query", "https://example.com/a#frag?not=***"},
      {"file:/tmp/a.mp4", "file:/tmp/a.mp4"},
      {"/tmp/clip.mp4?x=1", "/tmp/clip.mp4?x=1"},
      {"", ""},
      // Shapes that hid their credentials from a parser that wants the URL to open the text.
      {" rtsp://admin:pw@cam/s", " rtsp://cam/s"},
      {"//admin:pw@cam/s?k=v", "//cam/s?k=***"},
      {"rtsp://admin:p/w@cam/s", "rtsp://cam/s"},
      {"rtsp://admin:p#w@cam/s", "rtsp://cam/s"},
      {"rtsp://admin:p?w@cam/s", "rtsp://cam/s"},
      {"https://h/cb#access_token=abc&token_type=bearer&state=7",
       "https://h/cb#access_token=***&token_type=***&state=***"},
      {"/videos/a.mp4?token=abc&x=1", "/videos/a.mp4?token=***&x=1"},
      {"file:/v.mp4?accessToken=abc", "file:/v.mp4?accessToken=***"},
      // URLs inside text; the text around them stays.
      {"fetch of \"https://u:pw@h/v?sig=abc\" failed: 403", "fetch of \"https://h/v?sig=***\" failed: 403"},
      {"a=rtsp://u:pw@cam/1 b=//u:pw@cam/2", "a=rtsp://cam/1 b=//cam/2"},
      // Ordinary text is left alone, "//", "@" and ":" included.
      {"https://example.com:8443/p@th", "https://example.com:8443/p@th"},
      {"ratio 3:1 // mail a@b.c; see /a//b and x=1&y=2", "ratio 3:1 // mail a@b.c; see /a//b and x=1&y=2"},
      {"the token was missing?", "the token was missing?"},
      // The user info ends at the last "@" of the authority, whatever its user name and password
      // hold; an "@" after an authority that reads as host and port is no user info.
      {"http://me@mail.com:pa/ss@cam.example/v.mp4", "http://cam.example/v.mp4"},
      {"http://me@mail.com:pa#ss@cam.example/v.mp4#t=1", "http://cam.example/v.mp4#t=***"},
      {"rtsp://cam:pw^x\"y@host/s and more", "rtsp://host/s and more"},
      {"<https://admin:p|k{9}x@host/v> said", "<https://host/v> said"},
      {"http://[::1]:8080/v.mp4?email=a@b.c&x=SECRET", "http://[::1]:8080/v.mp4?email=***&x=***"},
      {"http://u:p@[::1]:8080/v.mp4#SECRET", "http://[::1]:8080/v.mp4#***"},
      {"https://h/v.mp4#key=SECRET", "https://h/v.mp4#key=***"},
      // No host reads after any "@" of a broken authority: nothing of the URL is shown.
      {"http://host:abc/v?email=a@b.c&x=SECRET next", "http://*** next"},
      {"/clips/a.mp4?sas=SECRET&sessionKey=SECRET&x=1", "/clips/a.mp4?sas=***&sessionKey=***&x=1"},
      // A value may hold characters that end a URL in prose: the query runs on to a blank.
      {"see https://h/v?state=a|b&sig=SECRET now", "see https://h/v?state=***&sig=*** now"},
      {"https://h/v?token=ab|SECRET", "https://h/v?token=***"},
      {"https://h/v?a=x^SECRET&b=y{SECRET}#c\\SECRET", "https://h/v?a=***&b=***#***"},
      {"https://h/a|b?sig=SECRET", "https://h/a|b?sig=***"},
      {"pipe https://h/a|b and \"https://h/v?t=x\" stay", "pipe https://h/a|b and \"https://h/v?t=***\" stay"},
      // A user name that holds "/" reads as a path: from the "//" to the last "@" is masked. A
      // ":" or "@" among the query values is no user info.
      {"rtsp://corp/admin:SECRET@cam/live", "rtsp://***@cam/live"},
      {"rtsp://corp/admin:SECRET@cam/live?x=1 and", "rtsp://***@cam/live?x=*** and"},
      {"http://h:8/p:x?e=a@SECRET", "http://***@***"},
      {"http://127.0.0.1:44669/start?sep=:&p=@", "http://127.0.0.1:44669/start?sep=***&p=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
}

TEST(Text, RedactFieldValueMasksUserInfoWithoutAScheme) {
  using quorvane_protocol::runtime::redact_field_value;
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"cam:SECRET@10.0.0.7:554/live", "***@10.0.0.7:554/live"},
      {"  cam:SECRET@10.0.0.7/live?token=SECRET then https://u:SECRET@h/x",
       "  ***@10.0.0.7/live?token=*** then https://h/x"},
      // After a "?" the last "@" may be a query's: what follows it is a value.
      {"cam:SE?CRET@SECRET", "***@***"},
      {"rtsp://u:pa ss@h/v", "rtsp://h/v"},
      {"rtsp://corp/admin:SECRET@cam.example/live", "rtsp://***@cam.example/live"},
      // No ":" before an "@" in the first token: text as it was.
      {"note: mail a@b.c", "note: mail a@b.c"},
      {"a@b:c", "a@b:c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_field_value(c.value), c.expected) << c.value;
}

TEST(Text, RedactUrlReferenceHidesEveryValueOfAPath) {
  using quorvane_protocol::runtime::redact_url_reference;
  const struct {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"/next?sig=SECRET&x=1#f", "/next?sig=***&x=***#***"},
      {"next.m3u8?SECRET", "next.m3u8?***"},
      {"/v;token=SECRET/a.ts", "/v;token=***"},
      {"//cdn/x?y=SECRET", "//cdn/x?y=***"},
      {"http://u:SECRET@h/x?y=SECRET", "http://h/x?y=***"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_reference(c.reference), c.expected) << c.reference;
}

// Every URL shape, whole and inside text: no credential survives, the host and path stay.
TEST(Text, NoUrlShapeKeepsItsCredentials) {
  using quorvane_protocol::testing::url_shapes;
  for (const auto& shape : url_shapes()) {
    std::vector<std::pair<std::string, std::string>> printed = {{"whole", redact_whole_url(shape.url)}};
    if (shape.in_text) {
      printed.emplace_back("in text", redact_url("fetch of " + shape.url + " failed: 403"));
      printed.emplace_back("quoted", redact_url("open '" + shape.url + "' (x)"));
    }
    for (const auto& [how, text] : printed) {
      for (const std::string& secret : shape.secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << how << ": " << shape.url << " -> " << text;
      }
      EXPECT_NE(text.find(shape.kept), std::string::npos) << how << ": " << shape.url << " -> " << text;
    }
  }
}

TEST(Text, RedactWholeUrlTakesTheUrlToItsEnd) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"http://user:pa ss@h/v?token=abc", "http://h/v?token=***"},
      {"rtsp://u:p\"w@cam/s", "rtsp://cam/s"},
      {"https://u:pw@h/v.mp4?sig=a b", "https://h/v.mp4?sig=***"},
      {"/tmp/clip.mp4?token=abc", "/tmp/clip.mp4?token=***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_whole_url(c.url), c.expected) << c.url;
}

}  // namespace
