// Finds where any string of a fixed set occurs in a text, in one pass over the text.
//
// Contract: the finder copies nothing it is given; it owns a trie built once from the strings, in
// time and memory linear in their total length. A search costs time linear in the text's length,
// whatever the number of strings and however they overlap (each byte of text takes a bounded
// number of steps, at most 256 per trie node visited), so a redactor that knows thousands of
// secrets pays for a line no more than one that knows a few. It neither blocks nor waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::utils {

// An Aho-Corasick automaton over a set of byte strings. Immutable after construction: safe to use
// from several threads at once.
class StringSetFinder {
 public:
  // A stretch [begin, end) of a text.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
  };

  // Builds the finder for `strings`; empty strings and repeats are ignored. Throws only
  // std::bad_alloc (or std::length_error past 2^32 - 1 trie nodes).
  explicit StringSetFinder(const std::vector<std::string>& strings = {});

  // Returns the stretches of `text` that occurrences of the strings cover, in text order: two
  // occurrences that overlap make one stretch, two that only touch stay two. Empty when nothing
  // occurs. Never throws except std::bad_alloc.
  std::vector<Span> find(std::string_view text) const;

  // True when the set holds no non-empty string.
  bool empty() const noexcept { return nodes_.size() == 1; }

  // Bytes held by the trie, for callers that account for memory.
  std::size_t memory_bytes() const noexcept { return nodes_.capacity() * sizeof(Node); }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  struct Node {
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
    // The node of the longest proper suffix of this node's string that is in the trie.
    std::uint32_t fail = 0;
    // The length of the longest string of the set that ends this node's string (0: none).
    std::uint32_t longest_match = 0;
    unsigned char byte = 0;
  };

  // The child of `node` for `byte`, or kNone.
  std::uint32_t child(std::uint32_t node, unsigned char byte) const noexcept;

  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::uint32_t root_next_[256];  // the root's children by byte (0: none), the one dense node
};

}  // namespace quorvane_protocol::utils
