// Text forms that log lines, error texts and settings share with the platform's Python tooling:
// durations as "H:MM:SS[.ffffff]", shortest float reprs, "True"/"False"/"None", fixed-point and
// percent numbers, shell quoting and shell-style splitting, and URLs and credential names made safe
// for logs.
//
// Every function here is pure: safe to call from any thread at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::runtime {

// A duration as Python prints a timedelta: "0:00:05", "0:01:02.500000", "1 day, 1:00:01",
// "3 days, 0:00:00"; a negative duration as negative days plus the non-negative rest
// (-0.5 s -> "-1 day, 23:59:59.500000"). Never throws except std::bad_alloc.
std::string format_timedelta(std::chrono::microseconds duration);

// The shortest text that reads back as the same double, as Python's repr(float) writes it: fixed
// notation with at least one decimal for magnitudes in [1e-4, 1e16) and zero ("0.0", "-0.0",
// "1.0", "0.1", "123.0"), scientific with a signed two-digit-or-more exponent otherwise ("1e-05",
// "-2.5e-07", "1e+16"), and "nan", "inf", "-inf".
std::string format_float(double value);

// "True" or "False".
std::string_view format_bool(bool value) noexcept;

// How an absent value prints.
inline constexpr std::string_view kNoneText = "None";

// `value` in fixed-point notation with exactly `decimals` digits after the point, correctly
// rounded from the double's exact value (printf's "%.*f": 0.0005 -> "0.001" with 3 decimals, -1e-6
// -> "-0.000"). `decimals` below 0 counts as 0.
std::string format_fixed(double value, int decimals);

// A fraction as a percentage with two decimals: 0.125 -> "12.50%", 0.00005 -> "0.01%".
std::string format_percent(double fraction);

// A duration as seconds with three decimals and "s": 250 ms -> "0.250s", -1 us -> "-0.000s".
std::string format_seconds(std::chrono::microseconds duration);

// One argument quoted for a POSIX shell, as Python's shlex.quote does: unchanged when non-empty and
// made only of ASCII letters, digits and "_@%+=:,./-"; otherwise in single quotes, an embedded
// single quote written as '"'"', and the empty argument as ''.
std::string shell_quote(std::string_view argument);

// The arguments quoted by shell_quote and joined by single blanks (Python's shlex.join).
std::string shell_join(const std::vector<std::string>& arguments);

// Splits `text` into words by POSIX shell quoting rules, as Python's shlex.split does: blanks,
// tabs, CR and LF separate words; single quotes take text literally; inside double quotes a
// backslash escapes only '"' and '\'; outside quotes a backslash makes the next character literal;
// touching pieces form one word; '' and "" give an empty word; no comments, no expansions.
// Returns the words in order (empty for blank text). Throws ValueError "No closing quotation" for an
// unclosed quote and "No escaped character" for a backslash at the very end.
std::vector<std::string> shell_split(std::string_view text);

// `text` fit for a log line, with every URL in it made safe: a URL (one with a scheme and "//",
// or starting "//" on its own) loses its user info, however odd its user name or password
// ("rtsp://u:p/w@cam/x" and "http://me@mail.com:pa/ss@cam/x" -> "rtsp://cam/x", "http://cam/x"),
// and every value of its query and fragment ("?token=abc&x#SECRET" -> "?token=***&***#***"); scheme,
// host, port and path stay. The user info ends at the last "@" of the authority, which runs past a
// "/", "?" or "#" only when what comes before them does not read as a host and port, so an "@" in
// the path, query or fragment of "http://[::1]:8080/v?email=a@b.c" is no user info. A URL whose
// user info cannot be told apart is shown as its scheme and "//***". Anywhere else, in a path
// without a scheme, the value of a "key=value" parameter after "?", "&", "#" or ";" is replaced
// when its key names a credential ("/v.mp4?sas=abc#t=5" -> "/v.mp4?sas=***#t=5"). A URL whose
// authority reads as host and port but whose path holds ":" with an "@" after it may have a user
// name that holds "/" ("rtsp://corp/admin:pw@cam/live"): everything from after its "//" to its
// last "@" is masked ("rtsp://***@cam/live"). A URL inside text ends at a blank or at a character
// that URLs never hold unescaped (a double quote, "<", ">", "\\", "^", "`", "{", "|", "}"), unless
// an "@" follows that character before the next blank: a password may hold it. Neither "\\", "^",
// "{", "|" nor "}" ends a URL whose query or fragment has begun, or begins before the next blank:
// a value may hold them ("?state=a|b&sig=x" -> "?state=***&sig=***"). Other text is returned
// unchanged. Never throws except std::bad_alloc.
std::string redact_url(std::string_view text);

// How redact_url reads the user info of one URL.
struct UrlUserInfo {
  // Where the user info would start: just after the "//".
  std::size_t begin = 0;
  // The "@" that ends the user info, or npos when the URL has none.
  std::size_t end = std::string_view::npos;
  // No reading tells where the user info ends: nothing after the "//" is shown.
  bool unreadable = false;
  // The user info could also be part of the path: it is shown as "***@", not dropped.
  bool masked = false;
};

// The user info of `url`, which starts with its scheme and "//" or with "//", as redact_url and
// redact_whole_url read it; a default UrlUserInfo when `url` holds no "//". Never throws.
UrlUserInfo read_url_user_info(std::string_view url);

// A reference to a resource made safe for a log line: a URL (see starts_with_url) as
// redact_whole_url makes it, anything else taken as a path with query and fragment (a request
// target, a redirect to "/next?sig=abc") whose every query and fragment value is replaced
// ("/next?sig=***"). Never throws except std::bad_alloc.
std::string redact_url_reference(std::string_view reference);

// A string value of a record made safe for a dump: as redact_whole_url when it starts as a URL,
// otherwise as redact_url, except that when its first blank-free token holds ":" and, after it,
// "@" (user info written without a scheme, "cam:pw@10.0.0.7:554/live"), that token is masked to
// its last "@" ("***@10.0.0.7:554/live"). Never throws except std::bad_alloc.
std::string redact_field_value(std::string_view value);

// `url` made safe as redact_url would, but taken as one URL from its start to its end: a blank or a
// quote inside its password or token does not end it early. For a URL known whole (a video input, a
// record field whose value is a URL), where redact_url would keep the user info of
// "http://u:pa ss@h/v".
std::string redact_whole_url(std::string_view url);

// True when `text`, leading and trailing blanks aside, starts as a URL does (a scheme and "//",
// or "//"), so that it is taken as one URL by redact_whole_url rather than as text.
bool starts_with_url(std::string_view text);

// True when a record field, map key or URL parameter of this name holds a credential, however the
// name is cased: "authorization_value", "authorization", or a name with a word "pat", "token(s)",
// "password(s)", "passwd", "pwd", "pass", "passphrase", "passcode", "pincode", "secret(s)",
// "credential(s)", "creds", "auth", "bearer", "jwt", "pin", "otp", "session", "sid", "sessid",
// "cookie", "ticket", "signature", "sig", "hmac", "policy", "dsn" or "sas", a word ending in
// "token", "secret", "password", "sessid", "sessionid", "key" or "keys" ("accesstoken",
// "clientSecret", "signing_key", "privkey", "sessionKey", "PHPSESSID"), or "connection string",
// "client assertion" or "sess id" in any form.
// Words split at separators and case changes ("accessToken" is access token), so "pattern",
// "compat", "tokenizer" and "keyframe" do not count. Never fails: a name that cannot be examined
// counts as a credential.
bool is_secret_field_name(std::string_view name) noexcept;

// The text that redact_url puts in place of each query value.
inline constexpr std::string_view kRedactedQueryValue = "***";

}  // namespace quorvane_protocol::runtime
