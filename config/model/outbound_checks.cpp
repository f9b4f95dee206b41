// The limits the proxy core puts on a read outbound: its preconnect block and
// the options of the restls and shadow-tls plugins of a shadowsocks proxy.

#include <cstdint>
#include <limits>
#include <string>

#include "config/model/config_reader.h"
#include "config/model/outbounds.h"
#include "config/model/read_error.h"
#include "config/model/value_readers.h"

namespace vx::config {
namespace {

Error proxy_error(const std::string& name, std::string_view text) {
  return read_error("proxy '" + name + "': " + std::string(text));
}

std::string proxy_name(const YamlValue& body) {
  if (!body.is_mapping()) return std::string();
  const YamlValue* name = body.find("name");
  if (!name) return std::string();
  const YamlValue& n = drop_tags(*name);
  return n.is_string() ? n.text() : std::string();
}

// The first of two spellings that is present.
const YamlValue* either(const YamlValue& opts, std::string_view first, std::string_view second) {
  const YamlValue* v = opts.find(first);
  return v ? v : opts.find(second);
}

Status check_restls_plugin_opts(const std::string& name, const YamlValue* opts_value) {
  if (!opts_value) return ok_status();
  const YamlValue& opts = drop_tags(*opts_value);
  if (!opts.is_mapping()) return ok_status();
  if (const YamlValue* hint_value = either(opts, "version-hint", "version_hint")) {
    const YamlValue& hint = drop_tags(*hint_value);
    if (!hint.is_string()) return proxy_error(name, "restls version-hint must be a string");
    if (!equals_ascii_nocase(hint.text(), "tls13")) {
      return proxy_error(name, "restls version-hint " + hint.text() + " is unsupported; only tls13 is supported");
    }
  }
  if (const YamlValue* script = either(opts, "restls-script", "script")) {
    if (!drop_tags(*script).is_string()) return proxy_error(name, "restls script must be a string");
  }
  return ok_status();
}

// What one ALPN list may hold on the wire: the protocol-name list of a TLS
// extension (one length byte per name, two bytes for the list).
constexpr std::size_t kMaxAlpnListBytes = 65533;

Status check_shadow_tls_plugin_opts(const std::string& name, const YamlValue* opts_value) {
  const YamlValue* opts = opts_value ? &drop_tags(*opts_value) : nullptr;
  if (!opts || !opts->is_mapping()) return proxy_error(name, "shadow-tls plugin-opts must be a mapping");
  if (const YamlValue* version_value = opts->find("version")) {
    const YamlValue& version = drop_tags(*version_value);
    bool fits = version.kind() == YamlKind::kNegative ||
                (version.kind() == YamlKind::kUnsigned &&
                 version.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return proxy_error(name, "shadow-tls version must be an integer");
    std::int64_t v = version.kind() == YamlKind::kNegative ? version.as_negative()
                                                            : static_cast<std::int64_t>(version.as_unsigned());
    if (v != 3) {
      return proxy_error(name, "shadow-tls version " + std::to_string(v) + " is unsupported; only version 3 is supported");
    }
  }
  if (const YamlValue* alpn_value = opts->find("alpn")) {
    const YamlValue& alpn = drop_tags(*alpn_value);
    const std::string_view bad = "shadow-tls alpn must be a list of protocol names of 1 to 255 bytes";
    if (!alpn.is_sequence()) return proxy_error(name, bad);
    std::size_t total = 0;
    for (const YamlValue& item : alpn.items()) {
      const YamlValue& p = drop_tags(item);
      if (!p.is_string() || p.text().empty() || p.text().size() > 255) return proxy_error(name, bad);
      total += p.text().size() + 1;
    }
    if (total > kMaxAlpnListBytes) return proxy_error(name, "shadow-tls alpn list is too long");
  }
  const YamlValue* password = opts->find("password");
  if (!password || !drop_tags(*password).is_string()) {
    return proxy_error(name, "shadow-tls password must be a string");
  }
  return ok_status();
}

}  // namespace

Status check_outbound_tls_plugins(const OutboundProxyProtocol& outbound) {
  switch (outbound.kind) {
    case OutboundKind::kDirect:
    case OutboundKind::kReject:
    case OutboundKind::kRelayNode:
    case OutboundKind::kHysteria2:
    case OutboundKind::kDns:
      return ok_status();
    default:
      break;
  }
  const YamlValue& body = outbound.body;
  if (!body.is_mapping()) return ok_status();
  std::string name = proxy_name(body);
  // The block as the reader reads it, in whichever form it is written: the
  // list [true, 4] is held to the limits as {enabled: true, capacity: 4} is.
  // A block that does not read was refused with the entry itself.
  const YamlValue* preconnect_value = body.find("preconnect");
  auto block = preconnect_value && !drop_tags(*preconnect_value).is_null()
                   ? std::optional(outbound::read_connection_pool_options(*preconnect_value))
                   : std::nullopt;
  if (block && block->ok()) {
    const OutboundPreconnect& options = block->value();
    if (options.capacity != 1) return read_error("preconnect capacity must be 1");
    const std::uint64_t idle = options.max_idle_ms;
    if (idle < 100 || idle > 300000) return read_error("preconnect max-idle-ms must be between 100 and 300000");
    const std::uint64_t window = options.active_window_ms;
    if (window < idle || window > 600000) {
      return read_error("preconnect active-window-ms must be between max-idle-ms and 600000");
    }
    bool quic = outbound.kind == OutboundKind::kTuic || outbound.kind == OutboundKind::kShadowquic;
    if (quic && options.enabled) return proxy_error(name, "preconnect is not supported on QUIC-based outbounds");
  }
  if (outbound.kind != OutboundKind::kSs) return ok_status();
  const YamlValue* plugin_value = body.find("plugin");
  if (!plugin_value) return ok_status();
  const YamlValue& plugin = drop_tags(*plugin_value);
  if (!plugin.is_string()) return ok_status();
  if (plugin.text() == "restls") return check_restls_plugin_opts(name, body.find("plugin-opts"));
  if (plugin.text() == "shadow-tls") return check_shadow_tls_plugin_opts(name, body.find("plugin-opts"));
  return ok_status();
}

}  // namespace vx::config
