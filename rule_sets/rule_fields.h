#pragma once
// Cutting a rule line into its fields, shared by the compiler's rule checks
// and the rule-set readers.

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

struct ParenthesizedRule {
  std::string_view inner;  // between the outer parentheses
  std::string_view rest;   // after the closing parenthesis
};

// For a text that starts with "(" and has its matching ")": the text between
// them and what follows; otherwise nothing.
std::optional<ParenthesizedRule> parse_parenthesized_rule(std::string_view text);

}  // namespace vx::rules
