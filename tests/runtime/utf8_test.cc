/*
 * The UTF-8 helpers are tested here: is_valid_utf8 accepts well-formed text and rejects stray,
 * truncated, overlong, surrogate and out-of-range sequences. to_valid_utf8 replaces each bad part
 * with kReplacementCharacter, so its output always passes the check. The cutting helpers never end
 * inside a character.
 */
#include "quorvane_protocol/runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quorvane_protocol::runtime;

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string repaired;
  };
  const std::string r(kReplacementCharacter);
  // A truncated sequence at the end or before ASCII becomes one replacement, while overlong,
  // surrogate and out-of-range sequences give one replacement per byte, as the expected counts
  // show.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "plain text", true, "plain text"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin-1 byte", "404 Nicht gefunden caf\xE9", false, "404 Nicht gefunden caf" + r},
      {"latin-1 byte mid-text", "a\xE9z", false, "a" + r + "z"},
      {"stray continuation", "a\x80z", false, "a" + r + "z"},
      {"truncated three-byte character at the end", "x\xE2\x82", false, "x" + r},
      {"truncated character before ascii", "\xE2\x82y", false, r + "y"},
      {"overlong two-byte form", "\xC0\xAF", false, r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"0xFF", "\xFF", false, r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    const std::string repaired = to_valid_utf8(c.text);
    EXPECT_EQ(repaired, c.repaired) << c.name;
    EXPECT_TRUE(is_valid_utf8(repaired)) << c.name;
  }
}

TEST(Utf8, CutNeverSplitsACharacterAtAnyLength) {
  // Every cut of a text of mixed widths, and of one with stray bytes, stays valid where the text
  // was and keeps as much as fits.
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d";
  // max runs one past the size, so limits longer than the text are checked too.
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    const std::size_t cut = utf8_cut_length(text, max);
    EXPECT_LE(cut, max) << max;
    EXPECT_TRUE(is_valid_utf8(text.substr(0, cut))) << max;
    // Nothing more fits: the next character would cross `max`.
    if (cut < text.size()) {
      // utf8_character_length gives the byte length of the character that starts the rest, so this
      // shows the cut is the longest that fits.
      EXPECT_GT(cut + utf8_character_length(text.substr(cut)), max) << max;
    }
  }
  const std::string stray = "ab\x80\x80\x80\x80\x80" "cd\xE9" "ef";
  for (std::size_t max = 0; max <= stray.size() + 1; ++max) {
    // The stray text has a run of continuation bytes and a lone lead byte, and every prefix must
    // still be valid and within max.
    const std::string prefix = valid_utf8_prefix(stray, max);
    EXPECT_LE(prefix.size(), max) << max;
    EXPECT_TRUE(is_valid_utf8(prefix)) << max;
  }
}

TEST(Utf8, PrefixOfALongLineCutInsideATwoByteCharacter) {
  // 2 KiB cut of a line of two-byte characters, at both parities.
  for (const char* lead : {"", "x"}) {
    std::string line = lead;
    while (line.size() < 5000) line += "\xC3\xA9";
    // The x lead shifts every character boundary by one, so 2048 falls inside a character for one
    // of the two lines and the prefix then drops exactly one byte.
    const std::string prefix = valid_utf8_prefix(line, 2048);
    EXPECT_TRUE(is_valid_utf8(prefix));
    EXPECT_GE(prefix.size(), 2047u);
    // The prefix is a leading slice of the line, never a repaired copy.
    EXPECT_EQ(prefix, line.substr(0, prefix.size()));
  }
}

}  // namespace
