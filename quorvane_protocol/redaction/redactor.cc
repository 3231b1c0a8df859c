#include "quorvane_protocol/redaction/redactor.h"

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
void add_secret(std::vector<KnownString>& known, std::string_view secret, Where where) {
  if (secret.empty()) return;
  known.push_back({std::string(secret), where});
  std::string decoded = percent_decoded(secret);
  if (!decoded.empty() && decoded != secret) known.push_back({std::move(decoded), where});
}

// Adds each value of the query and of the fragment of `rest` (what follows a URL's user info, or
// a path); a bare item ("?SECRET", "#SECRET") may itself be the credential.
void add_query_and_fragment_values(std::vector<KnownString>& known, std::string_view rest) {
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
      add_secret(known, equals == std::string_view::npos ? item : item.substr(equals + 1), Where::kAsValue);
      if (item_end == items.size()) break;
      item_start = item_end + 1;
    }
  }
}

// Adds the password of `user_info` and the Basic authorisation tokens HTTP makes of it.
void add_user_info(std::vector<KnownString>& known, std::string_view user_info) {
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return;
  add_secret(known, user_info.substr(colon + 1), Where::kAsToken);
  // What HTTP sends after "Authorization: Basic ", and ffmpeg prints at its debug level.
  known.push_back({base64(percent_decoded(user_info)), Where::kAsToken});
  known.push_back({base64(user_info), Where::kAsToken});
}

// The secrets a URL carries: the password of its user info with the Basic authorisation token made
// of it, and every value of its query and fragment. Two readings are taken, each linear in the
// URL: this library's (scanner::read_url_user_info, which the redaction of URLs follows; when it
// cannot tell, the user info runs to the last "@") and ffmpeg's own, by which it sends the
// password (the user info ends at the last "@" before the first "/", "?" or "#").
void add_url_secrets(std::vector<KnownString>& known, std::string_view url) {
  if (url.find("//") == std::string_view::npos) {
    // User info written without a scheme ("user:pw@10.0.0.7/v"), read as it is shown: to the last
    // "@".
    const std::size_t at = scanner::schemeless_user_info_end(url);
    if (at != std::string_view::npos) {
      add_user_info(known, url.substr(0, at));
      add_query_and_fragment_values(known, url.substr(at + 1));
      return;
    }
    add_query_and_fragment_values(known, url);
    return;
  }
  const scanner::UrlUserInfo ours = scanner::read_url_user_info(url);
  std::size_t rest = ours.begin;
  std::size_t at = ours.end;
  if (ours.unreadable) at = url.rfind('@');
  if (at != std::string_view::npos && at >= ours.begin) {
    add_user_info(known, url.substr(ours.begin, at - ours.begin));
    rest = at + 1;
  }
  add_query_and_fragment_values(known, url.substr(rest));

  const std::size_t authority_end = std::min(url.find_first_of("/?#", ours.begin), url.size());
  const std::size_t ffmpeg_at = url.substr(0, authority_end).rfind('@');
  if (ffmpeg_at != std::string_view::npos && ffmpeg_at >= ours.begin) {
    add_user_info(known, url.substr(ours.begin, ffmpeg_at - ours.begin));
  }
  add_query_and_fragment_values(known, url.substr(authority_end));
}

// `text` with each "%XX" escape decoded, and for each byte of the decoded text where it begins in
// `text`; empty when `text` holds no escape.
struct DecodedView {
  std::string text;
  std::vector<std::size_t> origin;
};
DecodedView percent_decoded_view(std::string_view text, Steps& steps) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  DecodedView view;
  steps.add(text.size());
  std::size_t first = 0;
  while ((first = text.find('%', first)) != std::string_view::npos &&
         !(first + 2 < text.size() && hex(text[first + 1]) && hex(text[first + 2]))) {
    ++first;
  }
  if (first == std::string_view::npos) return view;
  const std::string decoded = percent_decoded(text);
  view.text = decoded;
  view.origin.reserve(decoded.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    view.origin.push_back(i);
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) i += 2;
  }
  view.origin.push_back(text.size());
  steps.add(text.size());
  return view;
}

// The stretches of two lists (each in order), joined where they overlap.
std::vector<Span> joined(const std::vector<Span>& a, const std::vector<Span>& b, Steps& steps) {
  std::vector<Span> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    steps.add(1);
    const Span next = j == b.size() || (i < a.size() && a[i].begin <= b[j].begin) ? a[i++] : b[j++];
    if (!out.empty() && next.begin < out.back().end) {
      out.back().end = std::max(out.back().end, next.end);
    } else {
      out.push_back(next);
    }
  }
  return out;
}

std::string redacted(std::string_view text, scanner::Reading reading, Steps& steps) {
  scanner::Fates fates(text.size(), scanner::kShown);
  scanner::mark(text, {}, reading, fates, steps);
  std::string out;
  scanner::render(text, fates, out, steps);
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  Steps steps;
  return redacted(text, scanner::Reading::kText, steps);
}

std::string redact_value(std::string_view value) {
  Steps steps;
  return redacted(value, scanner::Reading::kWholeUrl, steps);
}

std::string redact_reference(std::string_view reference) {
  Steps steps;
  return redacted(reference, scanner::Reading::kResource, steps);
}

Redactor::Redactor(std::string_view input, std::string_view credential) : input_(input) {
  std::vector<KnownString> known;
  add_secret(known, credential, Where::kAsToken);
  add_url_secrets(known, input);
  std::erase_if(known, [](const KnownString& secret) { return secret.text.size() < kShortestFreeTextSecret; });
  for (const KnownString& secret : known) secrets_.push_back(secret.text);
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
  // Thousands of short query values may have gone.
  secrets_.shrink_to_fit();
  finder_ = SecretFinder(std::move(known));
  if (input_.empty()) return;

  Steps unused;
  input_fates_.assign(input_.size(), scanner::kShown);
  scanner::mark(input_, {}, scanner::Reading::kResource, input_fates_, unused);
  for (const Span& span : finder_.find(input_, unused)) scanner::raise(input_fates_, span, scanner::kHidden, unused);
  // An occurrence changes what is shown when it hides something, or when a shape that reaches it
  // would end inside it.
  const bool hides = input_fates_.find_first_not_of(scanner::kShown) != scanner::Fates::npos;
  const bool ends_shapes = std::any_of(input_.begin(), input_.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || std::string_view("\"'<>`{}|\\^").find(c) != std::string_view::npos;
  });
  if (!hides && !ends_shapes) {
    input_fates_.clear();
    input_fates_.shrink_to_fit();
    return;
  }
  input_borders_.assign(input_.size(), 0);
  for (std::size_t i = 1; i < input_.size(); ++i) {
    std::uint32_t k = input_borders_[i - 1];
    while (k > 0 && input_[i] != input_[k]) k = input_borders_[k - 1];
    if (input_[i] == input_[k]) ++k;
    input_borders_[i] = k;
  }
}

std::size_t Redactor::memory_bytes() const noexcept {
  std::size_t bytes = sizeof(*this) + input_.capacity() + input_fates_.capacity() +
                      input_borders_.capacity() * sizeof(std::uint32_t) +
                      secrets_.capacity() * sizeof(std::string) + finder_.memory_bytes();
  for (const std::string& secret : secrets_) bytes += secret.capacity();
  return bytes;
}

std::vector<Span> Redactor::input_occurrences(std::string_view text, Steps& steps) const {
  std::vector<Span> found;
  if (input_borders_.empty()) return found;
  const std::size_t m = input_.size();
  std::size_t k = 0;
  // Each byte is looked at once, and once more for each step back along the borders.
  steps.add(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (k == 0) {
      // Nothing matched yet: on to the next byte that may start an occurrence.
      while (i < text.size() && text[i] != input_[0]) ++i;
      if (i == text.size()) break;
    }
    while (k > 0 && text[i] != input_[k]) {
      steps.add(1);
      k = input_borders_[k - 1];
    }
    if (text[i] == input_[k]) ++k;
    if (k == m) {
      found.push_back({i + 1 - m, i + 1});
      k = input_borders_[k - 1];
    }
  }
  return found;
}

scanner::Fates Redactor::fates_of(std::string_view text, scanner::Reading reading, Steps& steps) const {
  scanner::Fates fates(text.size(), scanner::kShown);
  // What the shapes alone hide: knowing more never hides less.
  scanner::mark(text, {}, reading, fates, steps);
  const std::vector<Span> known = finder_.find(text, steps);
  const std::vector<Span> occurrences = input_occurrences(text, steps);
  if (!known.empty() || !occurrences.empty()) {
    // The shapes read again, none ending inside a known stretch (when one could), then the known
    // stretches.
    const std::vector<Span> stretches = joined(known, occurrences, steps);
    if (std::any_of(stretches.begin(), stretches.end(),
                    [&](const Span& span) { return scanner::may_end_inside(text, span, steps); })) {
      scanner::mark(text, stretches, reading, fates, steps);
    }
    for (const Span& span : known) scanner::raise(fates, span, scanner::kHidden, steps);
    // Occurrences that overlap one already applied are left to the readings above: a text holds
    // them only where the input repeats itself.
    std::size_t applied_end = 0;
    for (const Span& occurrence : occurrences) {
      if (occurrence.begin < applied_end) continue;
      steps.add(input_fates_.size());
      for (std::size_t i = 0; i < input_fates_.size(); ++i) {
        unsigned char& fate = fates[occurrence.begin + i];
        fate = std::max(fate, input_fates_[i]);
      }
      applied_end = occurrence.end;
    }
  }
  return fates;
}

std::string Redactor::redact(std::string_view text, scanner::Reading reading, Steps& steps) const {
  scanner::Fates fates = fates_of(text, reading, steps);
  // A percent-encoded copy of a URL (quoted as another's query value, say) is read decoded, where
  // its shapes and known secrets stand as in a plain copy; what the decoded reading hides is hidden
  // here with the escapes it spans (a dropped user info too: a part of an escape left would read
  // as another).
  const DecodedView decoded = percent_decoded_view(text, steps);
  if (!decoded.text.empty()) {
    const scanner::Fates decoded_fates = fates_of(decoded.text, reading, steps);
    steps.add(text.size());
    for (std::size_t k = 0; k < decoded_fates.size(); ++k) {
      if (decoded_fates[k] == scanner::kShown) continue;
      for (std::size_t i = decoded.origin[k]; i < decoded.origin[k + 1]; ++i) {
        fates[i] = std::max<unsigned char>(fates[i], scanner::kHidden);
      }
    }
  }
  std::string out;
  scanner::render(text, fates, out, steps);
  return out;
}

std::string Redactor::operator()(std::string_view text) const {
  Steps steps;
  return redact(text, scanner::Reading::kText, steps);
}

std::string Redactor::reference(std::string_view reference) const {
  Steps steps;
  return redact(reference, scanner::Reading::kResource, steps);
}

}  // namespace quorvane_protocol::redaction
