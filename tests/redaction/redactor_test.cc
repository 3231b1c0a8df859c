// Every printed secret goes through one scanner: these tables hold the shapes that logs, record
// dumps and ffmpeg's output meet, and the properties below hold for random and hostile texts.
#include "quorvane_protocol/redaction/redactor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/redaction/masking.h"
#include "tests/support/url_shapes.h"

namespace {

using quorvane_protocol::redaction::Redactor;
using quorvane_protocol::redaction::redact_reference;
using quorvane_protocol::redaction::redact_text;
using quorvane_protocol::redaction::redact_value;

TEST(Redaction, RedactUrlDropsUserInfoAndQueryValues) {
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
      // A path at a word's start reads as a request target: every value of its query goes.
      {"/tmp/clip.mp4?x=1", "/tmp/clip.mp4?x=***"},
      {"", ""},
      // Shapes that hid their credentials from a parser that wants the URL to open the text.
      {" rtsp://admin:pw@cam/s", " rtsp://cam/s"},
      {"//admin:pw@cam/s?k=v", "//cam/s?k=***"},
      {"rtsp://admin:p/w@cam/s", "rtsp://cam/s"},
      {"rtsp://admin:p#w@cam/s", "rtsp://cam/s"},
      {"rtsp://admin:p?w@cam/s", "rtsp://cam/s"},
      {"https://h/cb#access_token=abc&token_type=bearer&state=7",
       "https://h/cb#access_token=***&token_type=***&state=***"},
      {"/videos/a.mp4?token=abc&x=1", "/videos/a.mp4?token=***&x=***"},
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
      {"/clips/a.mp4?sas=SECRET&sessionKey=SECRET&x=1", "/clips/a.mp4?sas=***&sessionKey=***&x=***"},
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
      {"http://h:8/p:x?e=a@SECRET", "http://h:8/p:x?e=***"},
      // An "@" in a path that no host and path or port follow is no user info: a file name.
      {"https://cdn/img/12:30@2x.png", "https://cdn/img/12:30@2x.png"},
      {"https://cdn/img/12:30@2x.png?v=SECRET", "https://cdn/img/12:30@2x.png?v=***"},
      {"rtsp://corp/admin:SECRET@cam:554", "rtsp://***@cam:554"},
      {"http://127.0.0.1:44669/start?sep=:&p=@", "http://127.0.0.1:44669/start?sep=***&p=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.url), c.expected) << c.url;
}

TEST(Redaction, RedactFieldValueMasksUserInfoWithoutAScheme) {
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
  for (const auto& c : cases) EXPECT_EQ(redact_value(c.value), c.expected) << c.value;
}

TEST(Redaction, RedactUrlReferenceHidesEveryValueOfAPath) {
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
  for (const auto& c : cases) EXPECT_EQ(redact_reference(c.reference), c.expected) << c.reference;
}

// Every URL shape, whole and inside text: no credential survives, the host and path stay.
TEST(Redaction, NoUrlShapeKeepsItsCredentials) {
  using quorvane_protocol::testing::url_shapes;
  for (const auto& shape : url_shapes()) {
    std::vector<std::pair<std::string, std::string>> printed = {{"whole", redact_value(shape.url)}};
    if (shape.in_text) {
      printed.emplace_back("in text", redact_text("fetch of " + shape.url + " failed: 403"));
      printed.emplace_back("quoted", redact_text("open '" + shape.url + "' (x)"));
    }
    for (const auto& [how, text] : printed) {
      for (const std::string& secret : shape.secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << how << ": " << shape.url << " -> " << text;
      }
      EXPECT_NE(text.find(shape.kept), std::string::npos) << how << ": " << shape.url << " -> " << text;
    }
  }
}

TEST(Redaction, RedactWholeUrlTakesTheUrlToItsEnd) {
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
  for (const auto& c : cases) EXPECT_EQ(redact_value(c.url), c.expected) << c.url;
}

TEST(Redaction, RedactChildOutput) {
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
      // A known password of 4 bytes or more is hidden wherever it stands as a token, not inside
      // another word; a shorter value ("V2") only as a URL's value, as above.
      {"x=S3CRET,V2;V2S3CRET (S3CRET)", "x=***,V2;V2S3CRET (***)"},
      // A ")" that closes a "(" before the URL is ffmpeg's, a fragment or query value not; one the
      // URL opened is the URL's.
      {"Input file #0 (https://cam.example/v.mp4#t=FRAG):", "Input file #0 (https://cam.example/v.mp4#t=***):"},
      {"Input file #0 (" + input + "):", "Input file #0 (https://cam.example/live.m3u8?token=***&x=***):"},
      {"see https://h/wiki/Cat_(feline)?x=V2).", "see https://h/wiki/Cat_(feline)?x=***)."},
      // Nothing to hide: left as it is, stray bytes included.
      {"[tcp @ 0x2] Connection to tcp://127.0.0.1:9 failed: Connection refused",
       "[tcp @ 0x2] Connection to tcp://127.0.0.1:9 failed: Connection refused"},
      {"no url here \xff://", "no url here \xff://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redactor(input)(c.text), c.expected) << c.text;
  // A password holding a blank would end the URL early for the scan: the input is replaced whole.
  const std::string odd = "http://user:pa ss@h/v?token=S3CRET";
  EXPECT_EQ(Redactor(odd)(odd + ": refused"), "http://h/v?token=***: refused");
  EXPECT_EQ(Redactor()("http://u:S3CRET@h/"), "http://h/");
}

// Each input shape with the pieces of ffmpeg's verbose output that carry its secrets: the option
// echo of the credential header, the request line and the headers sent. Nothing secret is left,
// however the user info, query and fragment are written.
// Every byte but letters, digits and "-._~" as "%XX".
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", u);
      out += escape;
    }
  }
  return out;
}

TEST(Redaction, RedactChildOutputKnowsTheTasksSecrets) {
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
    const Redactor redact(c.url, credential);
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
    // The input quoted percent-encoded, as another URL's query value is, in prose: its secrets are
    // hidden as in a plain copy, escapes and all.
    const std::string encoded_line = "redirecting to login?next=" + percent_encoded(c.url) + " now";
    const std::string shown = redact(encoded_line);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(shown.find(percent_encoded(secret)), std::string::npos) << shown;
    }
    EXPECT_TRUE(shown.starts_with("redirecting to login?next=http%3A%2F%2F")) << shown;
    EXPECT_EQ(redact(lines[3]), "Authorization: Key ***");
    if (!basic.empty()) {
      EXPECT_EQ(redact(basic), "Authorization: Basic ***");
    }
  }
}

TEST(Redaction, PercentEncodedCopyOfTheInputHidesWhatAPlainCopyHides) {
  const Redactor redact("http://u:Pa55word@cam.example/v.mp4?token=T0K3N&x=1", "PAT-0123");
  // The user info, and every query value, as a plain copy of the URL hides them.
  EXPECT_EQ(redact("next=http%3A%2F%2Fu%3APa55word%40cam.example%2Fv.mp4%3Ftoken%3DT0K3N%26x%3D1 then"),
            "next=http%3A%2F%2F***cam.example%2Fv.mp4%3Ftoken%3D***%26x%3D*** then");
  // Lower-case escapes; user info written without a scheme.
  EXPECT_EQ(redact("u%3apa55word%40cam"), "***%40cam");
  // Escapes that hide nothing change nothing; a "%" that starts no escape is text.
  EXPECT_EQ(redact("GET /a%20b.mp4 HTTP/1.1: 100% done"), "GET /a%20b.mp4 HTTP/1.1: 100% done");
}

// ffmpeg's debug output about an input whose query holds one-byte values, after a relative and an
// absolute redirect whose targets carry secrets the task never knew: the lines are scanned for
// URLs and request targets as ffmpeg wrote them, so the short values neither take apart the other
// URLs and numbers of a line nor let a redirect's password through.
TEST(Redaction, RedactChildOutputScansTheLineBeforeReplacingKnownSecrets) {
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
      {"[http @ 0x55d2] header='Set-Cookie: sid=COOKIESECRET; Path=/'", "[http @ 0x55d2] header='Set-Cookie: ***'"},
      // A known value is hidden where it stands as a value, a short one nowhere but as a URL's value.
      {"sig LONGSECRET, x=LONGSECRET, sep : p @ w 1", "sig LONGSECRET, x=***, sep : p @ w 1"},
  };
  const Redactor redact(input);
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

// A URL or request target that ffmpeg prints does not end inside a known secret: a password or
// value holding a quote or a blank is hidden whole, not its part before the cut.
TEST(Redaction, RedactChildOutputHidesKnownSecretsWholeInsideUrls) {
  const std::string input = "http://u:pa'ss word@cam.example/v.m3u8?t=to'ken";
  const Redactor redact(input);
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
TEST(Redaction, RedactorOfAHostileUrlStaysLinearInItsSize) {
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
    const Redactor redact(c.url, std::string(size, 'k'));
    std::size_t total = 0;
    for (const std::string& secret : redact.secrets()) total += secret.size();
    EXPECT_LE(total, 12 * (c.url.size() + size));
    EXPECT_LE(redact.memory_bytes(), 64 * (c.url.size() + size) + 65536);
    // And it still hides them: the input whole, and a request line with its query.
    EXPECT_EQ(redact(c.url + " and GET /v?" + std::string(size, 't')).find(std::string(64, 't')), std::string::npos);
  }
}

// A known secret never decides what a stretch is: a password or credential that starts a URL, a
// request target or a header name ("http", "Authorization") is hidden, and the rest of the stretch
// is still read and redacted.
TEST(Redaction, KnownSecretAtTheStartOfAStretchLeavesItRead) {
  const Redactor redact("http://u:http@h/r/rel?q=abcd", "Authorization");
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[tls @ 0x1] request: GET /http?rsig=RELSIG99 HTTP/1.1", "[tls @ 0x1] request: GET /***?rsig=*** HTTP/1.1"},
      {"[tls @ 0x1] header='Location: http://ruser:REDIRPW99@127.0.0.1:9/v.mp4?rtok=RTOK99'",
       "[tls @ 0x1] header='Location: ***://127.0.0.1:9/v.mp4?rtok=***'"},
      {"Opening 'http://ruser:REDIRPW99@127.0.0.1:9/x' for reading", "Opening '***://127.0.0.1:9/x' for reading"},
      {"Authorization: Basic cnVzZXI6UkVESVJQVzk5", "***: Basic ***"},
      {"http-http-http: PW97, Authorization=PW96", "***-***-***: PW97, ***=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

// A task input with user info and no scheme is read as record dumps read such a value: its
// password is a known secret, and the input is shown without it wherever it stands.
TEST(Redaction, InputWithUserInfoAndNoSchemeHidesItsPassword) {
  const std::string input = "user:PASSWORD@127.0.0.1:18931/v.mp4?tok=TOKEN";
  const Redactor redact(input);
  EXPECT_EQ(redact(input), "***@127.0.0.1:18931/v.mp4?tok=***");
  EXPECT_EQ(redact(input + ": Protocol not found"), "***@127.0.0.1:18931/v.mp4?tok=***: Protocol not found");
  // The line is read whole: "file:" starts the token that holds the user info.
  EXPECT_EQ(redact("Opening 'file:" + input + "' for reading"), "Opening '***@127.0.0.1:18931/v.mp4?tok=***' for reading");
  EXPECT_EQ(redact("pw PASSWORD and token=TOKEN"), "pw *** and token=***");
  EXPECT_EQ(redact_reference(input), "***@127.0.0.1:18931/v.mp4?tok=***");
  EXPECT_EQ(redact_text("from " + input + " now"), "from ***@127.0.0.1:18931/v.mp4?tok=*** now");
}

// A redirect target whose password holds a quote, and a credential header inside a record's text:
// the same rules as everywhere else.
TEST(Redaction, QuotedPasswordsAndCredentialHeadersInAnyText) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[http @ 0x1] header='Location: http://ruser:RE\"DIR\'PW@127.0.0.1:9/v.mp4'",
       "[http @ 0x1] header='Location: http://127.0.0.1:9/v.mp4'"},
      {"Opening 'http://ruser:RE'DIRPW@127.0.0.1:9/v.mp4' for reading", "Opening 'http://127.0.0.1:9/v.mp4' for reading"},
      {"upstream said Authorization: Bearer eyJhbGciOi.x.y; retry", "upstream said Authorization: Bearer ***"},
      {"headers were\r\nCookie: sid=abc\r\nX-Api-Key: k123\r\nAccept: */*",
       "headers were\r\nCookie: ***\r\nX-Api-Key: ***\r\nAccept: */*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
    EXPECT_EQ(Redactor()(c.text), c.expected) << c.text;
  }
  quorvane::api::Status status;
  status.set_details("call failed with Authorization: Bearer BEARERSECRET");
  const std::string dump = quorvane_protocol::runtime::masked_text(status);
  EXPECT_EQ(dump.find("BEARERSECRET"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Authorization: Bearer ***"), std::string::npos) << dump;
}

// The line is read whole around the task's input: a URL, a request target or a header that holds
// the input, or goes on past it, is read as one, and the input's own secrets are hidden where it
// stands.
TEST(Redaction, RedactorReadsTheLineWholeAroundTheInput) {
  const std::string hls = "http://h.example/f6/index.m3u8";
  const struct {
    std::string input, text, expected;
  } cases[] = {
      {hls, "[hls @ 0x1] Opening '" + hls + ".seg0.ts?t=F6SegTok' for reading",
       "[hls @ 0x1] Opening '" + hls + ".seg0.ts?t=***' for reading"},
      {hls, hls + "?seg=1&t=SegTok74b: Invalid data found", hls + "?seg=***&t=***: Invalid data found"},
      {hls, "[http @ 0x2] request: GET /login?return_to=" + hls + "&state=St73Secret&code=Cd73Secret HTTP/1.1",
       "[http @ 0x2] request: GET /login?return_to=***&state=***&code=*** HTTP/1.1"},
      {hls, "[http @ 0x2] header='Location: " + hls + ".mp4?t=LocTok1'", "[http @ 0x2] header='Location: " + hls + ".mp4?t=***'"},
      {"http://h/v?a=1", "Location: http://h/v?a=1&hash=HashSecret", "Location: http://h/v?a=***&hash=***"},
      {"http://h/v?a=1", "Location: http://h/v?a=1#FragSecret", "Location: http://h/v?a=***#***"},
      {"http://h/v", "http://h/v?hdnts=exp=1~acl=/*~hmac=HmacSecret", "http://h/v?hdnts=***"},
      {"http://h/v", "http://h/v@evil.example/x?t=EvilSecret", "http://h/v@evil.example/x?t=***"},
      // The input's own secrets where it stands inside another stretch, its password holding a blank.
      {"http://u:p w@h/v?t=1", "see http://u:p w@h/v?t=1&x=Other1 now", "see http://h/v?t=***&x=*** now"},
      {"next.m3u8?Bare1", "playlist next.m3u8?Bare1 done", "playlist next.m3u8?*** done"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redactor(c.input, "PAT-0123")(c.text), c.expected) << c.text;
}

// A key that names a credential, followed by "=" or ":" (quotes and blanks allowed), hides its value
// wherever it stands: in free text, in a record's field and in ffmpeg's output alike.
TEST(Redaction, CredentialKeysHideTheirValuesWhereverTheyStand) {
  const struct {
    std::string text, expected, secret;
  } cases[] = {
      {"login with password=Xa1Secret now", "login with password=*** now", "Xa1Secret"},
      {"curl -d api_key=Xa2Secret", "curl -d api_key=***", "Xa2Secret"},
      {"client_secret=Xa3Secret&grant_type=client_credentials", "client_secret=***&grant_type=client_credentials",
       "Xa3Secret"},
      {"export AWS_SECRET_ACCESS_KEY=Xa4Secret", "export AWS_SECRET_ACCESS_KEY=***", "Xa4Secret"},
      {R"({"token": "Xa5Secret", "user": "bob"})", R"({"token": "***", "user": "bob"})", "Xa5Secret"},
      {R"({"Authorization": "Bearer Xa6Secret"})", R"({"Authorization": "Bearer ***"})", "Xa6Secret"},
      {R"("password": "Xa7 Secret")", R"("password": "***")", "Xa7"},
      {"Authorization:Bearer Xa8Secret", "Authorization:Bearer ***", "Xa8Secret"},
      {"X-Api-Key:Xa9Secret", "X-Api-Key:***", "Xa9Secret"},
      {"HTTP error 403 Forbidden: token=Xb1Secret expired", "HTTP error 403 Forbidden: token=*** expired", "Xb1Secret"},
      {"password = 'Xb2 Secret' then", "password = '***' then", "Xb2"},
      {"token=Xb3Secret, retry in 5s", "token=***, retry in 5s", "Xb3Secret"},
      {"authorization=Basic Xb4Secret", "authorization=Basic ***", "Xb4Secret"},
      {"session=Xb5Secret; Path=/", "session=***; Path=/", "Xb5Secret"},
      {"  passwd  :  Xb6Secret", "  passwd  :  ***", "Xb6Secret"},
      // Names that name no credential, and "session" before ":", keep their values.
      {"Session: 2 streams, pattern=abc, tokenizer: bpe, keyframe=1", "Session: 2 streams, pattern=abc, tokenizer: bpe, keyframe=1",
       ""},
  };
  quorvane::api::Status status;
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
    EXPECT_EQ(redact_value(c.text), c.expected) << c.text;
    EXPECT_EQ(Redactor("http://h/v?q=1", "PAT-0123")(c.text), c.expected) << c.text;
    status.set_details(c.text);
    for (const std::string& dump :
         {quorvane_protocol::runtime::masked_text(status), quorvane_protocol::runtime::masked_short_text(status)}) {
      if (!c.secret.empty()) {
        EXPECT_EQ(dump.find(c.secret), std::string::npos) << dump;
      }
    }
  }
}

// What the task knows hides its secrets, not what operators need: the input's query values stand in
// ffmpeg's words ("h264", "video", "High") and its path, and stay there; they are hidden as values.
// A known password is still hidden wherever it stands as a token.
TEST(Redaction, KnownValuesAreHiddenOnlyWhereTheyStandAsValues) {
  const std::string input = "http://cdn.example/videos/video/clip.mp4?codec=h264&fmt=video&mode=High&sig=SigSecret99";
  const std::string shown_input = "http://cdn.example/videos/video/clip.mp4?codec=***&fmt=***&mode=***&sig=***";
  const Redactor redact(input, "PAT-0123");
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[h264 @ 0x55d2] nal_unit_type: 5(IDR), nal_ref_idc: 3", "[h264 @ 0x55d2] nal_unit_type: 5(IDR), nal_ref_idc: 3"},
      {"Content-Type: video/mp4", "Content-Type: video/mp4"},
      {"  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p",
       "  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p"},
      {"Session: 2 streams", "Session: 2 streams"},
      {"see https://cdn/img/12:30@2x.png", "see https://cdn/img/12:30@2x.png"},
      {"Opening '" + input + "' for reading", "Opening '" + shown_input + "' for reading"},
      {input + ": Server returned 403 Forbidden (access denied)", shown_input + ": Server returned 403 Forbidden (access denied)"},
      {"[http @ 0x1] request: GET /videos/video/clip.mp4?codec=h264&sig=SigSecret99 HTTP/1.1",
       "[http @ 0x1] request: GET /videos/video/clip.mp4?codec=***&sig=*** HTTP/1.1"},
      {"options fmt=video, mode=High; sig=SigSecret99.", "options fmt=***, mode=***; sig=***."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;

  const Redactor camera("rtsp://admin:Cam3ra99@cam.example/live", "PAT-0123");
  EXPECT_EQ(camera("Opening 'rtsp://admin:Cam3ra99@cam.example/live' for reading"), "Opening 'rtsp://cam.example/live' for reading");
  EXPECT_EQ(camera("mirror http://backup/Cam3ra99/live, rtsp://other:Cam3ra99@b/x"), "mirror http://backup/***/live, rtsp://b/x");
  EXPECT_EQ(camera("key PAT-0123."), "key ***.");
}

// A redirect's target is read to the end of its header line: a blank or a quote in it does not let
// what follows through.
TEST(Redaction, RedirectTargetRunsToTheEndOfItsLine) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[http @ 0x1] header='Location: /v.mp4 ?tok=LocTok1'", "[http @ 0x1] header='Location: /v.mp4 ?tok=***'"},
      {"[http @ 0x1] header='Location: /v.mp4?x=\"Loc Tok2\"'", "[http @ 0x1] header='Location: /v.mp4?x=***'"},
      {"Location: http://u:pa ss3@h/x?t=1", "Location: http://h/x?t=***"},
      {"Location: /next?sig=LocTok4 Set-Cookie: sid=CookieTok5", "Location: /next?sig=***"},
      {"Location: /a b/c\r\nSet-Cookie: sid=CookieTok6", "Location: /a b/c\r\nSet-Cookie: ***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
    EXPECT_EQ(Redactor("http://other/v?q=abcd")(c.text), c.expected) << c.text;
  }
}

// --- properties over random texts ------------------------------------------------------------

// Random text made of noise that ffmpeg and records hold ("[http @ 0x1]", ratios, mails, "//",
// quotes) and of planted shapes that each carry a fresh secret: URLs with and without a scheme,
// user info without a scheme, request targets, credential headers, redirect targets and
// credential parameters, each opened and closed by a random delimiter.
class RandomText {
 public:
  explicit RandomText(unsigned seed) : random_(seed) {}

  // A new secret: unique, and made of characters that no rule takes apart.
  std::string secret() {
    std::string s = "Zk" + std::to_string(secrets_.size()) + "q";
    for (int i = 0; i < 6; ++i) s += pick("abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_.~");
    secrets_.push_back(s);
    return s;
  }

  std::string text(int pieces) {
    std::string out;
    for (int i = 0; i < pieces; ++i) {
      out += one_of({" ", "  ", "\t", " (", " [", " <", " \"", " '", " =", ", ", "; "});
      if (below(3) == 0) {
        out += planted();
      } else {
        out += one_of({"[http @ 0x55d2]", "Stream #0:0:", "ratio 3:1", "a@b.c", "//", "x=1&y=2", "note:",
                       "the token was missing?", "12://x", "v.mp4?x", "/a//b", "@", "?", "#", ":", "Key:",
                       "request: GET", "HTTP/1.1", "abcd.abcd-", "\"", "'", "|", "^"});
      }
      out += one_of({"", " ", "'", "\"", ">", ")", "]", ",", ";", ":", "."});
    }
    return out;
  }

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::string planted() {
    const std::string host = one_of({"cam", "127.0.0.1:8080", "[::1]:554", "h.example"});
    const std::string path = one_of({"", "/", "/v.mp4", "/live/s", "/a|b"});
    switch (below(14)) {
      case 0: return one_of({"http", "rtsp", "https", "x-y.z+1"}) + "://u:" + secret() + "@" + host + path;
      case 1: return "//" + one_of({"u", "me@mail.com", ""}) + ":" + secret() + "@" + host + path;
      case 2: return one_of({"http://", "//", "rtmp://"}) + host + path + "?" + one_of({"t", "sig", "x", ""}) + "=" + secret() +
                     one_of({"", "&k=v", "#f"});
      case 3: return "http://" + host + path + "#" + one_of({"", "key=", "a=1&b="}) + secret();
      case 4: return one_of({"cam", "user", "u"}) + ":" + secret() + "@" + host + path;
      case 5: return "request: GET /" + one_of({"v", "a/b.ts", ""}) + "?" + one_of({"x=", "sig=", ""}) + secret() + " HTTP/1.1";
      case 6: return one_of({"Authorization: Basic ", "Authorization: Bearer ", "Proxy-Authorization: Key "}) + secret();
      case 7: return one_of({"Cookie: ", "Set-Cookie: sid=", "X-Api-Key: ", "token: "}) + secret();
      case 8: return "Location: " + one_of({"/next?sig=", "next.m3u8?", "http://h/x?t="}) + secret();
      case 9: return "Location: http://ru:" + secret() + "@" + host + "/a";
      case 10: return one_of({"file:/v.mp4?", "clip?", "x;", "a.ts#"}) + one_of({"accessToken=", "password=", "sas=", "api_key="}) + secret();
      case 11: return "http://" + host + "/v?state=a|b&sig=" + secret();
      case 12: return "rtsp://corp/admin:" + secret() + "@" + host + "/live";
      default: return "http://u:" + secret() + one_of({"\"", "^", "|", "<"}) + secret() + "@" + host + "/x";
    }
  }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  char pick(std::string_view chars) { return chars[below(chars.size())]; }
  std::string one_of(std::initializer_list<std::string> options) { return *(options.begin() + below(options.size())); }

  std::mt19937 random_;
  std::vector<std::string> secrets_;
};

TEST(RedactionProperties, NoPlantedSecretSurvivesRandomTexts) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomText random(seed);
    const std::string text = random.text(40);
    const std::string shown_text = redact_text(text);
    const std::string shown_value = redact_value(text);
    const std::string shown_by_redactor = Redactor("http://other/v?q=abcd", "PAT-0123")(text);
    for (const std::string& secret : random.secrets()) {
      ASSERT_EQ(shown_text.find(secret), std::string::npos) << "seed " << seed << ": " << secret << "\n" << text << "\n" << shown_text;
      ASSERT_EQ(shown_value.find(secret), std::string::npos) << "seed " << seed << ": " << secret << "\n" << text;
      ASSERT_EQ(shown_by_redactor.find(secret), std::string::npos) << "seed " << seed << ": " << secret << "\n" << text;
    }
  }
}

// A redactor that knows an input whose values stand at the start of URLs, targets and headers
// ("http", "/v", "Authorization") and whose password holds a quote: in random text around the
// input's own secrets, neither they nor the unknown secrets of the planted shapes survive.
TEST(RedactionProperties, KnownSecretsAnywhereLeaveEveryShapeRead) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    RandomText random(seed);
    const std::string password = "pa'ss\"" + random.secret();
    const std::string token = random.secret();
    const std::string input = "http://u:" + password + "@cam/v?a=http&b=/v.mp4&c=Authorization&d=Location&t=" + token;
    const Redactor redact(input, "PAT-" + random.secret());
    std::string text = random.text(20);
    // The password stands as a token, the token as a value.
    for (const std::string& known : {password, "t=" + token, std::string("http"), std::string("Authorization"),
                                     std::string("Location"), std::string("/v.mp4"), input}) {
      text += " " + known + random.text(3);
    }
    const std::string shown = redact(text);
    for (const std::string& secret : random.secrets()) {
      ASSERT_EQ(shown.find(secret), std::string::npos) << "seed " << seed << ": " << secret << "\n" << text << "\n" << shown;
    }
  }
}

// Knowing the input never hides less: for random texts that hold the input as the start of other
// URLs, request targets and redirect targets, and for every URL shape with an input that is a
// prefix of it, every planted secret that redact_text hides is hidden by the task's Redactor too.
TEST(RedactionProperties, KnowingTheInputNeverHidesLess) {
  const auto expect_no_less = [](const std::string& text, const std::string& input,
                                 const std::vector<std::string>& secrets, const std::string& trace) {
    const std::string plain = redact_text(text);
    const std::string knowing = Redactor(input, "PAT-0123")(text);
    for (const std::string& secret : secrets) {
      if (plain.find(secret) != std::string::npos) continue;
      ASSERT_EQ(knowing.find(secret), std::string::npos)
          << trace << ": " << secret << "\ninput " << input << "\n" << text << "\n" << knowing;
    }
  };
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomText random(seed);
    std::mt19937 pick(seed);
    const auto one_of = [&](std::initializer_list<std::string> options) {
      return *(options.begin() + std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(pick));
    };
    const std::string input = one_of({"http://h.example/f6/index.m3u8", "http://h.example/v.mp4?a=1",
                                      "rtsp://cam:pw@10.0.0.7/live", "http://u:p w@h/v?t=1", "/v.mp4?x=1",
                                      "next.m3u8?Bare1"});
    std::string text = random.text(10);
    for (int i = 0; i < 8; ++i) {
      const std::string secret = random.secret();
      text += one_of({" ", " '", " \"", "\t", ", "});
      text += one_of({input + ".seg0.ts?t=" + secret, input + "&hash=" + secret, input + "#" + secret,
                      input + "@evil.example/x?t=" + secret, input + "?x=" + secret, input + "/" + secret,
                      "request: GET /login?return_to=" + input + "&state=" + secret + " HTTP/1.1",
                      "header='Location: " + input + ".mp4?t=" + secret + "'", "Location: " + input + " ?t=" + secret,
                      "Opening '" + input + "' failed: token=" + secret});
      text += random.text(2);
    }
    expect_no_less(text, input, random.secrets(), "seed " + std::to_string(seed));
  }
  using quorvane_protocol::testing::url_shapes;
  for (const auto& shape : url_shapes()) {
    if (!shape.in_text) continue;
    for (std::size_t cut : {shape.url.find("//") + 2, shape.url.find('@') + 1, shape.url.size() / 2, shape.url.size()}) {
      if (cut == 0 || cut > shape.url.size()) continue;
      const std::string input = shape.url.substr(0, cut);
      for (const std::string& text : {"fetch of " + shape.url + " failed: 403", "open '" + shape.url + "' (x)",
                                      "GET /p?next=" + shape.url + "&z=1 HTTP/1.1"}) {
        expect_no_less(text, input, shape.secrets, shape.url);
      }
    }
  }
}

}  // namespace
