#include "config/compiler/proxies_import.h"

namespace vx::compiler {

CompileError outbound_compile_error(config::outbound::OutboundFieldError report, std::uint64_t position) {
  if (position >= (std::uint64_t{1} << 32)) report.field_path.reset();
  return CompileError::field(std::move(report.field_path),
                             static_cast<FieldErrorKind>(static_cast<int>(report.category) + 1),
                             std::move(report.message));
}

CompileStatus parse_document_proxies(const yaml::YamlValue& document) {
  const yaml::YamlValue& root = yaml::drop_tags(document);
  if (!root.is_mapping()) return {};
  const yaml::YamlValue* proxies_value = root.find("proxies");
  if (proxies_value == nullptr) return {};
  const yaml::YamlValue& proxies = yaml::drop_tags(*proxies_value);
  if (!proxies.is_sequence()) {
    return CompileError::field(std::nullopt, FieldErrorKind::kProxiesNotSequence, "Remote YAML proxies must be a sequence");
  }
  // The reader's own text can carry values of the entry (a password, a key):
  // the report holds only its code.
  if (auto report = config::outbound::check_compiler_proxies(proxies)) return outbound_compile_error(std::move(*report), 0);
  return {};
}

}  // namespace vx::compiler
