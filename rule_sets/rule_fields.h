#pragma once
// Cutting a rule line into its fields, shared by the compiler's rule checks
// and the rule-set readers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::rules {

// Fields cut at commas outside parentheses, each trimmed of white space. The
// pattern after a "domain-regex" field (any letter case, at the line's start
// or right after "(") keeps commas inside its brackets, braces and
// parentheses. An empty text gives one empty field.
std::vector<std::string> split_rule_fields(std::string_view line);
// The same fields as views into `line`.
std::vector<std::string_view> split_rule_field_views(std::string_view line);

struct ParenthesizedRule {
  std::string_view inner;  // between the outer parentheses
  std::string_view rest;   // after the closing parenthesis
};

// For a text that starts with "(" and has its matching ")": the text between
// them and what follows; otherwise nothing.
std::optional<ParenthesizedRule> parse_parenthesized_rule(std::string_view text);

// A text of nested rule conditions (the payload of a logical rule), read once
// so that a walk down its levels reads each byte a bounded number of times.
// Each "(" that opens a logical condition (a first field of "AND", "OR" or
// "NOT", in any letter case) at most `levels` parentheses deep knows its ")"
// and how the field cutter passes over what lies between, in both of the
// cutter's states; the cutter steps over such a condition in one step where
// it is met, instead of reading it again at every level above it. The
// answers are those of split_rule_field_views and parse_parenthesized_rule on
// the same views. The text must outlive the object.
class NestedRuleText {
 public:
  NestedRuleText(std::string_view text, std::size_t levels);

  // split_rule_field_views(view), `view` lying within the text.
  std::vector<std::string_view> fields(std::string_view view) const;
  // parse_parenthesized_rule(view), `view` lying within the text.
  std::optional<ParenthesizedRule> parenthesized(std::string_view view) const;

  // How the cutter passes from the "(" of a logical condition to its ")".
  struct Group {
    std::size_t open = 0;
    std::size_t close = 0;  // std::string_view::npos when nothing closes it
    std::size_t after = 0;  // the first group after `close`, as an index
    // Met outside a pattern: the inside, cut on its own, never took a ")"
    // at depth 0, so with the depth of the line above it passes the same
    // way; it leaves the depth `depth` higher, and may end inside a pattern
    // (its depth and bracket state then carry on, past the ")" when an
    // escape at its end takes that byte).
    bool plain_clean = false;
    bool plain_ends_in_pattern = false;
    bool plain_takes_close = false;
    std::size_t depth = 0;
    std::size_t plain_pattern_depth = 0;
    bool plain_in_class = false;
    // Met inside a pattern, outside brackets: the pattern's depth never
    // went below its depth at the "(", so the pattern goes on through it;
    // it leaves that depth `pattern_depth` higher and the bracket state
    // `in_class`.
    bool pattern_clean = false;
    bool pattern_takes_close = false;
    std::size_t pattern_depth = 0;
    bool in_class = false;
  };

 private:
  std::string_view text_;
  std::vector<Group> groups_;  // in the order of their "("
};

}  // namespace vx::rules
