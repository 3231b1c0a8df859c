/*
 * Renders outside text so that it stays on one line. escape_control_characters keeps printable
 * ASCII and well-formed UTF-8, and turns line-breaking or malformed units into backslash escapes.
 * printable_outside_text redacts, escapes, then cuts. escape_quoted_text escapes only the
 * occurrences of a quoted text, found by a linear Knuth-Morris-Pratt search.
 */
#include "quorvane_protocol/runtime/outside_text.h"

#include <cstdint>
#include <vector>

#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/runtime/stderr_capture.h"
#include "quorvane_protocol/runtime/utf8.h"

namespace quorvane_protocol::runtime {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  // High nibble first, so byte 0x1b gives "\x1b".
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0xF];
}

// The code point of a well-formed 2- or 3-byte character; only those can be C1 controls or line
// separators.
std::uint32_t code_point_of(std::string_view character) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(character[i])); };
  // Example: U+0085 is encoded C2 85, which gives (0x02 << 6) | 0x05 = 0x85.
  if (character.size() == 2) return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  if (character.size() == 3) return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  // Any other length gets a code point outside both line-breaking ranges, so 4-byte characters are
  // kept as they are.
  return 0x10000;
}

bool is_line_breaking(std::uint32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // The remaining ASCII bytes are C0 controls and DEL (0x7F).
    if (byte < 0x80) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_byte_escape(out, byte);
      }
      ++i;
      continue;
    }
    std::size_t invalid = 0;
    const std::size_t length = utf8_character_length(text.substr(i), &invalid);
    // No well-formed character starts here, so each of the `invalid` bytes reported is escaped on
    // its own.
    if (length == 0) {
      for (std::size_t j = 0; j < invalid; ++j) append_byte_escape(out, static_cast<unsigned char>(text[i + j]));
      i += invalid;
      continue;
    }
    const std::string_view character = text.substr(i, length);
    if (const std::uint32_t code_point = code_point_of(character); is_line_breaking(code_point)) {
      append_code_point_escape(out, code_point);
    } else {
      out += character;
    }
    i += length;
  }
  return out;
}

std::string printable_outside_text(std::string_view text) {
  std::string shown = escape_control_characters(redaction::redact_text(text));
  // The cut comes after escaping, so the escapes count toward the limit. Redaction runs first, so
  // it sees the text before escaping.
  shown.resize(utf8_cut_length(shown, kMaxCapturedLineBytes));
  return shown;
}

std::string escape_quoted_text(std::string_view text, std::string_view quoted) {
  const std::string escaped = escape_control_characters(quoted);
  // Nothing would change, so the search is skipped.
  if (quoted.empty() || escaped == quoted) return std::string(text);
  // Knuth-Morris-Pratt: both texts come from outside, and a plain search takes time of the product
  // of their lengths on a text made to match long prefixes of the quoted one.
  std::vector<std::size_t> border(quoted.size(), 0);
  for (std::size_t i = 1, k = 0; i < quoted.size(); ++i) {
    while (k > 0 && quoted[i] != quoted[k]) k = border[k - 1];
    if (quoted[i] == quoted[k]) ++k;
    // border[i] is the length of the longest proper prefix of quoted[0..i] that is also its
    // suffix. For "aab" the table is 0, 1, 0.
    border[i] = k;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[0, copied) is in `out`
  for (std::size_t i = 0, matched = 0; i < text.size(); ++i) {
    while (matched > 0 && text[i] != quoted[matched]) matched = border[matched - 1];
    if (text[i] == quoted[matched]) ++matched;
    if (matched == quoted.size()) {
      // With a 3-byte quoted text matched at i = 5, start is 3.
      const std::size_t start = i + 1 - quoted.size();
      out.append(text.substr(copied, start - copied));
      out += escaped;
      copied = i + 1;
      // Occurrences do not overlap: the next one starts after this one.
      matched = 0;
    }
  }
  // Copies whatever follows the last occurrence, or the whole text when none was found.
  out.append(text.substr(copied));
  return out;
}

}  // namespace quorvane_protocol::runtime
