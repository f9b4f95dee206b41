/*
 * Text passes through two steps: tokenize_override_expr makes tokens, and parse_override_expr
 * makes statements from them. A statement owns an assignment, a list of paths to delete or an
 * expression, and expressions and paths refer to each other through ExprPtr. In each of these
 * types a kind or flag tells which of the other fields carry meaning. Nodes are shared and const,
 * so a subtree can hang in several places without being copied.
 */
#pragma once
// Tokens, expression tree and statements of one override-expr text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/expr_syntax/value.h"

namespace vx::expr {

struct OverrideToken {
  enum class Kind : std::uint8_t { Symbol, Name, Text, Number };
  Kind kind;
  std::string text;

  bool operator==(const OverrideToken&) const = default;
};

// Declared ahead because the types form a cycle: a path segment may hold a select expression, and
// an expression may hold a path.
struct OverrideExpr;
using ExprPtr = std::shared_ptr<const OverrideExpr>;

struct PathSegment {
  enum class Kind : std::uint8_t { Field, Index, Iterate, Select };
  Kind kind = Kind::Iterate;
  std::string field;
  std::int64_t index = 0;
  ExprPtr select;

  static PathSegment make_field(std::string k) { return {Kind::Field, std::move(k), 0, nullptr}; }
  static PathSegment make_index(std::int64_t i) { return {Kind::Index, {}, i, nullptr}; }
  static PathSegment make_iterate() { return {Kind::Iterate, {}, 0, nullptr}; }
};
using Path = std::vector<PathSegment>;

// For `x\(1 + 2)y` the parts are chunk x, an interpolation, and chunk y.
struct TemplatePart {
  bool is_chunk = true;
  std::string chunk;
  ExprPtr interpolation;
};

struct AssignTarget {
  bool group = false;  // a parenthesised chain that may hold select filters
  Path segments;
};

struct Assignment {
  AssignTarget target;
  std::string op;  // "=", "|=", "+=", "-=", "*="
  ExprPtr value;
};

struct OverrideExpr {
  enum class Kind : std::uint8_t { Literal, Template, Path, Array, Object, Binary, Pipe, Comma, Call, Assign };
  Kind kind = Kind::Literal;
  YamlValue literal;
  std::vector<TemplatePart> parts;
  Path path;
  // Array elements, Comma branches, Call arguments, Binary/Pipe left and right.
  std::vector<ExprPtr> children;
  std::vector<std::pair<std::string, ExprPtr>> object;
  std::string name;  // operator text or function name
  // An assignment used as an expression, such as a branch of `(.a = 1, .b = 2)`.
  std::shared_ptr<const Assignment> assignment;
  std::size_t height = 1;
};

struct OverrideStatement {
  enum class Kind : std::uint8_t { Assign, Delete, Expr };
  Kind kind = Kind::Expr;
  Assignment assignment;
  std::vector<Path> deletes;
  ExprPtr expr;
};

vx::Result<std::vector<OverrideToken>> tokenize_override_expr(std::string_view text);
vx::Result<std::vector<OverrideStatement>> parse_override_expr(const std::vector<OverrideToken>& tokens);
// Both steps.
vx::Result<std::vector<OverrideStatement>> parse_override_program(std::string_view text);
// Kept apart from tokenizing, because Text tokens carry their escapes as written.
vx::Result<std::string> decode_string_escapes(std::string_view raw);

// del is not listed because it is a statement form; `.a | del(.b)` therefore reports an unknown
// function.
inline constexpr std::string_view kOverrideFunctionNames[] = {
    "has",     "any",      "all",      "not",      "sub",        "map",        "type",         "keys",
    "sort",    "test",     "join",     "trim",     "split",      "any_c",      "all_c",        "length",
    "select",  "unique",   "upcase",   "filter",   "reverse",    "flatten",    "contains",     "downcase",
    "tostring", "tonumber", "map_values", "to_entries", "from_entries", "with_entries"};

}  // namespace vx::expr
