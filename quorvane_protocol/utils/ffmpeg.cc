#include "quorvane_protocol/utils/ffmpeg.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quorvane_protocol/runtime/text.h"

namespace quorvane_protocol::utils {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL written inside free text ends: blanks, control characters, quotes and angle brackets
// cannot stand unescaped in a URL, while ffmpeg's messages put them around one.
bool ends_url(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// "%2F" -> "/", "+" left as it is (only query forms treat it as a blank); a "%" without two hex
// digits after it stays.
std::string percent_decoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A secret shorter than this is hidden only where the scan of URLs and paths hides it: found
// anywhere, ":" or "1" would take apart every URL and number of a line.
constexpr std::size_t kShortestFreeTextSecret = 4;

// Bytes that stand for a known secret while a URL is redacted: the redaction reads them as
// ordinary characters (neither blanks nor delimiters of a URL), and ffmpeg hardly prints them.
constexpr std::string_view kPlaceholders =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";

bool is_header_name_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Characters after which a word of ffmpeg's text begins: a path, or a header's name.
bool is_word_boundary(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '(' || c == '<' || c == '[' ||
         c == '=' || c == ',' || c == '`';
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != tail[i]) return false;
  }
  return true;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  for (std::size_t end = word.size(); end <= text.size(); ++end) {
    if (ends_with_ignoring_case(text.substr(0, end), word)) return true;
  }
  return false;
}

// Adds `secret` and, when it differs, its percent-decoded form. The empty text is no secret.
void add_secret(std::vector<std::string>& secrets, std::string_view secret) {
  if (secret.empty()) return;
  secrets.emplace_back(secret);
  std::string decoded = percent_decoded(secret);
  if (!decoded.empty() && decoded != secret) secrets.push_back(std::move(decoded));
}

// Adds each value of the query and of the fragment of `rest` (what follows a URL's user info, or
// a path); a bare item ("?SECRET", "#SECRET") may itself be the credential.
void add_query_and_fragment_values(std::vector<std::string>& secrets, std::string_view rest) {
  const std::size_t fragment_start = std::min(rest.find('#'), rest.size());
  const std::size_t query_start = std::min(rest.find('?'), fragment_start);
  for (const auto& [from, to] : {std::pair{query_start, fragment_start}, std::pair{fragment_start, rest.size()}}) {
    if (from >= to) continue;
    const std::string_view items = rest.substr(from + 1, to - from - 1);
    std::size_t item_start = 0;
    for (;;) {
      const std::size_t item_end = std::min(items.find('&', item_start), items.size());
      const std::string_view item = items.substr(item_start, item_end - item_start);
      const std::size_t equals = item.find('=');
      add_secret(secrets, equals == std::string_view::npos ? item : item.substr(equals + 1));
      if (item_end == items.size()) break;
      item_start = item_end + 1;
    }
  }
}

// Adds the password of `user_info` and the Basic authorisation tokens HTTP makes of it.
void add_user_info(std::vector<std::string>& secrets, std::string_view user_info) {
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return;
  add_secret(secrets, user_info.substr(colon + 1));
  // What HTTP sends after "Authorization: Basic ", and ffmpeg prints at its debug level.
  secrets.push_back(base64(percent_decoded(user_info)));
  secrets.push_back(base64(user_info));
}

// The secrets a URL carries: the password of its user info with the Basic authorisation token made
// of it, and every value of its query and fragment. Two readings are taken, each linear in the
// URL: this library's (runtime::read_url_user_info, which the redaction of URLs follows; when it
// cannot tell, the user info runs to the last "@") and ffmpeg's own, by which it sends the
// password (the user info ends at the last "@" before the first "/", "?" or "#").
void add_url_secrets(std::vector<std::string>& secrets, std::string_view url) {
  if (url.find("//") == std::string_view::npos) {
    add_query_and_fragment_values(secrets, url);
    return;
  }
  const runtime::UrlUserInfo ours = runtime::read_url_user_info(url);
  std::size_t rest = ours.begin;
  std::size_t at = ours.end;
  if (ours.unreadable) at = url.rfind('@');
  if (at != std::string_view::npos && at >= ours.begin) {
    add_user_info(secrets, url.substr(ours.begin, at - ours.begin));
    rest = at + 1;
  }
  add_query_and_fragment_values(secrets, url.substr(rest));

  const std::size_t authority_end = std::min(url.find_first_of("/?#", ours.begin), url.size());
  const std::size_t ffmpeg_at = url.substr(0, authority_end).rfind('@');
  if (ffmpeg_at != std::string_view::npos && ffmpeg_at >= ours.begin) {
    add_user_info(secrets, url.substr(ours.begin, ffmpeg_at - ours.begin));
  }
  add_query_and_fragment_values(secrets, url.substr(authority_end));
}

// What a stretch of ffmpeg's text is, for the scan.
enum class Region {
  kNone,
  kUrl,             // "scheme://..."
  kPath,            // "/path?query#fragment", "//host/path"
  kLocationHeader,  // "Location: <reference>"
  kSecretHeader,    // "Authorization: Basic ...", "Cookie: ..."
};

// Where a URL or path that goes on at `from` ends.
std::size_t url_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !ends_url(text[from])) ++from;
  return from;
}

std::size_t line_end(std::string_view text, std::size_t from) {
  return std::min(text.find_first_of("\r\n", from), text.size());
}

// Where the region `kind` that was cut at `from` by a known secret goes on to.
std::size_t region_end_after(Region kind, std::string_view text, std::size_t from) {
  return kind == Region::kSecretHeader ? line_end(text, from) : url_end(text, from);
}

// The first URL of `text` at or after `from`: where its scheme starts, or npos. Its scheme is the
// run of scheme characters before "://", from its first letter ("1http://" is "http://"), and
// starts no earlier than `from`.
std::size_t next_url_start(std::string_view text, std::size_t from) {
  for (std::size_t search = from;;) {
    const std::size_t marker = text.find("://", search);
    if (marker == std::string_view::npos) return std::string_view::npos;
    std::size_t start = marker;
    while (start > from && is_scheme_char(text[start - 1])) --start;
    while (start < marker && !is_alpha(text[start])) ++start;
    if (start < marker) return start;
    search = marker + 3;
  }
}

// The header whose name starts at `at` (a word's start): its kind, the end of its region and where
// its value starts. kNone for anything else.
struct Header {
  Region kind = Region::kNone;
  std::size_t value_start = 0;
  std::size_t end = 0;
};

Header header_at(std::string_view text, std::size_t at) {
  std::size_t name_end = at;
  while (name_end < text.size() && is_header_name_char(text[name_end])) ++name_end;
  if (name_end == at || name_end + 1 >= text.size() || text[name_end] != ':' || text[name_end + 1] != ' ') return {};
  const std::string_view name = text.substr(at, name_end - at);
  std::size_t value_start = name_end + 1;
  while (value_start < text.size() && text[value_start] == ' ') ++value_start;
  // A redirect's target: the task never knew its query values.
  if (ends_with_ignoring_case(name, "location")) {
    return {Region::kLocationHeader, value_start, url_end(text, value_start)};
  }
  if (runtime::is_secret_field_name(name)) return {Region::kSecretHeader, value_start, line_end(text, value_start)};
  return {};
}

// `value` of a header that holds a credential, hidden. An authorization keeps its scheme word
// ("Basic ***"), which tells a reader what was sent without telling what it was.
std::string hidden_header_value(std::string_view name_and_colon, std::string_view value) {
  if (value.empty()) return {};
  std::string shown;
  const std::size_t blank = value.find(' ');
  if (contains_ignoring_case(name_and_colon, "authorization") && blank != std::string_view::npos && blank > 0) {
    shown.append(value.substr(0, blank + 1));
  }
  shown += runtime::kRedactedQueryValue;
  return shown;
}

// `text` with each of `spans` (in order, within it) replaced by `replacement`.
std::string with_spans_replaced(std::string_view text, const std::vector<StringSetFinder::Span>& spans,
                                std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (const StringSetFinder::Span& span : spans) {
    out.append(text.substr(done, span.begin - done));
    out.append(replacement);
    done = span.end;
  }
  out.append(text.substr(done));
  return out;
}

// Appends `region` (a URL, a path or a header, `value_start` where the part to redact starts)
// redacted. `spans` are the known secrets within it. Each is hidden whole: while the part is
// redacted it stands as one placeholder byte, so that it can neither change how the URL reads nor
// be cut in two by the redaction, and becomes "***" after it.
void append_redacted_region(std::string_view region, Region kind, std::size_t value_start,
                            const std::vector<StringSetFinder::Span>& spans, std::string& out) {
  std::vector<StringSetFinder::Span> head;
  std::vector<StringSetFinder::Span> value_spans;
  for (const StringSetFinder::Span& span : spans) {
    if (span.begin < value_start) head.push_back({span.begin, std::min(span.end, value_start)});
    if (span.end > value_start) {
      value_spans.push_back({std::max(span.begin, value_start) - value_start, span.end - value_start});
    }
  }
  const std::string_view name = region.substr(0, value_start);
  out += with_spans_replaced(name, head, runtime::kRedactedQueryValue);
  const std::string_view value = region.substr(value_start);
  char placeholder = 0;
  for (char candidate : kPlaceholders) {
    if (value.find(candidate) == std::string_view::npos) {
      placeholder = candidate;
      break;
    }
  }
  // Without a free byte (never in ffmpeg's text) the secrets are replaced before, as text.
  const std::string masked =
      with_spans_replaced(value, value_spans,
                          placeholder != 0 ? std::string_view(&placeholder, 1) : runtime::kRedactedQueryValue);
  std::string shown;
  switch (kind) {
    case Region::kUrl:
      shown = runtime::redact_whole_url(masked);
      break;
    case Region::kPath:
    case Region::kLocationHeader:
      shown = runtime::redact_url_reference(masked);
      break;
    case Region::kSecretHeader:
      shown = hidden_header_value(name, masked);
      break;
    case Region::kNone:
      shown = masked;
      break;
  }
  if (placeholder == 0 || value_spans.empty()) {
    out += shown;
    return;
  }
  for (char c : shown) {
    if (c == placeholder) {
      out += runtime::kRedactedQueryValue;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> redacted = args;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-headers" && args[i + 1].find("Authorization") != std::string::npos) {
      redacted[i + 1] = kRedactedAuthorizationHeader;
    }
  }
  return redacted;
}

std::string authorization_header(std::string_view credential) {
  return "Authorization: Key " + std::string(credential) + "\r\n";
}

ChildOutputRedactor::ChildOutputRedactor(std::string_view input_url, std::string_view credential)
    : input_url_(input_url) {
  std::vector<std::string> found;
  add_secret(found, credential);
  add_url_secrets(found, input_url);
  std::erase_if(found, [](const std::string& secret) { return secret.size() < kShortestFreeTextSecret; });
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // Thousands of short query values may have gone.
  found.shrink_to_fit();
  secrets_ = std::move(found);
  finder_ = StringSetFinder(secrets_);
  // The input's own redacted form loses what this redactor knows to be secret too, whatever shape
  // of URL the general redaction reads differently.
  if (!input_url_.empty()) {
    const std::string redacted = runtime::redact_url_reference(input_url_);
    redacted_input_ = with_spans_replaced(redacted, finder_.find(redacted), runtime::kRedactedQueryValue);
  }
}

std::size_t ChildOutputRedactor::memory_bytes() const noexcept {
  std::size_t bytes = sizeof(*this) + input_url_.capacity() + redacted_input_.capacity() +
                      secrets_.capacity() * sizeof(std::string) + finder_.memory_bytes();
  for (const std::string& secret : secrets_) bytes += secret.capacity();
  return bytes;
}

void ChildOutputRedactor::redact_segment(std::string_view text, std::string& out) const {
  const std::vector<StringSetFinder::Span> spans = finder_.find(text);
  std::size_t next_span = 0;
  std::size_t url_start = next_url_start(text, 0);
  bool word_start = true;  // a word may start at `at`
  std::size_t at = 0;
  while (at < text.size()) {
    if (next_span < spans.size() && spans[next_span].begin == at) {
      out += runtime::kRedactedQueryValue;
      at = spans[next_span++].end;
      word_start = true;
      continue;
    }
    if (url_start < at) url_start = next_url_start(text, at);
    Region kind = Region::kNone;
    std::size_t value_start = at;
    std::size_t end = at;
    if (url_start == at) {
      kind = Region::kUrl;
      end = url_end(text, text.find("://", at) + 3);
    } else if (word_start && text[at] == '/') {
      kind = Region::kPath;
      end = url_end(text, at);
    } else if (word_start) {
      const Header header = header_at(text, at);
      kind = header.kind;
      value_start = header.value_start;
      end = header.end;
    }
    if (kind == Region::kNone) {
      out += text[at];
      word_start = is_word_boundary(text[at]);
      ++at;
      continue;
    }
    // A region does not end inside a known secret: a password that holds a quote or a blank would
    // leave its rest behind.
    std::size_t last_span = next_span;
    for (; last_span < spans.size() && spans[last_span].begin < end; ++last_span) {
      if (spans[last_span].end > end) end = region_end_after(kind, text, spans[last_span].end);
    }
    std::vector<StringSetFinder::Span> inside;
    for (std::size_t i = next_span; i < last_span; ++i) inside.push_back({spans[i].begin - at, spans[i].end - at});
    append_redacted_region(text.substr(at, end - at), kind, value_start - at, inside, out);
    next_span = last_span;
    at = end;
    word_start = is_word_boundary(text[at - 1]);
  }
}

std::string ChildOutputRedactor::operator()(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  if (input_url_.empty()) {
    redact_segment(text, out);
    return out;
  }
  // The input is replaced whole and the rest is worked on between its occurrences. memmem runs in
  // linear time, as a naive search would not for an input of many repeats.
  std::size_t from = 0;
  while (text.size() - from >= input_url_.size()) {
    const void* found =
        ::memmem(text.data() + from, text.size() - from, input_url_.data(), input_url_.size());
    if (found == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    redact_segment(text.substr(from, at - from), out);
    out += redacted_input_;
    from = at + input_url_.size();
  }
  redact_segment(text.substr(from), out);
  return out;
}

std::string redact_child_output(std::string_view text, std::string_view input_url, std::string_view credential) {
  return ChildOutputRedactor(input_url, credential)(text);
}

}  // namespace quorvane_protocol::utils
