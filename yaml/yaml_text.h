#pragma once
// YAML text to YamlValue and back.
//
// parse_yaml_text reads one document with libyaml's event parser and resolves
// untagged plain scalars by the YAML 1.2 core schema: null (~, null, Null,
// NULL, empty), booleans (true/True/TRUE, false/False/FALSE), integers
// ([-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+), floats ([-+]?(.5|1|1.|1.5)(e[-+]?N)?,
// [-+]?.inf, .nan in their three capitalisations); everything else, "yes" and
// "0b1" and "1_000" included, is a string. Quoted and block scalars are always
// strings. "!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq", "!!map"
// choose the kind and leave no tag; one on a node of another kind ("!!seq a",
// "!!int {a: 1}", "!!str [a]") is refused ("invalid !!seq value"); any
// other tag, the lone "!" included, is kept as a tagged value around the
// node, whose scalar reads as it would untagged ("! 5" holds the integer 5
// under the tag "!").
//
// An alias names the most recent anchor of that name before it; a
// collection's anchor is declared where the collection opens, so an alias
// inside the node it names is refused ("recursive alias"), not read as an
// older node of the same name.
//
// A float whose value is past the range of a double reads as infinity (and
// one too small as zero), as loaders of YAML round float texts; the JSON
// reader (common/json_reader.h) refuses such a number instead ("number out
// of range"), as JSON readers do. A configuration comes as YAML, and its
// readers then refuse an infinity where they want a finite number.
//
// Untrusted text is bounded: kMaxYamlInputBytes, kMaxYamlNodes, kMaxYamlNestingDepth
// ("recursion limit exceeded", an alias's copy counted at the depth it is
// placed) and kMaxYamlAliasNodes, the number of nodes
// that aliases may copy in total, a scalar weighing one node more per 64
// bytes of text ("repetition limit exceeded"); it is checked before each copy
// so an exponential alias document fails at once. An integer outside
// both the signed and the unsigned 64-bit range is a big integer of the tree
// (YamlValue::big_integer), whose readers answer for it as for any integer
// outside their range. Every failure of the reading names its source position
// " at line L column C" (lines and columns from 1, columns in characters),
// encoding faults included; the two refusals that come before any reading
// (a text over kMaxYamlInputBytes, a parser that cannot start) name none.
//
// emit_yaml_text writes a value as block YAML that any YAML 1.1 or 1.2 loader
// reads back to the same structure (strings that could read as another kind
// are quoted).

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "yaml/yaml_value.h"

namespace vx::yaml {

// The code of every failure here; the configuration readers report theirs
// under the same code, so a caller tells no reading stage from another by it.
inline constexpr std::string_view kYamlErrorCode = "invalid_config";

inline constexpr std::size_t kMaxYamlInputBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxYamlNestingDepth = 128;
inline constexpr std::size_t kMaxYamlAliasNodes = 1'000'000;
// Nodes of a whole document, alias copies included: a subscription of 10,000
// proxies and 100,000 rules has about 400,000.
inline constexpr std::size_t kMaxYamlNodes = 4'000'000;

struct YamlLimits {
  std::size_t max_input_bytes = kMaxYamlInputBytes;
  std::size_t max_nodes = kMaxYamlNodes;
  std::size_t max_nesting_depth = kMaxYamlNestingDepth;
  std::size_t max_alias_nodes = kMaxYamlAliasNodes;
};

// An empty stream gives null. A stream with more than one document fails.
Result<YamlValue> parse_yaml_text(std::string_view text, const YamlLimits& limits = {});

// What the reading saw of a tree's keys while it built it, so a caller can
// pass over the walks that would find nothing in the tree.
struct YamlKeyShape {
  // The keys of every mapping are texts, all different (aliased copies
  // included): no entry is repeated.
  bool distinct_text_keys = true;
  // Some scalar reads as the text "<<", the key that merges a mapping.
  bool merge_key_text = false;
};
// parse_yaml_text, also telling the shape of the tree's keys.
Result<YamlValue> parse_yaml_text(std::string_view text, const YamlLimits& limits, YamlKeyShape& shape);

// "duplicate entry with key ..." for the first mapping (in document order)
// that repeats a key, as the document readers refuse it; ok otherwise.
Status check_no_duplicate_entries(const YamlValue& value);
// The same for the tree whose reading told `shape`: one whose keys were all
// distinct texts is not walked again.
Status check_no_duplicate_entries(const YamlValue& value, const YamlKeyShape& shape);

std::string emit_yaml_text(const YamlValue& value);

// Whether a character written raw in a scalar would read back as something
// else: the C0 controls but the tab, DEL and the C1 controls (refused by
// readers, NEL a line break), the line and paragraph separators (line breaks
// to YAML 1.1 readers, which fold them with the blanks around them) and
// U+FFFE, U+FFFF (refused). Writers put these in double quotes as escapes;
// single quotes and plain scalars cannot carry them.
constexpr bool needs_yaml_escape(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE ||
         cp == 0xFFFF;
}

// How a plain scalar resolves by the core schema (shared with tests and the
// share-link readers): the value it becomes.
YamlValue resolve_plain_scalar(std::string_view text);

}  // namespace vx::yaml
