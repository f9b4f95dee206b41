#include "config/compiler/proxies_import.h"

#include <algorithm>
#include <array>

namespace vx::compiler {
namespace {

constexpr std::array<std::string_view, 13> kSupportedKinds = {
    "ss", "ssr", "ssh", "tuic", "vmess", "vless", "direct", "reject", "socks5", "anytls", "trojan", "hysteria2",
    "shadowquic"};

// Keys whose failures are reported with a path of their own.
constexpr std::array<std::string_view, 14> kKnownOptionKeys = {
    "uot",      "name",    "type",       "port",       "obfs",      "server",     "cipher",
    "user-id",  "password", "protocol",  "user-pass",  "obfs-param", "preconnect", "protocol-param"};

std::string failure_code(std::string_view message) {
  if (message.rfind("invalid type:", 0) == 0) return "invalid_type";
  if (message.rfind("missing field ", 0) == 0) return "missing";
  return "invalid_value";
}

std::string entry_prefix(std::size_t position) { return "proxies[" + std::to_string(position) + "]"; }

}  // namespace

std::optional<OutboundReadFailure> read_imported_outbound(std::string_view type, const config::YamlValue& entry) {
  // Until the compiler-side kind readers are joined here, the dialer fields
  // every kind shares are checked: a text "name", a text "server" for kinds
  // that dial one, and a port that is an integer from 0 to 65535.
  const config::YamlValue* name = entry.find("name");
  if (name == nullptr) return OutboundReadFailure{"missing field `name`", std::nullopt};
  if (!config::drop_tags(*name).is_string()) return OutboundReadFailure{"invalid type: name, expected a string", std::nullopt};
  if (type == "direct" || type == "reject") return std::nullopt;
  const config::YamlValue* server = entry.find("server");
  if (server == nullptr) return OutboundReadFailure{"missing field `server`", std::nullopt};
  if (!config::drop_tags(*server).is_string()) {
    return OutboundReadFailure{"invalid type: server, expected a string", std::nullopt};
  }
  const config::YamlValue* port = entry.find("port");
  if (port == nullptr) return OutboundReadFailure{"missing field `port`", std::nullopt};
  const config::YamlValue& port_value = config::drop_tags(*port);
  if (port_value.kind() != config::YamlKind::kUnsigned) {
    return OutboundReadFailure{"invalid type: port, expected u16", std::nullopt};
  }
  if (port_value.as_unsigned() > 65535) return OutboundReadFailure{"invalid value: port, expected u16", std::nullopt};
  return std::nullopt;
}

CompileStatus parse_document_proxies(const config::YamlValue& document) {
  const config::YamlValue& root = config::drop_tags(document);
  if (!root.is_mapping()) return {};
  const config::YamlValue* proxies_value = root.find("proxies");
  if (proxies_value == nullptr) return {};
  const config::YamlValue& proxies = config::drop_tags(*proxies_value);
  if (!proxies.is_sequence()) {
    return CompileError::field(std::nullopt, FieldErrorKind::kProxiesNotSequence, "Remote YAML proxies must be a sequence");
  }
  for (std::size_t position = 0; position < proxies.items().size(); ++position) {
    const config::YamlValue& entry = config::drop_tags(proxies.items()[position]);
    const std::string prefix = entry_prefix(position);
    const config::YamlValue* type = entry.is_mapping() ? entry.find("type") : nullptr;
    if (type == nullptr || !config::drop_tags(*type).is_string()) {
      return CompileError::field(prefix + ".type", FieldErrorKind::kInvalidEntry, prefix + ".type: invalid_type");
    }
    const std::string& kind = config::drop_tags(*type).text();
    if (std::find(kSupportedKinds.begin(), kSupportedKinds.end(), kind) == kSupportedKinds.end()) {
      return CompileError::field(prefix + ".type", FieldErrorKind::kUnsupportedType, prefix + ".type: unsupported");
    }
    auto failure = read_imported_outbound(kind, entry);
    if (!failure) continue;
    std::string code = failure_code(failure->message);
    if (failure->first_key &&
        std::find(kKnownOptionKeys.begin(), kKnownOptionKeys.end(), *failure->first_key) != kKnownOptionKeys.end()) {
      std::string path = prefix + "." + *failure->first_key;
      return CompileError::field(path, FieldErrorKind::kInvalidEntry, path + ": " + code);
    }
    // The reader's own text can carry values of the entry (a password, a key):
    // only its code is reported.
    return CompileError::field(std::nullopt, FieldErrorKind::kInvalidEntry, prefix + ": " + code);
  }
  return {};
}

}  // namespace vx::compiler
