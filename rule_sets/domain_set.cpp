/*
 * Builds a byte trie from reversed domain patterns and walks it with reversed names, so that names
 * under one suffix share a path from the root. The constructor turns each pattern into one or two
 * insertions, and contains follows literal bytes and wildcard nodes until an entry node or a "+"
 * settles it. Nodes refer to each other by index into nodes_, which stays valid as the vector
 * grows.
 */
#include "rule_sets/domain_set.h"

#include <algorithm>
#include <utility>

namespace vx::rules {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

std::string lowered_reversed(std::string_view text) {
  std::string out(text.rbegin(), text.rend());
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

SuccinctDomainSet::SuccinctDomainSet(const MrsDomainSet& set) {
  // The root is node 0 and must exist before the first insert.
  nodes_.emplace_back();
  for (const auto& pattern : set.patterns) {
    std::string_view name = pattern;
    if (name.starts_with("+.")) {
      // "+.a.test" becomes "tset.a" for the name itself and "tset.a.+" for the names below it.
      name.remove_prefix(2);
      insert(lowered_reversed(name));
      insert(lowered_reversed(name) + ".+");
    } else if (name.starts_with(".")) {
      name.remove_prefix(1);
      insert(lowered_reversed(name) + ".+");
    } else {
      insert(lowered_reversed(name));
    }
  }
}

void SuccinctDomainSet::insert(std::string_view reversed) {
  std::uint32_t node = 0;
  for (const char label : reversed) {
    std::uint32_t next = child(node, label);
    if (next == kNone) {
      next = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      // Taken only after emplace_back, which may move the nodes and leave an earlier reference
      // dangling.
      auto& children = nodes_[node].children;
      children.insert(std::lower_bound(children.begin(), children.end(), std::make_pair(label, std::uint32_t{0})),
                      {label, next});
    }
    node = next;
  }
  nodes_[node].entry = true;
}

std::uint32_t SuccinctDomainSet::child(std::uint32_t node, char label) const {
  const auto& children = nodes_[node].children;
  // No child has index 0, the root, so the pair (label, 0) sorts just before the real child with
  // that label.
  auto it = std::lower_bound(children.begin(), children.end(), std::make_pair(label, std::uint32_t{0}));
  return it != children.end() && it->first == label ? it->second : kNone;
}

bool SuccinctDomainSet::contains(std::string_view name) const {
  // Each pending step is a node and the position in the name it has reached;
  // only "+" and "*" children branch, so the walk stays linear in the name
  // times the wildcards on its way.
  std::vector<std::pair<std::uint32_t, std::size_t>> pending{{0, 0}};
  while (!pending.empty()) {
    auto [node, pos] = pending.back();
    pending.pop_back();
    if (pos == name.size()) {
      if (nodes_[node].entry) return true;
      continue;
    }
    if (child(node, '+') != kNone) return true;  // any non-empty rest
    if (const std::uint32_t star = child(node, '*'); star != kNone) {
      const std::size_t dot = name.find('.', pos);
      const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
      // "*" needs at least one byte, and stops at the dot so that the next node has to match it.
      if (end > pos) pending.emplace_back(star, end);
    }
    if (const std::uint32_t next = child(node, name[pos]); next != kNone) pending.emplace_back(next, pos + 1);
  }
  return false;
}

}  // namespace vx::rules
