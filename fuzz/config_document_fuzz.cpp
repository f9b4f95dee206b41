// Whole configuration documents from text: every input gives one Config or
// exactly one message, the key shape the reading tells agrees with the
// duplicate walk, and the emitted form of any parsed tree reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model/config_reader.h"
#include "yaml/yaml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vx::config::read_config_text(text);
  if (!config.ok() && (config.error().message.empty() || config.error().code != "invalid_config")) std::abort();

  vx::yaml::YamlKeyShape shape;
  auto tree = vx::yaml::parse_yaml_text(text, {}, shape);
  if (tree.ok()) {
    // The duplicate check trusts the key shape the reading told: it must
    // agree with the full walk of the tree.
    auto full = vx::yaml::check_no_duplicate_entries(tree.value());
    auto told = vx::yaml::check_no_duplicate_entries(tree.value(), shape);
    if (full.ok() != told.ok() || (!full.ok() && full.error().message != told.error().message)) std::abort();
    auto again = vx::yaml::parse_yaml_text(vx::yaml::emit_yaml_text(tree.value()));
    if (!again.ok() || !(again.value() == tree.value())) std::abort();
  }
  return 0;
}
