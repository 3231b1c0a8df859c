#include "quorvane_protocol/utils/ffmpeg.h"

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

std::string redact_child_output(std::string_view text, std::string_view input_url) {
  if (input_url.empty()) return redact_urls(text);
  // The input is replaced whole and the scan runs only between its occurrences: its password or
  // token may hold characters that end a URL for the scan, which would then see only a part of it.
  const std::string redacted_input = runtime::redact_whole_url(input_url);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(input_url); at != std::string_view::npos; at = text.find(input_url, from)) {
    out += redact_urls(text.substr(from, at - from));
    out += redacted_input;
    from = at + input_url.size();
  }
  out += redact_urls(text.substr(from));
  return out;
}

}  // namespace quorvane_protocol::utils
