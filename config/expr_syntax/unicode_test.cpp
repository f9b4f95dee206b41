/*
 * Checks the generated Unicode tables against ICU for every code point from 0 to 0x10FFFF. One
 * loop compares categories, scripts, case mappings, white space, the alphabetic property and fold
 * groups, and gathers all results for a code point into one flag. Fixed sizes are compared
 * afterwards, so a table that gained or lost rows is noticed too. The linked ICU must carry the
 * same Unicode version as the tables, or newly assigned characters will differ.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <map>
#include <string>

#include "config/expr_syntax/unicode.h"

namespace vx::expr {
namespace {

// ICU 72 carries Unicode 15.0.0, the version the tables are generated from.
const char* icu_category_name(int8_t type) {
  // The names must be spelled like the property table's keys, because the test passes them
  // straight to has_unicode_property.
  switch (type) {
    case U_UNASSIGNED: return "Cn";
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_ENCLOSING_MARK: return "Me";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    default: return "?";
  }
}

TEST(UnicodeTables, MatchIcu) {
  // 38 general categories plus 163 scripts.
  ASSERT_EQ(property_table().size(), 201u);
  std::map<std::string, const PropertyEntry*> by_name;
  for (const auto& e : property_table()) by_name[e.name] = &e;
  std::size_t mismatches = 0;
  std::size_t folded = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string cat = icu_category_name(u_charType(static_cast<UChar32>(c)));
    // The first letter alone names the wider category, so a code point in Lu must be in L as well.
    bool ok = has_unicode_property(c, cat) && has_unicode_property(c, cat.substr(0, 1));
    // LC is the union of these three categories, and the equality below also catches code points
    // wrongly included in it.
    bool cased = cat == "Lu" || cat == "Ll" || cat == "Lt";
    ok = ok && has_unicode_property(c, "LC") == cased;
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
    std::string script_name = uscript_getName(script);
    // Code points whose script ICU calls Unknown get no script check.
    if (script_name != "Unknown") ok = ok && has_unicode_property(c, script_name);
    ok = ok && simple_uppercase(c) == static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
    ok = ok && simple_lowercase(c) == static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    ok = ok && is_white_space(c) == static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)));
    ok = ok && is_alphabetic(c) == static_cast<bool>(u_isUAlphabetic(static_cast<UChar32>(c)));
    auto f = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    auto group = case_fold_group(c);
    if (!group.empty()) ++folded;
    // A code point that folds to another must share a group with its target.
    if (f != c) {
      bool together = false;
      for (char32_t m : group) together = together || m == f;
      ok = ok && together;
    }
    // The reverse check: all members must fold to the same code point, so a group cannot mix two
    // foldings. For example k, K and U+212A all fold to k.
    for (char32_t m : group) {
      ok = ok && static_cast<char32_t>(u_foldCase(static_cast<UChar32>(m), U_FOLD_CASE_DEFAULT)) == (f == c ? f : f);
    }
    // Only the first nine mismatches are printed, but all are counted, which keeps the output
    // short when a whole table is off.
    if (!ok && ++mismatches < 10) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " " << cat;
  }
  EXPECT_EQ(mismatches, 0u);
  // Two members in each of the 1424 groups would make 2848; groups of three or more account for
  // the other 30.
  EXPECT_EQ(folded, 2878u);
  EXPECT_EQ(case_fold_group_count(), 1424u);
  EXPECT_EQ(fold_additions("Ll").size(), 1391u);
  EXPECT_EQ(fold_additions("Lu").size(), 1381u);
  EXPECT_EQ(fold_additions("Lt").size(), 35u);
  std::vector<char32_t> ascii(fold_additions("Ascii").begin(), fold_additions("Ascii").end());
  // The long s (U+017F) folds to s and the Kelvin sign (U+212A) to k, so a caseless ASCII class
  // has to include both.
  EXPECT_EQ(ascii, (std::vector<char32_t>{0x17F, 0x212A}));
}

}  // namespace
}  // namespace vx::expr
