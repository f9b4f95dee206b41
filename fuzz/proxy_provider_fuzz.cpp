// Rule and proxy provider definitions from arbitrary YAML: one record or
// exactly one message, and a record that was read is written and read back.
// The identity reader, given the raw text, names line numbers only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/providers.h"
#include "yaml/yaml_text.h"

namespace {

void expect_message(const vx::Error& e) {
  if (e.message.empty() || e.code != "invalid_config") std::abort();
}

void check(const vx::yaml::YamlValue& entry) {
  using namespace vx::config;
  auto proxy = provider::read_proxy_provider_entry(entry);
  if (proxy.ok()) {
    if (!provider::read_proxy_provider_entry(write_outbound_proxy_provider_def(proxy.value())).ok()) std::abort();
  } else {
    expect_message(proxy.error());
  }
  auto rule = provider::read_rule_provider_entry(entry);
  if (rule.ok()) {
    if (!provider::read_rule_provider_entry(write_rule_provider_def(rule.value())).ok()) std::abort();
  } else {
    expect_message(rule.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vx::yaml::parse_yaml_text(text);
  if (!tree.ok()) return 0;
  const vx::yaml::YamlValue& root = tree.value();
  check(root);
  if (root.is_mapping()) {
    for (const auto& pair : root.pairs()) check(pair.second);
  }
  auto age = vx::config::provider::read_age_identities_text(text);
  if (!age.ok()) {
    expect_message(age.error());
    if (age.error().message.find("AGE") != std::string::npos) std::abort();
  }
  return 0;
}
