/*
 * Turns the text of an override expression into a list of statements in two passes: a tokenizer
 * over code points, then a recursive-descent parser that moves one cursor over the tokens. From
 * loosest to tightest the grammar goes comma, pipe, assignment or binary operators by precedence,
 * then primaries. Quoted strings keep their escapes in the token, because the parser must still
 * find interpolations in them; it tokenizes and parses each interpolation with a nested parser.
 * Nodes are built from the leaves up, each recording its height, and both recursion and height are
 * held under kMaxExprDepth. Failures travel back as results, and only the assignment trial drops
 * one and reads the same tokens again.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include "config/expr_syntax/errors.h"
#include "config/expr_syntax/numbers.h"
#include "config/expr_syntax/quoted.h"
#include "config/expr_syntax/syntax.h"
#include "config/expr_syntax/unicode.h"

namespace vx::expr {
namespace {

using Kind = OverrideToken::Kind;

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The tokenizer classifies code points, but tokens and messages hold UTF-8, so each slice is
// converted back here.
std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::string render_token(const OverrideToken& t) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators of OverrideToken::Kind.
  static const char* kNames[] = {"Symbol", "Name", "Text", "Number"};
  return std::string("Some(") + kNames[static_cast<int>(t.kind)] + "(" + quoted_debug_text(t.text) + "))";
}

bool is_function_name(std::string_view name) {
  return std::find(std::begin(kOverrideFunctionNames), std::end(kOverrideFunctionNames), name) !=
         std::end(kOverrideFunctionNames);
}

// A higher number binds tighter, and -1 means the token is no binary operator. Comparisons bind
// tighter than "//", so .a // .b == 1 groups as .a // (.b == 1). Text tokens are ruled out first,
// so a quoted "+" is never taken for an operator.
int binary_precedence(const OverrideToken& t) {
  if (t.kind != Kind::Symbol && t.kind != Kind::Name) return -1;
  const std::string& s = t.text;
  if (s == "or") return 1;
  if (s == "and") return 2;
  if (t.kind == Kind::Name) return -1;
  if (s == "//") return 3;
  if (s == "==" || s == "!=" || s == "<" || s == "<=" || s == ">" || s == ">=") return 4;
  if (s == "+" || s == "-") return 5;
  if (s == "*" || s == "/" || s == "%") return 6;
  return -1;
}

// Checks the kind as well as the text, so that a quoted "=" after a path doesn't turn it into an
// assignment target.
bool is_assign_op(const OverrideToken& t) {
  if (t.kind != Kind::Symbol && t.kind != Kind::Name) return false;
  return t.text == "=" || t.text == "|=" || t.text == "+=" || t.text == "-=" || t.text == "*=";
}

vx::Error nesting_error() {
  return expr_error("override-expr expression nesting exceeds " + std::to_string(kMaxExprDepth) + " levels");
}

// Nodes stay open to change after this call. Pass each one through finish(), which sets its height
// and applies the depth limit.
std::shared_ptr<OverrideExpr> make_node(OverrideExpr::Kind kind) {
  auto n = std::make_shared<OverrideExpr>();
  n->kind = kind;
  return n;
}

// The cursor pos_ stands on the next unread token, and each method moves it past what it reads.
// parse_assignment() is the only one that moves it back. After any other failure the cursor is
// left where it stopped, so the error has to be passed up rather than parsed past.
class Parser {
 public:
  Parser(const std::vector<OverrideToken>& tokens, std::size_t depth) : tokens_(tokens), depth_(depth) {}

  // The "|" handled here is met only after a del or an assignment, because an expression statement
  // takes its own pipes. So .a | .b is one statement, while .a = 1 | .b is two. A "|" at the very
  // end fails in statement() as an incomplete expression.
  vx::Result<std::vector<OverrideStatement>> program() {
    if (tokens_.empty()) return expr_error("override-expr expression is empty");
    std::vector<OverrideStatement> out;
    while (true) {
      VX_ASSIGN_OR_RETURN(OverrideStatement st, statement());
      out.push_back(std::move(st));
      if (at_end()) return out;
      if (!is(pos_, "|")) return expr_error("override-expr unexpected syntax near " + render_token(tokens_[pos_]));
      ++pos_;
    }
  }

  // One comma expression that must use every token (interpolations).
  vx::Result<ExprPtr> whole_expression() {
    VX_ASSIGN_OR_RETURN(ExprPtr e, parse_comma_expr());
    if (!at_end()) return expr_error("override-expr unexpected interpolation syntax");
    return e;
  }

 private:
  bool at_end() const { return pos_ >= tokens_.size(); }
  // False past the end of the tokens, so callers may test without a bounds check. Text and Number
  // tokens never match, which keeps a quoted "del" or "select" an ordinary string.
  bool is(std::size_t i, std::string_view text) const {
    return i < tokens_.size() && (tokens_[i].kind == Kind::Symbol || tokens_[i].kind == Kind::Name) &&
           tokens_[i].text == text;
  }
  // Moves the cursor only on a match.
  vx::Status expect(std::string_view text) {
    if (!is(pos_, text)) return expr_error("override-expr expected " + std::string(text));
    ++pos_;
    return vx::ok_status();
  }

  // The last step for every node: its height is one more than its tallest part. A literal has
  // height 1, 1 + 2 has 2, and .a.b.c has 4 because its three segments count as levels. Children
  // must be finished already, since their stored heights are read, not computed again.
  vx::Result<ExprPtr> finish(std::shared_ptr<OverrideExpr> n) {
    std::size_t h = 0;
    for (const auto& c : n->children) h = std::max(h, c->height);
    for (const auto& [k, c] : n->object) h = std::max(h, c->height);
    for (const auto& p : n->parts) {
      // Literal chunks carry a null interpolation, so they must be skipped before the pointer is
      // followed.
      if (!p.is_chunk) h = std::max(h, p.interpolation->height);
    }
    // Each path segment can add a level to the value it builds or reads.
    h = std::max(h, n->path.size());
    for (const auto& s : n->path) {
      if (s.select) h = std::max(h, s.select->height);
    }
    if (n->assignment) {
      h = std::max({h, n->assignment->value->height, n->assignment->target.segments.size()});
      for (const auto& s : n->assignment->target.segments) {
        if (s.select) h = std::max(h, s.select->height);
      }
    }
    n->height = h + 1;
    // Needed beside the check in parse_binary_expr(): a chain such as 1 + 2 + 3 + ... is read by a
    // loop without deeper recursion, yet each operator puts one more level on top of the left
    // side.
    if (n->height + depth_ > kMaxExprDepth) return nesting_error();
    return ExprPtr(std::move(n));
  }

  // The order matters: del is tried first, then an assignment, and only when the trial finds none
  // is the same text read as an expression.
  vx::Result<OverrideStatement> statement() {
    OverrideStatement st;
    if (is(pos_, "del")) {
      ++pos_;
      VX_TRY(expect("("));
      st.kind = OverrideStatement::Kind::Delete;
      while (true) {
        VX_ASSIGN_OR_RETURN(Path p, parse_path());
        // A bare "." gives a path without segments, which is the whole document and can't be
        // deleted.
        if (p.empty()) return expr_error("override-expr del(.) cannot produce a mapping");
        // Delete paths are stored without a node, so finish() never sees them and their length is
        // limited here.
        if (p.size() + depth_ > kMaxExprDepth) return nesting_error();
        st.deletes.push_back(std::move(p));
        if (is(pos_, ",")) {
          ++pos_;
          continue;
        }
        VX_TRY(expect(")"));
        return st;
      }
    }
    VX_ASSIGN_OR_RETURN(std::optional<Assignment> a, parse_assignment());
    if (a) {
      // A top-level assignment is kept in the statement rather than in an Assign node, so the
      // target's length is checked here instead of in finish().
      if (a->target.segments.size() + depth_ > kMaxExprDepth) return nesting_error();
      st.kind = OverrideStatement::Kind::Assign;
      st.assignment = std::move(*a);
      return st;
    }
    st.kind = OverrideStatement::Kind::Expr;
    VX_ASSIGN_OR_RETURN(st.expr, parse_comma_expr());
    return st;
  }

  // The trial: nothing found restores the cursor; only a failure in the value
  // after the operator is reported.
  vx::Result<std::optional<Assignment>> parse_assignment() {
    std::size_t start = pos_;
    // A target can begin only with "." or "(", so other tokens skip the trial and leave the cursor
    // alone.
    if (!(is(pos_, ".") || is(pos_, "("))) return std::optional<Assignment>();
    // A failed trial is remembered: nested select groups would otherwise be
    // parsed twice per level, exponentially.
    if (failed_trials_.empty()) failed_trials_.assign(tokens_.size(), false);
    // The cursor has not moved yet, so the caller can go straight on to read an expression from
    // here.
    if (failed_trials_[start]) return std::optional<Assignment>();
    auto target = assign_target();
    // The target's own error is dropped on purpose. A text such as (.a + 1) is no target but a
    // good expression, and if it is bad as an expression too, that reading gives the message.
    if (!target.ok() || at_end() || !is_assign_op(tokens_[pos_])) {
      pos_ = start;
      failed_trials_[start] = true;
      return std::optional<Assignment>();
    }
    Assignment a;
    a.target = std::move(target).value();
    a.op = tokens_[pos_].text;
    ++pos_;
    // Level 3 lets the value contain "//", comparisons and arithmetic but not "and" or "or". .a =
    // .b // 1 assigns the whole right side, whereas .a = .b or .c stops before "or", which
    // program() then reports as unexpected syntax.
    VX_ASSIGN_OR_RETURN(a.value, parse_binary_expr(3));
    return std::optional<Assignment>(std::move(a));
  }

  // Reads a plain path, or a group of paths and selects joined by "|" and flattened into one
  // segment list. (.a[] | select(.b == 1) | .c) gives four segments: field a, iterate, select,
  // field c. The order is kept, as a select stands between the segments around it.
  vx::Result<AssignTarget> assign_target() {
    AssignTarget t;
    if (is(pos_, ".")) {
      VX_ASSIGN_OR_RETURN(t.segments, parse_path());
      return t;
    }
    VX_TRY(expect("("));
    t.group = true;
    bool any_path = false;
    while (true) {
      if (is(pos_, "select")) {
        ++pos_;
        VX_TRY(expect("("));
        VX_ASSIGN_OR_RETURN(ExprPtr e, parse_comma_expr());
        VX_TRY(expect(")"));
        PathSegment s;
        s.kind = PathSegment::Kind::Select;
        s.select = std::move(e);
        t.segments.push_back(std::move(s));
      } else {
        VX_ASSIGN_OR_RETURN(Path p, parse_path());
        any_path = true;
        for (auto& s : p) t.segments.push_back(std::move(s));
      }
      if (is(pos_, "|")) {
        ++pos_;
        continue;
      }
      VX_TRY(expect(")"));
      break;
    }
    // A group made of selects alone names no place to write to, so it fails the trial and is read
    // again as an expression.
    if (!any_path) return expr_error("override-expr conditional assignment must select a path");
    return t;
  }

  // A single expression is returned as it is, without a Comma node around it. Several become one
  // flat node: 1, 2, 3 has three children, not nested pairs.
  vx::Result<ExprPtr> parse_comma_expr() {
    VX_ASSIGN_OR_RETURN(ExprPtr first, parse_pipe_expr());
    if (!is(pos_, ",")) return first;
    auto n = make_node(OverrideExpr::Kind::Comma);
    n->children.push_back(std::move(first));
    while (is(pos_, ",")) {
      ++pos_;
      VX_ASSIGN_OR_RETURN(ExprPtr next, parse_pipe_expr());
      n->children.push_back(std::move(next));
    }
    return finish(std::move(n));
  }

  // Groups to the left: .a | .b | .c becomes a pipe whose left side is the pipe of .a and .b, so
  // each further stage adds one to the height.
  vx::Result<ExprPtr> parse_pipe_expr() {
    VX_ASSIGN_OR_RETURN(ExprPtr left, parse_pipe_term());
    while (is(pos_, "|")) {
      ++pos_;
      VX_ASSIGN_OR_RETURN(ExprPtr right, parse_pipe_term());
      auto n = make_node(OverrideExpr::Kind::Pipe);
      n->children = {std::move(left), std::move(right)};
      VX_ASSIGN_OR_RETURN(left, finish(std::move(n)));
    }
    return left;
  }

  // Lets an assignment stand wherever a pipe stage can, including array elements and call
  // arguments. There it becomes an Assign node, unlike the one at the start of a statement.
  vx::Result<ExprPtr> parse_pipe_term() {
    VX_ASSIGN_OR_RETURN(std::optional<Assignment> a, parse_assignment());
    if (a) {
      auto n = make_node(OverrideExpr::Kind::Assign);
      n->assignment = std::make_shared<const Assignment>(std::move(*a));
      return finish(std::move(n));
    }
    return parse_binary_expr(0);
  }

  // Guards the call stack. Text such as "((((" recurses without finishing a single node, so the
  // height check in finish() would come too late. Parentheses, arrays, objects, arguments and
  // selects all come back through here.
  vx::Result<ExprPtr> parse_binary_expr(int min_precedence) {
    if (++nesting_ + depth_ > kMaxExprDepth) return nesting_error();
    // Held in a variable so that the count goes down even when the inner parse fails;
    // parse_assignment() may drop that failure and parse on with the same counter.
    auto result = binary_inner(min_precedence);
    --nesting_;
    return result;
  }

  // Precedence climbing: takes operators of at least the given level and folds them to the left as
  // it goes.
  vx::Result<ExprPtr> binary_inner(int min_precedence) {
    VX_ASSIGN_OR_RETURN(ExprPtr left, parse_primary_expr());
    while (!at_end()) {
      int prec = binary_precedence(tokens_[pos_]);
      if (prec < 0 || prec < min_precedence) break;
      std::string op = tokens_[pos_].text;
      ++pos_;
      // Asking for one level higher on the right makes equal operators group to the left. In 8 - 3
      // - 2 the right side takes only 3, the loop builds 8 - 3, then subtracts 2. In 1 + 2 * 3 the
      // right side takes 2 * 3, since "*" is level 6.
      VX_ASSIGN_OR_RETURN(ExprPtr right, parse_binary_expr(prec + 1));
      auto n = make_node(OverrideExpr::Kind::Binary);
      n->name = std::move(op);
      n->children = {std::move(left), std::move(right)};
      VX_ASSIGN_OR_RETURN(left, finish(std::move(n)));
    }
    return left;
  }

  vx::Result<ExprPtr> number_literal(std::string text) {
    auto n = make_node(OverrideExpr::Kind::Literal);
    if (text.find_first_of(".eE") != std::string::npos) {
      VX_ASSIGN_OR_RETURN(double d, parse_override_float(text));
      n->literal = YamlValue::floating(std::isnan(d) ? canonical_nan() : d);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      // The prefix is cut off because the reader expects digits only: 0x10 passes "10" and gives
      // 16. A bare 0x passes nothing and fails with the empty-string message.
      VX_ASSIGN_OR_RETURN(std::int64_t i, parse_i64_radix(std::string_view(text).substr(2), 16));
      n->literal = YamlValue::integer(i);
    } else {
      VX_ASSIGN_OR_RETURN(std::int64_t i, parse_i64_radix(text, 10));
      n->literal = YamlValue::integer(i);
    }
    return finish(std::move(n));
  }

  vx::Result<ExprPtr> parse_primary_expr() {
    if (at_end()) return expr_error("override-expr incomplete expression");
    const OverrideToken& t = tokens_[pos_];
    switch (t.kind) {
      case Kind::Number:
        ++pos_;
        return number_literal(t.text);
      case Kind::Text: {
        ++pos_;
        // Strings without any interpolation take this way too and become a Template with a single
        // chunk.
        return template_literal(t.text);
      }
      case Kind::Name:
        return name_primary();
      case Kind::Symbol:
        break;
    }
    if (t.text == "(") {
      ++pos_;
      VX_ASSIGN_OR_RETURN(ExprPtr inner, parse_comma_expr());
      VX_TRY(expect(")"));
      // Parentheses leave no node behind; they only steer the grouping.
      return inner;
    }
    if (t.text == "-") {
      ++pos_;
      if (at_end()) return expr_error("override-expr incomplete expression");
      // Minus is a sign for number literals, not a general operator, so -.a is refused.
      if (tokens_[pos_].kind != Kind::Number) return expr_error("override-expr expected value");
      // The sign is joined to the digits before reading. -9223372036854775808 fits that way, while
      // its digits alone would be too large for a signed 64-bit value.
      return number_literal("-" + tokens_[pos_++].text);
    }
    if (t.text == ".") {
      auto n = make_node(OverrideExpr::Kind::Path);
      VX_ASSIGN_OR_RETURN(n->path, parse_path());
      return finish(std::move(n));
    }
    if (t.text == "[") {
      ++pos_;
      auto n = make_node(OverrideExpr::Kind::Array);
      if (is(pos_, "]")) {
        ++pos_;
        return finish(std::move(n));
      }
      while (true) {
        // Stops at a comma, because here the comma separates elements; a comma expression inside
        // an array needs its own parentheses. After a trailing comma this call meets "]" and fails
        // with "expected value".
        VX_ASSIGN_OR_RETURN(ExprPtr e, parse_pipe_expr());
        n->children.push_back(std::move(e));
        if (is(pos_, ",")) {
          ++pos_;
          continue;
        }
        VX_TRY(expect("]"));
        return finish(std::move(n));
      }
    }
    if (t.text == "{") {
      ++pos_;
      auto n = make_node(OverrideExpr::Kind::Object);
      if (is(pos_, "}")) {
        ++pos_;
        return finish(std::move(n));
      }
      while (true) {
        if (at_end()) return expr_error("override-expr incomplete expression");
        if (tokens_[pos_].kind != Kind::Text) return expr_error("override-expr mapping keys must be quoted");
        // Keys are only decoded, never treated as templates, so "\(" in a key stays as a backslash
        // and a parenthesis.
        VX_ASSIGN_OR_RETURN(std::string key, decode_string_escapes(tokens_[pos_].text));
        ++pos_;
        VX_TRY(expect(":"));
        VX_ASSIGN_OR_RETURN(ExprPtr e, parse_pipe_expr());
        // Appended in written order, and a repeated key is kept as a further entry.
        n->object.emplace_back(std::move(key), std::move(e));
        if (is(pos_, ",")) {
          ++pos_;
          continue;
        }
        VX_TRY(expect("}"));
        return finish(std::move(n));
      }
    }
    return expr_error("override-expr expected value");
  }

  // Literal words are tested before function names. A null leaves the literal just as make_node()
  // created it.
  vx::Result<ExprPtr> name_primary() {
    const std::string& name = tokens_[pos_].text;
    ++pos_;
    if (name == "null" || name == "~") {
      auto n = make_node(OverrideExpr::Kind::Literal);
      return finish(std::move(n));
    }
    if (name == "true" || name == "false") {
      auto n = make_node(OverrideExpr::Kind::Literal);
      n->literal = YamlValue::boolean(name == "true");
      return finish(std::move(n));
    }
    if (!is_function_name(name)) return expr_error("override-expr unknown function " + name);
    auto n = make_node(OverrideExpr::Kind::Call);
    n->name = name;
    // A name without parentheses gives the same node as one with an empty pair: a call without
    // children.
    if (!is(pos_, "(")) return finish(std::move(n));
    ++pos_;
    if (is(pos_, ")")) {
      ++pos_;
      return finish(std::move(n));
    }
    while (true) {
      VX_ASSIGN_OR_RETURN(ExprPtr e, parse_pipe_expr());
      n->children.push_back(std::move(e));
      // Both separators mean the same, so f(1; 2) and f(1, 2) each give two arguments.
      if (is(pos_, ";") || is(pos_, ",")) {
        ++pos_;
        continue;
      }
      VX_TRY(expect(")"));
      return finish(std::move(n));
    }
  }

  // Reads .a.b[0]["c"][] as five segments: field a, field b, index 0, field c, iterate. The field
  // right after the first dot is optional, which allows "." alone and .[0]; after any later dot it
  // is required.
  vx::Result<Path> parse_path() {
    VX_TRY(expect("."));
    Path p;
    if (!at_end() && (tokens_[pos_].kind == Kind::Name || tokens_[pos_].kind == Kind::Text)) {
      VX_ASSIGN_OR_RETURN(std::string f, field_text(tokens_[pos_]));
      p.push_back(PathSegment::make_field(std::move(f)));
      ++pos_;
    }
    while (!at_end()) {
      if (is(pos_, ".")) {
        ++pos_;
        if (at_end()) return expr_error("override-expr incomplete expression");
        if (tokens_[pos_].kind != Kind::Name && tokens_[pos_].kind != Kind::Text) {
          return expr_error("override-expr expected field");
        }
        VX_ASSIGN_OR_RETURN(std::string f, field_text(tokens_[pos_]));
        p.push_back(PathSegment::make_field(std::move(f)));
        ++pos_;
      } else if (is(pos_, "[")) {
        ++pos_;
        if (at_end()) return expr_error("override-expr incomplete expression");
        const OverrideToken& t = tokens_[pos_];
        if (is(pos_, "]")) {
          // The cursor stays on "]" here, as the shared check after these branches consumes it.
          p.push_back(PathSegment::make_iterate());
        } else if (t.kind == Kind::Text) {
          VX_ASSIGN_OR_RETURN(std::string f, decode_string_escapes(t.text));
          p.push_back(PathSegment::make_field(std::move(f)));
          ++pos_;
        } else if (t.kind == Kind::Number) {
          // Always base 10, so a fraction or hexadecimal number token fails as an invalid digit.
          VX_ASSIGN_OR_RETURN(std::int64_t i, parse_i64_radix(t.text, 10));
          p.push_back(PathSegment::make_index(i));
          ++pos_;
        } else if (is(pos_, "-")) {
          ++pos_;
          if (at_end()) return expr_error("override-expr incomplete expression");
          if (tokens_[pos_].kind != Kind::Number) {
            return expr_error("override-expr requires a literal field or integer index");
          }
          VX_ASSIGN_OR_RETURN(std::int64_t i, parse_i64_radix(tokens_[pos_].text, 10));
          // Number tokens carry no sign, so i lies between 0 and the 64-bit maximum and negating
          // it can't overflow.
          p.push_back(PathSegment::make_index(-i));
          ++pos_;
        } else {
          return expr_error("override-expr requires a literal field or integer index");
        }
        VX_TRY(expect("]"));
      } else {
        break;
      }
    }
    return p;
  }

  vx::Result<std::string> field_text(const OverrideToken& t) {
    if (t.kind == Kind::Text) return decode_string_escapes(t.text);
    return t.text;
  }

  // Splits a string into parts that start and end with a literal chunk, even an empty one: a\(.b)c
  // gives the chunk a, the expression .b and the chunk c. The text must still hold its escapes,
  // since they mark where an interpolation begins.
  vx::Result<ExprPtr> template_literal(const std::string& raw) {
    auto n = make_node(OverrideExpr::Kind::Template);
    std::size_t i = 0;
    std::size_t chunk_start = 0;
    while (i < raw.size()) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        ++i;
        continue;
      }
      if (raw[i + 1] != '(') {
        // Skips the whole pair, so that in \\( the second backslash is not mistaken for the start
        // of an interpolation.
        i += 2;
        continue;
      }
      VX_ASSIGN_OR_RETURN(std::string chunk, decode_string_escapes(std::string_view(raw).substr(chunk_start, i - chunk_start)));
      n->parts.push_back(TemplatePart{true, std::move(chunk), nullptr});
      std::size_t j = i + 2;
      // Starts at 1 for the parenthesis that opened the interpolation. In \(f(1)) the first ")"
      // lowers the count from 2 to 1 and the second ends it.
      int depth = 1;
      bool closed = false;
      while (j < raw.size()) {
        char c = raw[j];
        if (c == '\\') {
          j += 2;
          continue;
        }
        if (c == '"') {
          ++j;
          while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
          if (j >= raw.size()) break;
          ++j;
          continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) {
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) return expr_error("override-expr unterminated interpolation");
      // Quotes inside an interpolation are written as \" so as not to end the outer string. They
      // become plain quotes before the second tokenizing: .a[\"x\"] turns into .a["x"]. Other
      // escapes stay for that pass to handle.
      std::string inner;
      std::string_view body = std::string_view(raw).substr(i + 2, j - (i + 2));
      for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k] == '\\' && k + 1 < body.size() && body[k + 1] == '"') {
          inner.push_back('"');
          ++k;
        } else {
          inner.push_back(body[k]);
        }
      }
      VX_ASSIGN_OR_RETURN(std::vector<OverrideToken> tokens, tokenize_override_expr(inner));
      // Passing on the levels already used makes the limit count across strings inside strings; a
      // fresh parser starting at 0 would let each interpolation begin again.
      Parser nested(tokens, depth_ + nesting_ + 1);
      VX_ASSIGN_OR_RETURN(ExprPtr e, nested.whole_expression());
      n->parts.push_back(TemplatePart{false, {}, std::move(e)});
      i = j + 1;
      chunk_start = i;
    }
    VX_ASSIGN_OR_RETURN(std::string last, decode_string_escapes(std::string_view(raw).substr(chunk_start)));
    n->parts.push_back(TemplatePart{true, std::move(last), nullptr});
    return finish(std::move(n));
  }

  // A reference, so the token list must outlive the parser.
  const std::vector<OverrideToken>& tokens_;
  std::size_t pos_ = 0;
  // Levels already used around this parser: 0 for a program, more for an interpolation.
  std::size_t depth_;
  std::size_t nesting_ = 0;
  // One flag per token, set where a trial that began at that token failed. Empty until the first
  // trial sizes it.
  std::vector<bool> failed_trials_;
};

}  // namespace

vx::Result<std::string> decode_string_escapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size()) return expr_error("override-expr invalid string escape");
    char c = raw[++i];
    if (c == '"' || c == '\\') {
      out.push_back(c);
    } else if (c == 'n') {
      out.push_back('\n');
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

// Each round of the loop reads one token starting at i and leaves i just past it. White space
// separates tokens but leaves no trace in the list.
vx::Result<std::vector<OverrideToken>> tokenize_override_expr(std::string_view text) {
  std::u32string cps = text_to_code_points(text);
  std::vector<OverrideToken> out;
  std::size_t i = 0;
  const std::size_t n = cps.size();
  // Gives 0 past the end, which equals none of the characters tested, so look-ahead needs no
  // bounds checks.
  auto at = [&](std::size_t k) -> char32_t { return k < n ? cps[k] : 0; };
  while (i < n) {
    char32_t c = cps[i];
    if (is_white_space(c)) {
      ++i;
      continue;
    }
    // Outside a string, "#" drops the rest of the text, later lines included.
    if (c == '#') break;
    if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (cps[j] == '\\') {
          // Steps over the escaped character, so \" doesn't close the string. A backslash in last
          // place pushes j past the end, and the string counts as unterminated.
          j += 2;
          continue;
        }
        if (cps[j] == '"') {
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) return expr_error("override-expr unterminated string");
      out.push_back({Kind::Text, utf8_of(std::u32string_view(cps).substr(i + 1, j - i - 1))});
      i = j + 1;
      continue;
    }
    // A number has to start with a digit and has no sign: -1 is two tokens, and .5 is a dot
    // followed by 5.
    if (is_ascii_digit(c)) {
      std::size_t j = i;
      if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
        j = i + 2;
        while (j < n && is_hex(cps[j])) ++j;
      } else {
        while (j < n && is_ascii_digit(cps[j])) ++j;
        if (at(j) == '.') {
          ++j;
          while (j < n && is_ascii_digit(cps[j])) ++j;
        }
        // The exponent is taken even without digits, so 1e is one token that the float reader then
        // refuses, rather than the number 1 and a name.
        if (at(j) == 'e' || at(j) == 'E') {
          ++j;
          if (at(j) == '+' || at(j) == '-') ++j;
          while (j < n && is_ascii_digit(cps[j])) ++j;
        }
      }
      out.push_back({Kind::Number, utf8_of(std::u32string_view(cps).substr(i, j - i))});
      i = j;
      continue;
    }
    if (is_ascii_letter(c) || c == '_' || c == '~' || (c >= 0x80 && is_alphabetic(c))) {
      std::size_t j = i + 1;
      while (j < n) {
        char32_t d = cps[j];
        // A hyphen may continue a name, so .a-b is the single field a-b, and a subtraction needs a
        // space before its minus.
        if (is_ascii_letter(d) || is_ascii_digit(d) || d == '_' || d == '-' ||
            (d >= 0x80 && (is_alphabetic(d) || is_numeric(d)))) {
          ++j;
        } else {
          break;
        }
      }
      out.push_back({Kind::Name, utf8_of(std::u32string_view(cps).substr(i, j - i))});
      i = j;
      continue;
    }
    // Pairs are tried before single characters; otherwise "|=" would come out as "|" and "=". No
    // two pairs overlap, so their order in the table doesn't matter.
    if (i + 1 < n) {
      static const char* kPairs[] = {"|=", "+=", "-=", "*=", "//", "==", "!=", "<=", ">="};
      bool matched = false;
      for (const char* p : kPairs) {
        if (c == static_cast<char32_t>(p[0]) && cps[i + 1] == static_cast<char32_t>(p[1])) {
          out.push_back({Kind::Symbol, p});
          i += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    // The range test must come before the cast. Cut to one byte, U+012E would become 0x2E and pass
    // for a dot. An exclamation mark is not in the set, so it is valid only as part of "!=".
    if (c < 0x80 && std::string_view(".()[]{},;:|=+-*/%<>").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back({Kind::Symbol, std::string(1, static_cast<char>(c))});
      ++i;
      continue;
    }
    std::string ch;
    append_utf8(ch, c);
    return expr_error("override-expr unexpected character " + ch);
  }
  return out;
}

vx::Result<std::vector<OverrideStatement>> parse_override_expr(const std::vector<OverrideToken>& tokens) {
  Parser p(tokens, 0);
  return p.program();
}

// Text holding only white space or a comment gives no tokens, and the parser then reports an empty
// expression.
vx::Result<std::vector<OverrideStatement>> parse_override_program(std::string_view text) {
  VX_ASSIGN_OR_RETURN(std::vector<OverrideToken> tokens, tokenize_override_expr(text));
  return parse_override_expr(tokens);
}

}  // namespace vx::expr
