#include "config/model/compiler_outbounds.h"

#include "config/model/outbound_reading.h"
#include "config/model/outbounds.h"
#include "config/model/read_error.h"

namespace vx::config::outbound {
namespace {

constexpr std::string_view kCanonicalNames[] = {"name",     "type",     "server",         "port",     "cipher",
                                                "password", "user-id",  "user-pass",      "protocol", "protocol-param",
                                                "obfs",     "obfs-param", "preconnect",   "uot"};

struct CompilerKind {
  std::string_view type;
  OutboundKind kind;
};
constexpr CompilerKind kCompilerKinds[] = {
    {"ss", OutboundKind::kSs},         {"ssr", OutboundKind::kSsr},       {"vmess", OutboundKind::kVmess},
    {"tuic", OutboundKind::kTuic},     {"hysteria2", OutboundKind::kHysteria2}, {"ssh", OutboundKind::kSsh},
    {"shadowquic", OutboundKind::kShadowquic}, {"vless", OutboundKind::kVless}, {"direct", OutboundKind::kDirect},
    {"reject", OutboundKind::kReject}, {"socks5", OutboundKind::kSocks5}, {"anytls", OutboundKind::kAnytls},
    {"trojan", OutboundKind::kTrojan},
};

std::string entry_prefix(std::size_t index) { return "proxies[" + std::to_string(index) + "]"; }

OutboundFieldError map_failure(std::size_t index, const OutboundReadFailure& failure) {
  std::string_view code = outbound_failure_code(failure.error.message);
  if (failure.key && outbound_field_canonical_name(*failure.key)) return outbound_field_error(index, *failure.key, code);
  return OutboundFieldError{std::nullopt, OutboundFieldCategory::kOther, entry_prefix(index) + ": " + std::string(code)};
}

std::optional<OutboundFieldError> check_as(std::size_t index, OutboundKind kind, const YamlValue& entry) {
  auto read = read_compiler_outbound(kind, entry);
  if (read.ok()) return std::nullopt;
  return map_failure(index, read.error());
}

}  // namespace

std::optional<std::string_view> outbound_field_canonical_name(std::string_view key) {
  for (std::string_view name : kCanonicalNames) {
    if (name == key) return name;
  }
  return std::nullopt;
}

OutboundFieldError outbound_field_error(std::size_t index, std::string_view field, std::string_view detail) {
  OutboundFieldError out;
  std::string path = entry_prefix(index) + "." + std::string(field);
  out.message = path + ": " + std::string(detail);
  if (outbound_field_canonical_name(field)) out.field_path = std::move(path);
  if (detail == "unsupported") {
    out.category = field == "type" ? OutboundFieldCategory::kUnsupportedType : OutboundFieldCategory::kUnsupportedValue;
  }
  return out;
}

std::string_view outbound_failure_code(std::string_view message) {
  if (message.starts_with("invalid type:")) return "invalid_type";
  if (message.starts_with("missing field ")) return "missing";
  return "invalid_value";
}

std::optional<OutboundKind> match_compiler_outbound_type(std::string_view type) {
  for (const CompilerKind& k : kCompilerKinds) {
    if (k.type == type) return k.kind;
  }
  return std::nullopt;
}

Result<TypedOutboundProxyProtocol, OutboundReadFailure> read_compiler_outbound(OutboundKind kind,
                                                                               const YamlValue& entry) {
  CompilerReading reading;
  Result<TypedOutboundProxyProtocol> read = [&] {
    CompilerReadingScope scope(reading);
    const YamlValue& v = drop_tags(entry);
    // A null entry has no keys; anything else but a mapping is refused by the kind reader.
    return read_outbound(config::OutboundProxyProtocol{kind, v.is_null() ? YamlValue::mapping() : v});
  }();
  if (read.ok()) return std::move(read).value();
  return OutboundReadFailure{std::move(read).error(), std::move(reading.failed_key)};
}

std::optional<OutboundFieldError> check_compiler_outbound(std::size_t index, const YamlValue& entry) {
  const YamlValue& e = drop_tags(entry);
  const YamlValue* type = nullptr;
  if (e.is_mapping()) {
    for (const YamlPair& pair : e.pairs()) {
      const YamlValue& key = drop_tags(pair.first);
      if (key.is_string() && key.text() == "type") {
        type = &drop_tags(pair.second);
        break;
      }
    }
  }
  if (!type || !type->is_string()) return outbound_field_error(index, "type", "invalid_type");
  std::optional<OutboundKind> kind = match_compiler_outbound_type(type->text());
  if (!kind) return outbound_field_error(index, "type", "unsupported");
  return check_as(index, *kind, e);
}

std::optional<OutboundFieldError> check_compiler_proxies(const YamlValue& proxies) {
  const YamlValue& list = drop_tags(proxies);
  if (!list.is_sequence()) return std::nullopt;
  for (std::size_t i = 0; i < list.items().size(); ++i) {
    if (auto failure = check_compiler_outbound(i, list.items()[i])) return failure;
  }
  return std::nullopt;
}

std::optional<OutboundFieldError> read_outbound_reject_value(std::size_t index, const YamlValue& entry) {
  return check_as(index, OutboundKind::kReject, entry);
}
std::optional<OutboundFieldError> read_outbound_socks5_value(std::size_t index, const YamlValue& entry) {
  return check_as(index, OutboundKind::kSocks5, entry);
}
std::optional<OutboundFieldError> read_outbound_anytls_value(std::size_t index, const YamlValue& entry) {
  return check_as(index, OutboundKind::kAnytls, entry);
}
std::optional<OutboundFieldError> read_outbound_trojan_value(std::size_t index, const YamlValue& entry) {
  return check_as(index, OutboundKind::kTrojan, entry);
}

}  // namespace vx::config::outbound
