#pragma once
// UUIDs as 16 bytes, their text forms and random version-4 UUIDs.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx {

using Uuid = std::array<std::uint8_t, 16>;

// Lowercase hyphenated 36-character form.
std::string format_uuid(const Uuid& uuid);
// 32 digits, hyphenated, braced or urn:uuid: form; either case. The error is the
// parser's reason, without the "UUID parsing failed: " lead-in.
Result<Uuid> parse_uuid(std::string_view text);
// Exactly 36 bytes: 8-4-4-4-12 hexadecimal digits of either case joined by '-'.
bool is_hyphenated_uuid(std::string_view text);
// A random version-4 (variant 1) UUID from the system random source.
Result<Uuid> random_uuid_v4();

}  // namespace vx
