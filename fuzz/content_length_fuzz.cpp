// Announced lengths: a value only for visible digits with one optional "+"
// that fit 64 bits, and then exactly the number the text spells.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/request/internal/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto length = vx::api::internal::parse_content_length(text);
  std::string digits = text;
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  bool plain = !digits.empty();
  for (char c : digits) plain = plain && c >= '0' && c <= '9';
  if (!plain) {
    if (length) std::abort();
    return 0;
  }
  const auto first = digits.find_first_not_of('0');
  const std::string trimmed = first == std::string::npos ? "0" : digits.substr(first);
  const bool fits = trimmed.size() < 20 || (trimmed.size() == 20 && trimmed <= "18446744073709551615");
  if (fits != length.has_value()) std::abort();
  if (length && std::to_string(*length) != trimmed) std::abort();
  return 0;
}
