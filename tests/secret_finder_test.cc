// The stretches a finder reports are exactly those that occurrences of its strings cover, however
// the strings overlap one another.
#include "quorvane_protocol/redaction/secret_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvane_protocol::redaction::SecretFinder;
using quorvane_protocol::redaction::Span;

// The same by brute force: mark every byte an occurrence covers, then join overlapping occurrences.
std::vector<Span> naive(const std::vector<std::string>& strings, const std::string& text) {
  std::vector<Span> occurrences;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const std::string& s : strings) {
      if (!s.empty() && text.compare(i, s.size(), s) == 0) occurrences.push_back({i, i + s.size()});
    }
  }
  std::sort(occurrences.begin(), occurrences.end(),
            [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
  std::vector<Span> joined;
  for (const Span& o : occurrences) {
    if (!joined.empty() && o.begin < joined.back().end) {
      joined.back().end = std::max(joined.back().end, o.end);
    } else {
      joined.push_back(o);
    }
  }
  return joined;
}

TEST(SecretFinder, FindsOccurrencesJoiningOnlyThoseThatOverlap) {
  const struct {
    const char* name;
    std::vector<std::string> strings;
    std::string text;
    std::vector<Span> expected;
  } cases[] = {
      {"nothing to find", {}, "abc", {}},
      {"empty strings are ignored", {"", ""}, "abc", {}},
      {"no occurrence", {"xyz"}, "abc", {}},
      {"each occurrence", {"ab"}, "ab-ab", {{0, 2}, {3, 5}}},
      {"touching occurrences stay apart", {"V2", "S3CRET"}, "V2S3CRET", {{0, 2}, {2, 8}}},
      {"overlapping occurrences join", {"abc", "cde"}, "abcde", {{0, 5}}},
      {"a string inside a longer one", {"bc", "abcd"}, "xabcdx", {{1, 5}}},
      {"a longer string swallows earlier stretches", {"b", "c", "abcd"}, "abcd", {{0, 4}}},
      {"a string that is a suffix of another", {"cd", "bcd"}, "bcd cd", {{0, 3}, {4, 6}}},
      {"repeats of one byte", {"aa"}, "aaaa", {{0, 4}}},
      {"bytes beyond ASCII", {"\xff\x01"}, "a\xff\x01\xff", {{1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretFinder finder(c.strings);
    EXPECT_EQ(finder.find(c.text), c.expected);
    EXPECT_EQ(finder.find(c.text), naive(c.strings, c.text));
  }
}

// Many strings over a small alphabet overlap in every way; the finder agrees with brute force.
TEST(SecretFinder, AgreesWithBruteForceOnRandomSets) {
  std::mt19937 random(7);
  const auto random_text = [&](std::size_t max_length) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_length)(random), 'a');
    for (char& c : s) c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(random));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> strings(std::uniform_int_distribution<int>(1, 12)(random));
    for (std::string& s : strings) s = random_text(6);
    const std::string text = random_text(80);
    const SecretFinder finder(strings);
    ASSERT_EQ(finder.find(text), naive(strings, text)) << "round " << round << ": " << text;
  }
}

}  // namespace
