#include "quorvane_protocol/redaction/redactor.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quorvane_protocol/redaction/scanner.h"

namespace quorvane_protocol::redaction {

namespace {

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
// URL: this library's (scanner::read_url_user_info, which the redaction of URLs follows; when it
// cannot tell, the user info runs to the last "@") and ffmpeg's own, by which it sends the
// password (the user info ends at the last "@" before the first "/", "?" or "#").
void add_url_secrets(std::vector<std::string>& secrets, std::string_view url) {
  if (url.find("//") == std::string_view::npos) {
    // User info written without a scheme ("user:pw@10.0.0.7/v"), read as it is shown: to the last
    // "@".
    const std::size_t at = scanner::schemeless_user_info_end(url);
    if (at != std::string_view::npos) {
      add_user_info(secrets, url.substr(0, at));
      add_query_and_fragment_values(secrets, url.substr(at + 1));
      return;
    }
    add_query_and_fragment_values(secrets, url);
    return;
  }
  const scanner::UrlUserInfo ours = scanner::read_url_user_info(url);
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


std::string redacted(std::string_view text, scanner::Reading reading) {
  std::string out;
  out.reserve(text.size());
  scanner::redact(text, {}, reading, out);
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) { return redacted(text, scanner::Reading::kText); }

std::string redact_value(std::string_view value) { return redacted(value, scanner::Reading::kWholeUrl); }

std::string redact_reference(std::string_view reference) { return redacted(reference, scanner::Reading::kResource); }

Redactor::Redactor(std::string_view input, std::string_view credential) : input_(input) {
  std::vector<std::string> found;
  add_secret(found, credential);
  add_url_secrets(found, input);
  std::erase_if(found, [](const std::string& secret) { return secret.size() < kShortestFreeTextSecret; });
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // Thousands of short query values may have gone.
  found.shrink_to_fit();
  secrets_ = std::move(found);
  finder_ = SecretFinder(secrets_);
  if (!input_.empty()) {
    redacted_input_.reserve(input_.size());
    scanner::redact(input_, finder_.find(input_), scanner::Reading::kResource, redacted_input_);
  }
}

std::size_t Redactor::memory_bytes() const noexcept {
  std::size_t bytes = sizeof(*this) + input_.capacity() + redacted_input_.capacity() +
                      secrets_.capacity() * sizeof(std::string) + finder_.memory_bytes();
  for (const std::string& secret : secrets_) bytes += secret.capacity();
  return bytes;
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  const auto redact_segment = [&](std::string_view segment) {
    scanner::redact(segment, finder_.find(segment), scanner::Reading::kText, out);
  };
  if (input_.empty()) {
    redact_segment(text);
    return out;
  }
  // The input is shown as its own redacted form wherever it occurs whole, and the rest is read
  // between its occurrences. memmem runs in linear time, as a naive search would not for an input
  // of many repeats.
  std::size_t from = 0;
  while (text.size() - from >= input_.size()) {
    const void* found = ::memmem(text.data() + from, text.size() - from, input_.data(), input_.size());
    if (found == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    redact_segment(text.substr(from, at - from));
    out += redacted_input_;
    from = at + input_.size();
  }
  redact_segment(text.substr(from));
  return out;
}

}  // namespace quorvane_protocol::redaction
