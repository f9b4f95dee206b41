#include "config/compiler/writer_options.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "config/compiler/acl.h"
#include "config/compiler/remote_model.h"

namespace vx::compiler {
namespace {

// ACL files are text of some hundred thousand lines at most.
constexpr std::size_t kMaxAclFileBytes = 16u << 20;

// The member's value; nullptr when absent or null.
const Json* option(const Json& request, std::string_view key) {
  const Json* value = json_member(request, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

CompileError option_error(std::string_view key, std::string_view what) {
  return compile_message(std::string(key) + " must be " + std::string(what));
}

CompileResult<std::optional<bool>> read_flag(const Json& request, std::string_view key) {
  const Json* value = option(request, key);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return option_error(key, "a boolean");
  return std::optional<bool>(value->get<bool>());
}

CompileResult<std::optional<std::string>> read_text(const Json& request, std::string_view key) {
  const Json* value = option(request, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return option_error(key, "a text");
  return std::optional<std::string>(value->get<std::string>());
}

// A file the core opens or writes: absolute, no "." or ".." segment.
CompileResult<std::optional<std::string>> read_path(const Json& request, std::string_view key) {
  VX_ASSIGN_OR_RETURN(std::optional<std::string> text, read_text(request, key));
  if (!text) return text;
  if (!absolute_path_without_dot_segments(text)) return option_error(key, "an absolute path without . or .. segments");
  return text;
}

// One of the option's fixed texts, as the index of the text.
CompileResult<std::optional<std::size_t>> read_choice(const Json& request, std::string_view key,
                                                      std::initializer_list<std::string_view> choices,
                                                      std::string_view described) {
  const Json* value = option(request, key);
  if (value == nullptr) return std::optional<std::size_t>();
  if (!value->is_string()) return option_error(key, described);
  auto it = std::find(choices.begin(), choices.end(), value->get_ref<const std::string&>());
  if (it == choices.end()) return option_error(key, described);
  return std::optional<std::size_t>(static_cast<std::size_t>(it - choices.begin()));
}

}  // namespace

bool is_global_proxy_mode(const Json& request) {
  const Json* mode = json_member(request, "proxyMode");
  if (mode == nullptr) return false;
  // The rule is the remote document's own test, given the same scalar.
  yaml::YamlValue value;
  if (auto n = json_unsigned(mode)) value = yaml::YamlValue::unsigned_int(*n);
  if (mode->is_string()) value = yaml::YamlValue::string(mode->get<std::string>());
  return is_global_mode_value(value);
}

CompileResult<WriterOptions> read_writer_options(const Json& request) {
  WriterOptions out;
  // An integer past 64 bits is a number too (a kept numeral): it names smart mode.
  if (const Json* mode = option(request, "proxyMode");
      mode != nullptr && !mode->is_number() && !json::is_kept_numeral(*mode) && !mode->is_string()) {
    return option_error("proxyMode", "a number or a text");
  }
  out.global = is_global_proxy_mode(request);

  VX_ASSIGN_OR_RETURN(auto fallback, read_choice(request, "smartModeFallback", {"proxy", "direct", "reject"},
                                                 "\"proxy\", \"direct\" or \"reject\""));
  if (fallback) {
    static constexpr RuleAction kActions[] = {RuleAction::Proxy, RuleAction::Direct, RuleAction::Reject};
    out.smart_fallback = kActions[*fallback];
  }
  VX_ASSIGN_OR_RETURN(auto policy, read_choice(request, "smartRoutingPolicy", {"overseas", "returnToChina"},
                                               "\"overseas\" or \"returnToChina\""));
  out.china_through_proxy = policy == std::optional<std::size_t>(1);

  VX_ASSIGN_OR_RETURN(auto block_quic, read_flag(request, "blockQuic"));
  out.block_quic = block_quic.value_or(false);
  VX_ASSIGN_OR_RETURN(auto block_dot, read_flag(request, "blockDot"));
  VX_ASSIGN_OR_RETURN(out.block_bt, read_flag(request, "blockBt"));

  if (const Json* domains = option(request, "directDomains")) {
    if (!domains->is_array() || !std::all_of(domains->begin(), domains->end(), [](const Json& d) { return d.is_string(); })) {
      return option_error("directDomains", "an array of texts");
    }
    out.direct_domains = read_text_list(domains);
  }
  if (const Json* ports = option(request, "blockedPorts")) {
    bool ok = ports->is_array() && std::all_of(ports->begin(), ports->end(), [](const Json& p) {
                auto n = json_unsigned(&p);
                return n && *n >= 1 && *n <= 65535;
              });
    if (!ok) return option_error("blockedPorts", "an array of ports from 1 to 65535");
    out.blocked_ports = read_port_list(ports);
  }
  if (block_dot.value_or(false)) {
    // DNS over TLS: its one well-known port.
    auto at = std::lower_bound(out.blocked_ports.begin(), out.blocked_ports.end(), std::uint16_t{853});
    if (at == out.blocked_ports.end() || *at != 853) out.blocked_ports.insert(at, 853);
  }

  VX_ASSIGN_OR_RETURN(out.acl_content, read_text(request, "aclContent"));
  VX_ASSIGN_OR_RETURN(out.acl_path, read_path(request, "aclPath"));
  if (out.acl_content && out.acl_path) return compile_message("aclContent and aclPath cannot be combined");

  VX_ASSIGN_OR_RETURN(out.flow_log_path, read_path(request, "flowLogPath"));
  if (const Json* expires = option(request, "flowLogExpiresAtUnixMs")) {
    // A time past 64 bits of milliseconds saturates: it lies past every time
    // the clock can hold, as the time it names does.
    auto n = json_unsigned(expires);
    if (!n) n = json::saturating_unsigned_value(*expires);
    if (!n) return option_error("flowLogExpiresAtUnixMs", "a non-negative integer");
    out.flow_log_expires_at_unix_ms = *n;
  }
  VX_ASSIGN_OR_RETURN(out.tcp_pre_optimization, read_flag(request, "tcpPreOptimization"));

  // A device value of another kind (a negative descriptor, a number for the
  // device id) is passed over for the next source, as the tun writer reads them.
  out.tun_device = tun_device_value(option(request, "tunDeviceId"), option(request, "tunFd"), request);

  VX_ASSIGN_OR_RETURN(auto fake_ip, read_flag(request, "fakeIp"));
  out.fake_ip = fake_ip.value_or(false);
  // The geosite lines are written for a path text only; any other value is no path.
  if (const Json* geosite = option(request, "geositeRuleSetPath"); geosite != nullptr && geosite->is_string()) {
    VX_ASSIGN_OR_RETURN(out.geosite_rule_set_path, read_path(request, "geositeRuleSetPath"));
  }

  // "systemProxy", "systemProxyType" and "persistFakeIp" of another kind
  // count as false, "mixed" and false where apply_desktop_options reads them;
  // only the ports have a check of their own.
  VX_TRY(read_desktop_proxy_ports(json_member(request, "desktopProxyPorts")));
  return out;
}

CompileResult<std::optional<CompiledAcl>> read_writer_acl(const WriterOptions& options) {
  std::string text;
  if (options.acl_content) {
    text = *options.acl_content;
  } else if (options.acl_path) {
    auto read = vx::read_file(*options.acl_path, kMaxAclFileBytes);
    if (!read.ok()) return compile_message("aclPath could not be read: " + read.error().message);
    if (!vx::is_valid_utf8(read.value())) return compile_message("aclPath could not be read: the file is not UTF-8 text");
    text = std::move(read).value();
  } else {
    return std::optional<CompiledAcl>();
  }
  VX_ASSIGN_OR_RETURN(CompiledAcl acl, sanitize_and_compile_acl_text(text));
  return std::optional<CompiledAcl>(std::move(acl));
}

}  // namespace vx::compiler
