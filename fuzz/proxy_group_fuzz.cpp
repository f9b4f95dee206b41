// Proxy-group entries from arbitrary YAML: one record or exactly one
// message, and a record that was read is written and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/groups.h"
#include "yaml/yaml_text.h"

namespace {

void check(const vx::yaml::YamlValue& entry) {
  using namespace vx::config;
  auto r = groups::read_group_entry(entry);
  if (r.ok()) {
    if (!groups::read_group_entry(groups::write_outbound_group_protocol(r.value())).ok()) std::abort();
    return;
  }
  if (r.error().message.empty() || r.error().code != "invalid_config") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vx::yaml::parse_yaml_text(text);
  if (!tree.ok()) return 0;
  const vx::yaml::YamlValue& root = tree.value();
  check(root);
  if (root.is_sequence()) {
    for (const auto& item : root.items()) check(item);
  }
  return 0;
}
