#include "config/compiler/proxies_import.h"

#include <algorithm>
#include <array>

#include "config/model/compiler_outbounds.h"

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
  auto kind = config::outbound::match_compiler_outbound_type(type);
  if (!kind) return OutboundReadFailure{"unknown variant `" + std::string(type) + "`", std::nullopt};
  auto read = config::outbound::read_compiler_outbound(*kind, entry);
  if (read.ok()) return std::nullopt;
  return OutboundReadFailure{read.error().error.message, read.error().key};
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
