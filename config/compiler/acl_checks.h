#pragma once
// The compiler's ACL sanitiser, header reader and line compiler in the form
// the ACL store takes them; the program installs them once at start.

#include "rules/acl/checks.h"

namespace vx::compiler {

rules::AclContentChecks compiler_acl_content_checks();
inline void install_compiler_acl_content_checks() { rules::set_acl_content_checks(compiler_acl_content_checks()); }

}  // namespace vx::compiler
