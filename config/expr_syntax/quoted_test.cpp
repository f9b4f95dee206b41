#include "config/expr_syntax/quoted.h"

#include <gtest/gtest.h>

namespace vx::expr {
namespace {

// One quoted form for every message that quotes a name or a text: the
// override language's tokens and numbers, the compiler's table, provider and
// proxy names.
TEST(QuotedForm, EscapesQuotesBackslashesAndControlCharacters) {
  struct Row {
    std::string_view text;
    std::string_view quoted;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t", R"("\t")"},
      {"\r", R"("\r")"},
      {"\n", R"("\n")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\x01", R"("\u{1}")"},
      {"\x08", R"("\u{8}")"},
      {"\x0b", R"("\u{b}")"},
      {"\x0c", R"("\u{c}")"},
      {"\x1b", R"("\u{1b}")"},
      {"\x1f", R"("\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x80", R"("\u{80}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"\xC2\x9F", R"("\u{9f}")"},
      // Past the controls: copied as they are.
      {" ~", R"(" ~")"},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"\xE7\xBB\x84", "\"\xE7\xBB\x84\""},
      // A lone lead byte at the end is copied.
      {"x\xC2", "\"x\xC2\""},
  };
  for (const auto& row : rows) EXPECT_EQ(quoted_debug_text(row.text), row.quoted) << row.quoted;
}

}  // namespace
}  // namespace vx::expr
