#include "config/compiler/document_steps.h"

namespace vx::compiler {
namespace {

CompileStatus not_built(DocumentDraft&) {
  return compile_error_from_text("This configuration source is not supported yet");
}

}  // namespace

std::vector<DocumentStep> node_document_steps() { return {not_built}; }
std::vector<DocumentStep> remote_document_steps() { return {}; }

}  // namespace vx::compiler
