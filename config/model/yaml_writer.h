#pragma once
// Writing typed configuration records back as YamlValue.
//
// A record is written as a mapping whose keys follow the record's declaration
// order; a variant body starts with "type" and its word
// (open_tagged_variant_mapping). The put family adds one string-keyed entry;
// absent optionals are written as null. YamlMapBuilder copies maps of values
// and keeps a lone tagged entry as a tagged value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

void yaml_put_string(YamlValue& mapping, std::string_view key, std::string_view text);
void yaml_put_optional_string(YamlValue& mapping, std::string_view key, const std::optional<std::string>& text);
void yaml_put_bool(YamlValue& mapping, std::string_view key, bool flag);
void yaml_put_string_list(YamlValue& mapping, std::string_view key, const std::vector<std::string>& list);
void yaml_put_optional_string_list(YamlValue& mapping, std::string_view key,
                                   const std::optional<std::vector<std::string>>& list);
void yaml_put_u64(YamlValue& mapping, std::string_view key, std::uint64_t value);
void yaml_put_optional_u64(YamlValue& mapping, std::string_view key, std::optional<std::uint64_t> value);
void yaml_put_i64(YamlValue& mapping, std::string_view key, std::int64_t value);
void yaml_put_optional_f64(YamlValue& mapping, std::string_view key, std::optional<double> value);

YamlValue yaml_string_list_value(const std::vector<std::string>& list);
YamlValue open_tagged_variant_mapping(std::string_view word);

// A mapping written entry by entry (see the header comment).
class YamlMapBuilder {
 public:
  // Opened for exactly one entry, the builder may become a tagged value.
  static YamlMapBuilder for_entries(std::optional<std::size_t> count);

  // The key is a text, or a tag when a tagged value is copied.
  struct Key {
    std::string text;
    bool is_tag = false;
  };
  void put_entry(Key key, YamlValue value);
  YamlValue finish() &&;

 private:
  enum class State { kAwaitingFirst, kTagged, kMapping };
  void put_keyed(YamlValue key, YamlValue value);

  State state_ = State::kMapping;
  // Position of each string key, so copying a map of thousands of names
  // (hosts, nameserver policies, headers) stays linear.
  std::unordered_map<std::string, std::size_t> index_;
  std::string tag_;
  YamlValue held_;
  YamlValue mapping_ = YamlValue::mapping();
};

// Copies a value equal to the original, tags included.
YamlValue copy_embedded_value(const YamlValue& value);

// ---- section writers ----
YamlValue write_dns_section(const DNS& dns);
YamlValue write_inbound_provider_def(const InboundProviderDef& provider);
YamlValue write_group_weights(const std::optional<std::vector<std::uint32_t>>& weights);

}  // namespace vx::config
