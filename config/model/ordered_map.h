#pragma once
// An insertion-ordered map for the name-keyed maps of the configuration
// model (providers, profiles, hosts, sub-rules, policies). Iteration follows
// the order in which names were first inserted, so written-back YAML is the
// same on every run; inserting a present name replaces its value in place.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vx::config {

template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  // Returns the value that was replaced, if any.
  std::optional<V> insert_or_replace(K key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      std::optional<V> old(std::move(entries_[it->second].second));
      entries_[it->second].second = std::move(value);
      return old;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return std::nullopt;
  }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }

  // Order-sensitive: two maps are equal when they hold the same pairs in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<K, std::size_t> index_;
};

}  // namespace vx::config
