#include "quorvane_protocol/redaction/secret_finder.h"

#include <algorithm>
#include <stdexcept>

namespace quorvane_protocol::redaction {

SecretFinder::SecretFinder(std::vector<std::string> strings) {
  root_next_.fill(kNone);
  // In sorted order, the child a string needs at a node, when it exists, is the one the node got
  // last: so the trie is built without any lookup, and every node gets its children in byte order.
  std::sort(strings.begin(), strings.end());
  std::vector<std::uint32_t> parent{kNone};
  std::vector<unsigned char> byte_in{0};
  std::vector<std::uint32_t> last_child{kNone};
  longest_match_.push_back(0);
  for (const std::string& s : strings) {
    std::uint32_t node = 0;
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      const std::uint32_t last = last_child[node];
      if (last != kNone && byte_in[last] == b) {
        node = last;
        continue;
      }
      if (parent.size() >= kNone - 1) throw std::length_error("SecretFinder: too many strings");
      const auto added = static_cast<std::uint32_t>(parent.size());
      parent.push_back(node);
      byte_in.push_back(b);
      last_child.push_back(kNone);
      longest_match_.push_back(0);
      last_child[node] = added;
      node = added;
    }
    if (!s.empty()) longest_match_[node] = static_cast<std::uint32_t>(s.size());
  }
  const std::size_t nodes = parent.size();
  last_child.clear();
  last_child.shrink_to_fit();

  // Children grouped by parent: nodes were made in an order where a parent's children come in
  // rising byte order, so a stable counting sort by parent keeps them sorted.
  first_child_.assign(nodes + 1, 0);
  for (std::size_t n = 1; n < nodes; ++n) ++first_child_[parent[n] + 1];
  for (std::size_t n = 0; n < nodes; ++n) first_child_[n + 1] += first_child_[n];
  child_bytes_.resize(nodes > 0 ? nodes - 1 : 0);
  child_nodes_.resize(child_bytes_.size());
  {
    std::vector<std::uint32_t> fill(first_child_.begin(), first_child_.end() - 1);
    for (std::size_t n = 1; n < nodes; ++n) {
      const std::uint32_t slot = fill[parent[n]]++;
      child_bytes_[slot] = byte_in[n];
      child_nodes_[slot] = static_cast<std::uint32_t>(n);
      if (parent[n] == 0) root_next_[byte_in[n]] = static_cast<std::uint32_t>(n);
    }
  }

  // Breadth first, so that a node's fail link, which is shallower, is complete before the node's.
  fail_.assign(nodes, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes);
  queue.push_back(0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    for (std::uint32_t slot = first_child_[node]; slot < first_child_[node + 1]; ++slot) {
      const std::uint32_t c = child_nodes_[slot];
      const unsigned char b = child_bytes_[slot];
      if (node == 0) {
        fail_[c] = 0;
      } else {
        std::uint32_t f = fail_[node];
        std::uint32_t target = child(f, b);
        while (target == kNone && f != 0) {
          f = fail_[f];
          target = child(f, b);
        }
        fail_[c] = target == kNone ? 0 : target;
      }
      // A string that ends here is longer than any that ends at the fail node.
      if (longest_match_[c] == 0) longest_match_[c] = longest_match_[fail_[c]];
      queue.push_back(c);
    }
  }
}

std::size_t SecretFinder::memory_bytes() const noexcept {
  return sizeof(*this) + (fail_.capacity() + longest_match_.capacity() + first_child_.capacity() +
                          child_nodes_.capacity()) * sizeof(std::uint32_t) + child_bytes_.capacity();
}

std::uint32_t SecretFinder::child(std::uint32_t node, unsigned char byte) const noexcept {
  if (node == 0) return root_next_[byte];
  const auto begin = child_bytes_.begin() + first_child_[node];
  const auto end = child_bytes_.begin() + first_child_[node + 1];
  const auto at = std::lower_bound(begin, end, byte);
  if (at == end || *at != byte) return kNone;
  return child_nodes_[static_cast<std::size_t>(at - child_bytes_.begin())];
}

std::vector<Span> SecretFinder::find(std::string_view text) const {
  std::vector<Span> spans;
  if (empty()) return spans;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t next = child(node, byte);
    while (next == kNone && node != 0) {
      node = fail_[node];
      next = child(node, byte);
    }
    node = next == kNone ? 0 : next;
    const std::uint32_t length = longest_match_[node];
    if (length == 0) continue;
    // Every shorter string that ends here is a suffix of this one. One that began earlier and
    // still runs is joined; stretches that this one swallows whole are dropped.
    Span span{i + 1 - length, i + 1};
    while (!spans.empty() && span.begin < spans.back().end) {
      span.begin = std::min(span.begin, spans.back().begin);
      spans.pop_back();
    }
    spans.push_back(span);
  }
  return spans;
}

}  // namespace quorvane_protocol::redaction
