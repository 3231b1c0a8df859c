// Finds where any string of a fixed set of known secrets occurs in a text, in one pass.
//
// Contract: the finder copies nothing it is given; it owns an Aho-Corasick automaton built once from
// the strings, in time and memory linear in their total length (plus a sort of the strings). A
// search costs time linear in the text's length, whatever the number of strings and however they
// overlap: each byte takes one step down the automaton, each step a binary search among at most 256
// children held in one sorted array per node (the root's children by direct index), and the steps
// back along failure links are paid for by the steps down. It neither blocks nor waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::redaction {

// A stretch [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// An Aho-Corasick automaton over a set of byte strings. Immutable after construction: safe to use
// from several threads at once.
class SecretFinder {
 public:
  // Builds the finder for `strings`; empty strings and repeats are ignored. Throws only
  // std::bad_alloc (or std::length_error past 2^32 - 2 trie nodes).
  explicit SecretFinder(std::vector<std::string> strings = {});

  // Returns the stretches of `text` that occurrences of the strings cover, in text order: two
  // occurrences that overlap make one stretch, two that only touch stay two. Empty when nothing
  // occurs. Never throws except std::bad_alloc.
  std::vector<Span> find(std::string_view text) const;

  // True when the set holds no non-empty string.
  bool empty() const noexcept { return fail_.size() <= 1; }

  // Bytes held by the automaton, for callers that account for memory.
  std::size_t memory_bytes() const noexcept;

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  // The child of `node` for `byte`, or kNone.
  std::uint32_t child(std::uint32_t node, unsigned char byte) const noexcept;

  // Per node (node 0 is the root): the node of the longest proper suffix of its string that is in
  // the trie, the length of the longest string of the set that ends its string (0: none), and
  // where its children start in child_bytes_/child_nodes_ (they end where the next node's start).
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> longest_match_;
  std::vector<std::uint32_t> first_child_;
  // Every node's children, grouped by parent and sorted by byte within a group.
  std::vector<unsigned char> child_bytes_;
  std::vector<std::uint32_t> child_nodes_;
  std::array<std::uint32_t, 256> root_next_{};  // kNone: no child
};

}  // namespace quorvane_protocol::redaction
