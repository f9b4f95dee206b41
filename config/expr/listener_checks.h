#pragma once
// The check of a complete configuration document handed to the compiler:
// read as YAML with its merge keys resolved, read into the typed model while
// every key the model does not know is listed, the sniffer section and the
// TLS wrappers of shadowsocks listeners checked, then the normalisation pass.
// The result is the typed document and its unsupported fields, sorted by
// path; a failure is one message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/expr/field_table.h"
#include "config/model/config.h"
#include "yaml/yaml_value.h"

namespace vx::expr {

struct UnsupportedField {
  std::string path;  // "proxies[0].foo"
  FieldClass kind = kFieldUnknown;
  std::optional<std::string> value;  // the stack text of "tun.stack"
  bool operator==(const UnsupportedField&) const = default;
};

struct DocumentCheckResult {
  config::Config config;
  std::vector<UnsupportedField> unsupported;
};

// The labels that start the messages of the three reading stages.
inline constexpr std::string_view kYamlStageLabel = "configuration is not valid YAML";
inline constexpr std::string_view kMergeStageLabel = "configuration merge keys cannot be resolved";
inline constexpr std::string_view kReadStageLabel = "configuration cannot be read";

vx::Result<DocumentCheckResult> check_document_listeners(std::string_view text);

// Resolves "<<" merge keys in place at every depth, the values of a mapping
// before the mapping: its "<<" entry is removed, the mapping's last entry
// moving into its place, and the entries of the value (a mapping, or a list
// of mappings taken in order; tags looked through) are appended where the
// mapping lacks their key. `budget` bounds the comparisons of merged keys
// that are no text (text keys are matched through an index).
vx::Status resolve_merge_keys(yaml::YamlValue& value, std::size_t budget = SIZE_MAX);

// The shadowsocks-listener wrapper checks of one typed listener list.
vx::Status check_shadowsocks_listeners(const std::vector<config::InboundOpts>& listeners);

}  // namespace vx::expr
