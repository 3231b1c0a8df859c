#include "quorvane_protocol/redaction/scanner.h"

#include <algorithm>
#include <array>

#include "quorvane_protocol/redaction/secret_names.h"

namespace quorvane_protocol::redaction::scanner {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kHidden = "***";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What each byte can be, looked up once per byte.
enum : unsigned char {
  kScheme = 1,      // may stand in a scheme: letters, digits, "+", "-", "."
  kHeaderName = 2,  // may stand in a header's name: letters, digits, "-", "_"
  kBoundary = 4,    // a word begins after it: blanks, control characters, quotes, "(", "<", "[", "=", ","
  kBlank = 8,       // blanks and control characters: a URL or a token inside text ends at them
  kHardEnd = 16,    // never unescaped in a URL and put around one by text: blanks, quotes, "<", ">", "`"
  kSoftEnd = 32,    // never unescaped in a URL but held by pasted values: "{", "}", "|", "\\", "^"
};

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    unsigned char k = 0;
    if (alnum || c == '+' || c == '-' || c == '.') k |= kScheme;
    if (alnum || c == '-' || c == '_') k |= kHeaderName;
    if (c <= 0x20 || c == 0x7f) k |= kBlank | kHardEnd;
    if (c <= 0x20 || c == '"' || c == '\'' || c == '(' || c == '<' || c == '[' || c == '=' || c == ',' || c == '`') {
      k |= kBoundary;
    }
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') k |= kHardEnd;
    if (c == '{' || c == '}' || c == '|' || c == '\\' || c == '^') k |= kSoftEnd;
    classes[c] = k;
  }
  return classes;
}

constexpr std::array<unsigned char, 256> kClasses = make_classes();

bool is(char c, unsigned char kinds) { return (kClasses[static_cast<unsigned char>(c)] & kinds) != 0; }

bool is_scheme_char(char c) { return is(c, kScheme); }

// Blanks and control characters: a URL or a token inside text ends at them, whatever follows.
bool is_blank(char c) { return is(c, kBlank); }

// Characters that never stand unescaped in a URL and that text puts around one: a URL inside text
// ends at them, unless an "@" follows before the next blank (a password may hold them).
bool is_hard_end(char c) { return is(c, kHardEnd); }

// Characters that never stand unescaped in a URL but that a value pasted into a query may hold
// ("?state=a|b&sig=x"): they end a URL only before its query or fragment has begun, when none
// begins before the next blank.
bool is_soft_end(char c) { return is(c, kSoftEnd); }

bool ends_url(char c) { return is(c, kHardEnd | kSoftEnd); }

// Characters after which "//" starts a URL without a scheme ("//user:pw@host/x").
bool may_precede_bare_url(char c) { return ends_url(c) || c == '(' || c == '[' || c == '=' || c == ',' || c == ';'; }

// Characters after which a word begins: a path, a header's name, user info without a scheme.
bool is_word_boundary(char c) { return is(c, kBoundary); }

bool is_header_name_char(char c) { return is(c, kHeaderName); }

bool is_parameter_separator(char c) { return c == '?' || c == '&' || c == '#' || c == ';'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (lower(text[i]) != tail[i]) return false;
  }
  return true;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  for (std::size_t end = word.size(); end <= text.size(); ++end) {
    if (ends_with_ignoring_case(text.substr(0, end), word)) return true;
  }
  return false;
}

// The first of `chars` in text[from, end), or `end`. (A plain loop: find_first_of searches the set
// once per byte.)
std::size_t find_any(std::string_view text, std::string_view chars, std::size_t from, std::size_t end) {
  if (chars.size() == 1) {
    const std::size_t at = text.substr(0, end).find(chars[0], from);
    return at == npos ? end : at;
  }
  for (; from < end; ++from) {
    const char c = text[from];
    for (char wanted : chars) {
      if (c == wanted) return from;
    }
  }
  return end;
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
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

// The first blank or quote in text[b, e), or `e`.
std::size_t find_if_blank_or_quote(std::string_view text, std::size_t b, std::size_t e) {
  while (b < e && !is_hard_end(text[b])) ++b;
  return b;
}

// Writes the redacted text: stretches of the raw text copied with every known secret in them shown
// as "***", and values hidden whole. Calls come in text order.
class Writer {
 public:
  Writer(std::string_view text, const std::vector<Span>& spans, std::string& out)
      : text_(text), spans_(spans), out_(out) {}

  // Appends text[b, e) with the part of each known secret in it shown as one "***" (a secret
  // already shown by an earlier call is not shown again).
  void copy(std::size_t b, std::size_t e) {
    skip_to(b);
    while (b < e) {
      if (next_ >= spans_.size() || spans_[next_].begin >= e) {
        out_.append(text_.substr(b, e - b));
        return;
      }
      const Span& span = spans_[next_];
      if (span.begin > b) {
        out_.append(text_.substr(b, span.begin - b));
        b = span.begin;
      }
      if (shown_ != next_) {
        out_ += kHidden;
        shown_ = next_;
      }
      if (span.end > e) return;
      b = span.end;
      ++next_;
    }
  }

  // Appends "***" in place of text[b, e) (a value hidden whole), which stands for the known secrets
  // in it too.
  void hide(std::size_t b, std::size_t e) {
    out_ += kHidden;
    skip_to(b);
    while (next_ < spans_.size() && spans_[next_].begin < e) {
      shown_ = next_;
      if (spans_[next_].end > e) return;
      ++next_;
    }
  }

 private:
  void skip_to(std::size_t b) {
    while (next_ < spans_.size() && spans_[next_].end <= b) ++next_;
  }

  std::string_view text_;
  const std::vector<Span>& spans_;
  std::string& out_;
  std::size_t next_ = 0;      // the first span that may still reach the text to come
  std::size_t shown_ = npos;  // the span last shown as "***"
};

// text[b, e) with the value of every "key=value" parameter whose key names a credential and that
// follows "?", "&", "#" or ";" hidden: "/v.mp4;token=abc" -> "/v.mp4;token=***".
void write_plain(std::string_view text, std::size_t b, std::size_t e, Writer& w) {
  std::size_t written = b;
  bool at_parameter = false;
  std::size_t i = b;
  while (i < e) {
    if (!at_parameter) {
      at_parameter = is_parameter_separator(text[i]);
      ++i;
      continue;
    }
    at_parameter = false;
    std::size_t key_end = i;
    while (key_end < e && !is_parameter_separator(text[key_end]) && text[key_end] != '=' && !ends_url(text[key_end])) {
      ++key_end;
    }
    if (key_end == i || key_end == e || text[key_end] != '=' || !is_secret_field_name(text.substr(i, key_end - i))) {
      continue;  // the key's bytes are read once more as text, never again as a key
    }
    std::size_t value_end = key_end + 1;
    while (value_end < e && text[value_end] != '&' && text[value_end] != '#' && !ends_url(text[value_end])) {
      ++value_end;
    }
    if (value_end > key_end + 1) {
      w.copy(written, key_end + 1);
      w.hide(key_end + 1, value_end);
      written = value_end;
    }
    i = value_end;
  }
  w.copy(written, e);
}

// The items of a query or fragment text[b, e) ("a=1&b" -> "a=***&***"): every value is hidden, and
// a bare item ("?SECRET", "#SECRET") may itself be the credential.
void write_items(std::string_view text, std::size_t b, std::size_t e, Writer& w) {
  std::size_t item = b;
  for (;;) {
    const std::size_t item_end = find_any(text, "&", item, e);
    const std::size_t equals = find_any(text, "=", item, item_end);
    // A key never holds a blank or a quote: such an "item" is prose that a value known whole ran
    // into, and is hidden whole.
    if (equals < item_end && find_if_blank_or_quote(text, item, equals) < equals) {
      w.hide(item, item_end);
    } else if (equals < item_end) {
      w.copy(item, equals + 1);
      if (equals + 1 < item_end) w.hide(equals + 1, item_end);
    } else if (item_end > item) {
      w.hide(item, item_end);
    }
    if (item_end == e) return;
    w.copy(item_end, item_end + 1);
    item = item_end + 1;
  }
}

// What follows a URL's user info (host, path, query, fragment), or a path with its query and
// fragment: every query and fragment value hidden, and the credential parameters of the path.
void write_rest(std::string_view text, std::size_t b, std::size_t e, Writer& w) {
  const std::size_t fragment = find_any(text, "#", b, e);
  const std::size_t query = find_any(text, "?", b, fragment);
  write_plain(text, b, query, w);
  if (query < fragment) {
    w.copy(query, query + 1);
    write_items(text, query + 1, fragment, w);
  }
  if (fragment < e) {
    w.copy(fragment, fragment + 1);
    write_items(text, fragment + 1, e, w);
  }
}

// User info text[b, at) hidden as "***@", then what follows the "@" up to `e`. An "@" ending user
// info that holds "?" or "#" may be a query's or a fragment's: what follows it is then taken as
// part of that query or fragment.
void write_after_masked_user_info(std::string_view text, std::size_t b, std::size_t at, std::size_t e, Writer& w) {
  w.hide(b, at);
  w.copy(at, at + 1);
  if (find_any(text, "?#", b, at) < at) {
    write_items(text, at + 1, e, w);
  } else {
    write_rest(text, at + 1, e, w);
  }
}

// The URL text[b, e) (a scheme and "//", or "//", first): its user info dropped, or hidden when it
// may be part of the path, and every query and fragment value hidden.
// `known` is its user info when already read on a longer stretch.
void write_url(std::string_view text, std::size_t b, std::size_t e, Writer& w, const UrlUserInfo* known = nullptr) {
  const std::string_view url = text.substr(b, e - b);
  const std::size_t after_slashes = url.find("//") + 2;
  w.copy(b, b + after_slashes);
  const UrlUserInfo user_info = known != nullptr ? *known : user_info_end(url, after_slashes);
  if (user_info.unreadable) {
    w.hide(b + after_slashes, e);
    return;
  }
  if (user_info.masked) {
    write_after_masked_user_info(text, b + after_slashes, b + user_info.end, e, w);
    return;
  }
  write_rest(text, user_info.end == npos ? b + after_slashes : b + user_info.end + 1, e, w);
}

// Where a URL's scheme that ends at the ":" at `colon` starts: its first letter in the run of scheme
// characters before the ":", not before `floor`; npos when the run holds no letter.
std::size_t scheme_start_before(std::string_view text, std::size_t colon, std::size_t floor) {
  std::size_t start = colon;
  while (start > floor && is_scheme_char(text[start - 1])) --start;
  while (start < colon && !is_ascii_alpha(text[start])) ++start;
  return start < colon ? start : npos;
}

// The length of the URL start at text[b]: a scheme and "://", or "//"; 0 when text[b] starts none.
std::size_t url_prefix_length(std::string_view text, std::size_t b) {
  if (text.substr(b, 2) == "//") return 2;
  if (b >= text.size() || !is_ascii_alpha(text[b])) return 0;
  std::size_t i = b;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  return text.substr(i, 3) == "://" ? i + 3 - b : 0;
}

// A reference to a resource known whole, text[b, e): a URL; user info written without a scheme;
// or a path (a request target, a redirect's relative target) whose every query and fragment value
// is hidden, and which may hold a URL before its query ("/proxy/http://u:pw@h/x").
void write_reference(std::string_view text, std::size_t b, std::size_t e, Writer& w) {
  std::size_t first = b;
  while (first < e && is_blank(text[first])) ++first;
  w.copy(b, first);
  const std::string_view value = text.substr(first, e - first);
  if (url_prefix_length(value, 0) > 0) {
    write_url(text, first, e, w);
    return;
  }
  const std::size_t at = schemeless_user_info_end(value);
  if (at != npos) {
    write_after_masked_user_info(text, first, first + at, e, w);
    return;
  }
  const std::size_t query = find_any(text, "?#", first, e);
  const std::size_t marker = text.substr(0, query).find("://", first);
  if (marker != npos) {
    const std::size_t scheme = scheme_start_before(text, marker, first);
    if (scheme != npos) {
      write_plain(text, first, scheme, w);
      write_url(text, scheme, e, w);
      return;
    }
  }
  write_rest(text, first, e, w);
}

// One pass over free text.
class TextScan {
 public:
  TextScan(std::string_view text, const std::vector<Span>& spans, Writer& w, bool word_start)
      : text_(text), spans_(spans), w_(w), boundary_(word_start) {}

  // Reads and writes text[from, end of text).
  void run(std::size_t from = 0) {
    const std::size_t n = text_.size();
    std::size_t i = from;
    written_ = from;
    token_checked_ = from;
    while (i < n) {
      const char c = text_[i];
      std::size_t end = npos;
      if (c == ':') end = at_colon(i);
      if (end == npos && boundary_) end = at_word_start(i);
      if (end == npos && c == '/' && text_.substr(i, 2) == "//" && (i == 0 ? boundary_ : may_precede_bare_url(text_[i - 1]))) {
        end = region(i, url_end(i + 2), &TextScan::url_end, [&](std::size_t e) { write_url(text_, i, e, w_); });
      }
      if (end != npos) {
        i = end;
        after_region();
        continue;
      }
      step(c, i);
      ++i;
    }
    write_plain(text_, written_, n, w_);
  }

 private:
  // A URL whose scheme ends at this ":", or a header whose name does: where it ends, or npos.
  std::size_t at_colon(std::size_t i) {
    if (scheme_start_ != npos && text_.substr(i, 3) == "://") {
      const std::size_t start = scheme_start_;
      return region(start, url_end(i + 3), &TextScan::url_end, [&](std::size_t e) { write_url(text_, start, e, w_); });
    }
    if (name_start_ == npos || text_.substr(i + 1, 1) != " ") return npos;
    const std::string_view name = text_.substr(name_start_, i - name_start_);
    std::size_t value = i + 1;
    while (value < text_.size() && text_[value] == ' ') ++value;
    if (ends_with_ignoring_case(name, "location")) {
      // A redirect's target: the task never knew its secrets.
      if (value == text_.size()) return npos;
      return region(value, url_end(value), &TextScan::url_end, [&](std::size_t e) { write_reference(text_, value, e, w_); });
    }
    if (!is_secret_field_name(name)) return npos;
    const bool authorization = contains_ignoring_case(name, "authorization");
    return region(value, line_end(value), &TextScan::line_end, [&](std::size_t e) {
      if (value == e) return;
      // An authorization keeps its scheme word ("Basic ***"): it tells what was sent, not what.
      const std::size_t blank = find_any(text_, " ", value, e);
      std::size_t hidden = value;
      if (authorization && blank > value && blank < e) {
        w_.copy(value, blank + 1);
        hidden = blank + 1;
      }
      w_.hide(hidden, e);
    });
  }

  // A path, or user info without a scheme, that starts a word here: where it ends, or npos.
  std::size_t at_word_start(std::size_t i) {
    if (text_[i] == '/' && text_.substr(i, 2) != "//") {
      return region(i, url_end(i), &TextScan::url_end, [&](std::size_t e) { write_reference(text_, i, e, w_); });
    }
    // User info without a scheme: looked for once per token, from the token's first word.
    if (i < token_checked_) return npos;
    // One pass over the token: its end, its first ":", "/", "?" or "#", and its last "@" (as
    // schemeless_user_info_end reads them).
    std::size_t token_end = i;
    std::size_t first = npos;
    std::size_t last_at = npos;
    for (; token_end < text_.size() && !is_hard_end(text_[token_end]); ++token_end) {
      const char c = text_[token_end];
      if (first == npos && (c == ':' || c == '/' || c == '?' || c == '#')) first = token_end;
      if (c == '@') last_at = token_end;
    }
    token_checked_ = token_end;
    if (first == npos || text_[first] != ':' || text_.substr(first + 1, 2) == "//" || last_at == npos ||
        last_at < first) {
      return npos;
    }
    const std::size_t at = last_at - i;
    return region(i, token_end, &TextScan::url_end,
                  [&](std::size_t e) { write_after_masked_user_info(text_, i, i + at, e, w_); });
  }

  // Writes the text before `start`, then the stretch [start, end) by `write`, first carried past
  // every known secret that it would end inside (a password holding a quote or a blank) by
  // `end_from`. Returns where the stretch ends.
  template <typename Write>
  std::size_t region(std::size_t start, std::size_t end, std::size_t (TextScan::*end_from)(std::size_t),
                     Write write) {
    for (;;) {
      while (span_ < spans_.size() && spans_[span_].end <= end) ++span_;
      if (span_ == spans_.size() || spans_[span_].begin >= end) break;
      end = (this->*end_from)(spans_[span_].end);
    }
    write_plain(text_, written_, start, w_);
    write(end);
    written_ = end;
    return end;
  }

  // Where a URL or path that goes on at `from` ends: at a blank, or at a character that URLs never
  // hold unescaped, unless an "@" follows before the next blank; a soft end (is_soft_end) does
  // not end a URL whose query or fragment has begun, or begins before the next blank.
  std::size_t url_end(std::size_t from) {
    if (from >= token_end_ || from < token_from_) {
      // A new token: its end, its last "@" and its last "?" or "#", read once for every URL in it.
      token_from_ = from;
      token_end_ = from;
      last_at_ = npos;
      last_mark_ = npos;
      while (token_end_ < text_.size() && !is_blank(text_[token_end_])) {
        const char c = text_[token_end_];
        if (c == '@') last_at_ = token_end_;
        if (c == '?' || c == '#') last_mark_ = token_end_;
        ++token_end_;
      }
    }
    bool in_query = false;
    for (;;) {
      while (from < token_end_ && !ends_url(text_[from])) {
        in_query = in_query || text_[from] == '?' || text_[from] == '#';
        ++from;
      }
      if (from == token_end_) return from;
      if (last_at_ != npos && last_at_ > from) {
        from = text_.find('@', from) + 1;
      } else if (is_soft_end(text_[from]) && (in_query || (last_mark_ != npos && last_mark_ > from))) {
        ++from;
      } else {
        return from;
      }
    }
  }

  std::size_t line_end(std::size_t from) { return find_any(text_, "\r\n", from, text_.size()); }

  // Carries the state of the runs that end at text[i] forward.
  void step(char c, std::size_t i) {
    if (is_scheme_char(c)) {
      if (!in_scheme_run_) scheme_start_ = npos;
      if (scheme_start_ == npos && is_ascii_alpha(c)) scheme_start_ = i;
      in_scheme_run_ = true;
    } else {
      in_scheme_run_ = false;
      scheme_start_ = npos;
    }
    if (is_header_name_char(c)) {
      if (!in_name_run_) name_start_ = boundary_ ? i : npos;
      in_name_run_ = true;
    } else {
      in_name_run_ = false;
      name_start_ = npos;
    }
    boundary_ = is_word_boundary(c);
  }

  void after_region() {
    in_scheme_run_ = false;
    scheme_start_ = npos;
    in_name_run_ = false;
    name_start_ = npos;
    boundary_ = is_word_boundary(text_[written_ - 1]);
  }

  std::string_view text_;
  const std::vector<Span>& spans_;
  Writer& w_;
  std::size_t written_ = 0;  // text before this has been written
  std::size_t span_ = 0;     // the first known secret that may reach past the stretches read
  bool boundary_;            // a word may start at the current byte
  // The run of scheme characters that ends at the current byte, and its first letter.
  bool in_scheme_run_ = false;
  std::size_t scheme_start_ = npos;
  // The run of header-name characters that ends at the current byte, when it began a word.
  bool in_name_run_ = false;
  std::size_t name_start_ = npos;
  // The token that the last URL end was looked for in.
  std::size_t token_from_ = 0;
  std::size_t token_end_ = 0;
  std::size_t last_at_ = npos;
  std::size_t last_mark_ = npos;
  // Tokens before this were looked at for user info without a scheme.
  std::size_t token_checked_ = 0;
};

}  // namespace

UrlUserInfo read_url_user_info(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == npos) return {};
  return user_info_end(url, slashes + 2);
}

bool starts_with_url(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  return url_prefix_length(text, first) > 0;
}

std::size_t schemeless_user_info_end(std::string_view text) {
  const std::size_t first = find_any(text, ":/?#", 0, text.size());
  if (first == text.size() || text[first] != ':' || text.substr(first + 1, 2) == "//") return npos;
  const std::size_t at = text.rfind('@');
  return at != npos && at > first ? at : npos;
}

void redact(std::string_view text, const std::vector<Span>& spans, Reading reading, std::string& out,
            bool word_start) {
  Writer w(text, spans, out);
  if (reading == Reading::kResource) {
    write_reference(text, 0, text.size(), w);
    return;
  }
  if (reading == Reading::kWholeUrl && starts_with_url(text)) {
    std::size_t first = 0;
    while (is_blank(text[first])) ++first;
    w.copy(0, first);
    // The user info is read on the whole value, and a query or fragment that begins before any
    // blank or quote after it runs to the value's end: a password or a value may hold them. A
    // path that a blank or a quote ends first ends the URL, and the rest is text.
    const std::size_t n = text.size();
    const std::string_view url = text.substr(first);
    const std::size_t after_slashes = url.find("//") + 2;
    const UrlUserInfo user_info = user_info_end(url, after_slashes);
    const std::size_t rest =
        user_info.end == npos || user_info.unreadable || user_info.masked ? first + after_slashes : first + user_info.end + 1;
    const std::size_t path_end = find_if_blank_or_quote(text, rest, n);
    if (user_info.unreadable || user_info.masked || find_any(text, "?#", rest, n) <= path_end) {
      write_url(text, first, n, w, &user_info);
      return;
    }
    write_url(text, first, path_end, w, &user_info);
    TextScan(text, spans, w, true).run(path_end);
    return;
  }
  TextScan(text, spans, w, word_start).run();
}

}  // namespace quorvane_protocol::redaction::scanner
