/*
 * Pins the exact text that the YAML writer and string quoting produce, the order of keys and
 * values, and the errors for input they refuse. The small helpers flatten a writer result into one
 * string, so layouts and error messages are compared the same way. Expected texts cover layout,
 * quoting and ordering case by case. The last test instead writes one large document next to a
 * JSON copy of the same data and lets a Python script judge the pair by its exit code.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/expr/test_util.h"
#include "config/expr/yaml_text.h"
#include "testing/peers/temp_dir.h"

namespace vx::expr {
namespace {

using testing::value_of;

// The separator goes before every line but the first, so the result has no final newline of its
// own; no lines give an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A failure becomes ordinary text with an "error: " prefix, so refused input can be checked with
// the same EXPECT_EQ as good output.
std::string write(const YamlValue& v) {
  auto r = write_yaml_text(v, 0);
  return r.ok() ? join(*r) : "error: " + r.error().message;
}

YamlValue str(std::string s) { return YamlValue::string(std::move(s)); }

TEST(YamlTextWriter, BlockLayout) {
  EXPECT_EQ(write(value_of("{\"b\": 1, \"a\": [\"x\", \"z\"], \"c\": {}}")), "a:\n    - x\n    - z\nb: 1\nc: {}");
  EXPECT_EQ(write(value_of("[[1, 2], {\"k\": \"v\"}]")), "- - 1\n  - 2\n- k: v");
  YamlValue m = YamlValue::mapping();
  m.insert("k", str("a\nb"));
  // The mark after the bar records the final newlines: "-" for none, no mark for one, "+" for
  // more. Each insert under "k" replaces the value before it, so the output keeps a single key.
  EXPECT_EQ(write(m), "k: |-\n    a\n    b");
  m.insert("k", str("a\nb\n"));
  EXPECT_EQ(write(m), "k: |\n    a\n    b");
  m.insert("k", str("a\n\n"));
  // The kept blank line is an empty last element of the writer's lines, which is why the joined
  // text ends in a newline.
  EXPECT_EQ(write(m), "k: |+\n    a\n");
  m.insert("k", str(" a\nb"));
  // Content that starts with a space needs an explicit indent: with 4, the first four columns are
  // layout and the fifth is the string's own space.
  EXPECT_EQ(write(m), "k: |4-\n     a\n    b");
  // Elsewhere the indicator is the content's own distance from its holder.
  EXPECT_EQ(write(YamlValue::sequence({str(" a\nb")})), "- |2-\n   a\n  b");
  // `m` still holds " a\nb". Its content sits at column 4, but the mapping inside the dash starts
  // at column 2, so the indicator is 4 - 2 = 2.
  EXPECT_EQ(write(YamlValue::sequence({m})), "- k: |2-\n     a\n    b");
  m.insert("k", str("a \nb"));
  // A space before a line break, or at the very end as in the next case, rules out the block form,
  // and the newline becomes an escape.
  EXPECT_EQ(write(m), "k: \"a \\nb\"");
  m.insert("k", str("a\nb "));
  EXPECT_EQ(write(m), "k: \"a\\nb \"");
  YamlValue long_key = YamlValue::mapping();
  long_key.insert(std::string(130, 'k'), value_of("1"));
  // A 130-character key takes the explicit "? " form, with its value on a line of its own after ":
  // ".
  EXPECT_EQ(write(long_key), "? " + std::string(130, 'k') + "\n: 1");
  EXPECT_EQ(write(value_of("{\"a\": 1.0, \"b\": 1000000.0, \"c\": 0 / 0, \"d\": -1 / 0}")),
            "a: 1\nb: 1e+06\nc: .nan\nd: -.inf");
}

TEST(YamlTextWriter, ScalarQuoting) {
  struct Case {
    // Read as a C string, so a case cannot contain a NUL byte.
    const char* text;
    const char* written;
  };
  // Text that would read as another type gets double quotes, as does text needing an escape; text
  // that only clashes with YAML syntax gets single quotes, where an inner quote is doubled: 'q
  // becomes '''q'. Near misses stay plain: 2001-02-30 has the shape of a date but names no real
  // day.
  const Case cases[] = {
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"y", "\"y\""},
      {"", "\"\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"true", "\"true\""},
      {"123", "\"123\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"12:30:45", "\"12:30:45\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
      {"2001-12-14 21:59:43.10", "\"2001-12-14 21:59:43.10\""},
      {"2001-12-14T21:59:43", "2001-12-14T21:59:43"},
      {"2001-02-30", "2001-02-30"},
      {"abc", "abc"},
      {"*star", "'*star'"},
      {"a: b", "'a: b'"},
      {" lead", "' lead'"},
      {"it's", "it's"},
      {"'q", "'''q'"},
      {"a\tb", "\"a\\tb\""},
      {"\xF0\x9F\x98\x80", "\"\\U0001F600\""},
      {"\x01", "\"\\x01\""},
      {"\xEF\xBB\xBF" "x", "\"\\uFEFFx\""},
      {"ünï 漢字", "ünï 漢字"},
      {"x\xE2\x80\xA8y", "'x\xE2\x80\xA8y'"},
      {"x \xE2\x80\xA8y", "\"x \\Ly\""},
      {"0b101", "\"0b101\""},
      {"=", "\"=\""},
  };
  for (const auto& c : cases) {
    auto r = yaml_string_scalar(c.text, 0);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.written) << c.text;
  }
  EXPECT_EQ(write(YamlValue::tagged("!t", str("x"))), "error: override-expr expected scalar");
  YamlValue bad_key = YamlValue::mapping();
  bad_key.insert(value_of("1"), value_of("1"));
  EXPECT_EQ(write(bad_key), "error: override-expr YAML requires string keys");
}

TEST(YamlTextWriter, NaturalKeyOrder) {
  // Digit runs compare by value, so 105 sorts before 1001; equal values put fewer leading zeros
  // first, a1 before a01. Punctuation sorts before a letter after a letter (a-, ab) but after it
  // following a digit (a1b, a1-).
  const std::pair<const char*, const char*> less[] = {
      {"node9", "node10"}, {"a2", "a10"}, {"ver1.9", "ver1.10"}, {"HK 02", "HK 10"}, {"a1", "a01"},
      {"a0", "a00"},       {"0", "00"},   {"a-", "ab"},          {"a1b", "a1-"},   {"x1a", "x10"},
      {"1", "a"},          {"B", "a"},    {"ab", "abc"},         {"a105", "a1001"}};
  for (const auto& [a, b] : less) {
    EXPECT_EQ(natural_key_order(a, b), Ordering::Less) << a << " < " << b;
    EXPECT_EQ(natural_key_order(b, a), Ordering::Greater) << b << " > " << a;
  }
  EXPECT_EQ(natural_key_order("same", "same"), Ordering::Equal);
  // Runs longer than 18 digits wrap without failing.
  EXPECT_NE(natural_key_order("k99999999999999999999999", "k99999999999999999999998"), Ordering::Equal);
  // More than 20 keys go through the merge procedure with the same order.
  YamlValue m = YamlValue::mapping();
  // Keys go in from n30 down to n0, so the expected text appears only if the writer sorts; plain
  // byte order would put n10 right after n1.
  for (int i = 30; i >= 0; --i) m.insert("n" + std::to_string(i), value_of("1"));
  std::string text = write(m);
  EXPECT_EQ(text.substr(0, 17), "n0: 1\nn1: 1\nn2: 1");
  EXPECT_EQ(text.substr(text.size() - 6), "n30: 1");
}

TEST(OverrideOrdering, CompareAndSort) {
  EXPECT_EQ(*compare_override_values(str("a"), str("ab")), Ordering::Less);
  EXPECT_EQ(*compare_override_values(str("b"), str("ab")), Ordering::Greater);
  EXPECT_EQ(*compare_override_values(str("Z"), str("a")), Ordering::Less);
  EXPECT_EQ(*compare_override_values(value_of("1"), value_of("1.0")), Ordering::Equal);
  // Converting -1 to unsigned would give UINT64_MAX and make the two equal, so mixed signs need
  // their own handling.
  EXPECT_EQ(*compare_override_values(value_of("-1"), YamlValue::uinteger(UINT64_MAX)), Ordering::Less);
  EXPECT_EQ(*compare_override_values(value_of("0 / 0"), value_of("5")), Ordering::Equal);
  EXPECT_FALSE(compare_override_values(value_of("1"), str("1")).ok());
  EXPECT_FALSE(compare_override_values(value_of("null"), value_of("null")).ok());
  // The tag takes no part in the comparison; only the strings inside count.
  EXPECT_EQ(*compare_override_values(YamlValue::tagged("!t", str("a")), str("b")), Ordering::Less);
  // NaN equals every number, so the order is not a strict weak order; the
  // hand-written sorts must still stay in bounds and keep every element.
  std::vector<YamlValue> values;
  // Every third element is NaN, scattered among integers from 0 to 100; 200 elements is well past
  // the 20 up to which stable_sort_by uses insertion.
  for (int i = 0; i < 200; ++i) {
    values.push_back(i % 3 == 0 ? value_of("0 / 0") : YamlValue::integer((i * 7919) % 101));
  }
  ASSERT_TRUE(sort_override_values(values).ok());
  EXPECT_EQ(values.size(), 200u);
  std::vector<YamlValue> failing = {value_of("[1]"), value_of("1"), value_of("[2]")};
  EXPECT_EQ(sort_override_values(failing).error().message, "override-expr incompatible comparison");
}

// python3-yaml reads back every text the writer produces.
TEST(YamlTextWriter, ReadsBackWithPyYaml) {
  // Positions matter: entries 6 ("  leading") and 42 (" a\nb") are picked by index further down,
  // so add new strings at the end.
  const std::vector<std::string> hard = {
      "no", "on", "0x1f", ".5", "1e3", "multi\nline", "  leading", "ünï 漢字 ✓", "", "null", "~", "true",
      "123", "0x1F", "1_000", "12:30:45", "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10",
      "2001-12-14T21:59:43", "2001-02-30", "abc", "*star", "a: b", " lead", "trail ", "a\tb", "\xF0\x9F\x98\x80",
      "yes", "Off", "y", "- x", "-", "?", "a #b", "#x", "'quoted'", "\"dq\"", "a\n", "a\n\n", "\n", "\n\n",
      " a\nb", "\na", "x\xE2\x80\xA8y", "x \xE2\x80\xA8y", "0b101", "0o17", "+1", "-.inf", ".NaN", "=", "<<",
      "---", "...", "@x", "%x", "`x", "a\r\nb", "\xC2\x85", "line1\nline2\n", "tab\tline\nx", "12e", "1.5e",
      "0777", "1:2", "x:", "[a]", "{a}", "!tag", "&anc", "|", ">", "a\xC2\xA0" "b", "\xEF\xBB\xBF" "bom",
      "  \n  x", "x\n  indented\n", "\x7f", "0b1_0", "0x_1f", "1_0.5", "190:20:30.15", "+.5", "1.", "-0",
      "a'b", "it's: x", "k: v\n- y", "  ", "\t", "\xE2\x80\xA9", "\u3000x", "x\u3000"};
  YamlValue doc = YamlValue::mapping();
  nlohmann::json expected = nlohmann::json::object();
  YamlValue seq = YamlValue::sequence();
  nlohmann::json expected_seq = nlohmann::json::array();
  for (std::size_t i = 0; i < hard.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    doc.insert(key, str(hard[i]));
    expected[key] = hard[i];
    // The same strings as keys, inside sequences, and nested at other depths.
    YamlValue holder = YamlValue::mapping();
    holder.insert(hard[i], str(hard[i]));
    seq.items().push_back(holder);
    seq.items().push_back(str(hard[i]));
    // The double braces build an object with one member, matching `holder`, rather than an array
    // of two strings.
    expected_seq.push_back({{hard[i], hard[i]}});
    expected_seq.push_back(hard[i]);
  }
  doc.insert("seq", seq);
  expected["seq"] = expected_seq;
  YamlValue nested = YamlValue::mapping();
  // Relies on entries() keeping insertion order, so that entry i still holds hard[i]. Both strings
  // start with spaces, and here they are written two sequences deep.
  nested.insert("inner", YamlValue::sequence({YamlValue::sequence({doc.entries()[6].second, doc.entries()[42].second})}));
  doc.insert("nested", nested);
  expected["nested"] = nlohmann::json::object();
  expected["nested"]["inner"] = nlohmann::json::array({nlohmann::json::array({hard[6], hard[42]})});

  auto text = value_text(doc);
  ASSERT_TRUE(text.ok()) << text.error().message;
  const vx::testing::TempDir folder("vx-yaml-readback");
  const std::filesystem::path& dir = folder.path();
  {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before Python opens them. Binary mode keeps the bytes as written.
    std::ofstream(dir / "doc.yaml", std::ios::binary) << *text;
    std::ofstream(dir / "expected.json", std::ios::binary) << expected.dump();
  }
  std::string command = "python3 " VANTORIX_SOURCE_DIR "/config/expr/testdata/yaml_readback.py " +
                        (dir / "doc.yaml").string() + " " + (dir / "expected.json").string() + " > " +
                        (dir / "out.txt").string() + " 2>&1";
  int rc = std::system(command.c_str());
  std::ifstream out(dir / "out.txt");
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // The script's output, errors included, is shown with the whole document when the exit code is
  // not zero.
  EXPECT_EQ(rc, 0) << report << "\n--- document ---\n" << *text;
}

}  // namespace
}  // namespace vx::expr
