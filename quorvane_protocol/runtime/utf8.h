// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// UTF-8 text for records. The record library refuses to serialize a record whose `string` field
// holds bytes that are not well-formed UTF-8, so every text that the runner takes from outside (a
// child's output, an error's message, a URL, the platform) and puts into a record goes through
// these first: invalid bytes become U+FFFD, and a cut never splits a character.
//
// Free functions without state; safe from any thread. Each examines every byte once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane_protocol::runtime {

// U+FFFD, the replacement character, as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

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
