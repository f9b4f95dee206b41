/*
 * Answers questions about code points from static tables and decodes UTF-8 into code points.
 * Property ranges and case mappings are found by binary search, so their rows must be sorted and
 * ranges must not overlap. Fold groups lie end to end in one member array, cut up by an array of
 * offsets; a reverse index from code point to group is built on first use. The returned spans and
 * pointers refer to this static data and own nothing.
 */
#include "config/expr_syntax/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vx::expr {
namespace {

// Declared before the include below, since the tables there are built from these types.
struct FoldAddition {
  const char* name;
  const char32_t* points;
  std::size_t count;
};

struct CaseMapping {
  char32_t from;
  char32_t to;
};

#include "config_expr_unicode_tables.inc"

// Finds the first range that starts after cp; only the one before it can hold cp. With ranges
// 10-20 and 30-40, 25 steps back to 10-20 and fails because 25 is above 20. When no range starts
// at or before cp, there is nothing to step back to.
bool in_ranges(const CodeRange* rows, std::size_t n, char32_t cp) {
  const CodeRange* end = rows + n;
  const CodeRange* it = std::upper_bound(rows, end, cp, [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != rows && cp <= (it - 1)->hi;
}

template <std::size_t N>
bool in_ranges(const CodeRange (&rows)[N], char32_t cp) {
  return in_ranges(rows, N, cp);
}

// A code point with no entry maps to itself.
template <std::size_t N>
char32_t map_case(const CaseMapping (&table)[N], char32_t cp) {
  const CaseMapping* it =
      std::lower_bound(table, table + N, cp, [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return (it != table + N && it->from == cp) ? it->to : cp;
}

// Code point -> fold group index, sorted by code point.
const std::vector<std::pair<char32_t, std::uint16_t>>& fold_index() {
  // Initialised once, even with several threads calling, and never freed, so it stays usable
  // during program exit.
  static const auto* index = [] {
    auto* v = new std::vector<std::pair<char32_t, std::uint16_t>>();
    // There is one more offset than groups, so that g + 1 also gives the end of the last group.
    std::size_t groups = std::size(kFoldGroupOffsets) - 1;
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t i = kFoldGroupOffsets[g]; i < kFoldGroupOffsets[g + 1]; ++i) {
        v->emplace_back(kFoldGroupMembers[i], static_cast<std::uint16_t>(g));
      }
    }
    // Entries were added group by group; the lookup needs them in code point order.
    std::sort(v->begin(), v->end());
    return v;
  }();
  return *index;
}

}  // namespace

std::span<const PropertyEntry> property_table() { return {kPropertyTable, std::size(kPropertyTable)}; }

const PropertyEntry* find_property(std::string_view exact_name) {
  for (const auto& e : kPropertyTable) {
    if (exact_name == e.name) return &e;
  }
  return nullptr;
}

// An unknown property name gives false, the same answer as a code point outside the property.
bool has_unicode_property(char32_t cp, std::string_view exact_name) {
  // The natural key order asks for these two on every differing code point.
  static const PropertyEntry* letter = find_property("L");
  static const PropertyEntry* digit = find_property("Nd");
  const PropertyEntry* e = exact_name == "L" ? letter : exact_name == "Nd" ? digit : find_property(exact_name);
  return e != nullptr && in_ranges(e->rows, e->count, cp);
}

std::span<const char32_t> case_fold_group(char32_t cp) {
  const auto& index = fold_index();
  // Group 0 is the smallest second member, so the search cannot skip past the entry for cp,
  // whatever its group.
  auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(cp, std::uint16_t{0}));
  if (it == index.end() || it->first != cp) return {};
  std::size_t g = it->second;
  return {kFoldGroupMembers + kFoldGroupOffsets[g], kFoldGroupMembers + kFoldGroupOffsets[g + 1]};
}

std::size_t case_fold_group_count() { return std::size(kFoldGroupOffsets) - 1; }

// The index is not checked: g must be below case_fold_group_count().
std::span<const char32_t> case_fold_group_at(std::size_t g) {
  return {kFoldGroupMembers + kFoldGroupOffsets[g], kFoldGroupMembers + kFoldGroupOffsets[g + 1]};
}

std::span<const char32_t> fold_additions(std::string_view name) {
  for (const auto& a : kFoldAdditions) {
    if (name == a.name) return {a.points, a.count};
  }
  return {};
}

char32_t simple_uppercase(char32_t cp) { return map_case(kSimpleUpper, cp); }
char32_t simple_lowercase(char32_t cp) { return map_case(kSimpleLower, cp); }

bool is_white_space(char32_t cp) { return in_ranges(kWhiteSpace, cp); }
bool is_alphabetic(char32_t cp) { return in_ranges(kAlphabetic, cp); }
bool is_numeric(char32_t cp) { return has_unicode_property(cp, "N"); }

std::u32string text_to_code_points(std::string_view s) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives the high bits and each following byte adds six: C3 BB becomes 3 * 64 +
      // 0x3B, which is U+00FB.
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The length is tested before any following byte is read, so a sequence cut off at the end
    // stays within the text.
    bool ok = i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only the lead byte is dropped, so the next byte gets its own chance: E7 41 gives U+FFFD
      // and then A.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace vx::expr
