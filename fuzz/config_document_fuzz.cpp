// Whole configuration documents from text: every input gives one Config or
// exactly one message, and the emitted form of any parsed tree reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/config_reader.h"
#include "yaml/yaml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vx::config::read_config_text(text);
  if (!config.ok() && (config.error().message.empty() || config.error().code != "invalid_config")) std::abort();

  auto tree = vx::yaml::parse_yaml_text(text);
  if (tree.ok()) {
    auto again = vx::yaml::parse_yaml_text(vx::yaml::emit_yaml_text(tree.value()));
    if (!again.ok() || !(again.value() == tree.value())) std::abort();
  }
  return 0;
}
