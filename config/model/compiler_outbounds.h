#pragma once
// The configuration compiler's check of the "proxies" entries of an imported
// document: each entry of a kind the compiler supports is read by the
// outbound readers as written (outbound_reading.h), the record is dropped,
// and a failure becomes an OutboundFieldError that names the entry and,
// for a fixed set of keys, the key. The report carries only a code
// ("invalid_type", "missing", "invalid_value"), never the reader's text,
// which can hold values of the entry such as a password.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/outbound_model.h"
#include "config/model/yaml_tree.h"

namespace vx::config::outbound {

enum class OutboundFieldCategory : std::uint8_t { kMalformedList, kUnsupportedType, kOther, kUnsupportedValue };

struct OutboundFieldError {
  std::optional<std::string> field_path;  // "proxies[<index>].<field>"
  OutboundFieldCategory category = OutboundFieldCategory::kOther;
  std::string message;
  bool operator==(const OutboundFieldError&) const = default;
};

// The canonical name of an option key the compiler reports by name, or none.
std::optional<std::string_view> outbound_field_canonical_name(std::string_view key);
// "proxies[<index>].<field>: <detail>", with the field path when the field has a canonical name.
OutboundFieldError outbound_field_error(std::size_t index, std::string_view field, std::string_view detail);
// "invalid_type", "missing" or "invalid_value" for a reader message.
std::string_view outbound_failure_code(std::string_view message);

// A reader failure and the entry key under whose value it arose.
struct OutboundReadFailure {
  Error error;
  std::optional<std::string> key;
};

// The thirteen kinds the compiler reads ("http", "relay-node" and "dns" are not among them).
std::optional<OutboundKind> match_compiler_outbound_type(std::string_view type);
// Reads an entry as written (its "type" key included) with the reader of `kind`.
Result<TypedOutboundProxyProtocol, OutboundReadFailure> read_compiler_outbound(OutboundKind kind,
                                                                               const YamlValue& entry);
// The check of one entry at `index`: none when it is accepted.
std::optional<OutboundFieldError> check_compiler_outbound(std::size_t index, const YamlValue& entry);
// The check of a whole "proxies" sequence; the first failing entry ends it.
std::optional<OutboundFieldError> check_compiler_proxies(const YamlValue& proxies);

// The entry readers of the four kinds whose records only the compiler's check drops.
std::optional<OutboundFieldError> read_outbound_reject_value(std::size_t index, const YamlValue& entry);
std::optional<OutboundFieldError> read_outbound_socks5_value(std::size_t index, const YamlValue& entry);
std::optional<OutboundFieldError> read_outbound_anytls_value(std::size_t index, const YamlValue& entry);
std::optional<OutboundFieldError> read_outbound_trojan_value(std::size_t index, const YamlValue& entry);

}  // namespace vx::config::outbound
