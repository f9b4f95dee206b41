// The section writers behind the compile pipeline's seam.
#include "config/compiler/acl.h"
#include "config/compiler/document_steps.h"
#include "config/compiler/local_proxy_group.h"
#include "config/compiler/request_checks.h"
#include "config/compiler/section_seam.h"

namespace vx::compiler {

const CompilerSections& compiler_sections() {
  static const CompilerSections table{
      compile_proxy_configuration, compile_selection_plan,  validate_http_url, reject_conflicting_keys,
      node_document_steps(),       remote_document_steps(), build_local_proxy_group,
      put_proxy_group,             sanitize_acl_text,
  };
  return table;
}

}  // namespace vx::compiler
