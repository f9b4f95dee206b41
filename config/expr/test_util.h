/*
 * Lets tests write values and expected results as short text. Literals go through the language's
 * own parser and evaluator, and results are rendered back to a compact form used for comparison.
 * Failures become text as well, so a test can compare any outcome as a string.
 */
#pragma once
// Test helpers: build values from expression-language literals and render
// results so that integers, floats and strings stay distinguishable.

#include <string>
#include <string_view>

#include "config/expr_syntax/numbers.h"
#include "config/expr/override_expr.h"

namespace vx::expr::testing {

// Evaluates the literal against a default-constructed value. Anything but one expression with one
// result gives the string "<bad literal>", so a typing mistake shows in the comparison.
inline YamlValue value_of(std::string_view literal) {
  auto program = parse_override_program(literal);
  if (!program.ok() || program->size() != 1 || (*program)[0].kind != OverrideStatement::Kind::Expr) {
    return YamlValue::string("<bad literal>");
  }
  auto r = eval_override_expr(*(*program)[0].expr, YamlValue());
  if (!r.ok() || r->size() != 1) return YamlValue::string("<bad literal>");
  return r->front();
}

// A float starts with f and a string stands in quotes, so the integer 1 and the string '1' render
// differently. Signed and unsigned integers share the same digits on purpose. Entries keep their
// stored order, which makes the order part of the comparison.
inline std::string render(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      return "null";
    case YamlValue::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case YamlValue::Kind::UInt:
      return std::to_string(v.as_uint());
    case YamlValue::Kind::Int:
      return std::to_string(v.as_int());
    case YamlValue::Kind::BigInt:
      return v.big_integer_text();
    case YamlValue::Kind::Float:
      return "f" + float_scalar_text(v.as_float());
    case YamlValue::Kind::String:
      return "'" + v.as_string() + "'";
    case YamlValue::Kind::Sequence: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items().size(); ++i) out += (i ? ", " : "") + render(v.items()[i]);
      return out + "]";
    }
    case YamlValue::Kind::Mapping: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.entries().size(); ++i) {
        out += (i ? ", " : "") + render(v.entries()[i].first) + ": " + render(v.entries()[i].second);
      }
      return out + "}";
    }
    case YamlValue::Kind::Tagged:
      return "!" + v.tag() + " " + render(v.inner());
  }
  return "?";
}

// Several results are joined by " ; ", and an empty result list gives empty text.
inline std::string render_all(const vx::Result<ResultList>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  std::string out;
  for (std::size_t i = 0; i < r->size(); ++i) out += (i ? " ; " : "") + render((*r)[i]);
  return out;
}

// Runs tokenizer, parser and evaluator one after another and reports the error of the first that
// fails.
inline std::string eval_text(std::string_view program, const YamlValue& input) {
  auto tokens = tokenize_override_expr(program);
  if (!tokens.ok()) return "error: " + tokens.error().message;
  auto parsed = parse_override_expr(*tokens);
  if (!parsed.ok()) return "error: " + parsed.error().message;
  if (parsed->size() != 1 || (*parsed)[0].kind != OverrideStatement::Kind::Expr) return "<not one expression>";
  return render_all(eval_override_expr(*(*parsed)[0].expr, input));
}

// Applies a whole program as statements and renders the value or the error.
inline std::string apply_text(std::string_view program, YamlValue value) {
  auto parsed = parse_override_program(program);
  if (!parsed.ok()) return "error: " + parsed.error().message;
  for (const auto& st : *parsed) {
    // Statements work on the same value in turn, so a later one sees earlier changes. After an
    // error the message replaces the value, and partial changes are not shown.
    auto s = apply_override_expr(st, value);
    if (!s.ok()) return "error: " + s.error().message;
  }
  return render(value);
}

}  // namespace vx::expr::testing
