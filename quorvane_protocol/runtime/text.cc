#include "quorvane_protocol/runtime/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::runtime {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_shell_safe(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

bool is_split_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string format_timedelta(std::chrono::microseconds duration) {
  const std::int64_t total = duration.count();
  // Floor division keeps the time of day non-negative, as Python normalises a timedelta.
  std::int64_t days = total / kMicrosPerDay;
  std::int64_t rest = total % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    days -= 1;
  }
  const std::int64_t seconds = rest / kMicrosPerSecond;
  const std::int64_t micros = rest % kMicrosPerSecond;
  char buffer[96];
  int length = 0;
  if (days != 0) {
    length = std::snprintf(buffer, sizeof buffer, "%lld day%s, ", static_cast<long long>(days),
                           (days == 1 || days == -1) ? "" : "s");
  }
  length += std::snprintf(buffer + length, sizeof buffer - length, "%lld:%02lld:%02lld",
                          static_cast<long long>(seconds / 3600),
                          static_cast<long long>(seconds / 60 % 60),
                          static_cast<long long>(seconds % 60));
  if (micros != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%06lld",
                            static_cast<long long>(micros));
  }
  return std::string(buffer, length);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-tripping digits in scientific form ("-1.2345e+02"), re-laid out the way
  // Python chooses between fixed and scientific notation.
  char raw[64];
  const auto result = std::to_chars(raw, raw + sizeof raw, value, std::chars_format::scientific);
  const std::string_view text(raw, result.ptr - raw);
  const bool negative = text.front() == '-';
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  }
  return out;
}

std::string_view format_bool(bool value) noexcept { return value ? "True" : "False"; }

std::string format_fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // glibc's printf rounds from the exact binary value, which is the rounding these texts need.
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(length), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

std::string format_percent(double fraction) { return format_fixed(fraction * 100.0, 2) + "%"; }

std::string format_seconds(std::chrono::microseconds duration) {
  return format_fixed(static_cast<double>(duration.count()) / 1e6, 3) + "s";
}

std::string shell_quote(std::string_view argument) {
  if (argument.empty()) return "''";
  bool safe = true;
  for (char c : argument) {
    if (!is_shell_safe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(argument);
  std::string out = "'";
  for (char c : argument) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_join(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) out += ' ';
    out += shell_quote(arguments[i]);
  }
  return out;
}

std::vector<std::string> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word exists once any character or quote of it was read, so '' yields an empty word.
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i++];
    if (is_split_blank(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
    } else if (c == '\\') {
      if (i == n) throw ValueError("No escaped character");
      word += text[i++];
      in_word = true;
    } else if (c == '\'') {
      in_word = true;
      const std::size_t close = text.find('\'', i);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      word.append(text.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      for (;;) {
        if (i == n) throw ValueError("No closing quotation");
        const char q = text[i++];
        if (q == '"') break;
        if (q == '\\') {
          if (i == n) throw ValueError("No escaped character");
          const char escaped = text[i++];
          if (escaped != '"' && escaped != '\\') word += '\\';
          word += escaped;
        } else {
          word += q;
        }
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// --- names that hold credentials --------------------------------------------------------------

// Splits a name into lower-cased words at separators ("_", "-", ".", ...) and at case changes:
// "accessToken" -> access token, "X-API-Key" -> x api key, "APIKey" -> api key.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (is_upper(c) && !word.empty()) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // A word starts at "aB" and at the last capital of a run followed by lower case ("APIKey").
      if (is_lower(prev) || is_ascii_digit(prev) || (is_upper(prev) && next_lower)) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    word.push_back(static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_secret_field_name(std::string_view name) noexcept {
  try {
    const std::vector<std::string> words = name_words(name);
    std::string joined;
    for (const std::string& word : words) joined += word;
    // Whole words, so "pattern", "compat" and "tokenizer" stay ordinary.
    static constexpr std::string_view kSecretWords[] = {
        "pat",        "token",      "tokens",  "password", "passwords",     "passwd",      "pwd",
        "passphrase", "secret",     "secrets", "credential", "credentials", "authorization",
        "auth",       "cookie",     "signature", "sig",    "bearer",        "jwt",         "pass",
        "pin",        "otp",        "session", "dsn",      "sas",           "passcode",    "pincode",
        "creds",      "sid",        "sessid",  "ticket",   "hmac",          "policy"};
    // Word endings and joined forms that name a credential however the name is cased:
    // "accesstoken", "clientSecret", "JSESSIONID", and every key ("private_key", "x-api-key",
    // "signingKey", "privkey", "sessionKey").
    static constexpr std::string_view kSecretEndings[] = {"token",  "tokens",    "secret", "password", "passwd",
                                                          "sessid", "sessionid", "key",    "keys"};
    static constexpr std::string_view kSecretJoined[] = {"apikey", "privatekey", "accesskey", "connectionstring",
                                                         "sessid", "clientassertion"};
    for (const std::string& word : words) {
      for (std::string_view secret : kSecretWords) {
        if (word == secret) return true;
      }
      for (std::string_view ending : kSecretEndings) {
        if (ends_with(word, ending)) return true;
      }
    }
    for (std::string_view secret : kSecretJoined) {
      if (joined.find(secret) != std::string::npos) return true;
    }
    return false;
  } catch (...) {
    return true;  // Could not even look at it: hide it.
  }
}

namespace {

// --- URLs in text ---------------------------------------------------------------------------

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Characters that never appear unescaped in a URL: a URL inside text ends at the first of them.
bool ends_url(char c) {
  if (is_blank(c)) return true;
  switch (c) {
    case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '\\': case '^':
      return true;
    default:
      return false;
  }
}

// Characters after which "//" starts a URL without a scheme ("//user:pw@host/x").
bool may_precede_bare_url(char c) {
  return ends_url(c) || c == '\'' || c == '(' || c == '[' || c == '=' || c == ',' || c == ';';
}

// The characters of ends_url that prose does not put around a URL: a value pasted unescaped into a
// query may hold them ("?state=a|b&sig=x").
bool is_soft_url_end(char c) { return c == '{' || c == '}' || c == '|' || c == '\\' || c == '^'; }

// Where a URL inside text that goes on at `from` ends: at a blank, or at a character that URLs
// never hold unescaped, unless an "@" follows before the next blank. A password pasted unescaped
// may hold such a character ("rtsp://cam:pw^x\"y@host/s"), and the URL then runs on past that "@".
// A query or fragment value may hold one of the soft ends too, so these do not end a URL that has
// begun its query or fragment, or that begins one before the next blank.
std::size_t find_url_end(std::string_view text, std::size_t from) {
  std::size_t token_end = from;
  while (token_end < text.size() && !is_blank(text[token_end])) ++token_end;
  const std::string_view token = text.substr(0, token_end);
  const std::size_t last_at = token.rfind('@');
  const std::size_t last_mark = token.find_last_of("?#");
  bool in_query = false;
  for (;;) {
    while (from < token_end && !ends_url(text[from])) {
      in_query = in_query || text[from] == '?' || text[from] == '#';
      ++from;
    }
    if (from == token_end) return from;
    if (last_at != std::string_view::npos && last_at > from) {
      from = token.find('@', from) + 1;
    } else if (is_soft_url_end(text[from]) &&
               (in_query || (last_mark != std::string_view::npos && last_mark > from))) {
      ++from;
    } else {
      return from;
    }
  }
}

std::size_t find_any(std::string_view text, std::string_view chars, std::size_t from, std::size_t end) {
  const std::size_t at = text.substr(0, end).find_first_of(chars, from);
  return at == std::string_view::npos ? end : at;
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Copies `text` to `out`, replacing the value of every "key=value" parameter whose key names a
// credential and that follows "?", "&", "#" or ";" (or starts `text` when `at_parameter` is true):
// "/v.mp4?token=abc&x=1" -> "/v.mp4?token=***&x=1". Other text is copied unchanged.
void redact_secret_parameters(std::string_view text, bool at_parameter, std::string& out) {
  const auto is_separator = [](char c) { return c == '?' || c == '&' || c == '#' || c == ';'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!at_parameter) {
      const char c = text[i++];
      out += c;
      at_parameter = is_separator(c);
      continue;
    }
    at_parameter = false;
    std::size_t key_end = i;
    while (key_end < text.size() && !is_separator(text[key_end]) && text[key_end] != '=' &&
           !ends_url(text[key_end])) {
      ++key_end;
    }
    if (key_end == i || key_end == text.size() || text[key_end] != '=' ||
        !is_secret_field_name(text.substr(i, key_end - i))) {
      continue;
    }
    out += text.substr(i, key_end + 1 - i);
    std::size_t value_end = key_end + 1;
    while (value_end < text.size() && text[value_end] != '&' && text[value_end] != '#' &&
           !ends_url(text[value_end])) {
      ++value_end;
    }
    if (value_end > key_end + 1) out += kRedactedQueryValue;
    i = value_end;
  }
}

bool is_host_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether `text` reads as the host and port of an authority: a name (possibly empty) or an IP
// literal in brackets, then optionally ":" and digits. A password that holds "/" leaves
// "user:pass" or "host:pa" in front of that "/", which does not read as one.
bool is_host_and_port(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : text.substr(1, close - 1)) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != ':' && c != '.' && c != '%' && c != '-' &&
          c != '_' && c != '~') {
        return false;
      }
    }
    i = close + 1;
  } else {
    while (i < text.size() && is_host_char(text[i])) ++i;
  }
  if (i == text.size()) return true;
  return text[i] == ':' && all_digits(text.substr(i + 1));
}

// Where the user info of the authority that starts at `start` ends. As URL parsers do, it ends at
// the last "@" before the first "/", "?" or "#" when what follows that "@" reads as a host and
// port. When it does not (an unescaped "/", "?" or "#" in a password cut "user:pa/ss@host" into
// "user:pa"), the user info runs on to the first later "@" after which a host and port read
// whole. A URL whose authority reads as host and port keeps its "@"s of path, query and fragment
// ("http://[::1]:8080/v?email=a@b.c"), unless its path holds ":" and an "@" follows: a user name
// that holds "/" ("rtsp://corp/admin:pw@cam/live") cannot be told from such a path, so the user
// info is then taken to the URL's last "@" and masked.
UrlUserInfo user_info_end(std::string_view url, std::size_t start) {
  const std::size_t end = url.size();
  std::size_t authority_end = find_any(url, "/?#", start, end);
  std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at < start) at = std::string_view::npos;
  const std::size_t host_start = at == std::string_view::npos ? start : at + 1;
  if (is_host_and_port(url.substr(host_start, authority_end - host_start))) {
    if (at == std::string_view::npos) {
      const std::size_t colon = url.substr(0, find_any(url, "?#", authority_end, end)).find(':', authority_end);
      const std::size_t last = url.rfind('@');
      if (colon != std::string_view::npos && last != std::string_view::npos && last > colon) {
        return {start, last, false, true};
      }
    }
    return {start, at, false, false};
  }
  bool later_at = false;
  for (std::size_t next = url.find('@', authority_end); next != std::string_view::npos;
       next = url.find('@', authority_end)) {
    later_at = true;
    authority_end = find_any(url, "/?#", next + 1, end);
    const std::size_t last = url.substr(0, authority_end).rfind('@');
    if (is_host_and_port(url.substr(last + 1, authority_end - last - 1))) return {start, last, false, false};
    if (authority_end == end) break;
  }
  // No host reads after any "@": where the secret ends is unknown.
  if (later_at) return {start, std::string_view::npos, true, false};
  return {start, at, false, false};
}

// Appends the items of a query or fragment ("a=1&b" -> "a=***&***"): every value is replaced, and
// a bare item ("?SECRET", "#SECRET") may itself be the credential.
void append_redacted_items(std::string_view items, std::string& out) {
  std::size_t item_start = 0;
  for (;;) {
    const std::size_t item_end = std::min(items.find('&', item_start), items.size());
    const std::string_view item = items.substr(item_start, item_end - item_start);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      out += item.substr(0, equals + 1);
      if (equals + 1 < item.size()) out += kRedactedQueryValue;
    } else if (!item.empty()) {
      out += kRedactedQueryValue;
    }
    if (item_end == items.size()) break;
    out += '&';
    item_start = item_end + 1;
  }
}

// Appends what follows the user info of a URL (host, path, query and fragment, or a relative
// reference's path, query and fragment) with every query and fragment value replaced and the
// credential parameters of the path replaced.
void append_redacted_rest(std::string_view rest, std::string& out) {
  const std::size_t fragment_start = std::min(rest.find('#'), rest.size());
  const std::size_t query_start = std::min(rest.find('?'), fragment_start);
  redact_secret_parameters(rest.substr(0, query_start), false, out);
  if (query_start < fragment_start) {
    out += '?';
    append_redacted_items(rest.substr(query_start + 1, fragment_start - query_start - 1), out);
  }
  if (fragment_start < rest.size()) {
    out += '#';
    append_redacted_items(rest.substr(fragment_start + 1), out);
  }
}

// Appends what follows a masked user info, which ended at an "@" that a query or fragment may have
// held: once `masked` holds a "?" or "#", `rest` is taken as part of that query or fragment.
void append_rest_after_masked_user_info(std::string_view masked, std::string_view rest, std::string& out) {
  out += kRedactedQueryValue;
  out += '@';
  if (masked.find_first_of("?#") != std::string_view::npos) {
    append_redacted_items(rest, out);
  } else {
    append_redacted_rest(rest, out);
  }
}

// Appends `url` (a URL with a scheme, or one starting "//") without its user info, with every
// query and fragment value replaced and credential parameters of its path replaced.
void append_redacted_url(std::string_view url, std::string& out) {
  std::size_t pos = url.find("//");
  out += url.substr(0, pos + 2);
  pos += 2;
  const UrlUserInfo user_info = user_info_end(url, pos);
  if (user_info.unreadable) {
    out += kRedactedQueryValue;
    return;
  }
  if (user_info.masked) {
    append_rest_after_masked_user_info(url.substr(pos, user_info.end - pos), url.substr(user_info.end + 1), out);
    return;
  }
  if (user_info.end != std::string_view::npos) pos = user_info.end + 1;
  append_redacted_rest(url.substr(pos), out);
}

// Where the URL whose "//" is at `slashes` starts (its scheme, or the "//" itself), or npos when
// this "//" starts no URL ("a//b" inside a path, "12://x").
std::size_t url_start(std::string_view text, std::size_t slashes) {
  if (slashes > 0 && text[slashes - 1] == ':') {
    std::size_t start = slashes - 1;
    while (start > 0 && is_scheme_char(text[start - 1])) --start;
    while (start < slashes - 1 && !is_ascii_alpha(text[start])) ++start;
    return start < slashes - 1 ? start : std::string_view::npos;
  }
  if (slashes == 0 || may_precede_bare_url(text[slashes - 1])) return slashes;
  return std::string_view::npos;
}

}  // namespace

std::string redact_url(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text before this index has been written
  std::size_t search = 0;
  for (;;) {
    const std::size_t slashes = text.find("//", search);
    if (slashes == std::string_view::npos) break;
    const std::size_t start = url_start(text, slashes);
    if (start == std::string_view::npos || start < done) {
      search = slashes + 2;
      continue;
    }
    const std::size_t end = find_url_end(text, slashes + 2);
    redact_secret_parameters(text.substr(done, start - done), false, out);
    append_redacted_url(text.substr(start, end - start), out);
    done = search = end;
  }
  redact_secret_parameters(text.substr(done), false, out);
  return out;
}

bool starts_with_url(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  const std::size_t slashes = text.find("//", first);
  return slashes != std::string_view::npos && url_start(text, slashes) == first;
}

UrlUserInfo read_url_user_info(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  return user_info_end(url, slashes + 2);
}

std::string redact_url_reference(std::string_view reference) {
  if (starts_with_url(reference)) return redact_whole_url(reference);
  std::string out;
  out.reserve(reference.size());
  append_redacted_rest(reference, out);
  return out;
}

std::string redact_field_value(std::string_view value) {
  if (starts_with_url(value)) return redact_whole_url(value);
  std::size_t first = 0;
  while (first < value.size() && is_blank(value[first])) ++first;
  std::size_t token_end = first;
  while (token_end < value.size() && !is_blank(value[token_end])) ++token_end;
  const std::string_view token = value.substr(first, token_end - first);
  const std::size_t colon = token.find(':');
  const std::size_t at = token.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return redact_url(value);
  // User info written without a scheme ("cam:pw@10.0.0.7:554/live"): nothing tells where it ends
  // but the last "@".
  std::string out(value.substr(0, first));
  append_rest_after_masked_user_info(token.substr(0, at), token.substr(at + 1), out);
  out += redact_url(value.substr(token_end));
  return out;
}

std::string redact_whole_url(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return redact_url(url);
  const std::size_t start = url_start(url, slashes);
  if (start == std::string_view::npos) return redact_url(url);
  std::string out;
  out.reserve(url.size());
  redact_secret_parameters(url.substr(0, start), false, out);
  append_redacted_url(url.substr(start), out);
  return out;
}

}  // namespace quorvane_protocol::runtime
