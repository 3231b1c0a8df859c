#include "quorvane_protocol/redaction/secret_finder.h"

#include <algorithm>
#include <stdexcept>

namespace quorvane_protocol::redaction {

namespace {

constexpr std::uint16_t kWordMark = 256;
constexpr std::uint16_t kValueMark = 257;

bool is_blank_or_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// A value starts after these.
bool is_value_separator(char c) { return c == '=' || c == '?' || c == '&' || c == '#' || c == ';'; }

// The marks that stand before text[i] once text[i - 1] is read: a value starts after a separator,
// and a word after anything that is not part of one (the text's start included).
template <typename Emit>
void emit_marks(std::string_view text, std::size_t i, Emit&& emit) {
  if (i > 0 && is_value_separator(text[i - 1])) emit(kValueMark);
  if (is_word_byte(text[i]) && (i == 0 || !is_word_byte(text[i - 1]))) emit(kWordMark);
}

struct Encoded {
  std::vector<std::uint16_t> symbols;
  std::uint32_t bytes = 0;
  Where where = Where::kAsToken;
};

// A string as the automaton reads it: its bytes with the marks a text holding it holds between
// them, led by the mark its place asks for (a token that starts with a word byte starts a word).
Encoded encode(const KnownString& s) {
  Encoded e;
  e.bytes = static_cast<std::uint32_t>(s.text.size());
  e.where = s.where;
  e.symbols.reserve(s.text.size() + 2);
  if (s.where == Where::kAsValue) e.symbols.push_back(kValueMark);
  if (is_word_byte(s.text[0])) e.symbols.push_back(kWordMark);
  for (std::size_t i = 0; i < s.text.size(); ++i) {
    if (i > 0) emit_marks(s.text, i, [&](std::uint16_t mark) { e.symbols.push_back(mark); });
    e.symbols.push_back(static_cast<unsigned char>(s.text[i]));
  }
  return e;
}

}  // namespace

bool is_word_byte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

bool ends_value(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return true;
  const char c = text[at];
  if (is_blank_or_control(c)) return true;
  switch (c) {
    case '"': case '\'': case '<': case '>': case '`': case '&': case '#': case ';': case ',': case ')':
    case ']': case '}':
      return true;
    case ':': case '.':
      return at + 1 == text.size() || is_blank_or_control(text[at + 1]);
    default:
      return false;
  }
}

SecretFinder::SecretFinder(std::vector<KnownString> strings) {
  root_next_.fill(kNone);
  std::vector<Encoded> encoded;
  encoded.reserve(strings.size());
  for (const KnownString& s : strings) {
    if (!s.text.empty()) encoded.push_back(encode(s));
  }
  strings.clear();
  strings.shrink_to_fit();
  // In sorted order, the child a string needs at a node, when it exists, is the one the node got
  // last: so the trie is built without any lookup, and every node gets its children in symbol order.
  std::sort(encoded.begin(), encoded.end(), [](const Encoded& a, const Encoded& b) { return a.symbols < b.symbols; });
  std::vector<std::uint32_t> parent{kNone};
  std::vector<std::uint16_t> symbol_in{0};
  std::vector<std::uint32_t> last_child{kNone};
  for (auto& longest : longest_) longest.push_back(0);
  for (const Encoded& e : encoded) {
    std::uint32_t node = 0;
    for (std::uint16_t symbol : e.symbols) {
      const std::uint32_t last = last_child[node];
      if (last != kNone && symbol_in[last] == symbol) {
        node = last;
        continue;
      }
      if (parent.size() >= kNone - 1) throw std::length_error("SecretFinder: too many strings");
      const auto added = static_cast<std::uint32_t>(parent.size());
      parent.push_back(node);
      symbol_in.push_back(symbol);
      last_child.push_back(kNone);
      for (auto& longest : longest_) longest.push_back(0);
      last_child[node] = added;
      node = added;
    }
    longest_[static_cast<std::size_t>(e.where)][node] = e.bytes;
  }
  encoded.clear();
  encoded.shrink_to_fit();
  const std::size_t nodes = parent.size();
  last_child.clear();
  last_child.shrink_to_fit();

  // Children grouped by parent: nodes were made in an order where a parent's children come in
  // rising symbol order, so a stable counting sort by parent keeps them sorted.
  first_child_.assign(nodes + 1, 0);
  for (std::size_t n = 1; n < nodes; ++n) ++first_child_[parent[n] + 1];
  for (std::size_t n = 0; n < nodes; ++n) first_child_[n + 1] += first_child_[n];
  child_symbols_.resize(nodes > 0 ? nodes - 1 : 0);
  child_nodes_.resize(child_symbols_.size());
  {
    std::vector<std::uint32_t> fill(first_child_.begin(), first_child_.end() - 1);
    for (std::size_t n = 1; n < nodes; ++n) {
      const std::uint32_t slot = fill[parent[n]]++;
      child_symbols_[slot] = symbol_in[n];
      child_nodes_[slot] = static_cast<std::uint32_t>(n);
      if (parent[n] == 0) root_next_[symbol_in[n]] = static_cast<std::uint32_t>(n);
    }
  }
  parent.clear();
  parent.shrink_to_fit();
  symbol_in.clear();
  symbol_in.shrink_to_fit();

  // A wide node finds its child by direct index, so that a step costs the same at any node.
  dense_of_.assign(nodes, kNone);
  std::size_t wide = 0;
  for (std::size_t n = 1; n < nodes; ++n) {
    if (first_child_[n + 1] - first_child_[n] > kNarrowNode) dense_of_[n] = static_cast<std::uint32_t>(wide++);
  }
  dense_.assign(wide * kSymbols, 0);
  for (std::size_t n = 1; n < nodes; ++n) {
    if (dense_of_[n] == kNone) continue;
    std::uint16_t* table = dense_.data() + static_cast<std::size_t>(dense_of_[n]) * kSymbols;
    for (std::uint32_t slot = first_child_[n]; slot < first_child_[n + 1]; ++slot) {
      table[child_symbols_[slot]] = static_cast<std::uint16_t>(slot - first_child_[n] + 1);
    }
  }

  // Breadth first, so that a node's fail link, which is shallower, is complete before the node's.
  fail_.assign(nodes, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes);
  queue.push_back(0);
  Steps unused;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    for (std::uint32_t slot = first_child_[node]; slot < first_child_[node + 1]; ++slot) {
      const std::uint32_t c = child_nodes_[slot];
      fail_[c] = node == 0 ? 0 : next(fail_[node], child_symbols_[slot], unused);
      // A string that ends here is longer than any that ends at the fail node.
      for (auto& longest : longest_) {
        if (longest[c] == 0) longest[c] = longest[fail_[c]];
      }
      queue.push_back(c);
    }
  }
}

std::size_t SecretFinder::memory_bytes() const noexcept {
  std::size_t words = fail_.capacity() + first_child_.capacity() + dense_of_.capacity() + child_nodes_.capacity();
  for (const auto& longest : longest_) words += longest.capacity();
  return sizeof(*this) + words * sizeof(std::uint32_t) +
         (child_symbols_.capacity() + dense_.capacity()) * sizeof(std::uint16_t);
}

// The root's and a wide node's lookups are counted with the symbol fed (find); a narrow node's
// costs one step for each child it compares.
std::uint32_t SecretFinder::child(std::uint32_t node, std::uint16_t symbol, Steps& steps) const noexcept {
  if (node == 0) return root_next_[symbol];
  const std::uint32_t dense = dense_of_[node];
  if (dense != kNone) {
    const std::uint16_t slot = dense_[static_cast<std::size_t>(dense) * kSymbols + symbol];
    return slot == 0 ? kNone : child_nodes_[first_child_[node] + slot - 1];
  }
  const std::uint32_t first = first_child_[node];
  const std::uint32_t end = first_child_[node + 1];
  for (std::uint32_t slot = first; slot < end; ++slot) {
    if (child_symbols_[slot] >= symbol) {
      steps.add(slot - first + 1);
      return child_symbols_[slot] == symbol ? child_nodes_[slot] : kNone;
    }
  }
  steps.add(end - first);
  return kNone;
}

// Each step back along a failure link costs one step, and one lookup more.
std::uint32_t SecretFinder::next(std::uint32_t node, std::uint16_t symbol, Steps& steps) const noexcept {
  for (;;) {
    const std::uint32_t c = child(node, symbol, steps);
    if (c != kNone) return c;
    if (node == 0) return 0;
    node = fail_[node];
    steps.add(2);
  }
}

std::vector<Span> SecretFinder::find(std::string_view text, Steps& steps) const {
  std::vector<Span> spans;
  if (empty()) return spans;
  const auto& as_token = longest_[static_cast<std::size_t>(Where::kAsToken)];
  const auto& as_value = longest_[static_cast<std::size_t>(Where::kAsValue)];
  std::uint32_t node = 0;
  // A byte and the marks before it: at most three symbols fed, each with its first lookup.
  steps.add(3 * text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    emit_marks(text, i, [&](std::uint16_t mark) { node = next(node, mark, steps); });
    node = next(node, static_cast<unsigned char>(text[i]), steps);
    if (node == 0) continue;
    std::size_t length = 0;
    // Every string that ends here ends with the same byte: whether a token or a value may end here
    // is the same for all of them, and the longest of each kind is the one to take.
    if (as_token[node] > length &&
        (!is_word_byte(text[i]) || i + 1 == text.size() || !is_word_byte(text[i + 1]))) {
      length = as_token[node];
    }
    if (as_value[node] > length && ends_value(text, i + 1)) length = as_value[node];
    if (length == 0) continue;
    // Every shorter string that ends here is a suffix of this one. One that began earlier and
    // still runs is joined; stretches that this one swallows whole are dropped.
    Span span{i + 1 - length, i + 1};
    while (!spans.empty() && span.begin < spans.back().end) {
      steps.add(1);
      span.begin = std::min(span.begin, spans.back().begin);
      spans.pop_back();
    }
    spans.push_back(span);
  }
  return spans;
}

}  // namespace quorvane_protocol::redaction
