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
#include "config/model/provider_model.h"
#include "yaml/yaml_value.h"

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

struct CompiledProxyNameRule {
  ProviderPattern pattern;
  std::string target;
};

vx::Result<std::vector<CompiledProxyNameRule>> compile_proxy_name_rules(
    const std::vector<config::ProxyNameOverride>& rules);
// One pattern per piece of `text` split at '`', empty pieces included; a piece
// that does not compile fails naming `key_name` ("filter", "exclude-filter").
vx::Result<std::vector<ProviderPattern>> compile_provider_filters(std::string_view key_name, std::string_view text);
vx::Result<std::string> apply_proxy_name_override(const CompiledProxyNameRule& rule, std::string_view name);

// The fields of one proxy; the caller builds it from the proxy mapping.
using ProxyFields = std::map<std::string, yaml::YamlValue>;

vx::Status apply_provider_override(const config::ProxyOverrideConfig& config,
                                   const std::vector<CompiledProxyNameRule>& rules, ProxyFields& proxy);

}  // namespace vx::expr
