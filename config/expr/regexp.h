#pragma once
// The override language's regular-expression dialect: a lexical pass into our
// own syntax tree, a tree pass that resolves classes and case folding with our
// Unicode tables, and linear-time matching through RE2 on the printed tree.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace vx::expr {

struct GroupNameEntry {
  std::string name;
  unsigned group = 0;
};

class OverrideRegex {
 public:
  OverrideRegex();
  OverrideRegex(OverrideRegex&&) noexcept;
  OverrideRegex& operator=(OverrideRegex&&) noexcept;
  ~OverrideRegex();

  std::vector<GroupNameEntry> group_names;
  std::unique_ptr<re2::RE2> compiled;
  // The pattern as handed to the engine (for tests and diagnostics).
  std::string engine_pattern;
};

vx::Result<OverrideRegex> translate_override_regex(std::string_view pattern);
// The same, through a small per-thread cache of successful compilations:
// `test` and `sub` run once per proxy with the same few patterns, and a
// compiled pattern is immutable, so reusing it changes nothing but the time.
vx::Result<std::shared_ptr<const OverrideRegex>> cached_override_regex(std::string_view pattern);
bool regex_is_match(const OverrideRegex& re, std::string_view text);
std::string regex_replace_all(const OverrideRegex& re, std::string_view text, std::string_view replacement);

// Exposed for tests: the lexical pass alone, giving the engine-syntax text.
vx::Result<std::string> lex_override_regex(std::string_view pattern, std::vector<GroupNameEntry>* names);

inline constexpr std::size_t kRegexNestingLimit = 1000;
inline constexpr std::int64_t kRegexProgramLimit = 10485760;

}  // namespace vx::expr
