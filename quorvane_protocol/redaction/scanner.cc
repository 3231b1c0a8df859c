#include "quorvane_protocol/redaction/scanner.h"

#include <algorithm>
#include <array>

#include "quorvane_protocol/redaction/secret_names.h"

namespace quorvane_protocol::redaction::scanner {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The shortest name that may name a credential ("pat", "pwd", "key").
constexpr std::size_t kShortestCredentialName = 3;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What each byte can be, looked up once per byte.
enum : unsigned char {
  kScheme = 1,      // may stand in a scheme: letters, digits, "+", "-", "."
  kName = 2,        // may stand in a key's or a header's name: letters, digits, "-", "_", "."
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
    if (alnum || c == '-' || c == '_' || c == '.') k |= kName;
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

// Punctuation that text puts after a URL or a value: before a blank or the text's end it ends the
// URL ("...?t=x: Server returned 403", "see https://h/v?t=x, then").
bool is_closing_punctuation(char c) { return c == ':' || c == ',' || c == '.' || c == ';'; }

// Characters after which "//" starts a URL without a scheme ("//user:pw@host/x").
bool may_precede_bare_url(char c) { return ends_url(c) || c == '(' || c == '[' || c == '=' || c == ',' || c == ';'; }

// Characters after which a word begins: a path, user info without a scheme.
bool is_word_boundary(char c) { return is(c, kBoundary); }

bool is_name_char(char c) { return is(c, kName); }

bool is_quote(char c) { return c == '"' || c == '\''; }

// Blanks that stand between a key, its separator and its value.
bool is_inline_blank(char c) { return c == ' ' || c == '\t'; }

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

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
std::size_t find_any(std::string_view text, std::string_view chars, std::size_t from, std::size_t end, Steps& steps) {
  const std::size_t start = from;
  if (chars.size() == 1) {
    const std::size_t at = text.substr(0, end).find(chars[0], from);
    from = at == npos ? end : at;
    steps.add(from - start + 1);
    return from;
  }
  for (; from < end; ++from) {
    const char c = text[from];
    for (char wanted : chars) {
      if (c == wanted) {
        steps.add(from - start + 1);
        return from;
      }
    }
  }
  steps.add(end - start + 1);
  return end;
}

// The last `c` in text[from, end), or npos.
std::size_t find_last(std::string_view text, char c, std::size_t from, std::size_t end, Steps& steps) {
  for (std::size_t i = end; i > from; --i) {
    if (text[i - 1] == c) {
      steps.add(end - i + 1);
      return i - 1;
    }
  }
  steps.add(end - from + 1);
  return npos;
}

bool is_host_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// How `text` reads as the host and port of an authority.
struct HostRead {
  // A name (possibly empty) or an IP literal in brackets, then optionally ":" and digits. A
  // password that holds "/" leaves "user:pass" or "host:pa" in front of that "/", which does not
  // read as one.
  bool host = false;
  // With a port of one digit or more.
  bool port = false;
};

HostRead read_host(std::string_view text, Steps& steps) {
  steps.add(text.size() + 1);
  std::size_t i = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {};
    for (char c : text.substr(1, close - 1)) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != ':' && c != '.' && c != '%' && c != '-' &&
          c != '_' && c != '~') {
        return {};
      }
    }
    i = close + 1;
  } else {
    while (i < text.size() && is_host_char(text[i])) ++i;
  }
  if (i == text.size()) return {true, false};
  if (text[i] != ':') return {};
  for (std::size_t d = i + 1; d < text.size(); ++d) {
    if (!is_ascii_digit(text[d])) return {};
  }
  return {true, i + 1 < text.size()};
}

// Whether a host reads at url[from] and a path follows it, or a port ends the URL or comes before
// its query or fragment: after the "@" of user info that a path held ("rtsp://corp/admin:pw@cam/live",
// "rtsp://corp/admin:pw@cam:554"), unlike after an "@" of a file name ("img/12:30@2x.png"). Reads no
// further than the host and port, which no "@" is part of: looking at every "@" of a URL costs no
// more than the URL.
bool host_then_path_or_port_at(std::string_view url, std::size_t from, Steps& steps) {
  std::size_t i = from;
  if (i < url.size() && url[i] == '[') {
    ++i;
    while (i < url.size() && (is_ascii_alpha(url[i]) || is_ascii_digit(url[i]) ||
                              std::string_view(":.%-_~").find(url[i]) != npos)) {
      ++i;
    }
    if (i == url.size() || url[i] != ']') {
      steps.add(i - from + 1);
      return false;
    }
    ++i;
  } else {
    while (i < url.size() && is_host_char(url[i])) ++i;
  }
  bool port = false;
  if (i < url.size() && url[i] == ':') {
    std::size_t digit = i + 1;
    while (digit < url.size() && is_ascii_digit(url[digit])) ++digit;
    port = digit > i + 1;
    i = digit;
  }
  steps.add(i - from + 1);
  if (i == url.size() || url[i] == '?' || url[i] == '#') return port;
  return url[i] == '/';
}

// Where the user info of the authority that starts at `start` ends. As URL parsers do, it ends at
// the last "@" before the first "/", "?" or "#" when what follows that "@" reads as a host and
// port. When it does not (an unescaped "/", "?" or "#" in a password cut "user:pa/ss@host" into
// "user:pa"), the user info runs on to the first later "@" after which a host and port read
// whole. A URL whose authority reads as host and port keeps its "@"s of path, query and fragment
// ("http://[::1]:8080/v?email=a@b.c"), unless its path holds ":" and an "@" after it is followed by
// a host and a path or a port: a user name that holds "/" ("rtsp://corp/admin:pw@cam/live") cannot
// be told from such a path, so the user info is then taken to the last such "@" and masked.
UrlUserInfo user_info_end(std::string_view url, std::size_t start, Steps& steps) {
  const std::size_t end = url.size();
  std::size_t authority_end = find_any(url, "/?#", start, end, steps);
  const std::size_t at = find_last(url, '@', start, authority_end, steps);
  const std::size_t host_start = at == npos ? start : at + 1;
  if (read_host(url.substr(host_start, authority_end - host_start), steps).host) {
    if (at == npos) {
      const std::size_t path_end = find_any(url, "?#", authority_end, end, steps);
      const std::size_t colon = find_any(url, ":", authority_end, path_end, steps);
      if (colon < path_end) {
        std::size_t last = npos;
        for (std::size_t a = find_any(url, "@", colon, end, steps); a < end; a = find_any(url, "@", a + 1, end, steps)) {
          if (host_then_path_or_port_at(url, a + 1, steps)) last = a;
        }
        if (last != npos) return {start, last, false, true};
      }
    }
    return {start, at, false, false};
  }
  bool later_at = false;
  for (std::size_t next = find_any(url, "@", authority_end, end, steps); next < end;
       next = find_any(url, "@", authority_end, end, steps)) {
    later_at = true;
    authority_end = find_any(url, "/?#", next + 1, end, steps);
    const std::size_t last = find_last(url, '@', next, authority_end, steps);
    if (read_host(url.substr(last + 1, authority_end - last - 1), steps).host) return {start, last, false, false};
    if (authority_end == end) break;
  }
  // No host reads after any "@": where the secret ends is unknown.
  if (later_at) return {start, npos, true, false};
  return {start, at, false, false};
}

// The first blank or quote in text[b, e), or `e`.
std::size_t find_if_blank_or_quote(std::string_view text, std::size_t b, std::size_t e, Steps& steps) {
  const std::size_t start = b;
  while (b < e && !is_hard_end(text[b])) ++b;
  steps.add(b - start + 1);
  return b;
}

// Marks the fates of a text as the readings below go through it in text order: what they copy is
// shown, what they hide is hidden, and what they pass over is dropped.
class Marks {
 public:
  Marks(Fates& fates, Steps& steps, std::size_t from = 0) : fates_(fates), steps_(steps), pos_(from) {}

  // text[b, e) is hidden by another reading, whatever this one does with it.
  void hide_also(std::size_t b, std::size_t e) {
    if (e > b) raise(fates_, {b, e}, kHidden, steps_);
  }

  // Marks of the same fates for another reading of the text from `from` on.
  Marks reading_from(std::size_t from) const { return Marks(fates_, steps_, from); }

  // text[b, e) is shown as it is.
  void copy(std::size_t b, std::size_t e) {
    drop_to(b);
    pos_ = std::max(pos_, e);
  }

  // text[b, e) is hidden.
  void hide(std::size_t b, std::size_t e) {
    drop_to(b);
    if (e > b) raise(fates_, {b, e}, kHidden, steps_);
    pos_ = std::max(pos_, e);
  }

 private:
  void drop_to(std::size_t b) {
    if (b > pos_) raise(fates_, {pos_, b}, kDropped, steps_);
  }

  Fates& fates_;
  Steps& steps_;
  std::size_t pos_;  // what comes before has been read
};

// The path text[b, e) of a URL or a reference, with the value of every "key=value" parameter whose
// key names a credential and that follows "?", "&", "#" or ";" hidden: "/v.mp4;token=abc" ->
// "/v.mp4;token=***".
void write_path(std::string_view text, std::size_t b, std::size_t e, Marks& w, Steps& steps) {
  std::size_t written = b;
  bool at_parameter = false;
  std::size_t i = b;
  // Each byte is read once, and a key's once more.
  steps.add(2 * (e - b));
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
    steps.add(key_end - i);
    if (key_end == i || key_end == e || text[key_end] != '=' || !is_secret_field_name(text.substr(i, key_end - i))) {
      continue;  // the key's bytes are read once more as text, never again as a key
    }
    std::size_t value_end = key_end + 1;
    while (value_end < e && text[value_end] != '&' && text[value_end] != '#' && !ends_url(text[value_end])) {
      ++value_end;
    }
    steps.add(value_end - key_end);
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
void write_items(std::string_view text, std::size_t b, std::size_t e, Marks& w, Steps& steps) {
  std::size_t item = b;
  for (;;) {
    const std::size_t item_end = find_any(text, "&", item, e, steps);
    const std::size_t equals = find_any(text, "=", item, item_end, steps);
    // A key never holds a blank or a quote: such an "item" is prose that a value known whole ran
    // into, and is hidden whole.
    if (equals < item_end && find_if_blank_or_quote(text, item, equals, steps) < equals) {
      w.hide(item, item_end);
    } else if (equals < item_end) {
      w.copy(item, equals + 1);
      w.hide(equals + 1, item_end);
    } else {
      w.hide(item, item_end);
    }
    if (item_end == e) return;
    w.copy(item_end, item_end + 1);
    item = item_end + 1;
  }
}

// What follows a URL's user info (host, path, query, fragment), or a path with its query and
// fragment: every query and fragment value hidden, and the credential parameters of the path.
void write_rest(std::string_view text, std::size_t b, std::size_t e, Marks& w, Steps& steps) {
  const std::size_t fragment = find_any(text, "#", b, e, steps);
  const std::size_t query = find_any(text, "?", b, fragment, steps);
  write_path(text, b, query, w, steps);
  if (query < fragment) {
    w.copy(query, query + 1);
    write_items(text, query + 1, fragment, w, steps);
  }
  if (fragment < e) {
    w.copy(fragment, fragment + 1);
    write_items(text, fragment + 1, e, w, steps);
  }
}

// User info text[b, at) hidden as "***@", then what follows the "@" up to `e`. An "@" ending user
// info that holds "?" or "#" may be a query's or a fragment's: what follows it is then taken as
// part of that query or fragment.
void write_after_masked_user_info(std::string_view text, std::size_t b, std::size_t at, std::size_t e, Marks& w,
                                  Steps& steps) {
  w.hide(b, at);
  w.copy(at, at + 1);
  if (find_any(text, "?#", b, at, steps) < at) {
    write_items(text, at + 1, e, w, steps);
  } else {
    write_rest(text, at + 1, e, w, steps);
  }
}

// The URL text[b, e) (a scheme and "//", or "//", first): its user info dropped, or hidden when it
// may be part of the path, and every query and fragment value hidden.
// `known` is its user info when already read on a longer stretch.
void write_url(std::string_view text, std::size_t b, std::size_t e, Marks& w, Steps& steps,
               const UrlUserInfo* known = nullptr) {
  const std::string_view url = text.substr(b, e - b);
  const std::size_t after_slashes = url.find("//") + 2;
  steps.add(after_slashes);
  w.copy(b, b + after_slashes);
  const UrlUserInfo user_info = known != nullptr ? *known : user_info_end(url, after_slashes, steps);
  if (user_info.unreadable) {
    w.hide(b + after_slashes, e);
    return;
  }
  if (user_info.masked) {
    write_after_masked_user_info(text, b + after_slashes, b + user_info.end, e, w, steps);
    return;
  }
  write_rest(text, user_info.end == npos ? b + after_slashes : b + user_info.end + 1, e, w, steps);
}

// Where a URL's scheme that ends at the ":" at `colon` starts: its first letter in the run of scheme
// characters before the ":", not before `floor`; npos when the run holds no letter.
std::size_t scheme_start_before(std::string_view text, std::size_t colon, std::size_t floor, Steps& steps) {
  std::size_t start = colon;
  while (start > floor && is_scheme_char(text[start - 1])) --start;
  steps.add(colon - start + 1);
  while (start < colon && !is_ascii_alpha(text[start])) ++start;
  return start < colon ? start : npos;
}

// The length of the URL start at text[b]: a scheme and "://", or "//"; 0 when text[b] starts none.
std::size_t url_prefix_length(std::string_view text, std::size_t b, Steps& steps) {
  if (text.substr(b, 2) == "//") return 2;
  if (b >= text.size() || !is_ascii_alpha(text[b])) return 0;
  std::size_t i = b;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  steps.add(i - b + 1);
  return text.substr(i, 3) == "://" ? i + 3 - b : 0;
}

// A reference to a resource known whole, text[b, e): a URL; user info written without a scheme;
// or a path (a request target, a redirect's relative target) whose every query and fragment value
// is hidden, and which may hold a URL before its query ("/proxy/http://u:pw@h/x").
void write_reference(std::string_view text, std::size_t b, std::size_t e, Marks& w, Steps& steps) {
  std::size_t first = b;
  while (first < e && is_blank(text[first])) ++first;
  steps.add(first - b);
  w.copy(b, first);
  const std::string_view value = text.substr(first, e - first);
  if (url_prefix_length(value, 0, steps) > 0) {
    write_url(text, first, e, w, steps);
    return;
  }
  steps.add(value.size());
  const std::size_t at = schemeless_user_info_end(value);
  if (at != npos) {
    write_after_masked_user_info(text, first, first + at, e, w, steps);
    return;
  }
  const std::size_t query = find_any(text, "?#", first, e, steps);
  const std::size_t marker = text.substr(0, query).find("://", first);
  steps.add((marker == npos ? query : marker) - first + 1);
  if (marker != npos) {
    const std::size_t scheme = scheme_start_before(text, marker, first, steps);
    if (scheme != npos) {
      write_path(text, first, scheme, w, steps);
      write_url(text, scheme, e, w, steps);
      return;
    }
  }
  write_rest(text, first, e, w, steps);
}

// One pass over free text.
class TextScan {
 public:
  TextScan(std::string_view text, const std::vector<Span>& spans, Marks& w, Steps& steps, bool word_start)
      : text_(text), spans_(spans), w_(w), steps_(steps), boundary_(word_start) {}

  // Reads and marks text[from, end of text).
  void run(std::size_t from = 0) {
    const std::size_t n = text_.size();
    std::size_t i = from;
    written_ = from;
    token_checked_ = from;
    // Every turn of this loop moves on by a byte or more.
    steps_.add(n - from);
    while (i < n) {
      const char c = text_[i];
      std::size_t end = npos;
      if (c == ':' || c == '=') end = at_separator(i);
      if (end == npos && boundary_) end = at_word_start(i);
      if (end == npos && c == '/' && text_.substr(i, 2) == "//" && (i == 0 ? boundary_ : may_precede_bare_url(text_[i - 1]))) {
        end = region(i, url_end(i + 2), &TextScan::url_end, [&](std::size_t e) { write_url(text_, i, e, w_, steps_); });
      }
      if (end != npos) {
        i = end;
        after_region();
        continue;
      }
      step(c, i);
      ++i;
    }
    w_.copy(written_, n);
  }

 private:
  // A URL whose scheme ends at this ":", or a key that ends at this ":" or "=": where its stretch
  // ends, or npos.
  std::size_t at_separator(std::size_t i) {
    if (text_[i] == ':' && scheme_start_ != npos && text_.substr(i, 3) == "://") {
      const std::size_t start = scheme_start_;
      return region(start, url_end(i + 3), &TextScan::url_end, [&](std::size_t e) { write_url(text_, start, e, w_, steps_); });
    }
    return at_key(i);
  }

  // A key read back from its separator at `i`: blanks, a closing quote, then its name. When the
  // name names a credential its value is hidden, and a "...Location" header's value is read as a
  // reference. The key is read back only over bytes not yet written, and only as far as a byte
  // that is no blank, quote or name byte: each byte is read back for one separator at most.
  // Returns where a redirect target read as a stretch ends, or npos: a credential's value is hidden
  // by a reading of its own, and the scan goes on through it, so that a quote or a blank of another
  // stretch (a URL's password) never ends that stretch early.
  std::size_t at_key(std::size_t i) {
    const char separator = text_[i];
    std::size_t j = i;
    while (j > written_ && is_inline_blank(text_[j - 1])) --j;
    char quote = 0;
    if (j > written_ && is_quote(text_[j - 1])) {
      quote = text_[j - 1];
      --j;
    }
    const std::size_t name_end = j;
    while (j > written_ && is_name_char(text_[j - 1])) --j;
    steps_.add(i - j + 1);
    const std::size_t name_start = j;
    if (name_end - name_start < kShortestCredentialName) return npos;
    const char before_name = name_start > 0 ? text_[name_start - 1] : '\0';
    if (quote != 0 && before_name != quote) return npos;
    const std::string_view name = text_.substr(name_start, name_end - name_start);
    steps_.add(name.size());
    const bool location = separator == ':' && quote == 0 && ends_with_ignoring_case(name, "location");
    if (!location && !(separator == ':' ? is_secret_label_name(name) : is_secret_field_name(name))) return npos;

    std::size_t value = i + 1;
    while (value < text_.size() && is_inline_blank(text_[value])) ++value;
    steps_.add(value - i);
    if (value == text_.size() || is_line_end(text_[value])) return npos;
    if (is_quote(text_[value])) {
      // A quoted value runs to its closing quote.
      closing_quote_ = text_[value];
      const std::size_t b = value + 1;
      const std::size_t e = quoted_end(b);
      if (location) {
        return region(b, e, &TextScan::quoted_end, [&](std::size_t end) { write_reference(text_, b, end, w_, steps_); });
      }
      hide_value(b, e, contains_ignoring_case(name, "authorization"));
      return npos;
    }
    if (separator == ':' && quote == 0) {
      // A header: its value runs to the end of the line, but for the quote that closes one opened
      // right before its name ("header='Location: /v.mp4 ?tok=x'").
      std::size_t e = line_end(value);
      if (is_quote(before_name) && e > value + 1 && text_[e - 1] == before_name) --e;
      if (!location) {
        hide_value(value, e, contains_ignoring_case(name, "authorization"));
        return npos;
      }
      // A redirect's target is read to the line's end by a reading of its own, and as a URL inside
      // text by this one: text that follows a target without a blank in it is read for its own
      // shapes too. A target inside the stretch of an earlier one on the line is read by that one.
      if (value >= located_to_) {
        Marks whole = w_.reading_from(value);
        write_reference(text_, value, e, whole, steps_);
        located_to_ = e;
      }
      return region(value, url_end(value), &TextScan::url_end,
                    [&](std::size_t end) { write_reference(text_, value, end, w_, steps_); });
    }
    std::size_t e = key_value_end(value);
    const bool authorization = contains_ignoring_case(name, "authorization");
    // An authorization's value is a scheme word and the credential after it.
    if (authorization && e > value && e + 1 < text_.size() && text_[e] == ' ' && !is_blank(text_[e + 1]) &&
        value >= hidden_to_) {
      bool word = true;
      for (std::size_t k = value; k < e && word; ++k) word = is_ascii_alpha(text_[k]);
      steps_.add(e - value);
      if (word) e = key_value_end(e + 1);
    }
    hide_value(value, e, authorization);
    return npos;
  }

  // Hides a credential's value text[b, e); an authorization keeps its scheme word ("Basic ***"): it
  // tells what was sent, not what. A value that begins inside one hidden before is hidden on from
  // where that one ends: values that overlap cost no more than their text.
  void hide_value(std::size_t b, std::size_t e, bool authorization) {
    if (b < hidden_to_) {
      if (e > hidden_to_) {
        w_.hide_also(hidden_to_, e);
        hidden_to_ = e;
      }
      return;
    }
    if (authorization) {
      const std::size_t blank = find_any(text_, " ", b, e, steps_);
      if (blank > b && blank < e) b = blank + 1;
    }
    w_.hide_also(b, e);
    hidden_to_ = std::max(hidden_to_, e);
  }

  // A path, or user info without a scheme, that starts a word here: where it ends, or npos.
  std::size_t at_word_start(std::size_t i) {
    if (text_[i] == '/' && text_.substr(i, 2) != "//") {
      return region(i, url_end(i), &TextScan::url_end, [&](std::size_t e) { write_reference(text_, i, e, w_, steps_); });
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
    steps_.add(token_end - i + 1);
    token_checked_ = token_end;
    if (token_end > i && is_closing_punctuation(text_[token_end - 1]) &&
        (token_end == text_.size() || is_blank(text_[token_end]))) {
      --token_end;  // "user:pw@host/v: refused"
    }
    if (first == npos || text_[first] != ':' || text_.substr(first + 1, 2) == "//" || last_at == npos ||
        last_at < first) {
      return npos;
    }
    const std::size_t at = last_at - i;
    return region(i, token_end, &TextScan::url_end,
                  [&](std::size_t e) { write_after_masked_user_info(text_, i, i + at, e, w_, steps_); });
  }

  // Marks the text before `start` as shown, then the stretch [start, end) by `write`, first
  // carried past every known stretch that it would end inside (a password holding a quote or a
  // blank) by `end_from`. Returns where the stretch ends.
  template <typename Write>
  std::size_t region(std::size_t start, std::size_t end, std::size_t (TextScan::*end_from)(std::size_t),
                     Write write) {
    for (;;) {
      while (span_ < spans_.size() && spans_[span_].end <= end) {
        steps_.add(1);
        ++span_;
      }
      if (span_ == spans_.size() || spans_[span_].begin >= end) break;
      end = (this->*end_from)(spans_[span_].end);
    }
    if (end_from == &TextScan::url_end) end = before_unopened_parens(start, end);
    w_.copy(written_, start);
    write(end);
    written_ = end;
    return end;
  }

  // A URL or path inside text does not take the ")" that closes a "(" before it ("Input file #0
  // (http://h/v.mp4#t=x):"): the ")"s that end the stretch [start, end) end it before them while it
  // holds more ")" than "(", but for those inside a known stretch. Returns the new end.
  std::size_t before_unopened_parens(std::size_t start, std::size_t end) {
    if (end == start || text_[end - 1] != ')') return end;
    std::ptrdiff_t balance = 0;
    for (std::size_t k = start; k < end; ++k) balance += text_[k] == '(' ? 1 : text_[k] == ')' ? -1 : 0;
    steps_.add(end - start);
    // Known stretches before span_ end at `end` at the latest.
    const std::size_t floor = std::max(start, span_ > 0 ? spans_[span_ - 1].end : 0);
    while (end > floor && text_[end - 1] == ')' && balance < 0) {
      --end;
      ++balance;
    }
    return end;
  }

  // Where a URL or path that goes on at `from` ends: at a blank, at a ":", ",", "." or ";" before a
  // blank or the text's end, or at a character that URLs never hold unescaped, unless an "@"
  // follows before the next blank; a soft end (is_soft_end) does not end a URL whose query or
  // fragment has begun, or begins before the next blank.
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
      steps_.add(token_end_ - from + 1);
    }
    bool in_query = false;
    for (;;) {
      const std::size_t start = from;
      while (from < token_end_ && !ends_url(text_[from])) {
        if (from + 1 == token_end_ && is_closing_punctuation(text_[from])) {
          steps_.add(from - start + 1);
          return from;
        }
        in_query = in_query || text_[from] == '?' || text_[from] == '#';
        ++from;
      }
      steps_.add(from - start + 1);
      if (from == token_end_) return from;
      if (last_at_ != npos && last_at_ > from) {
        from = find_any(text_, "@", from, token_end_, steps_) + 1;
      } else if (is_soft_end(text_[from]) && (in_query || (last_mark_ != npos && last_mark_ > from))) {
        ++from;
      } else {
        return from;
      }
    }
  }

  // Where the line that goes on at `from` ends. The ends below are each the first byte at or after
  // `from` of a kind: the last one found is kept, and serves every `from` before it that lies after
  // where its search began, so that stretches that overlap cost no more than their text.
  std::size_t line_end(std::size_t from) {
    return cached_end(line_, from, [this](std::size_t b) { return find_any(text_, "\r\n", b, text_.size(), steps_); });
  }

  // Where a quoted value that goes on at `from` ends: at its closing quote, or at the line's end.
  std::size_t quoted_end(std::size_t from) {
    return cached_end(closing_quote_ == '"' ? double_quoted_ : single_quoted_, from, [this](std::size_t b) {
      return find_any(text_, std::string_view(&closing_quote_, 1), b, line_end(b), steps_);
    });
  }

  // Where a key's unquoted value that goes on at `from` ends: at a blank, a quote, "<", ">", "`" or
  // "&", or at a ":", ",", "." or ";" before a blank or the text's end.
  std::size_t key_value_end(std::size_t from) {
    return cached_end(value_, from, [this](std::size_t b) {
      const std::size_t start = b;
      while (b < text_.size() && !is_hard_end(text_[b]) && text_[b] != '&' &&
             !(is_closing_punctuation(text_[b]) && (b + 1 == text_.size() || is_blank(text_[b + 1])))) {
        ++b;
      }
      steps_.add(b - start + 1);
      return b;
    });
  }

  // The last search for an end: from where it began, and what it found.
  struct FoundEnd {
    std::size_t from = npos;
    std::size_t end = npos;
  };

  template <typename Find>
  std::size_t cached_end(FoundEnd& found, std::size_t from, Find find) {
    if (found.from != npos && from >= found.from && from <= found.end) return found.end;
    found = {from, find(from)};
    return found.end;
  }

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
    boundary_ = is_word_boundary(c);
  }

  void after_region() {
    in_scheme_run_ = false;
    scheme_start_ = npos;
    boundary_ = is_word_boundary(text_[written_ - 1]);
  }

  std::string_view text_;
  const std::vector<Span>& spans_;
  Marks& w_;
  Steps& steps_;
  std::size_t written_ = 0;  // text before this has been marked
  std::size_t span_ = 0;     // the first known stretch that may reach past the stretches read
  bool boundary_;            // a word may start at the current byte
  // The run of scheme characters that ends at the current byte, and its first letter.
  bool in_scheme_run_ = false;
  std::size_t scheme_start_ = npos;
  // The token that the last URL end was looked for in.
  std::size_t token_from_ = 0;
  std::size_t token_end_ = 0;
  std::size_t last_at_ = npos;
  std::size_t last_mark_ = npos;
  // Tokens before this were looked at for user info without a scheme.
  std::size_t token_checked_ = 0;
  // The quote that ends the quoted value being read.
  char closing_quote_ = '"';
  FoundEnd line_;
  FoundEnd double_quoted_;
  FoundEnd single_quoted_;
  FoundEnd value_;
  // Where the last redirect target read to its line's end ends.
  std::size_t located_to_ = 0;
  // Where the last credential's value hidden ends.
  std::size_t hidden_to_ = 0;
};

}  // namespace

UrlUserInfo read_url_user_info(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == npos) return {};
  Steps unused;
  return user_info_end(url, slashes + 2, unused);
}

bool starts_with_url(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  Steps unused;
  return url_prefix_length(text, first, unused) > 0;
}

std::size_t schemeless_user_info_end(std::string_view text) {
  Steps unused;
  const std::size_t first = find_any(text, ":/?#", 0, text.size(), unused);
  if (first == text.size() || text[first] != ':' || text.substr(first + 1, 2) == "//") return npos;
  const std::size_t at = text.rfind('@');
  return at != npos && at > first ? at : npos;
}

bool may_end_inside(std::string_view text, Span span, Steps& steps) {
  steps.add(span.end - span.begin);
  for (std::size_t i = span.begin + 1; i < span.end; ++i) {
    if (ends_url(text[i]) || (is_closing_punctuation(text[i]) && (i + 1 == text.size() || is_blank(text[i + 1])))) {
      return true;
    }
  }
  return false;
}

void raise(Fates& fates, Span span, Fate fate, Steps& steps) {
  steps.add(span.end - span.begin);
  for (std::size_t i = span.begin; i < span.end; ++i) fates[i] = std::max<unsigned char>(fates[i], fate);
}

void render(std::string_view text, const Fates& fates, std::string& out, Steps& steps) {
  steps.add(text.size());
  const std::size_t first = fates.find_first_not_of(kShown);
  if (first == Fates::npos) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + text.size());
  out.append(text.substr(0, first));
  std::size_t i = first;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && fates[run] == kShown) ++run;
    out.append(text.substr(i, run - i));
    if (run == text.size()) return;
    bool hidden = false;
    i = run;
    for (; i < text.size() && fates[i] != kShown; ++i) {
      if (fates[i] == kHidden) hidden = true;
    }
    if (hidden) out += "***";
  }
}

void mark(std::string_view text, const std::vector<Span>& known, Reading reading, Fates& fates, Steps& steps) {
  Marks w(fates, steps);
  if (reading == Reading::kResource) {
    write_reference(text, 0, text.size(), w, steps);
    return;
  }
  if (reading == Reading::kWholeUrl && starts_with_url(text)) {
    std::size_t first = 0;
    while (is_blank(text[first])) ++first;
    steps.add(first + 1);
    w.copy(0, first);
    // The user info is read on the whole value, and a query or fragment that begins before any
    // blank or quote after it runs to the value's end: a password or a value may hold them. A
    // path that a blank or a quote ends first ends the URL, and the rest is text.
    const std::size_t n = text.size();
    const std::string_view url = text.substr(first);
    const std::size_t after_slashes = url.find("//") + 2;
    const UrlUserInfo user_info = user_info_end(url, after_slashes, steps);
    const std::size_t rest =
        user_info.end == npos || user_info.unreadable || user_info.masked ? first + after_slashes : first + user_info.end + 1;
    const std::size_t path_end = find_if_blank_or_quote(text, rest, n, steps);
    if (user_info.unreadable || user_info.masked || find_any(text, "?#", rest, n, steps) <= path_end) {
      write_url(text, first, n, w, steps, &user_info);
      return;
    }
    write_url(text, first, path_end, w, steps, &user_info);
    TextScan(text, known, w, steps, true).run(path_end);
    return;
  }
  TextScan(text, known, w, steps, true).run();
}

}  // namespace quorvane_protocol::redaction::scanner
