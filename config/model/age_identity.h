#pragma once
// Age secret-key identities of a proxy provider ("age-secret-key"), checked
// line by line with a hand-written Bech32 decoder. Messages name only line
// numbers: an identity or any part of a line never appears in one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/yaml_tree.h"

namespace vx::config::provider {

inline constexpr std::size_t kAgeExaminedBytes = 16777216;
inline constexpr std::size_t kAgeMaxLineBytes = 65535;
inline constexpr std::string_view kAgeX25519Hrp = "AGE-SECRET-KEY-";
inline constexpr std::string_view kAgeHybridHrp = "AGE-SECRET-KEY-PQ-";

enum class Bech32Encoding : std::uint8_t { kBech32, kBech32m };

struct Bech32Decoded {
  std::string hrp;                  // as written
  std::vector<std::uint8_t> data;   // 5-bit groups, checksum removed
  Bech32Encoding encoding = Bech32Encoding::kBech32;
};

// BIP 173 structure and checksum without the 90-character limit (up to 1023).
// Both checksum constants are recognised so callers can refuse Bech32m.
std::optional<Bech32Decoded> bech32_decode(std::string_view text);
// Encoding for tests and vectors: hrp as given, data as 5-bit groups.
std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& data, Bech32Encoding encoding);
// 8-bit bytes to 5-bit groups (padded) and back (strict: <= 4 zero pad bits).
std::vector<std::uint8_t> bytes_to_groups(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> groups_to_bytes(const std::vector<std::uint8_t>& groups);

// One identity line, already free of its line end.
bool is_age_identity_line(std::string_view line);

// null or "" give ""; otherwise the accepted lines joined by "\n".
Result<std::string> read_age_identities(const YamlValue& value);
Result<std::string> read_age_identities_text(std::string_view text);

}  // namespace vx::config::provider
