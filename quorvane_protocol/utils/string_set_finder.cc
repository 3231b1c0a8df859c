/*
 * Builds an Aho-Corasick automaton as a trie held in one vector, with nodes linked by index, and
 * scans text with it. The constructor first inserts each string, linking children as first-child
 * and next-sibling lists, with a dense 256-entry table for the root. It then sets fail links and
 * longest_match breadth first. find walks the text byte by byte, follows fail links when no child
 * matches, and merges overlapping matches into spans.
 */
#include "quorvane_protocol/utils/string_set_finder.h"

#include <algorithm>
#include <stdexcept>

namespace quorvane_protocol::utils {

StringSetFinder::StringSetFinder(const std::vector<std::string>& strings) {
  // Zero means no child in root_next_; the root is index 0 and never anyone's child.
  std::fill(std::begin(root_next_), std::end(root_next_), 0u);
  std::size_t total = 1;
  for (const std::string& s : strings) total += s.size();
  // A trie has at most one node per byte of all the strings, plus the root, so this total is
  // enough. shrink_to_fit below returns what shared prefixes left unused.
  nodes_.reserve(total);
  nodes_.emplace_back();
  const auto add_child = [this](std::uint32_t parent, unsigned char byte) {
    // kNone marks no node, so the highest usable index is kNone - 1.
    if (nodes_.size() >= kNone) throw std::length_error("StringSetFinder: too many strings");
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node node;
    node.byte = byte;
    // A new child goes to the front of its parent's sibling list.
    node.next_sibling = nodes_[parent].first_child;
    nodes_.push_back(node);
    nodes_[parent].first_child = index;
    if (parent == 0) root_next_[byte] = index;
    return index;
  };
  for (const std::string& s : strings) {
    if (s.empty()) continue;
    std::uint32_t node = 0;
    for (char c : s) {
      const auto byte = static_cast<unsigned char>(c);
      const std::uint32_t next = child(node, byte);
      node = next != kNone ? next : add_child(node, byte);
    }
    // A repeated string reaches the same node and writes the same length again.
    nodes_[node].longest_match = static_cast<std::uint32_t>(s.size());
  }
  nodes_.shrink_to_fit();

  // Breadth first, so that a node's fail link, which is shallower, is complete before the node's.
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  // Depth-one nodes keep fail 0, the root, and seed the queue.
  for (std::uint32_t c = nodes_[0].first_child; c != kNone; c = nodes_[c].next_sibling) queue.push_back(c);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    for (std::uint32_t c = nodes_[node].first_child; c != kNone; c = nodes_[c].next_sibling) {
      std::uint32_t f = nodes_[node].fail;
      // For example, with "he" and "she", the node for "sh" fails to "h". Its child 'e' makes the
      // fail of "she" the node "he", while longest_match of "she" stays 3.
      std::uint32_t target = child(f, nodes_[c].byte);
      while (target == kNone && f != 0) {
        f = nodes_[f].fail;
        target = child(f, nodes_[c].byte);
      }
      nodes_[c].fail = target == kNone ? 0 : target;
      // A string that ends here is longer than any that ends at the fail node.
      if (nodes_[c].longest_match == 0) nodes_[c].longest_match = nodes_[nodes_[c].fail].longest_match;
      queue.push_back(c);
    }
  }
}

std::uint32_t StringSetFinder::child(std::uint32_t node, unsigned char byte) const noexcept {
  if (node == 0) return root_next_[byte] == 0 ? kNone : root_next_[byte];
  // Other nodes scan their sibling list, at most 256 entries.
  for (std::uint32_t c = nodes_[node].first_child; c != kNone; c = nodes_[c].next_sibling) {
    if (nodes_[c].byte == byte) return c;
  }
  return kNone;
}

std::vector<StringSetFinder::Span> StringSetFinder::find(std::string_view text) const {
  std::vector<Span> spans;
  if (empty()) return spans;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t next = child(node, byte);
    // Fall back along fail links until a child matches; a miss at the root restarts from the root.
    while (next == kNone && node != 0) {
      node = nodes_[node].fail;
      next = child(node, byte);
    }
    node = next == kNone ? 0 : next;
    const std::uint32_t length = nodes_[node].longest_match;
    if (length == 0) continue;
    // Every shorter string that ends here is a suffix of this one. One that began earlier and
    // still runs is joined; stretches that this one swallows whole are dropped.
    Span span{i + 1 - length, i + 1};
    // For example, after [0, 3), a match [2, 5) overlaps because 2 < 3 and becomes [0, 5). A match
    // [3, 5) only touches and stays separate.
    while (!spans.empty() && span.begin < spans.back().end) {
      span.begin = std::min(span.begin, spans.back().begin);
      spans.pop_back();
    }
    spans.push_back(span);
  }
  return spans;
}

}  // namespace quorvane_protocol::utils
