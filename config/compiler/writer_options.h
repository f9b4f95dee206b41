#pragma once
// The options of the document writer, read once from the compile request with
// their checks. Meanings, defaults and checks are tabled in
// config/compiler/README.md: a value of the wrong kind fails with a message
// that names the option, or counts as absent where the table says so, and
// null counts as absent (except for "desktopProxyPorts", whose reader
// refuses a null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/compiler/compiler.h"
#include "config/compiler/section_writers.h"

namespace vx::compiler {

struct WriterOptions {
  bool global = false;                          // "proxyMode"
  std::optional<RuleAction> smart_fallback;     // "smartModeFallback"
  bool china_through_proxy = false;             // "smartRoutingPolicy": "returnToChina"
  bool block_quic = false;                      // "blockQuic"
  std::optional<bool> block_bt;                 // "blockBt"
  std::vector<std::string> direct_domains;      // "directDomains"
  // "blockedPorts", with 853 added by "blockDot"; ascending, each once.
  std::vector<std::uint16_t> blocked_ports;
  std::optional<std::string> acl_content;       // "aclContent"
  std::optional<std::string> acl_path;          // "aclPath"
  std::optional<std::string> flow_log_path;     // "flowLogPath"
  std::optional<std::uint64_t> flow_log_expires_at_unix_ms;  // "flowLogExpiresAtUnixMs"
  std::optional<bool> tcp_pre_optimization;     // "tcpPreOptimization"
  std::optional<std::string> tun_device;        // "tunDeviceId", "tunFd"
  bool fake_ip = false;                         // "fakeIp"
  std::optional<std::string> geosite_rule_set_path;  // "geositeRuleSetPath"
  // "systemProxy", "systemProxyType", "persistFakeIp" and "desktopProxyPorts"
  // are read by apply_desktop_options; the ports are checked here too.
};

CompileResult<WriterOptions> read_writer_options(const Json& request);

// "proxyMode": global for the integer 1 or the exact text "global"; every
// other value, absence included, is smart.
bool is_global_proxy_mode(const Json& request);

// The ACL the rules section routes by in smart mode: "aclContent", the file
// named by "aclPath", or none.
CompileResult<std::optional<CompiledAcl>> read_writer_acl(const WriterOptions& options);

// The rule-set name of the mainland-China geosite lines.
inline constexpr std::string_view kGeositeRuleSetName = "cn-geosite";

}  // namespace vx::compiler
