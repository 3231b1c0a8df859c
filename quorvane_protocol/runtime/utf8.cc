/*
 * Implements character checks, validation, repair and cutting on top of utf8_lead() and
 * Utf8Validator. utf8_character_length() checks the second byte against the range its lead allows
 * and later bytes as plain continuations. to_valid_utf8() uses it to skip valid runs, copying only
 * once a U+FFFD is needed. utf8_cut_length() steps back from the cut to a character's start, and
 * valid_utf8_prefix() combines the cut with repair.
 */
#include "quorvane_protocol/runtime/utf8.h"

namespace quorvane_protocol::runtime {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Reads text[0] unconditionally, so `text` must not be empty.
std::size_t utf8_character_length(std::string_view text, std::size_t* invalid) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  Utf8Lead asks;
  if (!utf8_lead(lead, &asks)) {
    if (invalid) *invalid = 1;
    return 0;
  }
  const std::size_t length = asks.continuations + 1;
  const unsigned char low = asks.low, high = asks.high;
  for (std::size_t i = 1; i < length; ++i) {
    // E0 80 fails at i == 1 (0x80 is below 0xA0), so invalid is 1; E2 82 41 fails at i == 2, so E2
    // 82 become one U+FFFD.
    const bool ok = i < text.size() && (i == 1 ? static_cast<unsigned char>(text[i]) >= low &&
                                                     static_cast<unsigned char>(text[i]) <= high
                                               : is_continuation(static_cast<unsigned char>(text[i])));
    if (!ok) {
      if (invalid) *invalid = i;
      return 0;
    }
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  Utf8Validator validator;
  return validator.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && validator.complete();
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is in `out` already, or will be as one run
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t invalid = 0;
    const std::size_t length = utf8_character_length(text.substr(i), &invalid);
    if (length > 0) {
      i += length;
      continue;
    }
    // `out` stays empty until the first invalid sequence, which is why copied == 0 below means
    // nothing was replaced.
    if (out.empty()) out.reserve(text.size() + 2);
    out.append(text.substr(copied, i - copied));
    out.append(kReplacementCharacter);
    i += invalid;
    copied = i;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // text[max_bytes] is the first byte left out. When it continues a character that began before
  // the cut (its lead at most three bytes back), the cut moves to before that lead.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t start = max_bytes;
  for (int back = 0; back < 3 && start > 0 && is_continuation(at(start)); ++back) --start;
  // The cut stands when the first byte left out is no continuation, four continuations run back,
  // or the byte reached is no multi-byte lead.
  if (start == max_bytes || is_continuation(at(start)) || at(start) < 0xC0) return max_bytes;
  const std::size_t length = at(start) >= 0xF0 ? 4 : at(start) >= 0xE0 ? 3 : 2;
  // For 61 E2 82 AC 62 with max_bytes 2, start backs up to 1 (E2, length 3), and 4 > 2 gives a cut
  // of 1.
  return start + length > max_bytes ? start : max_bytes;
}

std::string valid_utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::string out = to_valid_utf8(text.substr(0, utf8_cut_length(text, max_bytes)));
  // For the byte FF with max_bytes 1, repair gives EF BF BD, and cutting that to 1 byte yields 0,
  // an empty result.
  if (out.size() > max_bytes) out.resize(utf8_cut_length(out, max_bytes));
  return out;
}

}  // namespace quorvane_protocol::runtime
