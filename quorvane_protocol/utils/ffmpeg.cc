#include "quorvane_protocol/utils/ffmpeg.h"

#include <algorithm>
#include <cstdint>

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

// Every "scheme://..." run of `text` through redact_url.
std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  for (;;) {
    const size_t marker = text.find("://", search);
    if (marker == std::string_view::npos) break;
    size_t start = marker;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    // A scheme begins with a letter: skip digits or signs in front of it ("1http://" is "http://").
    while (start < marker && !is_alpha(text[start])) ++start;
    size_t end = marker + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (start == marker) {
      search = marker + 3;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += runtime::redact_url(text.substr(start, end - start));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Adds `secret` and, when it differs, its percent-decoded form. The empty text is no secret.
void add_secret(std::vector<std::string>& secrets, std::string_view secret) {
  if (secret.empty()) return;
  secrets.emplace_back(secret);
  std::string decoded = percent_decoded(secret);
  if (!decoded.empty() && decoded != secret) secrets.push_back(std::move(decoded));
}

// The secrets a URL carries: the password of its user info with the Basic authorisation token made
// of it, and every value of its query and fragment.
// An "@", "?" or "#" may stand unescaped inside a password, so every reading of the URL is taken:
// each "@" may end the user info, each "?" may start the query and each "#" the fragment.
void add_url_secrets(std::vector<std::string>& secrets, std::string_view url) {
  const size_t marker = url.find("://");
  if (marker == std::string_view::npos) return;
  const std::string_view rest = url.substr(marker + 3);
  for (size_t at = rest.find('@'); at != std::string_view::npos; at = rest.find('@', at + 1)) {
    const std::string_view user_info = rest.substr(0, at);
    const size_t colon = user_info.find(':');
    if (colon == std::string_view::npos) continue;
    add_secret(secrets, user_info.substr(colon + 1));
    // What HTTP sends after "Authorization: Basic ", and ffmpeg prints at its debug level.
    secrets.push_back(base64(percent_decoded(user_info)));
    secrets.push_back(base64(user_info));
  }
  for (size_t start = rest.find_first_of("?#"); start != std::string_view::npos;
       start = rest.find_first_of("?#", start + 1)) {
    // A query ends at its fragment; a fragment runs to the end.
    const size_t end = rest[start] == '?' ? std::min(rest.find('#', start + 1), rest.size()) : rest.size();
    const std::string_view items = rest.substr(start + 1, end - start - 1);
    size_t item_start = 0;
    for (;;) {
      const size_t item_end = std::min(items.find('&', item_start), items.size());
      const std::string_view item = items.substr(item_start, item_end - item_start);
      const size_t equals = item.find('=');
      // A bare item ("?SECRET", "#SECRET") may itself be the credential.
      add_secret(secrets, equals == std::string_view::npos ? item : item.substr(equals + 1));
      if (item_end == items.size()) break;
      item_start = item_end + 1;
    }
  }
}

// `text` with every occurrence of any of `secrets` (longest first, so a secret inside a longer one
// never leaves the longer one's rest behind) replaced by kRedactedQueryValue.
std::string replace_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string* match = nullptr;
    for (const std::string& secret : secrets) {
      if (text.compare(i, secret.size(), secret) == 0) {
        match = &secret;
        break;
      }
    }
    if (match != nullptr) {
      out += runtime::kRedactedQueryValue;
      i += match->size();
    } else {
      out += text[i++];
    }
  }
  return out;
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
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  secrets_ = std::move(found);
  // The input's own redacted form loses what this redactor knows to be secret too, whatever shape
  // of URL the general redaction reads differently.
  if (!input_url_.empty()) redacted_input_ = replace_secrets(runtime::redact_whole_url(input_url_), secrets_);
}

std::string ChildOutputRedactor::operator()(std::string_view text) const {
  // Secrets first, then URLs: a secret that holds a blank or a quote would end a URL early for the
  // scan, which would then leave its rest behind.
  const auto redact_segment = [this](std::string_view segment, std::string& out) {
    out += redact_urls(replace_secrets(segment, secrets_));
  };
  std::string out;
  out.reserve(text.size());
  if (input_url_.empty()) {
    redact_segment(text, out);
    return out;
  }
  // The input is replaced whole and the rest is worked on between its occurrences.
  size_t from = 0;
  for (size_t at = text.find(input_url_); at != std::string_view::npos; at = text.find(input_url_, from)) {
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
