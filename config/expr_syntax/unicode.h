#pragma once
// Unicode 15.0.0 tables of the override language, generated at build time from
// the UCD files so that matching never depends on another runtime's data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace vx::expr {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

struct PropertyEntry {
  const char* name;
  const CodeRange* rows;
  std::size_t count;
};

// The 38 general categories and 163 scripts, by their table names.
std::span<const PropertyEntry> property_table();
const PropertyEntry* find_property(std::string_view exact_name);
bool has_unicode_property(char32_t cp, std::string_view exact_name);

// Members of the simple case folding group of `cp` (empty when it folds alone).
std::span<const char32_t> case_fold_group(char32_t cp);
std::size_t case_fold_group_count();
std::span<const char32_t> case_fold_group_at(std::size_t index);
// Code points to add to the named class when matching ignores case.
std::span<const char32_t> fold_additions(std::string_view name);

char32_t simple_uppercase(char32_t cp);
char32_t simple_lowercase(char32_t cp);

bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);
bool is_numeric(char32_t cp);

// UTF-8 to code points; invalid bytes decode as U+FFFD one byte at a time.
std::u32string text_to_code_points(std::string_view text);
using vx::append_utf8;

}  // namespace vx::expr
