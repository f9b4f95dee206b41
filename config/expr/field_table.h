#pragma once
// The configuration field table: per section of a document, the key names the
// proxy core accepts anywhere inside it, held as 64-bit FNV-1a hashes; and the
// field diagnostics made from the paths the normalisation pass reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/check_compare.h"
#include "config/model/config.h"
#include "yaml/yaml_value.h"

namespace vx::expr {

// 0: the field is not in the table; 1: it is; 2: the tun stack, given only
// by the document check; 3: a shadow-tls plugin without its "version".
using FieldClass = std::uint8_t;
inline constexpr FieldClass kFieldUnknown = 0;
inline constexpr FieldClass kFieldKnown = 1;
inline constexpr FieldClass kFieldTunStack = 2;
inline constexpr FieldClass kFieldShadowTlsVersion = 3;

// Path text -> class, for the paths whose class the pass itself knows.
using FieldClassMap = config::PathKindTable;

struct FieldDiagnostic {
  std::string path;
  FieldClass field_class = kFieldUnknown;
  std::optional<std::string> value;  // the stack text of "tun.stack"
  bool operator==(const FieldDiagnostic&) const = default;
};

inline constexpr std::uint64_t kFieldHashBasis = 0x79bcec106de598a6ULL;
inline constexpr std::uint64_t kFieldHashPrime = 0x100000001b3ULL;

constexpr std::uint64_t field_hash(std::string_view text) {
  std::uint64_t h = kFieldHashBasis;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFieldHashPrime;
  }
  return h;
}

// 1 when the path's field name is in the set of the path's section, else 0.
FieldClass field_table_lookup(const yaml::YamlValue& document, std::string_view path);
// The two halves of a lookup, for callers that classify many paths of one
// section: the hash of the path's section key, then the field's class in it.
std::uint64_t field_section_hash(const yaml::YamlValue& document, std::string_view path);
FieldClass field_class_in_section(std::uint64_t section_hash, std::string_view path);

// One diagnostic per path, in order (the caller has sorted the paths and
// removed repeats).
std::vector<FieldDiagnostic> field_diagnostics_from_paths(const std::vector<std::string>& paths,
                                                          const std::optional<config::TunConfig>& tun,
                                                          const FieldClassMap& classes,
                                                          const yaml::YamlValue& document);

// The table as names, for tests and tools: each section key with its names.
struct FieldSection {
  std::string_view key;
  std::span<const std::string_view> names;
};
std::span<const FieldSection> field_table_sections();

}  // namespace vx::expr
