#pragma once
// The reading context of the listener-check document read.
//
// The readers are the same as for the plain document read; what the context
// adds is bookkeeping the layer does on their behalf while a context is
// active on the thread:
//   - the key path of the value being read (keys, list positions, "?" for a
//     key that is no text), kept as views into the tree and rendered only
//     when something is recorded;
//   - the error-path recorder: the first path handed in is kept, so the
//     innermost failing value wins over the enclosing readers;
//   - the unknown-key list: every key no field claims, with its path;
//   - "non-string key" for null, float, sequence and mapping keys inside
//     values held whole (proxies entries, tagged items, untagged values).
//
// read_record, read_sequence_with, the list and map readers and the
// tagged-entry reader consult ReadingContext::active(); a kind reader working
// on a held body runs under HeldContentScope, which hides the context, so
// paths and unknown keys never reach inside held content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

class ReadingContext {
 public:
  // `unknown_keys` receives the path text of every unknown key met.
  explicit ReadingContext(std::vector<std::string>& unknown_keys) : unknown_keys_(&unknown_keys) {
    path_.reserve(16);
  }
  ReadingContext(const ReadingContext&) = delete;
  ReadingContext& operator=(const ReadingContext&) = delete;

  // The context of the read running on this thread; null for a plain read
  // and inside held content.
  static ReadingContext* active() { return active_; }

  void push_key(std::string_view key) { path_.push_back({Element::kKey, key, 0, nullptr}); }
  void push_index(std::size_t index) { path_.push_back({Element::kIndex, {}, index, nullptr}); }
  void push_placeholder() { path_.push_back({Element::kPlaceholder, {}, 0, nullptr}); }
  // A key as the walk keeps it: text, or a boolean or integer as its text;
  // any other key becomes the placeholder.
  void push_key_value(const YamlValue& key);
  void pop() { path_.pop_back(); }
  std::size_t depth() const { return path_.size(); }

  // Adds the current path followed by `key` to the unknown-key list.
  void record_unknown_key(std::string_view key);
  void record_unknown_key_value(const YamlValue& key);
  // Hands the current path to the recorder; only the first one is kept.
  void record_error_path();
  // The recorded path, "." for the root.
  const std::optional<std::string>& error_path() const { return error_path_; }
  const std::vector<std::string>& unknown_keys() const { return *unknown_keys_; }

  // The current path as error reports write it ("dns.nameserver[1]", "?", ".").
  std::string error_path_text() const;
  // The current path as the unknown-key list writes it (the root is "").
  std::string format_key_path() const;

 private:
  friend class ReadingScope;
  friend class HeldContentScope;

  struct Element {
    enum Kind : std::uint8_t { kKey, kIndex, kPlaceholder, kScalarKey } kind;
    std::string_view key;
    std::size_t index;
    const YamlValue* scalar;  // a boolean or integer key
  };

  static thread_local ReadingContext* active_;

  std::vector<Element> path_;
  std::vector<std::string>* unknown_keys_;
  std::optional<std::string> error_path_;
};

// Makes a context the active one on this thread for the scope's life.
class ReadingScope {
 public:
  explicit ReadingScope(ReadingContext& context) : previous_(ReadingContext::active_) {
    ReadingContext::active_ = &context;
  }
  ~ReadingScope() { ReadingContext::active_ = previous_; }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  ReadingContext* previous_;
};

// Hides the active context while a kind reader reads a held body.
class HeldContentScope {
 public:
  HeldContentScope() : previous_(ReadingContext::active_) { ReadingContext::active_ = nullptr; }
  ~HeldContentScope() { ReadingContext::active_ = previous_; }
  HeldContentScope(const HeldContentScope&) = delete;
  HeldContentScope& operator=(const HeldContentScope&) = delete;

 private:
  ReadingContext* previous_;
};

Error non_string_key();

// Runs `read` (returning Status or Result<T>) with one more path element:
// a failure records the longer path. Without an active context it is a
// plain call.
template <typename Push, typename Read>
auto read_at(Push push, Read&& read) -> decltype(read()) {
  ReadingContext* context = ReadingContext::active();
  if (!context) return read();
  push(*context);
  auto result = read();
  if (!result.ok()) context->record_error_path();
  context->pop();
  return result;
}
template <typename Read>
auto read_at_key(std::string_view key, Read&& read) -> decltype(read()) {
  return read_at([key](ReadingContext& c) { c.push_key(key); }, std::forward<Read>(read));
}
template <typename Read>
auto read_at_index(std::size_t index, Read&& read) -> decltype(read()) {
  return read_at([index](ReadingContext& c) { c.push_index(index); }, std::forward<Read>(read));
}
template <typename Read>
auto read_at_key_value(const YamlValue& key, Read&& read) -> decltype(read()) {
  return read_at([&key](ReadingContext& c) { c.push_key_value(key); }, std::forward<Read>(read));
}

// Under an active context: refuses a null, float, sequence or mapping key at
// any depth of `value` with "non-string key", recording the path of the key.
// Without one it accepts everything.
Status check_held_keys(const YamlValue& value);

// True when a mapping at any depth of `value` has a key that the
// listener-check reading would refuse inside held content; documents
// without one read the same with and without a context.
bool holds_non_string_key(const YamlValue& value);

}  // namespace vx::config
