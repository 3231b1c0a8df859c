// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Finds where known secrets stand in a text, in one pass.
//
// Each known string comes with where it counts (Where): as a token, that is not inside another
// word; or as a whole value, right after "=", "?", "&", "#" or ";" and up to where a value ends. A
// word is a run of ASCII letters and digits and of bytes of 0x80 and above. A value ends at the
// text's end, at a blank or a control character, at one of `"'<>` ` & # ; , ) ] }`, or at a ":" or
// "." followed by a blank or the text's end ("?t=abcd: refused").
//
// Contract: the finder copies nothing it is given; it owns an Aho-Corasick automaton built once from
// the strings, in time and memory linear in their total length (plus a sort of the strings). The
// automaton reads the text's bytes and two marks of its own between them, "a word starts" and "a
// value starts"; a token's or a value's string starts with the mark it needs, so where a string
// stands is checked by the matching itself and a search costs time linear in the text's length,
// whatever the number of strings and however they overlap. Each byte or mark takes one step down
// the automaton: a direct index for the root and for nodes of more than kNarrowNode children, a scan
// of at most kNarrowNode children otherwise, so the cost of a step does not grow with a node's
// fan-out; the steps back along failure links are paid for by the steps down. It neither blocks
// nor waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/redaction/steps.h"

namespace quorvane_protocol::redaction {

// A stretch [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// Where a known string counts as found (see above).
enum class Where : unsigned char { kAsToken, kAsValue };

struct KnownString {
  std::string text;
  Where where = Where::kAsToken;
};

// True for the bytes that make words: ASCII letters and digits, and bytes of 0x80 and above.
bool is_word_byte(char c) noexcept;

// True when a value that runs up to text[at] ends there (see above).
bool ends_value(std::string_view text, std::size_t at) noexcept;

// An Aho-Corasick automaton over a set of byte strings. Immutable after construction: safe to use
// from several threads at once.
class SecretFinder {
 public:
  // Nodes with more children than this find a child by direct index.
  static constexpr std::size_t kNarrowNode = 8;

  // Builds the finder for `strings`; empty strings and repeats are ignored. Throws only
  // std::bad_alloc (or std::length_error past 2^32 - 2 trie nodes).
  explicit SecretFinder(std::vector<KnownString> strings = {});

  // Returns the stretches of `text` that occurrences of the strings cover where they count, in
  // text order: two occurrences that overlap make one stretch, two that only touch stay two. Empty
  // when nothing occurs. Adds the steps taken to `steps`. Never throws except std::bad_alloc.
  std::vector<Span> find(std::string_view text, Steps& steps) const;
  std::vector<Span> find(std::string_view text) const {
    Steps steps;
    return find(text, steps);
  }

  // True when the set holds no non-empty string.
  bool empty() const noexcept { return fail_.size() <= 1; }

  // Bytes held by the automaton, for callers that account for memory.
  std::size_t memory_bytes() const noexcept;

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  // The byte values, then the two marks.
  static constexpr std::size_t kSymbols = 258;

  // The child of `node` for `symbol`, or kNone.
  std::uint32_t child(std::uint32_t node, std::uint16_t symbol, Steps& steps) const noexcept;
  // The node reached from `node` by `symbol`, following failure links.
  std::uint32_t next(std::uint32_t node, std::uint16_t symbol, Steps& steps) const noexcept;

  // Per node (node 0 is the root): the node of the longest proper suffix of its string that is in
  // the trie; for each Where, the length in bytes of the longest string of the set that ends its
  // string (0: none); where its children start in child_symbols_/child_nodes_ (they end where the
  // next node's start); and its direct index in dense_, or kNone for a narrow node.
  std::vector<std::uint32_t> fail_;
  std::array<std::vector<std::uint32_t>, 2> longest_;
  std::vector<std::uint32_t> first_child_;
  std::vector<std::uint32_t> dense_of_;
  // Every node's children, grouped by parent and sorted by symbol within a group.
  std::vector<std::uint16_t> child_symbols_;
  std::vector<std::uint32_t> child_nodes_;
  // kSymbols entries per wide node: 1 + the child's slot among its parent's children, or 0.
  std::vector<std::uint16_t> dense_;
  std::array<std::uint32_t, kSymbols> root_next_{};  // kNone: no child
};

}  // namespace quorvane_protocol::redaction
