#pragma once
// What the ACL store needs of the compiler's ACL code: the sanitiser, the
// section-header reader and the line check. The compiler installs its own
// with set_acl_content_checks; until then a reduced stand-in serves (the
// header table, ASCII-only lines, no comma outside parentheses, lines
// trimmed).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/ffi.h"
#include "common/result.h"

namespace vx::rules {

enum class AclSectionKind { kList, kMode };

struct AclContentChecks {
  std::function<std::string(std::string_view)> sanitize;
  // The header trimmed and ASCII lower-cased.
  std::function<Result<AclSectionKind, NativeError>(std::string_view header, std::size_t line)> parse_section_header;
  // The rule line trimmed, letter case kept; the refusal, or nothing.
  std::function<std::optional<NativeError>(std::string_view line, std::size_t line_number)> compile_line;
};

void set_acl_content_checks(AclContentChecks checks);
AclContentChecks acl_content_checks();
AclContentChecks standin_acl_content_checks();

}  // namespace vx::rules
