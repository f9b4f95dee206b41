// A remote document from outside: parse with merge keys, normalise the keys,
// read the routing model (duplicates, dangling members, cycles, rules and
// rule-provider references). One model or one message, bounded time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/compiler/remote_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = vx::compiler::parse_remote_yaml(text);
  if (!document.ok()) {
    if (document.error().message.empty()) std::abort();
    return 0;
  }
  if (!vx::compiler::normalize_remote_top_level_keys(document.value()).ok()) return 0;
  const vx::compiler::Json selections = {{"G", "p1"}};
  for (const vx::compiler::Json* initial : {static_cast<const vx::compiler::Json*>(nullptr), &selections}) {
    auto model = vx::compiler::read_remote_routing_model(text, document.value(), initial);
    if (!model.ok()) {
      if (model.error().message.empty()) std::abort();
      continue;
    }
    if (model->digest.size() != 64) std::abort();
    for (const auto& [group, member] : model->selections) {
      if (member.empty()) std::abort();
    }
  }
  return 0;
}
