#pragma once
// Provider override values and the proxy-name override: patterns on a
// backtracking engine (look-around, backreferences, named groups) with a
// bounded match budget, and replacement templates numbered in .NET group order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/expr/value.h"

namespace vx::expr {

class ProviderPattern {
 public:
  ProviderPattern();
  ProviderPattern(ProviderPattern&&) noexcept;
  ProviderPattern& operator=(ProviderPattern&&) noexcept;
  ~ProviderPattern();

  static vx::Result<ProviderPattern> compile(std::string_view pattern);
  // Unanchored search; a failure carries the engine's error text.
  vx::Result<bool> matches(std::string_view text) const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

inline constexpr std::uint32_t kProviderMatchLimit = 1000000;

struct ProxyNameOverride {
  std::string pattern;
  std::string target;
};

struct CompiledProxyNameRule {
  ProviderPattern pattern;
  std::string target;
};

vx::Result<std::vector<CompiledProxyNameRule>> compile_proxy_name_rules(const std::vector<ProxyNameOverride>& rules);
vx::Result<std::vector<ProviderPattern>> compile_provider_filters(std::string_view key_name, std::string_view text);
vx::Result<std::string> apply_proxy_name_override(const CompiledProxyNameRule& rule, std::string_view name);

// The typed provider `override` block, as far as application uses it.
struct ProxyOverrideConfig {
  std::optional<bool> tfo, mptcp, udp, udp_over_tcp, skip_cert_verify;
  std::optional<std::string> up, down;
  std::optional<std::int64_t> routing_mark;
  std::optional<std::string> name_cert_verify, interface_name, ip_version, dialer_proxy;
  std::optional<std::string> additional_prefix, additional_suffix;
  std::vector<ProxyNameOverride> proxy_name;
};

using ProxyFields = std::map<std::string, YamlValue>;

vx::Status apply_provider_override(const ProxyOverrideConfig& config, const std::vector<CompiledProxyNameRule>& rules,
                                   ProxyFields& proxy);

// Field readers of the multi-form override values.
vx::Result<std::int64_t> read_native_integer_or_string(const YamlValue& v);
vx::Result<std::optional<std::int64_t>> read_override_integer(const YamlValue& v);
vx::Result<std::optional<std::string>> read_override_string_or_number(const YamlValue& v);
vx::Result<std::optional<bool>> read_override_bool_or_integer(const YamlValue& v);

}  // namespace vx::expr
