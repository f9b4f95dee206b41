#pragma once
// The lookup form of a decoded domain set: a trie over the reversed patterns,
// where "+" stands for any non-empty rest of a name and "*" for one label.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rule_sets/rule_set.h"

namespace vx::rules {

class SuccinctDomainSet {
 public:
  // "+.a.test" holds a.test and every name below it, ".a.test" only the names
  // below it, "*.a.test" names one label below it, others exactly themselves.
  explicit SuccinctDomainSet(const MrsDomainSet& set);

  // `reversed_name`: the name reversed byte by byte, ASCII letters lowered.
  bool contains(std::string_view reversed_name) const;
  std::size_t node_count() const { return nodes_.size(); }

 private:
  struct Node {
    std::vector<std::pair<char, std::uint32_t>> children;  // sorted by label
    bool entry = false;
  };
  void insert(std::string_view reversed);
  std::uint32_t child(std::uint32_t node, char label) const;

  std::vector<Node> nodes_;
};

}  // namespace vx::rules
