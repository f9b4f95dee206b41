/*
 * Drives the override-expr lexer and parser with source text and checks either the exact error
 * message or the tokens and tree that come back. The table of cases goes through parse_error,
 * which folds success and failure into one string; later tests look inside the statements, path
 * segments and template parts of a successful parse. The last test feeds very deep or unterminated
 * text and expects an ordinary error. Nothing is evaluated, so acceptance means only that the text
 * parsed.
 */
#include <gtest/gtest.h>

#include "config/expr_syntax/syntax.h"

namespace vx::expr {
namespace {

// Success becomes the literal "ok", so one expected string per row can stand for both outcomes.
std::string parse_error(std::string_view text) {
  auto r = parse_override_program(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(OverrideParser, ErrorsAndAcceptance) {
  struct Case {
    const char* text;
    const char* expected;  // "ok" or the message
  };
  // Many rows are near twins that mark a boundary. A bare `.a = 1, .b = 2` stops at the comma,
  // while the same text in parentheses parses. In `1 - -2` the second minus belongs to a number
  // literal, but `-(1)` and `-.a` fail because a sign is accepted only there. `1e3` is a number,
  // whereas `0x1e5` is rejected. Messages without the override-expr prefix concern integer text
  // that does not convert, such as `0x` with no digits.
  const Case cases[] = {
      {"", "override-expr expression is empty"},
      {"  # only a comment", "override-expr expression is empty"},
      {".a = 1 # set a | .b = 2", "ok"},
      {".", "ok"},
      {"del(.)", "override-expr del(.) cannot produce a mapping"},
      {"del(.a, .b[0])", "ok"},
      {"del .a", "override-expr expected ("},
      {".a.b", "ok"},
      {".a .b", "ok"},
      {".a[0]", "ok"},
      {".a.[0]", "override-expr expected field"},
      {".a.", "override-expr incomplete expression"},
      {".[-1]", "ok"},
      {".\"x y\".b", "ok"},
      {".a = 1, .b = 2", "override-expr unexpected syntax near Some(Symbol(\",\"))"},
      {"(.a = 1, .b = 2)", "ok"},
      {".a | del(.b)", "override-expr unknown function del"},
      {".a = 1 | del(.b)", "ok"},
      {"(select(.x)) = 1", "override-expr unexpected syntax near Some(Symbol(\"=\"))"},
      {".a == 1", "ok"},
      {".a /= 2", "override-expr expected value"},
      {"1 - -2", "ok"},
      {"-(1)", "override-expr expected value"},
      {"-.a", "override-expr expected value"},
      {"0x1F", "ok"},
      {"-0x1F", "invalid digit found in string"},
      {"0x", "cannot parse integer from empty string"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"-99999999999999999999", "number too small to fit in target type"},
      {"1e3", "ok"},
      {"0x1e5", "override-expr invalid number \"0x1e5\""},
      {"1e999", "override-expr number is out of range"},
      {"length()", "ok"},
      {"sub(\"a\"; \"b\")", "ok"},
      {"sub(\"a\", \"b\")", "ok"},
      {"{a: 1}", "override-expr mapping keys must be quoted"},
      {"{\"a\": 1,}", "override-expr mapping keys must be quoted"},
      {"{\"a\" 1}", "override-expr expected :"},
      {"[1, 2", "override-expr expected ]"},
      {"(1", "override-expr expected )"},
      {"\"x\\(1 + 2)y\"", "ok"},
      {"\"\\(.a)\"", "ok"},
      {"\"\\(.a\"", "override-expr unterminated interpolation"},
      {"\"\\(1 2)\"", "override-expr unexpected interpolation syntax"},
      {"\"abc", "override-expr unterminated string"},
      {"\"abc\\", "override-expr unterminated string"},
      {"!", "override-expr unexpected character !"},
      {"&", "override-expr unexpected character &"},
      {".a = .b or .c", "override-expr unexpected syntax near Some(Name(\"or\"))"},
      {".a = 1 \"\x01\"", "override-expr unexpected syntax near Some(Text(\"\\u{1}\"))"},
      {".a = 1 | .b = 2", "ok"},
      {"foo", "override-expr unknown function foo"},
      {".[1.5]", "invalid digit found in string"},
      {".[0x1]", "invalid digit found in string"},
      {".[", "override-expr incomplete expression"},
      {".[.a]", "override-expr requires a literal field or integer index"},
      {"\"a\\tb\" | .", "ok"},
      {"|", "override-expr expected value"},
      {".a |", "override-expr incomplete expression"},
      {"(.a | select(.b) | .c) = 1", "ok"},
      {"\"\\\"", "override-expr unterminated string"},
  };
  // The input is streamed into the failure text, since the rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

TEST(OverrideParser, ShapesOfTrees) {
  auto p = parse_override_program("(.proxies[] | select(.type == \"ss\") | .udp) = true");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 1u);
  const auto& st = p->front();
  ASSERT_EQ(st.kind, OverrideStatement::Kind::Assign);
  // The parentheses around the left side set this flag.
  EXPECT_TRUE(st.assignment.target.group);
  const auto& segs = st.assignment.target.segments;
  // Field, iterate, select, field: `[]` is a segment of its own, and the pipes inside the group
  // join segments without adding any.
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].field, "proxies");
  EXPECT_EQ(segs[1].kind, PathSegment::Kind::Iterate);
  EXPECT_EQ(segs[2].kind, PathSegment::Kind::Select);
  EXPECT_EQ(segs[3].field, "udp");

  auto t = parse_override_program("\"x\\(1 + 2)y\"");
  ASSERT_TRUE(t.ok());
  const auto& parts = t->front().expr->parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].chunk, "x");
  // The middle part holds the parsed `1 + 2`, between the literal chunks x and y.
  EXPECT_FALSE(parts[1].is_chunk);
  EXPECT_EQ(parts[2].chunk, "y");

  auto empty_chunks = parse_override_program("\"\\(.a)\"");
  ASSERT_TRUE(empty_chunks.ok());
  // An interpolation keeps a chunk on both sides even when these are empty, so the text made of
  // `\(.a)` alone gives three parts, not one.
  EXPECT_EQ(empty_chunks->front().expr->parts.size(), 3u);

  // A minus directly after name characters belongs to the name, so `.a-1` reads the field "a-1";
  // with spaces around it, it becomes subtraction.
  auto name = parse_override_program(".a-1");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->front().expr->path.front().field, "a-1");
  auto minus = parse_override_program(".a - 1");
  ASSERT_TRUE(minus.ok());
  EXPECT_EQ(minus->front().expr->kind, OverrideExpr::Kind::Binary);

  // A negative index is stored as written, since the parser has no sequence whose length it could
  // count back from.
  auto idx = parse_override_program(".[-1]");
  EXPECT_EQ(idx->front().expr->path.front().index, -1);

  // A top-level pipe after an assignment starts a new statement, while the parenthesised comma
  // form stays one expression statement.
  auto two = parse_override_program(".a = 1 | .b = 2");
  EXPECT_EQ(two->size(), 2u);
  auto one = parse_override_program("(.a = 1, .b = 2)");
  EXPECT_EQ(one->front().kind, OverrideStatement::Kind::Expr);
  EXPECT_EQ(one->front().expr->kind, OverrideExpr::Kind::Comma);
}

TEST(OverrideLexer, Tokens) {
  // Text tokens lose their outer quotes but keep escapes undecoded. `0x1fz` splits after the last
  // hex digit into a number and the name z, and the exponent's plus sign stays inside its number.
  auto t = tokenize_override_expr("proxy-name != \"a\\\"b\" 0x1fz 1.5e+3 ~x ûber");
  ASSERT_TRUE(t.ok());
  std::vector<OverrideToken> expected = {
      {OverrideToken::Kind::Name, "proxy-name"}, {OverrideToken::Kind::Symbol, "!="},
      {OverrideToken::Kind::Text, "a\\\"b"},     {OverrideToken::Kind::Number, "0x1f"},
      {OverrideToken::Kind::Name, "z"},          {OverrideToken::Kind::Number, "1.5e+3"},
      {OverrideToken::Kind::Name, "~x"},
      {OverrideToken::Kind::Name, "ûber"}};
  EXPECT_EQ(*t, expected);
}

TEST(OverrideParser, HostileInputsStayBounded) {
  // Nested select groups would be re-parsed once per level without the memo.
  std::string text;
  // Each round opens two parentheses that are never closed, so the parser must go through all
  // levels before it can fail.
  for (int i = 0; i < 200; ++i) text += "(select(";
  text += ".";
  auto r = parse_override_program(text);
  EXPECT_FALSE(r.ok());
  std::string parens(5000, '(');
  EXPECT_EQ(parse_error(parens), "override-expr expression nesting exceeds 512 levels");
  // One field and 600 indexes make 601 segments. Path length counts against the same limit of 512
  // as nesting, whether the path is an assignment target, a del argument or a plain expression.
  std::string long_path = ".a";
  for (int i = 0; i < 600; ++i) long_path += "[0]";
  EXPECT_EQ(parse_error(long_path + " = 1"), "override-expr expression nesting exceeds 512 levels");
  EXPECT_EQ(parse_error("del(" + long_path + ")"), "override-expr expression nesting exceeds 512 levels");
  EXPECT_EQ(parse_error(long_path), "override-expr expression nesting exceeds 512 levels");
  std::string interp = "\"";
  // Each round appends the four characters `\("`, with a backslash before the quote as well, so
  // interpolations keep opening and none is closed.
  for (int i = 0; i < 600; ++i) interp += "\\(\\\"";
  EXPECT_FALSE(parse_override_program(interp).ok());
}

}  // namespace
}  // namespace vx::expr
