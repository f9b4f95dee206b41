/*
 * Pins the regex dialect stage by stage: the text the lexer hands on, the exact refusal messages,
 * matching, and template expansion. Small helpers turn a result into plain text or a bool, so a
 * table row compares success and failure in the same way. The earlier tests hold written-out
 * answers, while the last one runs shared patterns through Python's re and RE2 and demands the
 * same match and the same substitution. It starts python3 through the shell, so an interpreter
 * must be on the path.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/expr/regexp.h"
#include "testing/peers/temp_dir.h"

namespace vx::expr {
namespace {

// Passes null for the name list, which the lexer accepts from callers that want the text alone. A
// failure comes back as text too, so a row that breaks shows the message in the mismatch.
std::string lexed(std::string_view p) {
  auto r = lex_override_regex(p, nullptr);
  return r.ok() ? *r : "error: " + r.error().message;
}

// Runs the whole translation, so refusals from the lexer, the tree parser and the program-size
// limit all arrive the same way. Success gives "ok", which lets the accepting rows use this helper
// as well.
std::string compile_error(std::string_view p) {
  auto r = translate_override_regex(p);
  return r.ok() ? std::string("ok") : r.error().message;
}

// A pattern that fails to compile also returns false, which alone would satisfy an EXPECT_FALSE
// row. The expectation inside is what makes such a row fail, and the check on the return line
// keeps the failed result from being dereferenced.
bool matches(std::string_view p, std::string_view text) {
  auto r = translate_override_regex(p);
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() && regex_is_match(*r, text);
}

std::string replace(std::string_view p, std::string_view text, std::string_view tmpl) {
  auto r = translate_override_regex(p);
  if (!r.ok()) return "error: " + r.error().message;
  return regex_replace_all(*r, text, tmpl);
}

TEST(OverrideRegexDialect, LexicalPass) {
  // Octal escapes become hex: \012 is 8 + 2 = 10, hence \x{a}, and \101 is 64 + 1 = 65, hence
  // \x{41}. A brace that forms no valid count, as in x{,5} or x{01}, is escaped to a literal,
  // while x{1000} stays a repeat. A \Q without \E quotes to the end of the pattern.
  const std::pair<const char*, const char*> cases[] = {
      {"[]a]", "[\\]a]"},
      {"[^]a]", "[^\\]a]"},
      {"[a[b]", "[a\\[b]"},
      {"[[:alpha:]]", "[[:alpha:]]"},
      {"[\\d_]", "[[0-9]_]"},
      {"x{,5}", "x\\{,5}"},
      {"x{01}", "x\\{01}"},
      {"x{1000}", "x{1000}"},
      {"\\0", "\\x{0}"},
      {"\\012", "\\x{a}"},
      {"\\101", "\\x{41}"},
      {"(?P<year>\\d+)-(\\d+)-(?<day>\\d+)", "(?P<go_1>[0-9]+)-([0-9]+)-(?P<go_3>[0-9]+)"},
      {"\\Qa.b\\E+", "a\\.b+"},
      {"\\Qa|b", "a\\|b"},
      {"[a&&b~~c]", "[a\\&\\&b\\~\\~c]"},
      {"\\bx\\B", "(?-u:\\b)x(?-u:\\B)"},
      {"\\s\\S", "[\t\n\f\r ][^\t\n\f\r ]"},
      {"\\pL\\x41\\p{Greek}", "\\pL\\x41\\p{Greek}"},
      {"(?im:a)", "(?im:a)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lexed(in), out) << in;
  // The engine text carries go_ plus the group number, so the written name survives in this list
  // alone. The unnamed middle group still takes number 2, which is why day is group 3 here and
  // go_3 in the text.
  std::vector<GroupNameEntry> names;
  ASSERT_TRUE(lex_override_regex("(?P<year>\\d+)-(\\d+)-(?<day>\\d+)", &names).ok());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "year");
  EXPECT_EQ(names[0].group, 1u);
  EXPECT_EQ(names[1].name, "day");
  EXPECT_EQ(names[1].group, 3u);
}

TEST(OverrideRegexDialect, Refusals) {
  // Nested counts multiply, and an alternation counts as its largest branch: (a{10}){101} gives
  // 1010, and (a{10}|b{21}){50} gives 21 * 50 = 1050, both past 1000. A lookbehind is read as the
  // start of a named capture, so its message depends on whether a ">" follows. A count too long
  // for an integer must still give the ordinary count message.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\", "override-expr incomplete regex escape"},
      {"\\p{Greek", "override-expr incomplete regex escape"},
      {"\\8", "override-expr unsupported regex escape \\8"},
      {"\\k", "override-expr unsupported regex escape \\k"},
      {"[\\b]", "override-expr unsupported regex escape \\b"},
      {"\\1", "override-expr regex backreferences are unsupported"},
      {"[[:alpha]", "override-expr incomplete regex class"},
      {"(?i", "override-expr incomplete regex group"},
      {"(?=x)", "override-expr unsupported regex flag"},
      {"(?<=x)", "override-expr incomplete regex capture"},
      {"(?<=x)>", "override-expr invalid regex capture name"},
      {"(?<>x)", "override-expr invalid regex capture name"},
      {"x{1001}", "override-expr regex repeat count exceeds 1000"},
      {"x{1,1001}", "override-expr regex repeat count exceeds 1000"},
      {"x{99999999999999999999999}", "override-expr regex repeat count exceeds 1000"},
      {"(a{10}){101}", "override-expr nested regex repeat count exceeds 1000"},
      {"(a{10}|b{21}){50}", "override-expr nested regex repeat count exceeds 1000"},
      {"[a-z--m]", "override-expr regex class set operators are unsupported"},
      {"\\p{klingon}", "override-expr unsupported regex property: Klingon"},
      {"(", "regex parse error: missing closing )"},
      {")", "regex parse error: unexpected )"},
      {"*a", "regex parse error: repetition operator missing expression"},
      {"a**", "regex parse error: invalid repetition operator"},
      {"a{2,1}", "regex parse error: invalid repetition range"},
      {"[a", "regex parse error: unclosed character class"},
      {"(?)", "regex parse error: invalid flag group (?)"},
      {"[z-a]", "regex parse error: invalid character class range"},
  };
  for (const auto& [p, msg] : cases) EXPECT_EQ(compile_error(p), msg) << p;
  // Finding the text at position 0 makes this a starts-with check; the rest of the message is left
  // open.
  EXPECT_EQ(compile_error("\\p{sc=Greek}").rfind("override-expr unsupported regex property: ", 0), 0u);
  // These sit on the accepted side of the limits: 10 * 100 and 20 * 50 are both exactly 1000. A
  // star adds no count of its own, and neighbours such as a{1000}b{1000} are not multiplied
  // together. Property names match whatever their case and with a space, an underscore or nothing
  // between the words.
  for (const char* ok : {"(a{10}){100}", "(a{10}|b{20}){50}", "(a*){1000}", "a{1000}b{1000}", "x{1000}",
                         "\\p{Old_Italic}", "\\p{old italic}", "\\p{OldItalic}", "(?i)"}) {
    EXPECT_EQ(compile_error(ok), "ok") << ok;
  }
  // The parentheses balance, so the message can come from the depth alone: 1001 levels is one more
  // than allowed.
  std::string deep(1001, '(');
  deep += std::string(1001, ')');
  EXPECT_EQ(compile_error(deep), "regex parse error: exceeds the nesting limit of 1000");
  // A class the size of most of Unicode, repeated, is past the program-size limit.
  EXPECT_EQ(compile_error("(?i)\\pL{1000}"), "Compiled regex exceeds size limit of 10485760 bytes.");
}

TEST(OverrideRegexDialect, ClassesAndCaseFolding) {
  EXPECT_TRUE(matches("(?i)k", "K"));
  EXPECT_TRUE(matches("(?i)k", "\xE2\x84\xAA"));  // KELVIN SIGN
  EXPECT_TRUE(matches("(?i)[a-z]", "\xC5\xBF"));   // LONG S
  // An inline flag holds from where it stands until it is switched off again: here a folds and b
  // does not.
  EXPECT_TRUE(matches("^(?i)a(?-i)b$", "Ab"));
  EXPECT_FALSE(matches("^(?i)a(?-i)b$", "aB"));
  // A flag set inside a group ends with that group. The b folds, but the c after the parenthesis
  // does not, so "aBC" fails where "aBc" matches.
  EXPECT_FALSE(matches("^(a(?i)b)c$", "aBC"));
  EXPECT_TRUE(matches("^(a(?i)b)c$", "aBc"));
  EXPECT_TRUE(matches("^(?i:x)y$", "Xy"));
  EXPECT_TRUE(matches("^(?:ab)+$", "abab"));
  EXPECT_FALSE(matches("^(?i:x)y$", "XY"));
  EXPECT_TRUE(matches("^(?i)\\p{Greek}$", "\xC2\xB5"));  // MICRO SIGN folds with mu
  // The last spelling negates twice, once with \P and once with ^, and so means the plain property
  // again.
  for (const char* p : {"\\p{greek}", "\\p{Greek}", "\\p{GREEK}", "\\P{^Greek}"}) EXPECT_TRUE(matches(p, "\xCE\xB1")) << p;
  EXPECT_FALSE(matches("\\p{^Greek}", "\xCE\xB1"));
  EXPECT_TRUE(matches("^\\p{Letter}+$", "abc\xCE\xB1"));
  EXPECT_FALSE(matches("\\p{Assigned}", "\xEF\xBF\xBE"));  // U+FFFE is a noncharacter
  EXPECT_TRUE(matches("^\\p{Lc}$", "A"));
  EXPECT_TRUE(matches("^\\p{LC}$", "a"));
  // The property compiles, but UTF-8 text cannot hold a surrogate, so there is nothing for it to
  // match.
  EXPECT_FALSE(matches("\\p{Cs}", "abc"));
  EXPECT_TRUE(matches("^[[:^digit:]]+$", "ab"));
  EXPECT_TRUE(matches("^\\w+$", "a_1"));
  EXPECT_FALSE(matches("^\\w+$", "\xC3\xA9"));  // ASCII-only shorthand
  EXPECT_TRUE(matches("\\bfoo\\b", "a foo b"));
  EXPECT_FALSE(matches("\\bfoo\\b", "afoob"));
  auto re = translate_override_regex("(?im)^a");
  ASSERT_TRUE(re.ok());
  // Case folding is already worked into the tree, so the engine gets the multi-line flag without
  // the i. The comparison stops after four characters because the printed remainder is not what
  // this row is about.
  EXPECT_EQ(re->engine_pattern.substr(0, 4), "(?m)");
  EXPECT_EQ(translate_override_regex("(?m-i)x")->engine_pattern.substr(0, 4), "(?m)");
  // Switching off a flag that was not on leaves no trace in the engine text.
  EXPECT_EQ(translate_override_regex("(?-i)x")->engine_pattern, "x");
}

// The empty-match rows fix how the scan advances. For a* on "baaac", an empty match stands before
// b, then aaa is replaced as one match; no further empty match is taken right after it, and one
// more stands at the end, giving "-b-c-". The empty pattern steps by code points rather than
// bytes, so multi-byte characters stay whole.
TEST(OverrideRegexDialect, ReplacementTemplates) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* tmpl;
    const char* expected;
  };
  // A bare $ takes the longest run of name characters: $1x asks for a group called "1x", finds
  // none and yields nothing, whereas ${1}x yields "a" followed by x. Missing and unmatched groups
  // expand to nothing. Two groups may share a name, and the one that took part supplies the text.
  // An unclosed or malformed brace stays as written.
  const Case cases[] = {
      {"a", "banana", "<$0>", "b<a>n<a>n<a>"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"(?P<w>\\w+)", "hello world", "[${w}]", "[hello] [world]"},
      {"(?P<w>\\w+)", "hello world", "$w_x", " "},
      {"(a)", "a", "$1x", ""},
      {"(a)", "a", "${1}x", "ax"},
      {"(a)", "a", "$01", ""},
      {"(a)(b)", "ab", "$5", ""},
      {"(a)|(b)", "a", "[$2]", "[]"},
      {"(?P<n>a)|(?P<n>b)", "b", "$n", "b"},
      {"a", "a", "$$1", "$1"},
      {"a", "a", "$", "$"},
      {"a", "a", "${x", "${x"},
      {"a", "a", "${a-b}", "${a-b}"},
      {"z", "abc", "$1", "abc"},
      {"(\\d+)", "a12b3", "<$1>", "a<12>b<3>"},
      {"é", "éé", "e", "ee"},
      {"", "日本", "|", "|日|本|"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.pattern, c.text, c.tmpl), c.expected) << c.pattern << " / " << c.tmpl;
}

// Python re and RE2 itself as peers for matching and substitution.
TEST(OverrideRegexDialect, AgreesWithPeers) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* tmpl;         // ours
    const char* py_tmpl;      // nullptr: python not a peer for this row
    const char* re2_rewrite;  // nullptr: RE2 not a peer for this row
  };
  // Python's re lacks \p{...}, \Q...\E and (?U), and RE2 rewrites know groups by number alone, so
  // such rows leave that peer out. The (a|ab)(c|bcd)(d*) row fixes leftmost-first choice: a is
  // tried before ab, then bcd matches, and d* is left with nothing, giving "[a|bcd|]".
  const Case cases[] = {
      {"a", "banana", "<$0>", "<\\g<0>>", "<\\0>"},
      {"(\\w+)@(\\w+)", "mail bob@example now", "$2:$1", "\\2:\\1", "\\2:\\1"},
      {"(?i)hello", "HeLLo world", "X", "X", "X"},
      {"\\d+", "ab12cd345", "#", "#", "#"},
      {"[^a-c]+", "abcxyzabc", "_", "_", "_"},
      {"(?P<w>\\w+)", "hello world", "[${w}]", "[\\g<w>]", nullptr},
      {"^\\s*(\\S+)\\s*$", "  word  ", "$1", "\\1", "\\1"},
      {"colou?r", "color colour", "C", "C", "C"},
      {"a{2,3}", "aaaaaaa", "X", "X", "X"},
      {"(a|ab)(c|bcd)(d*)", "abcd", "[$1|$2|$3]", "[\\1|\\2|\\3]", "[\\1|\\2|\\3]"},
      {"\\bfoo\\b", "foo foobar barfoo foo", "X", "X", "X"},
      {"[[:alpha:]]+", "ab12cd", "X", nullptr, "X"},
      {"\\x41", "ABA", "x", "x", "x"},
      {"\\101", "ABA", "x", "x", nullptr},
      {"\\Qa.b\\E+", "a.bbb a.b axb", "X", nullptr, "X"},
      {"(?s)a.b", "a\nb", "X", "X", "X"},
      {"a.b", "a\nb", "X", "X", "X"},
      {"(?m)^x", "a\nx\nx", "Y", "Y", "Y"},
      {"^x", "a\nx\nx", "Y", "Y", "Y"},
      {"x*", "abc", "-", "-", "-"},
      {"a*", "baaac", "-", nullptr, "-"},
      {"(?U)a+", "aaa", "X", nullptr, "X"},
      {"a+?", "aaa", "X", "X", "X"},
      {"[\\d_]+", "a1_2b", "X", "X", nullptr},
      {"\\p{Greek}+", "abc \xCE\xB1\xCE\xB2\xCE\xB3", "G", nullptr, "G"},
      {"(?i)stra\xC3\x9F" "e", "STRASSE stra\xC3\x9F" "e STRA\xE1\xBA\x9E" "E", "X", nullptr, "X"},
      {"(?i)k+", "K k \xE2\x84\xAA", "X", nullptr, "X"},
      {"(?i)[k-m]+", "KLM \xE2\x84\xAA", "X", nullptr, "X"},
      {"\\w+", "h\xC3\xA9llo", "X", nullptr, "X"},
      {"[a-c-]+", "a-b-d", "X", "X", "X"},
      {"x{0}", "ab", "-", "-", "-"},
      {"(a)?b", "b ab", "[$1]", nullptr, "[\\1]"},
      {"\\.\\*\\+", "a.*+b", "X", "X", "X"},
  };
  nlohmann::json table = nlohmann::json::array();
  for (const auto& c : cases) {
    // Rows without a Python template are left out, so positions in this table differ from
    // positions in the case list.
    if (c.py_tmpl) table.push_back({{"pattern", c.pattern}, {"text", c.text}, {"template", c.py_tmpl}});
  }
  const vx::testing::TempDir folder("vx-re-peer");
  const std::filesystem::path& dir = folder.path();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child process opens it.
  std::ofstream(dir / "in.json") << table.dump();
  std::string cmd = "python3 " VANTORIX_SOURCE_DIR "/config/expr/testdata/re_peer.py " + (dir / "in.json").string() +
                    " " + (dir / "out.json").string();
  // Stops the test on a nonzero status, because the comparisons below depend on the output file.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.json");
  nlohmann::json py = nlohmann::json::parse(in);
  // Index into Python's answers. It moves on only after a row that was sent to Python, which keeps
  // both lists in step.
  std::size_t k = 0;
  for (const auto& c : cases) {
    auto re = translate_override_regex(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().message;
    bool ours_match = regex_is_match(*re, c.text);
    std::string ours_sub = regex_replace_all(*re, c.text, c.tmpl);
    if (c.py_tmpl) {
      EXPECT_EQ(ours_match, py[k]["match"].get<bool>()) << "python re: " << c.pattern;
      EXPECT_EQ(ours_sub, py[k]["sub"].get<std::string>()) << "python re: " << c.pattern;
      ++k;
    }
    if (c.re2_rewrite) {
      // The peer compiles the pattern as written rather than our engine text, so a mistake in the
      // translation shows up as a difference.
      RE2 peer(c.pattern);
      ASSERT_TRUE(peer.ok()) << c.pattern;
      // GlobalReplace edits its argument in place, so it gets a copy of the row's text.
      std::string s = c.text;
      RE2::GlobalReplace(&s, peer, c.re2_rewrite);
      EXPECT_EQ(ours_match, RE2::PartialMatch(c.text, peer)) << "RE2: " << c.pattern;
      EXPECT_EQ(ours_sub, s) << "RE2: " << c.pattern;
    }
  }
}

}  // namespace
}  // namespace vx::expr
