#include "rule_sets/rule_fields.h"

#include <cctype>

namespace vx::rules {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Index just past a regular-expression pattern that starts at `i`: it ends at
// a comma outside its own groups and classes, at a ")" that closes an
// enclosing rule, or at the end of the line.
std::size_t skip_regex_pattern(std::string_view line, std::size_t i) {
  int depth = 0;
  bool in_class = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return line.size();
}

}  // namespace

std::vector<std::string> split_rule_fields(std::string_view line) {
  std::vector<std::string> fields;
  int depth = 0;
  std::size_t field_start = 0;
  std::size_t token_start = 0;  // after the last ",", "(" at any depth
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '(') {
      ++depth;
      token_start = i + 1;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ',') {
      const bool token_opens_regex =
          (token_start == 0 || line[token_start - 1] == '(') &&
          equals_ignoring_case(trim(line.substr(token_start, i - token_start)), "domain-regex");
      if (depth == 0) {
        fields.emplace_back(trim(line.substr(field_start, i - field_start)));
        field_start = i + 1;
      }
      token_start = i + 1;
      if (token_opens_regex) {
        i = skip_regex_pattern(line, i + 1);
        continue;
      }
    }
    ++i;
  }
  fields.emplace_back(trim(line.substr(field_start)));
  return fields;
}

std::optional<ParenthesizedRule> parse_parenthesized_rule(std::string_view text) {
  if (text.empty() || text.front() != '(') return std::nullopt;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (--depth == 0) return ParenthesizedRule{text.substr(1, i - 1), text.substr(i + 1)};
    }
  }
  return std::nullopt;
}

}  // namespace vx::rules
