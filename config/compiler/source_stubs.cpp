/*
 * Answers each compile_rizav_document call with a fixed error, leaving the request unread.
 */
#include "config/compiler/sources.h"

namespace vx::compiler {

CompileResult<CompileResponse> compile_rizav_document(const Json&) {
  return compile_error_from_text("This configuration source is not supported yet");
}
}  // namespace vx::compiler
