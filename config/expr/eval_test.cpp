/*
 * Drives the override expression language from program text to rendered result and compares that
 * text with an expected string. Input values are written in the same language and built by
 * value_of, so a broken literal syntax fails nearly every table at once. Expressions go through
 * eval_text, which can give several results or none, while programs that edit a root value go
 * through apply_text, which ends in one value or an error. Errors are compared as text as well, so
 * changing the wording of a message breaks rows here. The last test makes the same kinds of calls
 * from several threads at once and checks that each of them gets the expected answers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "config/expr/override_expr.h"
#include "config/expr/test_util.h"
#include "config/expr/regexp.h"
#include "config/expr/yaml_text.h"
#include "testing/peers/waits.h"

namespace vx::expr {
namespace {

using testing::apply_text;
using testing::eval_text;
using testing::render;
using testing::value_of;

// One table row. The pointers refer to string literals, so a row owns nothing and can be copied
// freely.
struct EvalCase {
  const char* program;
  const char* input;  // a literal of the language
  // Rendered form: results are joined with " ; ", no result at all is the empty string, strings
  // stand in single quotes, floats carry a leading f and failures start with "error: ". The f is
  // what tells 3 from f3, so a row also fixes the numeric kind of its result.
  const char* expected;
};

// Builds the input afresh for each row, so rows cannot affect one another. EXPECT lets the
// remaining rows run after a failure, and the streamed program and input identify the row, since
// every row fails at the same source line.
void run_cases(const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(eval_text(c.program, value_of(c.input)), c.expected) << c.program << " on " << c.input;
  }
}

// Order of results matters here. In (1, 2) + (10, 20) the right side runs through completely for
// each left value: 1+10, 1+20, 2+10, 2+20. After a pipe, (.a, .b) takes .a from every item before
// .b from any, giving 1 ; 3 ; 2 ; 4, while [.a, .b] collects per item. Iterating a mapping follows
// key order with B before a, not the order of insertion.
TEST(OverrideEval, PathsPipesAndCommas) {
  // Several or zero results are treated differently by context: interpolation uses the first and
  // writes nothing for none, while a mapping literal keeps the last and drops the key for none.
  // With //, each null or false on the left is replaced by the whole right stream. The paired and
  // rows prove short-circuiting, because the same right side fails once it is evaluated. In [.a =
  // 1, .a] the second item still reads the unassigned input, hence null.
  run_cases({
      {".a", "\"s\"", "null"},
      {".a", "null", "null"},
      {".a", "[1]", "null"},
      {".a.b", "{\"a\": 1}", "null"},
      {".[-1]", "[1, 2, 3]", "3"},
      {".[-4]", "[1, 2, 3]", "null"},
      {".[3]", "[1, 2, 3]", "null"},
      {".[]", "[1, 2, 3]", "1 ; 2 ; 3"},
      {".[]", "null", ""},
      {".[]", "5", ""},
      {".[]", "\"abc\"", ""},
      {".[]", "{\"b\": 1, \"a\": 2, \"B\": 3}", "3 ; 2 ; 1"},
      {"(1, 2) + (10, 20)", "null", "11 ; 21 ; 12 ; 22"},
      {"(1, null, 2) // (3, 4)", "null", "1 ; 3 ; 4 ; 2"},
      {"0 // 5", "null", "0"},
      {"false // 5", "null", "5"},
      {".[] // 5", "[]", "5"},
      {"false and ({} - 1)", "null", "false"},
      {"true and ({} - 1)", "null", "error: override-expr incompatible operands for -"},
      {".[] | (.a, .b)", "[{\"a\": 1, \"b\": 2}, {\"a\": 3, \"b\": 4}]", "1 ; 3 ; 2 ; 4"},
      {".[] | [.a, .b]", "[{\"a\": 1, \"b\": 2}, {\"a\": 3, \"b\": 4}]", "[1, 2] ; [3, 4]"},
      {"\"x\\(.a)y\"", "{\"a\": 1}", "'x1y'"},
      {"\"x\\(.[])y\"", "[]", "'xy'"},
      {"\"x\\(1, 2)y\"", "null", "'x1y'"},
      {"\"v=\\([1])\"", "null", "'v=- 1'"},
      {"{\"a\": (1, 2)}", "null", "{'a': 2}"},
      {"{\"a\": .[]}", "[]", "{}"},
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", "null", "{'a': 3, 'b': 2}"},
      {"[.a = 1, .a]", "{}", "[{'a': 1}, null]"},
      {"1e3", "null", "f1000"},
      {"0x1F", "null", "31"},
      {"-1", "null", "-1"},
      {"1 - -2", "null", "3"},
  });
}

// Null is not symmetric: null + 5 is 5 but 5 + null fails, whereas a string or an array accepts
// null on its right. Also, null - 5 gives 5, not -5, and the -= row in the statement table relies
// on the same rule. Division gives a float even when exact, so 6 / 3 is f2. Only null and false
// count as false, so 0 and "" are true.
TEST(OverrideEval, BinaryOperators) {
  // 9007199254740993 + 0 loses its last unit because 2^53 + 1 has no exact double. The row above
  // it cannot detect a switch to exact integer addition, since wrapping gives the same lowest
  // value; this one can. Equality is not transitive: 1 and 1.0 both equal "1" but not each other,
  // so comparing through one normalised form would break a row. Collections are unequal even to an
  // identical literal.
  run_cases({
      {"1 + 2", "null", "3"},
      {"1 + 2.0", "null", "f3"},
      {"7 / 2", "null", "f3.5"},
      {"6 / 3", "null", "f2"},
      {"7 % 3", "null", "1"},
      {"-7 % 3", "null", "-1"},
      {"7 % -1", "null", "0"},
      {"7 % 0", "null", "error: override-expr cannot modulo by zero"},
      {"7.5 % 2", "null", "f1.5"},
      {"1 / 0", "null", "f+Inf"},
      {"0 / 0", "null", "fNaN"},
      {"1.5 * 2", "null", "f3"},
      {"9223372036854775807 + 1", "null", "-9223372036854775808"},
      {"9007199254740993 + 0", "null", "9007199254740992"},
      {"null + 5", "null", "5"},
      {"5 + null", "null", "error: override-expr incompatible operands for +"},
      {"null - 5", "null", "5"},
      {"\"a\" + 1", "null", "'a1'"},
      {"1 + \"a\"", "null", "'1a'"},
      {"\"a\" + null", "null", "'a'"},
      {"\"a\" + [1]", "null", "error: override-expr expected scalar"},
      {"true + 1", "null", "error: override-expr incompatible operands for +"},
      {"[1] + 2", "null", "[1, 2]"},
      {"[1] + [2, 3]", "null", "[1, 2, 3]"},
      {"[1] + null", "null", "[1]"},
      {"{\"a\": 1} + {\"a\": 2, \"b\": 3}", "null", "{'a': 2, 'b': 3}"},
      {"[1, 2, 1, 3] - [1]", "null", "[2, 3]"},
      {"[1] - 1", "null", "error: override-expr array subtraction requires an array"},
      {"[1, 1.0] - [1]", "null", "[f1]"},
      {"\"ab\" * 3", "null", "'ababab'"},
      {"3 * \"ab\"", "null", "'ababab'"},
      {"\"ab\" * 0", "null", "''"},
      {"\"ab\" * 10000001", "null", "error: override-expr string multiplier cannot exceed 10 million"},
      {"\"ab\" * -1", "null", "error: override-expr string multiplier requires a non-negative integer"},
      {"\"ab\" * 2.0", "null", "error: override-expr string multiplier requires a non-negative integer"},
      {"{\"a\": {\"x\": 1, \"y\": 2}} * {\"a\": {\"y\": 3}, \"b\": 4}", "null", "{'a': {'x': 1, 'y': 3}, 'b': 4}"},
      {"{} * 5", "null", "error: override-expr mapping multiplication requires a mapping"},
      {"null * {\"m\": 1}", "null", "{'m': 1}"},
      {"[1] * [2]", "null", "[2]"},
      {"2 * null", "null", "2"},
      {"\"a,b\" / \",\"", "null", "['a', 'b']"},
      {"\"\" / \",\"", "null", "[]"},
      {"\"abc\" / \"\"", "null", "['a', 'b', 'c']"},
      {"\",a,\" / \",\"", "null", "['', 'a', '']"},
      {"\"a,,b,\" / \",\"", "null", "['a', '', 'b', '']"},
      {"\"a\" / 1", "null", "error: override-expr string division requires a string"},
      {"1 == 1.0", "null", "false"},
      {"1 == \"1\"", "null", "true"},
      {"1.0 == \"1\"", "null", "true"},
      {"true == \"true\"", "null", "true"},
      {"null == null", "null", "true"},
      {"null == false", "null", "false"},
      {"[1] == [1]", "null", "false"},
      {"[1] != [1]", "null", "true"},
      {"1 < 2", "null", "true"},
      {"\"a\" < \"b\"", "null", "true"},
      {"null <= null", "null", "true"},
      {"null < 1", "null", "false"},
      {"true < false", "null", "error: override-expr incompatible comparison"},
      {"[1] < 2", "null", "error: override-expr cannot compare collections"},
      {"0 and 1", "null", "true"},
      {"null or false", "null", "false"},
      {"\"\" or null", "null", "true"},
      {"1 - 2 - 3", "null", "-4"},
  });
}

TEST(OverrideEval, RepetitionResultIsCapped) {
  // Ten million is a legal multiplier; the growing result is what is bounded.
  EXPECT_EQ(eval_text("(\"ab\" * 10000000) | length", value_of("null")), "20000000");
  // The inner product is already 40000000 bytes, over the 33554432 limit although its multiplier
  // is legal.
  EXPECT_EQ(eval_text("(\"abcd\" * 10000000) * 2", value_of("null")),
            "error: override-expr string exceeds 33554432 bytes");
  // Here the inner string of 10000000 bytes fits and the outer step would need 10^14 bytes, so the
  // size has to be worked out before anything is allocated.
  EXPECT_EQ(eval_text("(\"x\" * 10000000) * 10000000", value_of("null")),
            "error: override-expr string exceeds 33554432 bytes");
  // Concatenation is bounded too: the sums reach 18, 27 and then 36 million bytes, and the third
  // one crosses the limit.
  EXPECT_EQ(apply_text(".s = (\"x\" * 9000000) | .s = .s + .s + .s + .s", value_of("{}")),
            "error: override-expr string exceeds 33554432 bytes");
  // Doubling a sequence statement after statement stops at the size bound.
  std::string program = ".a = [\"xxxx\" * 1000000]";
  // Eight doublings would turn one string of 4000000 bytes into 256 of them, about a gigabyte.
  // Each string stays below the string limit, so only a bound on the whole value can stop this.
  for (int i = 0; i < 8; ++i) program += " | .a = .a + .a";
  std::string result = apply_text(program, value_of("{}"));
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the message open. The substr keeps a failure readable if a huge value comes back
  // instead.
  EXPECT_EQ(result.rfind("error: override-expr value exceeds", 0), 0u) << result.substr(0, 80);
}

// Depth can grow in three ways: by brackets in the text, by a long operator chain, and by
// statements that wrap a value again and again. Each uses 600 steps to pass the limit of 512.
TEST(OverrideEval, NestingIsBounded) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_EQ(eval_text(deep, value_of("null")), "error: override-expr expression nesting exceeds 512 levels");
  std::string chain = "1";
  // The chain looks flat, but operators group to the left, as 1 - 2 - 3 giving -4 shows, so each
  // further + puts the tree one level deeper.
  for (int i = 0; i < 600; ++i) chain += " + 1";
  EXPECT_EQ(eval_text(chain, value_of("null")), "error: override-expr expression nesting exceeds 512 levels");
  std::string wrap = ".a = 1";
  // Each statement is shallow and only the stored value deepens. The expected message is therefore
  // the one for value nesting, which also shows that 600 top-level pipes do not count as
  // expression nesting.
  for (int i = 0; i < 600; ++i) wrap += " | .a = [.a]";
  EXPECT_EQ(apply_text(wrap, value_of("{}")), "error: override-expr value nesting exceeds 512 levels");
}

// Counts and work that outside expressions could make unbounded are refused
// before the memory or the time is spent.
TEST(OverrideEval, CountsAndWorkAreBounded) {
  // 4^n results of n products of four values each.
  auto products = [](int n) {
    std::string out = "(0,0,0,0)";
    // Starts at 1 because out already holds the first group. The parentheses added on return keep
    // the sum a single operand inside a larger program.
    for (int i = 1; i < n; ++i) out += " + (0,0,0,0)";
    return "(" + out + ")";
  };
  struct Case {
    std::string program;
    const char* expected;
  };
  // The first program would give 4^6 * 4^5 = 4194304 results, although each operand alone fits
  // under 1048576. The second subtracts 16384 elements from 16384, about 268 million comparisons.
  // Of the accepted forms, 4^4 * 4^4 is 65536 values, and 64 zeros minus 64 zeros leaves none.
  const Case cases[] = {
      {"(" + products(6) + " + " + products(5) + ") | 1",
       "error: override-expr produced more than 1048576 values"},
      {"[" + products(7) + "] - [" + products(7) + "]",
       "error: override-expr array subtraction exceeds 50000000 comparisons"},
      // Below the bounds the same forms give their values.
      {"[" + products(4) + " + " + products(4) + "] | length", "65536"},
      {"[" + products(3) + "] - [" + products(3) + "] | length", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval_text(c.program, value_of("null")), c.expected) << c.program.substr(0, 60);
  }
  // Index 1048576 is the first one refused, as it would need one element more than the limit.
  EXPECT_EQ(apply_text(".a[1048576] = 1", value_of("{}")), "error: override-expr array index exceeds 1048576 elements");
  // The largest signed 64-bit index: the length it implies, index + 1, does not fit the same type,
  // so the bound must hold without computing that sum.
  EXPECT_EQ(apply_text(".a[9223372036854775807] = 1", value_of("{}")),
            "error: override-expr array index exceeds 1048576 elements");
}

// This comparison differs from the == of the language: [1] == [1] is false there, while mappings
// here match by content whatever their key order. Integer and float stay distinct, a tag makes a
// value differ from its bare content, and NaN does not equal another NaN.
TEST(OverrideEval, ValueEquality) {
  EXPECT_FALSE(override_values_equal(value_of("1"), value_of("1.0")));
  EXPECT_TRUE(override_values_equal(value_of("1"), value_of("1")));
  EXPECT_FALSE(override_values_equal(YamlValue::tagged("!t", value_of("1")), value_of("1")));
  EXPECT_FALSE(override_values_equal(value_of("0 / 0"), value_of("0 / 0")));
  EXPECT_TRUE(override_values_equal(value_of("{\"a\": 1, \"b\": 2}"), value_of("{\"b\": 2, \"a\": 1}")));
}

// The string-slice tag hides its sequence from both indexing and iteration, which give null and
// nothing. An ordinary tag is looked through by .[0] but not by .[], so the two path steps must
// not share one unwrapping rule.
TEST(OverrideEval, TaggedValuesAndStringLists) {
  YamlValue list = YamlValue::tagged("!provider-string-slice", value_of("[\"a\", \"b\"]"));
  YamlValue tagged_seq = YamlValue::tagged("!x", value_of("[1, 2]"));
  // Dereferencing without a check requires program text that parses to at least one statement. The
  // parsed temporary lives until the end of the full expression, so its expr stays valid
  // throughout evaluation and rendering.
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program(".[0]")->front().expr, list)), "null");
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program(".[]")->front().expr, list)), "");
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program(".[0]")->front().expr, tagged_seq)), "1");
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program(".[]")->front().expr, tagged_seq)), "");
  EXPECT_EQ(override_type_name(list), "[]string");
  EXPECT_EQ(override_type_name(tagged_seq), "tagged");
  YamlValue holder = YamlValue::mapping();
  holder.insert("s", list);
  // The same list has two text forms: tostring writes block YAML without a final newline, while
  // join writes it in brackets separated by spaces.
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program(".s | tostring")->front().expr, holder)),
            "'- a\n- b'");
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program("[.s] | join(\",\")")->front().expr, holder)),
            "'[a b]'");
}

// Missing targets are created, and .a[2] pads with nulls, but .a.b on a string leaves the input
// unchanged without an error. An empty right side skips the assignment, while two values are
// refused. Under |=, a lookup that finds nothing still yields null and is stored, unlike an
// expression with no results.
TEST(OverrideStatements, AssignmentAndDeletion) {
  struct Case {
    const char* program;
    const char* input;
    const char* expected;
  };
  // Both paths of del(.xs[0], .xs[1]) refer to the original positions, leaving [3]; deleting one
  // after the other with shifted indexes would leave [2]. In the select rows the bare 3 is passed
  // over because its .type is null, yet an error inside the condition still ends the program. A #
  // hides the rest of the line, including a later pipe.
  const Case cases[] = {
      {".a = 1", "{}", "{'a': 1}"},
      {".a = 1", "null", "{'a': 1}"},
      {".a.b = 1", "{\"a\": \"s\"}", "{'a': 's'}"},
      {".a[2] = 1", "{}", "{'a': [null, null, 1]}"},
      {".a[-1] = 1", "{\"a\": [5]}", "{'a': [1]}"},
      {".a[-1] = 1", "{\"a\": []}", "error: override-expr array index is out of range"},
      {".a = .b[]", "{\"b\": []}", "{'b': []}"},
      {".a = (1, 2)", "{}", "error: override-expr requires one value; collect multiple results in an array"},
      {".n += 1", "{\"n\": 1}", "{'n': 2}"},
      {".n += 1", "{}", "{'n': 1}"},
      {".n -= 1", "{}", "{'n': 1}"},
      {".n *= 2", "{}", "error: override-expr incompatible operands for *"},
      {".xs[] |= . + 1", "{\"xs\": [1, 2]}", "{'xs': [2, 3]}"},
      {".m[] = 0", "{\"m\": {\"b\": 1, \"a\": 2}}", "{'m': {'b': 0, 'a': 0}}"},
      {".a |= .x", "{\"a\": {}}", "{'a': null}"},
      {".a |= .[]", "{\"a\": []}", "{'a': []}"},
      {"(.p[] | select(.type == \"ss\") | .udp) = true",
       "{\"p\": [{\"type\": \"ss\"}, {\"type\": \"vmess\"}, 3, {\"type\": \"ss\", \"udp\": false}]}",
       "{'p': [{'type': 'ss', 'udp': true}, {'type': 'vmess'}, 3, {'type': 'ss', 'udp': true}]}"},
      {"(.p[] | select(false) | .udp) = true", "{\"p\": [{}]}", "{'p': [{}]}"},
      {"(.p[] | select(1 - {}) | .udp) = true", "{\"p\": [{}]}", "error: override-expr incompatible operands for -"},
      {"del(.xs[0], .xs[1])", "{\"xs\": [1, 2, 3]}", "{'xs': [3]}"},
      {"del(.xs[-1])", "{\"xs\": [1, 2, 3]}", "{'xs': [1, 2]}"},
      {"del(.xs[])", "{\"xs\": [1, 2, 3]}", "{'xs': []}"},
      {"del(.m[])", "{\"m\": {\"a\": 1}}", "{'m': {}}"},
      {"del(.a.b)", "{\"a\": 1}", "{'a': 1}"},
      {"del(.missing)", "{\"a\": 1}", "{'a': 1}"},
      {".", "{\"a\": 1}", "{'a': 1}"},
      {"{}", "{\"a\": 1}", "{}"},
      {".[]", "{}", "error: override-expr filter produced no mapping"},
      {"(., .)", "{}", "error: override-expr requires one value; collect multiple results in an array"},
      {".a = 1 | .b = .a + 1", "{}", "{'a': 1, 'b': 2}"},
      {".a = 1 # | .b = 2", "{}", "{'a': 1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_text(c.program, value_of(c.input)), c.expected) << c.program << " on " << c.input;
  }
}

TEST(OverrideStatements, ProgramMustKeepAMapping) {
  // Two statements: the first leaves a mapping, the second replaces the root with a sequence. Both
  // parse, so the refusal can only come when the program is applied.
  auto program = parse_override_program(".a = 1 | [.a]");
  ASSERT_TRUE(program.ok());
  YamlValue v = YamlValue::mapping();
  auto s = apply_override_program(*program, v);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "override-expr root must produce a mapping");
}

// Length counts bytes of the text, so é adds two and -12 has length 3. Sorting ranks null, false,
// true, numbers, strings, then collections; one collection sorts fine, but two must be compared
// with each other and fail. Ties such as 2 and 2.0 keep their input order, so the sort has to be
// stable.
TEST(OverrideBuiltins, SingleValueFunctions) {
  // An argument with no results is an error for has but makes select drop its input. Unique works
  // across kinds, so "1" falls to the earlier 1, while contains(1.0) does not find 1. Case changes
  // map one character to one: ß stays as it is, and a final Σ becomes σ. In a replacement, $0
  // stands for the whole match.
  run_cases({
      {"has(.[])", "{}", "error: override-expr has requires a string argument"},
      {"has(\"a\")", "{\"a\": null}", "true"},
      {"has(-1)", "[1]", "true"},
      {"has(1)", "[1]", "false"},
      {"has(\"x\")", "[1]", "false"},
      {"select(.[])", "[]", ""},
      {"split(\",\")", "null", ""},
      {"to_entries", "null", ""},
      {"test(\"a\"; \"gg\")", "\"a\"", "true"},
      {"test(\"a\"; \"i\")", "\"a\"", "error: override-expr unsupported test flags"},
      {"length", "\"héllo\"", "6"},
      {"length", "-12", "3"},
      {"length", "true", "4"},
      {"unique", "[1, \"1\", 2]", "[1, 2]"},
      {"flatten", "[1, [2, [3]]]", "[1, 2, 3]"},
      {"flatten(1)", "[1, [2, [3]]]", "[1, 2, [3]]"},
      {"flatten(0)", "[1, [2, [3]]]", "[1, [2, [3]]]"},
      {"flatten(1.0)", "[1]", "error: override-expr flatten requires integer depth"},
      {"flatten(-1)", "[1]", "error: out of range integral type conversion attempted"},
      {"flatten(1, 2)", "[1]", "error: override-expr flatten expects [0, 1] arguments"},
      {"from_entries(1)", "[]", "error: override-expr from_entries expects [0] arguments"},
      {"keys", "{\"b\": 1, \"a\": 2}", "['a', 'b']"},
      {"keys", "[5, 6]", "[0, 1]"},
      {"keys", "5", "error: override-expr keys requires a collection"},
      {"to_entries", "{\"b\": 1, \"a\": 2}", "[{'key': 'a', 'value': 2}, {'key': 'b', 'value': 1}]"},
      {"from_entries", "[{\"key\": \"a\", \"value\": 1}, {\"key\": \"b\", \"value\": 2}, {\"key\": \"a\", \"value\": 3}]",
       "{'a': 3, 'b': 2}"},
      {"from_entries", "[{\"key\": 1, \"value\": 1}]", "error: override-expr entry key must be a string"},
      {"from_entries", "[{\"key\": \"a\"}]", "error: override-expr entry value is missing"},
      {"from_entries", "[1]", "error: override-expr entry must be a mapping"},
      {"tonumber", "\"0x1f\"", "31"},
      {"tonumber", "\"0o17\"", "15"},
      {"tonumber", "\"1.5\"", "f1.5"},
      {"tonumber", "\"-42\"", "-42"},
      {"tonumber", "\"0O17\"", "error: override-expr invalid number \"0O17\""},
      {"tonumber", "\"0b1\"", "error: override-expr binary number conversion is unsupported"},
      {"contains(\"bar\")", "\"foobar\"", "true"},
      {"contains([[\"a\"]])", "[[\"a\", \"b\"]]", "true"},
      {"contains({\"a\": {}})", "{\"a\": {\"b\": 1}}", "true"},
      {"contains(1.0)", "1", "false"},
      {"contains([1])", "1", "error: override-expr cannot compare scalar and collection"},
      {"contains(1)", "[1]", "error: override-expr contains requires an array argument"},
      {"tostring", "1000000.0", "'1e+06'"},
      {"tostring", "0 / 0", "'.nan'"},
      {"[0 / 0] | join(\",\")", "null", "'NaN'"},
      {"tostring", "null", "'null'"},
      {"tostring", "{\"b\": [1, 2], \"a\": \"x\"}", "'a: x\nb:\n    - 1\n    - 2'"},
      {"not", "false", "true"},
      {"not", "null", "true"},
      {"not", "0", "false"},
      {"type", "1.5", "'!!float'"},
      {"sort", "[null, true, \"b\", 2, false, \"a\", 1.5]", "[null, false, true, f1.5, 2, 'a', 'b']"},
      {"sort", "[[1], [2]]", "error: override-expr incompatible comparison"},
      {"sort", "[[1], 2, \"a\"]", "[2, 'a', [1]]"},
      {"sort", "[2, 2.0]", "[2, f2]"},
      {"sort", "[2.0, 2]", "[f2, 2]"},
      {"trim", "\"\u3000 a b \\n\"", "'a b'"},
      {"upcase", "\"straße ǆ\"", "'STRAßE Ǆ'"},
      {"downcase", "\"ΑΣ K\"", "'ασ k'"},
      {"join(\"-\")", "[1, null, \"x\", true]", "'1--x-true'"},
      {"reverse", "[1, 2]", "[2, 1]"},
      {"any", "[]", "false"},
      {"all", "[]", "true"},
      {"any", "{}", "error: override-expr any requires an array"},
      {"sub(\"a\"; \"<$0>\")", "\"banana\"", "'b<a>n<a>n<a>'"},
      {"sub(\"(\"; \"x\")", "\"a\"", "error: regex parse error: missing closing )"},
      {"sub(1; \"x\")", "\"a\"", "error: override-expr sub requires a string argument"},
      {"length(1)", "1", "error: override-expr length expects [0] arguments"},
      {"split(\", \")", "\"a, b\"", "['a', 'b']"},
      // Unlike "/", an empty text is one empty piece (none for an empty separator).
      {"split(\",\")", "\"\"", "['']"},
      {"split(\"\")", "\"\"", "[]"},
      {"\"\" / \",\"", "null", "[]"},
  });
}

// Mapping inputs are visited in key order, so {"b": 1, "a": 10} maps to [11, 2]. In filter(false,
// 1) the second, true result is enough to keep an element. Expressions without results are
// neutral: map_values keeps the old element, and all_c does not count it as false.
TEST(OverrideBuiltins, ElementWiseFunctions) {
  run_cases({
      {"map(. + 1)", "{\"b\": 1, \"a\": 10}", "[11, 2]"},
      {"map(.a, .b)", "[{\"a\": 1, \"b\": 2}, {\"a\": 3, \"b\": 4}]", "[1, 3, 2, 4]"},
      {"map(.a; .b)", "[{\"a\": 1, \"b\": 2}, {\"a\": 3, \"b\": 4}]", "[1, 3, 2, 4]"},
      {"map", "[]", "error: override-expr map requires an expression"},
      {"map(.)", "5", "error: override-expr expected an array or mapping"},
      {"filter(false, 1)", "[1, 2]", "[1, 2]"},
      {"filter(. > 1)", "[1, 2, 3]", "[2, 3]"},
      {"map_values(.[])", "[[], [1]]", "[[], 1]"},
      {"map_values(. + 1)", "{\"a\": 1}", "{'a': 2}"},
      {"map_values(.)", "1", "error: override-expr map_values requires a collection"},
      {"with_entries(.)", "{\"b\": 1, \"a\": 2}", "{'a': 2, 'b': 1}"},
      {"with_entries(1)", "{\"a\": 1}", "error: override-expr entry must be a mapping"},
      {"with_entries(.)", "[]", "error: override-expr with_entries requires a mapping"},
      {"any_c(.)", "[null, 1]", "true"},
      {"all_c(.)", "[]", "true"},
      {"all_c(.[])", "[[], [1]]", "true"},
      {"all_c(.)", "[1, false]", "false"},
      {"any_c(.)", "{}", "error: override-expr any_c requires an array"},
  });
}

TEST(OverrideBuiltins, TaggedInputs) {
  YamlValue tagged = YamlValue::tagged("!t", YamlValue::string("x"));
  // Holds tagged by reference and evaluates against that value alone, which is why the tagged
  // mapping below needs its own full call.
  auto run = [&](const char* program) {
    return testing::render_all(eval_override_expr(*parse_override_program(program)->front().expr, tagged));
  };
  EXPECT_EQ(run("tostring"), "error: override-expr expected scalar");
  EXPECT_EQ(run("type"), "'tagged'");
  EXPECT_EQ(run("test(\"x\")"), "true");
  EXPECT_EQ(run("with_entries(.)"), "error: override-expr with_entries requires a mapping");
  YamlValue tagged_map = YamlValue::tagged("!t", value_of("{\"a\": 1}"));
  // A tagged mapping passes the mapping check that stopped the tagged string above and fails one
  // step later, with the message of to_entries. The check looks through the tag and the conversion
  // does not.
  EXPECT_EQ(testing::render_all(eval_override_expr(*parse_override_program("with_entries(.)")->front().expr, tagged_map)),
            "error: override-expr to_entries requires a collection");
}

}  // namespace
}  // namespace vx::expr

#include <thread>

namespace vx::expr {
namespace {

// Patterns and tables are set up once per process on first use; several
// threads reaching them together must each get the same answers.
TEST(OverrideConcurrency, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized, with one int per thread, so the increments
  // need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop variable changes while the thread runs. failures is shared by
    // reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        // A match needs both case folding for K and the script class for the two UTF-8 bytes of α.
        auto re = translate_override_regex("(?i)k\\p{Greek}");
        if (!re.ok() || !regex_is_match(*re, "K\xCE\xB1")) ++failures[t];
        // A bare yes reads as a boolean in YAML 1.1, so the string has to come back quoted.
        if (*yaml_string_scalar("yes", 0) != "\"yes\"") ++failures[t];
        // Digit runs compare as numbers, 2 before 10; plain byte order would put a10 first.
        if (natural_key_order("a2", "a10") != Ordering::Less) ++failures[t];
        auto r = eval_text("(.a | test(\"^x\")) and (.b | tonumber) == 1.5", value_of("{\"a\": \"xy\", \"b\": \"1.5\"}"));
        if (r != "true") ++failures[t];
      }
    });
  }
  // The joins must come before failures is read, and also before the vector is destroyed, because
  // destroying a joinable std::thread terminates the process.
  for (auto& th : threads) vx::testing::join_within_limit(th, "the evaluating threads");
  // Comparing the whole vector makes a failure show which thread went wrong and how many times.
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vx::expr
