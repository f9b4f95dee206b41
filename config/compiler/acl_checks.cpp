#include "config/compiler/acl_checks.h"

#include "config/compiler/acl.h"

namespace vx::compiler {

rules::AclContentChecks compiler_acl_content_checks() {
  rules::AclContentChecks checks;
  checks.sanitize = [](std::string_view text) { return sanitize_acl_text(text); };
  checks.parse_section_header = [](std::string_view header,
                                   std::size_t line) -> Result<rules::AclSectionKind, NativeError> {
    auto parsed = parse_acl_section_header(header, line);
    if (!parsed.ok()) return NativeError::message(parsed.error().message);
    return parsed->is_mode ? rules::AclSectionKind::kMode : rules::AclSectionKind::kList;
  };
  checks.compile_line = [](std::string_view text, std::size_t line) -> std::optional<NativeError> {
    auto compiled = compile_acl_line(text, line);
    if (!compiled.ok()) return NativeError::message(compiled.error().message);
    return std::nullopt;
  };
  return checks;
}

}  // namespace vx::compiler
