#include "config/compiler/sources.h"

namespace vx::compiler {

CompileResult<CompileResponse> compile_rizav_document(const Json&) {
  return compile_error_from_text("This configuration source is not supported yet");
}
CompileResult<CompileResponse> compile_remote_yaml(const Json&) {
  return compile_error_from_text("This configuration source is not supported yet");
}
CompileResult<CompileResponse> compile_local_rules(const Json&) {
  return compile_error_from_text("This configuration source is not supported yet");
}
CompileResult<std::optional<SmartRoutingCatalogue>> compile_smart_routing(const Json&, const Json&) {
  return std::optional<SmartRoutingCatalogue>{};
}
}  // namespace vx::compiler
