// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// UTF-8 text for records. The record library refuses to serialize a record whose `string` field
// holds bytes that are not well-formed UTF-8, so every text that the runner takes from outside (a
// child's output, an error's message, a URL, the platform) and puts into a record goes through
// these first: invalid bytes become U+FFFD, and a cut never splits a character.
//
// Free functions without state; safe from any thread. Each examines every byte once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane_protocol::runtime {

// U+FFFD, the replacement character, as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What the first byte of a UTF-8 character of two to four bytes asks of the bytes after it.
struct Utf8Lead {
  std::size_t continuations = 0;  // 1 to 3
  // The range of the second byte: narrower after the leads that would otherwise allow overlong
  // forms, surrogates or code points past U+10FFFF. The others lie in 0x80..0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// What `lead` asks of the bytes after it, or false (and `*out` untouched) when it starts no
// well-formed character of two bytes or more: ASCII, a continuation byte, or a byte that never
// appears in UTF-8.
inline bool utf8_lead(unsigned char lead, Utf8Lead* out) noexcept {
  Utf8Lead found;
  if (lead >= 0xC2 && lead <= 0xDF) {
    found.continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    found.continuations = 2;
    if (lead == 0xE0) found.low = 0xA0;
    if (lead == 0xED) found.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    found.continuations = 3;
    if (lead == 0xF0) found.low = 0x90;
    if (lead == 0xF4) found.high = 0x8F;
  } else {
    return false;
  }
  *out = found;
  return true;
}

// Checks that a text fed in pieces is well-formed UTF-8 (as utf8_character_length() judges a
// character); a character may span two pieces. Not safe to share between threads; cheap to make.
class Utf8Validator {
 public:
  // Feeds the next piece; false once the text is known to be invalid.
  bool feed(const std::uint8_t* at, std::size_t size) noexcept {
    const std::uint8_t* const end = at + size;
    while (at < end) {
      if (due_ == 0) {
        // Plain ASCII, eight bytes at a time.
        while (end - at >= 8) {
          std::uint64_t word;
          std::memcpy(&word, at, sizeof word);
          if ((word & 0x8080808080808080ULL) != 0) break;
          at += 8;
        }
        if (at == end) break;
        const std::uint8_t lead = *at++;
        if (lead < 0x80) continue;
        Utf8Lead asks;
        if (!utf8_lead(lead, &asks)) return false;
        due_ = asks.continuations;
        low_ = asks.low;
        high_ = asks.high;
        continue;
      }
      const std::uint8_t next = *at++;
      if (next < low_ || next > high_) return false;
      low_ = 0x80;
      high_ = 0xBF;
      --due_;
    }
    return true;
  }

  // Whether the text fed so far ends on a whole character.
  bool complete() const noexcept { return due_ == 0; }

 private:
  std::size_t due_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
};

// The length of the well-formed UTF-8 character at the start of `text` (1 to 4), or 0 when the
// bytes there do not start one (no overlong forms, surrogates or code points past U+10FFFF; a
// character cut short by the end of `text` is not well-formed). With 0, `*invalid` (when given)
// gets how many bytes one U+FFFD replaces: the maximal prefix of a character that could have been
// well-formed, at least 1. `text` must not be empty.
std::size_t utf8_character_length(std::string_view text, std::size_t* invalid = nullptr);

// True when the whole of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each invalid sequence replaced by one U+FFFD (as decoders that follow the Unicode
// standard's practice do); `text` itself when it is valid.
std::string to_valid_utf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a character
// (a lead byte and its continuation bytes stay together; stray continuation bytes count as their
// own). Its length is `text.size()` when the text is short enough.
std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes);

// to_valid_utf8() of the prefix of `text` that utf8_cut_length() keeps: valid UTF-8 of at most
// `max_bytes` bytes (a replaced byte may take three, so the result is cut again to stay within).
std::string valid_utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quorvane_protocol::runtime
