#include "config/model/override_expr.h"

#include "config/model/read_error.h"

namespace vx::config {
namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Error expr_error(std::string text) { return read_error("override-expr " + std::move(text)); }

}  // namespace

Result<std::vector<OverrideToken>> tokenize_override_expr(std::string_view text) {
  std::vector<OverrideToken> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '\\' && i < text.size()) {
          s += text[i++];
        } else if (d == '"') {
          closed = true;
          break;
        } else {
          s += d;
        }
      }
      if (!closed) return expr_error("unterminated string");
      tokens.push_back({OverrideTokenKind::kString, std::move(s)});
      continue;
    }
    if (c == '.') {
      std::size_t j = i + 1;
      while (j < text.size() && ident_char(text[j])) ++j;
      tokens.push_back({OverrideTokenKind::kPath, std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
      tokens.push_back({OverrideTokenKind::kNumber, std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    if (ident_char(c)) {
      std::size_t j = i;
      while (j < text.size() && ident_char(text[j])) ++j;
      tokens.push_back({OverrideTokenKind::kIdent, std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    static constexpr std::string_view kTwo[] = {"|=", "==", "!=", "<=", ">=", "+=", "-=", "//"};
    bool two = false;
    for (std::string_view op : kTwo) {
      if (text.substr(i, 2) == op) {
        tokens.push_back({OverrideTokenKind::kSymbol, std::string(op)});
        i += 2;
        two = true;
        break;
      }
    }
    if (two) continue;
    if (std::string_view("=|+-*/()[]{},:<>").find(c) != std::string_view::npos) {
      tokens.push_back({OverrideTokenKind::kSymbol, std::string(1, c)});
      ++i;
      continue;
    }
    // A whole UTF-8 sequence names the character, never a cut byte.
    std::size_t len = 1;
    auto u = static_cast<unsigned char>(c);
    if (u >= 0xf0) len = 4;
    else if (u >= 0xe0) len = 3;
    else if (u >= 0xc0) len = 2;
    return expr_error("unexpected character " + std::string(text.substr(i, len)));
  }
  return tokens;
}

Result<OverrideExpr> parse_override_expr(std::vector<OverrideToken> tokens) {
  if (tokens.empty()) return expr_error("expression is empty");
  std::string open;
  for (const OverrideToken& t : tokens) {
    if (t.kind != OverrideTokenKind::kSymbol) continue;
    if (t.text == "(" || t.text == "[" || t.text == "{") {
      open += t.text;
    } else if (t.text == ")" || t.text == "]" || t.text == "}") {
      char want = t.text == ")" ? '(' : t.text == "]" ? '[' : '{';
      if (open.empty() || open.back() != want) return expr_error("unexpected syntax near " + t.text);
      open.pop_back();
    }
  }
  if (!open.empty()) return expr_error("unexpected syntax near " + std::string(1, open.back()));
  return OverrideExpr{std::move(tokens)};
}

}  // namespace vx::config
