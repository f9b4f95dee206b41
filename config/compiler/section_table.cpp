// Placeholder table until the section writers are built: every entry fails
// with one message, so a compile that needs them says so instead of writing a
// partial document.
#include "config/compiler/section_seam.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kNotBuilt = "This configuration source is not supported yet";

CompileResult<NodeConfiguration> no_proxy_configuration(const Json&) { return compile_error_from_text(kNotBuilt); }
CompileResult<PlanConfiguration> no_selection_plan(const Json&) { return compile_error_from_text(kNotBuilt); }
CompileStatus no_url_check(std::string_view) { return compile_error_from_text(kNotBuilt); }
CompileStatus no_document(DocumentDraft&) { return compile_error_from_text(kNotBuilt); }
Json no_group(std::string_view, const std::vector<std::string>&) { return Json::object(); }
CompileResult<std::string> no_put_group(std::string, Json) { return compile_error_from_text(kNotBuilt); }
std::string no_acl(std::string_view) { return {}; }

}  // namespace

const CompilerSections& compiler_sections() {
  static const CompilerSections table{
      no_proxy_configuration, no_selection_plan, no_url_check, {no_document}, {}, no_group, no_put_group, no_acl,
  };
  return table;
}

}  // namespace vx::compiler
