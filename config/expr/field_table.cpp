#include "config/expr/field_table.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "config_expr_field_table.inc"

namespace vx::expr {
namespace {

using Doc = yaml::YamlValue;
using yaml::drop_tags;

struct HashedSection {
  std::uint64_t key = 0;
  std::vector<std::uint64_t> fields;  // sorted
};

// Built once from the name lists; read-only afterwards.
const std::vector<HashedSection>& hashed_table() {
  static const std::vector<HashedSection> kTable = [] {
    std::vector<HashedSection> table;
    table.reserve(std::size(kFieldSections));
    for (const FieldSection& section : kFieldSections) {
      HashedSection h{field_hash(section.key), {}};
      h.fields.reserve(section.names.size());
      for (std::string_view name : section.names) h.fields.push_back(field_hash(name));
      std::sort(h.fields.begin(), h.fields.end());
      table.push_back(std::move(h));
    }
    std::sort(table.begin(), table.end(), [](const HashedSection& a, const HashedSection& b) { return a.key < b.key; });
    return table;
  }();
  return kTable;
}

const HashedSection* find_section(std::uint64_t key) {
  const std::vector<HashedSection>& table = hashed_table();
  // Branch-free lower bound over the sorted section hashes.
  const HashedSection* base = table.data();
  std::size_t n = table.size();
  if (n == 0) return nullptr;
  while (n > 1) {
    std::size_t half = n / 2;
    base = base[half - 1].key < key ? base + half : base;
    n -= half;
  }
  return base->key == key ? base : nullptr;
}

// An optional "+", then decimal digits that fit 64 bits.
std::optional<std::uint64_t> read_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The index written as "[n]" at the start of rest, and what follows it.
std::optional<std::uint64_t> bracketed_index(std::string_view rest) {
  if (rest.empty() || rest.front() != '[') return std::nullopt;
  std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return read_index(rest.substr(1, close - 1));
}

const Doc* element_at(const Doc& container_value, std::uint64_t index) {
  const Doc& container = drop_tags(container_value);
  if (container.is_sequence()) {
    return index < container.items().size() ? &container.items()[index] : nullptr;
  }
  if (container.is_mapping()) {
    for (const yaml::YamlPair& pair : container.pairs()) {
      const Doc& k = drop_tags(pair.first);
      if (k.kind() == yaml::YamlKind::kUnsigned && k.as_unsigned() == index) return &pair.second;
    }
  }
  return nullptr;
}

const std::string* type_of(const Doc* element) {
  if (!element) return nullptr;
  const Doc& e = drop_tags(*element);
  if (!e.is_mapping()) return nullptr;
  const Doc* type = e.find("type");
  if (!type || !drop_tags(*type).is_string()) return nullptr;
  return &drop_tags(*type).text();
}

constexpr std::uint64_t hash_more(std::uint64_t h, std::string_view text) {
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFieldHashPrime;
  }
  return h;
}

// The hash of "{head}:{type}" without building the text.
std::uint64_t kind_section_hash(std::string_view head, std::string_view type) {
  return hash_more(hash_more(field_hash(head), ":"), type);
}

std::optional<std::uint64_t> payload_section(const Doc& root, std::string_view path) {
  constexpr std::string_view kHead = "proxy-providers.";
  constexpr std::string_view kPayload = ".payload";
  if (path.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::string_view rest = path.substr(kHead.size());
  const Doc* providers_value = root.is_mapping() ? root.find("proxy-providers") : nullptr;
  if (!providers_value || !drop_tags(*providers_value).is_mapping()) return std::nullopt;
  for (const yaml::YamlPair& pair : drop_tags(*providers_value).pairs()) {
    const Doc& key = drop_tags(pair.first);
    if (!key.is_string()) continue;
    const std::string& name = key.text();
    if (rest.substr(0, name.size()) != name || rest.substr(name.size(), kPayload.size()) != kPayload) continue;
    std::optional<std::uint64_t> index = bracketed_index(rest.substr(name.size() + kPayload.size()));
    if (!index) continue;
    const Doc& provider = drop_tags(pair.second);
    const Doc* payload = provider.is_mapping() ? provider.find("payload") : nullptr;
    if (!payload) continue;
    const std::string* type = type_of(element_at(*payload, *index));
    if (!type) continue;
    return kind_section_hash("proxies", *type);
  }
  return std::nullopt;
}

std::uint64_t section_hash(const Doc& root, std::string_view path) {
  if (std::optional<std::uint64_t> key = payload_section(root, path)) return *key;
  std::size_t head_end = path.find_first_of("[.");
  if (head_end == std::string_view::npos) return field_hash("root");
  std::string_view head = path.substr(0, head_end);
  if (head == "proxies" || head == "listeners") {
    std::string_view type;
    std::optional<std::uint64_t> index = bracketed_index(path.substr(head_end));
    const Doc* list = root.is_mapping() ? root.find(head) : nullptr;
    if (index && list && drop_tags(*list).is_sequence()) {
      if (const std::string* t = type_of(element_at(*list, *index))) type = *t;
    }
    if (head == "listeners" && type == "shadowsocks") type = "ss";
    return kind_section_hash(head, type);
  }
  return field_hash(head);
}

}  // namespace

std::uint64_t field_section_hash(const Doc& document, std::string_view path) {
  return section_hash(drop_tags(document), path);
}

FieldClass field_class_in_section(std::uint64_t section_key_hash, std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view field = dot == std::string_view::npos ? path : path.substr(dot + 1);
  const HashedSection* section = find_section(section_key_hash);
  if (!section) return kFieldUnknown;
  return std::binary_search(section->fields.begin(), section->fields.end(), field_hash(field)) ? kFieldKnown
                                                                                                : kFieldUnknown;
}

FieldClass field_table_lookup(const Doc& document, std::string_view path) {
  return field_class_in_section(field_section_hash(document, path), path);
}

std::vector<FieldDiagnostic> field_diagnostics_from_paths(const std::vector<std::string>& paths,
                                                          const std::optional<config::TunConfig>& tun,
                                                          const FieldClassMap& classes, const Doc& document) {
  std::vector<FieldDiagnostic> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    if (path == "tun.stack" && tun && tun->stack) {
      out.push_back({path, kFieldTunStack, *tun->stack});
      continue;
    }
    auto it = classes.find(path);
    if (it != classes.end()) {
      out.push_back({path, it->second, std::nullopt});
      continue;
    }
    out.push_back({path, field_table_lookup(document, path), std::nullopt});
  }
  return out;
}

std::span<const FieldSection> field_table_sections() { return kFieldSections; }

}  // namespace vx::expr
