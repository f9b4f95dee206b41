/*
 * Pins down how strings become YAML scalars, how a document is split, edited and joined by lines,
 * and how request lists are read. The scalar tests fix the exact quoted form and then have PyYAML
 * load the result, so a value must survive a second reader and not only match a table. The line
 * tests work on plain line lists or on splices over one text, and they compare whole results, so a
 * changed neighbouring line fails as well.
 */
#include "config/compiler/yaml_lines.h"

#include <gtest/gtest.h>

#include "config/compiler/test_python.h"

namespace vx::compiler {
namespace {

// Text stays plain only when no reader could take it for another type or for syntax. "a_1" and
// "e5" stay bare, while "1_000" and "1e5" look like numbers and get quotes. Inside quotes,
// printable non-ASCII bytes are kept as they are, but control characters such as U+0085 and 0x7f
// are written as escapes.
TEST(YamlScalar, PlainOrQuoted) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"example.com", "example.com"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"1.1.1.1", "1.1.1.1"},
      {"_", "_"},
      {"--", "--"},
      {"e5", "e5"},
      {"", "\"\""},
      {"443", "\"443\""},
      {"-1", "\"-1\""},
      {"1.", "\"1.\""},
      {".5", "\".5\""},
      {"1e5", "\"1e5\""},
      {"1_000", "\"1_000\""},
      {"a_1", "a_1"},
      {"0x1F", "\"0x1F\""},
      {"0B11", "\"0B11\""},
      {"On", "\"On\""},
      {"NULL", "\"NULL\""},
      {".Inf", "\".Inf\""},
      {"-", "\"-\""},
      {"~", "\"~\""},
      {"a b", "\"a b\""},
      {"a:b", "\"a:b\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"a\n\"b", "\"a\\n\\\"b\""},
      {"x\xc2\x85y", "\"x\\u0085y\""},
      {"x\x7fy", "\"x\\u007fy\""},
      {"tab\there\x01", "\"tab\\there\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.in), c.out) << c.in;
}

// Whatever a request or a downloaded list holds, the written scalar and rule
// item read back in an independent YAML reader as the same one string.
TEST(YamlScalar, ReadsBackAsTheSameStringInPyYaml) {
  // PyYAML follows YAML 1.1, where yes, No, ON and 12:30:45 are not strings when left bare. The
  // entries with line breaks would open a new key if written raw, as "a\nmitm: x" shows.
  std::vector<std::string> texts = {
      "yes", "No", "0o17", "1_000", "12:30:45", "2001-12-14", "a: b", "a #b", "#x", "- x", "[a]", "{a: 1}",
      "&a", "*a", "!tag", "|", ">", "'q'", "\"q\"", "%x", "@x", "`x", "a\nmitm: x", "a\rb: c", "x\xe2\x80\xa8y",
      "DOMAIN-SUFFIX,a: b,DIRECT", "DOMAIN,x #c,DIRECT", "DOMAIN,ok.example,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT",
      "ON", "null", "y", "trailing:", "space ", "DOMAIN-KEYWORD,\xc3\xa9,PROXY"};
  std::string doc = "scalars:\n";
  std::string rules = "rules:\n";
  for (const auto& t : texts) {
    doc += "  - " + yaml_scalar(t) + "\n";
    rules += "  - " + yaml_rule_item(t) + "\n";
  }
  // Both lists go into one document, so a single bad entry can break the load for all of them.
  auto loaded = peer::python_yaml_load(doc + rules);
  ASSERT_TRUE(loaded.is_object());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(loaded["scalars"][i], texts[i]) << texts[i];
    EXPECT_EQ(loaded["rules"][i], texts[i]) << texts[i];
  }
  // The round trip would also accept needless quotes, so these two checks fix that ordinary rules
  // stay bare, colons of an IPv6 address included.
  EXPECT_EQ(yaml_rule_item("DOMAIN,ok.example,DIRECT"), "DOMAIN,ok.example,DIRECT");
  EXPECT_EQ(yaml_rule_item("IP-CIDR,::1/128,DIRECT,no-resolve"), "IP-CIDR,::1/128,DIRECT,no-resolve");
}

TEST(YamlLines, SplitAndJoin) {
  // Carriage returns and blanks at line ends go, the empty line in the middle stays, and empty
  // lines at the end are dropped. Leading blanks are kept because indentation carries meaning.
  EXPECT_EQ(split_yaml_lines("a\r\n\r\nb  \r\n\n"), (Lines{"a", "", "b"}));
  EXPECT_TRUE(split_yaml_lines("  \n \n").empty());
  EXPECT_EQ(split_yaml_lines("one"), (Lines{"one"}));
  EXPECT_EQ(split_yaml_lines("  a\nb"), (Lines{"  a", "b"}));
  EXPECT_EQ(join_yaml_lines({}), "\n");
  EXPECT_EQ(join_yaml_lines(split_yaml_lines("a\r\nb\n\n")), "a\nb\n");
  EXPECT_EQ(join_yaml_lines(split_yaml_lines("x:\n  y: 1")), "x:\n  y: 1\n");
}

// A join copies the lines that still follow each other in the text as one
// piece: lines moved, dropped or written, and a text without its last line
// feed or with carriage returns, must come out line by line all the same.
TEST(YamlLines, JoinWithSplices) {
  using Splice = EditedLines::Splice;
  struct Case {
    std::string text;
    // The half-open range of lines that the splice replaces: 1, 2 replaces only the second line,
    // and equal numbers insert without removing anything.
    std::size_t first, last;
    std::vector<std::size_t> moved;  // lines of the text the splice shows
    std::vector<std::string> written;
    std::string expected;
  } cases[] = {
      {"a\nb\nc", 3, 3, {}, {}, "a\nb\nc\n"},
      {"a\nb\nc", 1, 2, {}, {"x"}, "a\nx\nc\n"},
      {"a\nb\nc\n", 1, 3, {2, 1}, {}, "a\nc\nb\n"},
      {"a\nb\nc", 0, 3, {0, 1, 2, 0}, {}, "a\nb\nc\na\n"},
      {"a\r\nb\r\nc", 3, 3, {}, {"d"}, "a\nb\nc\nd\n"},
      {"a\n\nb", 1, 2, {}, {}, "a\nb\n"},
      {"a\nb", 0, 2, {}, {}, "\n"},
      {"a\nb", 2, 2, {1}, {"", "c"}, "a\nb\nb\n\nc\n"},
  };
  for (const auto& c : cases) {
    EditedLines lines(c.text);
    Splice splice{c.first, c.last, {}};
    for (std::size_t i : c.moved) splice.views.push_back(lines[i]);
    for (const std::string& line : c.written) splice.views.push_back(lines.keep(line));
    EXPECT_EQ(lines.join(std::span(&splice, 1)), c.expected) << c.text << " " << c.first << "-" << c.last;
  }
  // Parts of one line that touch are not one line.
  const std::string text = "abc\nd";
  EditedLines cut(text);
  const Splice parts{0, 2, {cut[0].substr(0, 1), cut[0].substr(2)}};
  EXPECT_EQ(cut.join(std::span(&parts, 1)), "a\nc\n");
  // Two splices at one place join in the order given.
  EditedLines lines(std::string_view("a\nb"));
  const Splice both[] = {{1, 1, {lines.keep("x")}}, {1, 2, {lines.keep("y")}}};
  EXPECT_EQ(lines.join(both), "a\nx\ny\n");
}

TEST(YamlLines, SectionEndAndKeys) {
  Lines lines = {"a:", "  x: 1", "", "\tb", "# c", "d:", "  e"};
  // Blank lines and tab-indented lines belong to the section, but a comment in column zero ends
  // it, so "a:" stops at 4. A section that runs to the end of the list gives the list size, here
  // 7.
  EXPECT_EQ(find_section_end(lines, 0), 4u);
  EXPECT_EQ(find_section_end(lines, 4), 5u);
  EXPECT_EQ(find_section_end(lines, 5), 7u);

  struct Case {
    std::string line;
    std::string key;
    bool top;
  } cases[] = {
      {"external-controller: x", "external-controller", true},
      {"external-controller-ipc: x", "external-controller", false},
      {"\"secret\": x", "secret", true},
      {"'secret' : x", "secret", true},
      {"secret", "secret", false},
      {"  secret: x", "secret", false},
      {"", "secret", false},
      {"fallback-filter:", "fallback", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_top_level_key_line(c.line, c.key), c.top) << c.line;

  // The empty values a written-back section holds, and lines that are none.
  const std::pair<std::string_view, bool> empties[] = {
      {"tun: null", true},  {"tun: ~", true},      {"tun: {}", true},    {"tun: []  ", true},   {"tun: NULL", true},
      {"tun:", false},      {"tun:  ", false},     {"tun: {a: 1}", false}, {"tun:{}", false},   {"  tun: {}", false},
      {"tuns: {}", false},  {"tun: nul", false},   {"tun: null # x", false},
  };
  for (const auto& [line, empty] : empties) {
    // The candidate stands at index 1, so a match must report its position and not just that it
    // exists.
    const std::vector<std::string_view> one = {"a: 1", line};
    EXPECT_EQ(find_empty_section_line(one, "tun"), empty ? std::optional<std::size_t>(1) : std::nullopt) << line;
  }
}

TEST(YamlLines, ItemFieldsAndFlags) {
  Lines item = {"  - name: 'x'", "    port: 7890 # c"};
  EXPECT_EQ(item_field_value(item, 0, 2, "name"), "'x'");
  EXPECT_EQ(unquote_scalar(*item_field_value(item, 0, 2, "name")), "x");
  // A field value is the raw rest of the line: quotes and a trailing comment stay in it, and
  // unquoting is a separate step.
  EXPECT_EQ(item_field_value(item, 0, 2, "port"), "7890 # c");
  EXPECT_FALSE(item_field_value(item, 0, 2, "type").has_value());
  EXPECT_EQ(unquote_scalar("\"x'"), "\"x'");
  EXPECT_EQ(unquote_scalar("'"), "'");

  Lines tun = {"tun:", "\tenable: false", "other: 1"};
  // The section end is computed anew for each call because adding a missing flag lengthens the
  // section. An existing flag is rewritten in place with its tab turned into a space, and a
  // missing one goes in at the section end.
  set_section_flag_true(tun, 0, find_section_end(tun, 0), "enable");
  set_section_flag_true(tun, 0, find_section_end(tun, 0), "route-all");
  EXPECT_EQ(tun, (Lines{"tun:", " enable: true", "  route-all: true", "other: 1"}));

  Lines dns = {"dns:", "  a:", "    - 1", "", "  b: 2", "x: 1"};
  // Replacing "a" takes its nested lines and the blank line after it, but leaves "b". An absent
  // key is added at the end of the section, before "x".
  replace_section_block(dns, 0, "a", {"  a: new"});
  EXPECT_EQ(dns, (Lines{"dns:", "  a: new", "  b: 2", "x: 1"}));
  replace_section_block(dns, 0, "c", two_item_list_block("c", "1", "x y"));
  EXPECT_EQ(dns, (Lines{"dns:", "  a: new", "  b: 2", "  c:", "    - \"1\"", "    - \"x y\"", "x: 1"}));
}

TEST(RequestLists, PortsTextsAndObjects) {
  Json ports = Json::parse(R"([443, "80", 0, 65536, 80, 443, 1.5, -3])");
  // Numbers and numeric text are both accepted. 0, 65536, 1.5 and -3 are dropped, and the rest
  // comes back ascending without duplicates.
  EXPECT_EQ(read_port_list(&ports), (std::vector<std::uint16_t>{80, 443}));
  EXPECT_TRUE(read_port_list(nullptr).empty());
  Json texts = Json::parse(R"(["a", 1, "", null, " b"])");
  EXPECT_EQ(read_text_list(&texts), (std::vector<std::string>{"a", "", " b"}));
  auto objects = read_object_list(Json::parse(R"([{}, 3])"));
  ASSERT_FALSE(objects.ok());
  // The error names the offending element by its zero-based position: 3 is element 1.
  EXPECT_NE(objects.error().message.find("element 1"), std::string::npos);
}

}  // namespace
}  // namespace vx::compiler
