// The stretches a finder reports are exactly those that occurrences of its strings cover where they
// count (as a token, as a whole value), however the strings overlap one another.
#include "quorvane_protocol/redaction/secret_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvane_protocol::redaction::ends_value;
using quorvane_protocol::redaction::is_word_byte;
using quorvane_protocol::redaction::KnownString;
using quorvane_protocol::redaction::SecretFinder;
using quorvane_protocol::redaction::Span;
using quorvane_protocol::redaction::Steps;
using quorvane_protocol::redaction::Where;

// A value counts only after one of = ? & # ; and where ends_value accepts its end. At offset 0
// "before" is a blank, so a value never counts at the start. A token boundary counts at either end
// of the text, or next to a non-word byte, or when the token's own edge byte is not a word byte.
// For example, S3CRET at 2 in "V2S3CRET" fails because '2' and 'S' are both word bytes.
bool counts_at(const KnownString& s, const std::string& text, std::size_t at) {
  const std::size_t end = at + s.text.size();
  if (s.where == Where::kAsValue) {
    const char before = at > 0 ? text[at - 1] : ' ';
    return std::string_view("=?&#;").find(before) != std::string_view::npos && ends_value(text, end);
  }
  const bool starts = at == 0 || !is_word_byte(text[at - 1]) || !is_word_byte(s.text.front());
  const bool ends = end == text.size() || !is_word_byte(text[end]) || !is_word_byte(s.text.back());
  return starts && ends;
}

// The same by brute force: every occurrence that counts where it stands, then overlapping ones
// joined.
std::vector<Span> naive(const std::vector<KnownString>& strings, const std::string& text) {
  // Tries every string at every offset. Empty strings are skipped because a zero-length compare
  // would match at every offset.
  std::vector<Span> occurrences;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const KnownString& s : strings) {
      if (!s.text.empty() && text.compare(i, s.text.size(), s.text) == 0 && counts_at(s, text, i)) {
        occurrences.push_back({i, i + s.text.size()});
      }
    }
  }
  // Orders by begin and, for equal begins, longest first, so the joining pass meets the widest
  // span at a position before any it contains.
  std::sort(occurrences.begin(), occurrences.end(),
            [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
  std::vector<Span> joined;
  for (const Span& o : occurrences) {
    // Only strictly overlapping spans join; touching ones stay apart, so "V2-S3" gives {0,2} and
    // {2,5}. The max keeps the end of a longer span that an earlier, shorter one would cut.
    if (!joined.empty() && o.begin < joined.back().end) {
      joined.back().end = std::max(joined.back().end, o.end);
    } else {
      joined.push_back(o);
    }
  }
  return joined;
}

// Each case is also compared with naive, so the expected spans check the brute force as well as
// the finder.
TEST(SecretFinder, FindsOccurrencesWhereTheyCountJoiningOnlyThoseThatOverlap) {
  const auto token = [](const char* s) { return KnownString{s, Where::kAsToken}; };
  const auto value = [](const char* s) { return KnownString{s, Where::kAsValue}; };
  const struct {
    const char* name;
    std::vector<KnownString> strings;
    std::string text;
    std::vector<Span> expected;
  } cases[] = {
      {"nothing to find", {}, "abc", {}},
      {"empty strings are ignored", {token(""), value("")}, "abc", {}},
      {"no occurrence", {token("xyz")}, "abc", {}},
      {"each token", {token("ab")}, "ab-ab", {{0, 2}, {3, 5}}},
      {"touching tokens stay apart", {token("V2"), token("-S3")}, "V2-S3", {{0, 2}, {2, 5}}},
      {"overlapping occurrences join", {token("abc-"), token("-cde")}, "abc-cde", {{0, 7}}},
      {"a token inside a longer one that is inside a word", {token("bc"), token("a-bc-d")}, "xa-bc-dx", {{3, 5}}},
      {"a longer token swallows earlier stretches", {token("b"), token("c"), token("b-c")}, "b-c", {{0, 3}}},
      {"not inside another word", {token("S3CRET")}, "V2S3CRET S3CRETx S3CRET", {{17, 23}}},
      {"a token of other bytes stands anywhere", {token("-:-")}, "a-:-b", {{1, 4}}},
      {"a token may hold blanks and quotes", {token("pa'ss word")}, "u:pa'ss word@h", {{2, 12}}},
      {"bytes beyond ASCII make words", {token("\xff\x01")}, "a\xff\x01 \xff\x01", {{4, 6}}},
      {"a value after each separator", {value("h264")}, "a=h264 ?h264&h264#h264;h264", {{2, 6}, {8, 12}, {13, 17}, {18, 22}, {23, 27}}},
      {"a value nowhere else", {value("h264")}, "[h264 @ 0x1] Video: h264 x=h2645 /h264/", {}},
      {"a value ends at punctuation before a blank", {value("abcd")}, "t=abcd: t=abcd. t=abcd, t=abcd.x", {{2, 6}, {10, 14}, {18, 22}}},
      {"a value and a token of one string", {value("abcd"), token("abcd")}, "abcdx t=abcd abcd", {{8, 12}, {13, 17}}},
      {"repeats of one byte", {token("aa")}, "aaaa", {}},
      {"repeats of a separator", {token("--")}, "----", {{0, 4}}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's name, since the cases share one loop.
    SCOPED_TRACE(c.name);
    const SecretFinder finder(c.strings);
    EXPECT_EQ(finder.find(c.text), c.expected);
    EXPECT_EQ(finder.find(c.text), naive(c.strings, c.text));
  }
}

// Many strings over a small alphabet of word bytes, separators and blanks overlap in every way and
// stand everywhere; the finder agrees with brute force.
TEST(SecretFinder, AgreesWithBruteForceOnRandomSets) {
  // The fixed seed makes any failure reproducible, and the failing round and its text are printed.
  std::mt19937 random(7);
  // Mixes word bytes, two of the value separators, a blank and punctuation so that tokens, values
  // and their boundaries meet often.
  const std::string alphabet = "ab=& .:";
  const auto random_text = [&](std::size_t min_length, std::size_t max_length) {
    std::string s(std::uniform_int_distribution<std::size_t>(min_length, max_length)(random), 'a');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return s;
  };
  for (int round = 0; round < 500; ++round) {
    // Between 1 and 12 strings of 1 to 5 bytes, each a token or a value at random, against a text
    // of 0 to 80 bytes, which includes the empty text.
    std::vector<KnownString> strings(std::uniform_int_distribution<int>(1, 12)(random));
    for (KnownString& s : strings) {
      s.text = random_text(1, 5);
      s.where = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? Where::kAsToken : Where::kAsValue;
    }
    const std::string text = random_text(0, 80);
    const SecretFinder finder(strings);
    ASSERT_EQ(finder.find(text), naive(strings, text)) << "round " << round << ": " << text;
  }
}

// A node of 255 children costs a step like a node of one: the text below keeps the matcher at such
// a node every fifth byte.
TEST(SecretFinder, StepsDoNotGrowWithANodesFanOut) {
  // Gives "wide" followed by each byte from 1 to children, then "node", so the node after "wide"
  // has that many children.
  const auto values = [](int children) {
    std::vector<KnownString> strings;
    for (int b = 1; b <= children; ++b) strings.push_back({std::string("wide") + static_cast<char>(b) + "node", Where::kAsToken});
    return strings;
  };
  std::string text;
  // Cycles the byte after "wide" through 1 to 255 (b % 255 + 1 wraps 255 to 1) and never adds
  // "node", so nothing matches. The matcher reaches the node after each "wide", once every five
  // bytes, about 20000 times.
  for (int b = 1; text.size() < 100000; b = b % 255 + 1) text += "wide" + std::string(1, static_cast<char>(b));
  Steps narrow;
  Steps wide;
  SecretFinder(values(1)).find(text, narrow);
  SecretFinder(values(255)).find(text, wide);
  EXPECT_GT(narrow.count, text.size());
  // The wide finder may spend at most a tenth of the text's length in extra steps, half a step per
  // visit to the 255-child node.
  EXPECT_LE(wide.count, narrow.count + text.size() / 10) << "narrow " << narrow.count << ", wide " << wide.count;
}

}  // namespace
