#include "net/dns/internal/text.h"

#include <arpa/inet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/utf8.h"

namespace vx::dns {

std::string domain_key(std::string_view domain) {
  const std::string_view trimmed = trim_unicode_white_space(domain);
  bool ascii = true;
  for (unsigned char c : trimmed) ascii = ascii && c < 0x80;
  if (ascii) return ascii_lower(trimmed);

  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_length = 0;
  u_strFromUTF8(nullptr, 0, &wide_length, trimmed.data(), static_cast<std::int32_t>(trimmed.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(trimmed);
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_length, nullptr, trimmed.data(), static_cast<std::int32_t>(trimmed.size()),
                &status);
  if (U_FAILURE(status)) return ascii_lower(trimmed);
  // Lower-casing can lengthen a text (U+0130 becomes two code units).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const std::int32_t lower_length = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(),
                                                 wide_length, "", &status);
  if (U_FAILURE(status)) return ascii_lower(trimmed);
  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return ascii_lower(trimmed);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace vx::dns
