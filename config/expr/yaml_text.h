#pragma once
// Value text of the override language, orderings, and the block-style YAML
// writer whose quoting makes every string read back as the same string.

#include <algorithm>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/expr_syntax/value.h"

namespace vx::expr {

enum class Ordering { Less, Equal, Greater };

vx::Result<Ordering> compare_override_values(const YamlValue& a, const YamlValue& b);
vx::Result<Ordering> override_sort_order(const YamlValue& a, const YamlValue& b);
// Stable; a failed comparison counts as "not less" and is reported afterwards.
vx::Status sort_override_values(std::vector<YamlValue>& values);

Ordering natural_key_order(std::string_view a, std::string_view b);

vx::Result<std::string> scalar_text(const YamlValue& v);
vx::Result<std::string> value_text(const YamlValue& v);

void unwrap_provider_string_slices(YamlValue& v);
vx::Result<std::vector<std::string>> write_yaml_text(const YamlValue& v, std::size_t indent);
vx::Result<std::string> yaml_string_scalar(std::string_view s, std::size_t indent);
std::string double_quoted_yaml(std::string_view s);

// Insertion sort up to 20 elements, stable merge sort above. `less` may be any
// relation, including ones that are not strict weak orders: both procedures
// only ever ask less(later, earlier) and never step outside the range.
template <typename T, typename Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
    return;
  }
  std::vector<T> buffer(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n);
      std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) {
        if (less(items[j], items[i])) {
          buffer[k++] = std::move(items[j++]);
        } else {
          buffer[k++] = std::move(items[i++]);
        }
      }
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < hi) buffer[k++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

}  // namespace vx::expr
