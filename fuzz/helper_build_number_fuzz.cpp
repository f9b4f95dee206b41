// Any "CurrentBuildNumber" text reads as a build number only when the text
// before its first NUL is an optional "+" and decimal digits of a 32-bit
// value, within 31 UTF-16 units.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/diagnostics_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto build = vx::helper::parse_windows_build(text);
  std::string_view digits = text.substr(0, text.find('\0'));
  if (!build) return 0;
  if (digits.size() > 31) std::abort();
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) std::abort();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') std::abort();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) std::abort();
  }
  if (value != *build) std::abort();
  return 0;
}
