#include "tests/support/url_shapes.h"

#include <string_view>

namespace quorvane_protocol::testing {
namespace {

struct Template {
  // "{A}" and "{B}" stand for two secrets, "{H}" for a host name unique to the shape.
  std::string_view url;
  // What must stay, "{H}" standing for the host.
  std::string_view kept;
  bool in_text = true;
};

constexpr Template kTemplates[] = {
    // Passwords with characters that end a URL inside text.
    {"rtsp://cam:{A}^x\"{B}@{H}/live", "{H}/live"},
    {"https://admin:{A}|kZ{9}{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}\"{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}<{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}>{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}\\{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}^{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}`{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}{{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}|{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A}}{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://u:{A} {B}@{H}/v.mp4", "{H}/v.mp4", false},
    {"rtsp://{A}\"{B}@{H}/s", "{H}/s"},
    // Passwords and user names with the delimiters of a URL.
    {"rtsp://admin:{A}/{B}@{H}/s", "{H}/s"},
    {"rtsp://admin:{A}?{B}@{H}/s", "{H}/s"},
    {"rtsp://admin:{A}#{B}@{H}/s", "{H}/s"},
    {"rtsp://admin:{A}:{B}@{H}/s", "{H}/s"},
    {"rtsp://admin:{A}@{B}@{H}/s", "{H}/s"},
    {"http://me@mail.com:{A}/{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://me@mail.com:{A}#{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://me@mail.com:{A}?{B}@{H}/v.mp4", "{H}/v.mp4"},
    {"http://me@mail.com:{A}/{B}@{H}:8554/v.mp4?x=1", "{H}:8554/v.mp4"},
    {"http://{A}@{B}:p/w@{H}/v.mp4", "{H}/v.mp4"},
    {"rtsp://admin:{A}%40{B}@{H}/s", "{H}/s"},
    {"//admin:{A}/{B}@{H}/s", "{H}/s"},
    {"http://u:{A}@[::1]:8080/{H}.mp4", "[::1]:8080/{H}.mp4"},
    // A user name that holds "/": the authority reads as a host, the user info as a path.
    {"rtsp://corp/admin:{A}@{H}/live", "{H}/live"},
    {"rtsp://corp/admin:{A}/{B}@{H}/live", "{H}/live"},
    // An "@" in a query value after an IP literal host is no user info.
    {"http://[::1]:8080/{H}.mp4?email=a@b.c&x={A}", "[::1]:8080/{H}.mp4?email=***"},
    {"http://[fe80::1%25eth0]/{H}.mp4?u=a@b&sig={A}#t={B}", "[fe80::1%25eth0]/{H}.mp4"},
    // Query and fragment values.
    {"https://{H}/v.mp4?token={A}&x={B}", "{H}/v.mp4?token=***"},
    {"https://{H}/v.mp4?{A}", "{H}/v.mp4?***"},
    {"https://{H}/v.mp4#{A}", "{H}/v.mp4#***"},
    {"https://{H}/v.mp4#key={A}", "{H}/v.mp4#key=***"},
    {"https://{H}/cb#auth={A}&code={B}", "{H}/cb#auth=***"},
    {"https://{H}/cb#sid={A}&jwt={B}", "{H}/cb#sid=***"},
    {"https://{H}/cb#session={A}&bearer={B}", "{H}/cb#session=***"},
    {"https://{H}/v.mp4?Expires=1#Policy={A}", "{H}/v.mp4?Expires=***"},
    // Values that hold characters which end a URL in prose.
    {"https://{H}/v.mp4?state=a|b&sig={A}", "{H}/v.mp4?state=***&sig=***"},
    {"https://{H}/v.mp4?token=ab|{A}", "{H}/v.mp4?token=***"},
    {"https://{H}/v.mp4?x=a^{A}&y=b{{B}}", "{H}/v.mp4?x=***&y=***"},
    {"https://{H}/v|x.mp4?sig={A}", "{H}/v"},
    // Credential parameters of paths without a scheme.
    {"/clips/{H}.mp4?sas={A}", "/clips/{H}.mp4?sas=***"},
    {"{H}/v.mp4?dsn={A}&x=1", "{H}/v.mp4?dsn=***"},
    {"/v/{H}.mp4?signing_key={A}", "/v/{H}.mp4"},
    {"/v/{H}.mp4?sessionKey={A}&PIN={B}", "/v/{H}.mp4"},
    {"/v/{H}.mp4?connection_string={A};otp={B}", "/v/{H}.mp4"},
    {"/v/{H}.mp4#key={A}&pass={B}", "/v/{H}.mp4#key=***"},
};

std::string fill(std::string_view text, const std::string& a, const std::string& b, const std::string& host) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 3) == "{A}") {
      out += a;
      i += 3;
    } else if (text.substr(i, 3) == "{B}") {
      out += b;
      i += 3;
    } else if (text.substr(i, 3) == "{H}") {
      out += host;
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

const std::vector<UrlShape>& url_shapes() {
  static const std::vector<UrlShape> shapes = [] {
    std::vector<UrlShape> out;
    int n = 0;
    for (const Template& t : kTemplates) {
      const std::string index = std::to_string(n++);
      const std::string a = "pwA" + index + "q";
      const std::string b = "pwB" + index + "q";
      const std::string host = "cam-" + index;
      UrlShape shape{fill(t.url, a, b, host), {a}, fill(t.kept, a, b, host), t.in_text};
      if (t.url.find("{B}") != std::string_view::npos) shape.secrets.push_back(b);
      out.push_back(std::move(shape));
    }
    return out;
  }();
  return shapes;
}

const std::vector<std::string>& credential_key_names() {
  static const std::vector<std::string> names = {
      "auth",          "Bearer",      "JWT",         "pass",        "PIN",
      "otp",           "Session",     "sessionKey",  "key",         "signing_key",
      "encryptionKey", "SSH_KEY",     "master-key",  "license_key", "privkey",
      "connection_string", "ConnectionString", "DSN", "sas",        "accessToken",
      "client_secret", "X-Api-Key",   "private_key", "password",    "authorization_value",
      "passcode",      "PINCODE",     "pinCode",     "Pwd",         "creds",
      "Credential",    "credentials", "SID",         "sessid",      "PHPSESSID",
      "Ticket",        "client_assertion", "clientAssertion", "refresh_token", "RefreshToken",
      "HMAC",          "Policy",      "signature"};
  return names;
}

}  // namespace quorvane_protocol::testing
