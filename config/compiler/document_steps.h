#pragma once
// The steps of the document writer: the order in which the compiled document
// of a node source is written and edited.

#include <vector>

#include "config/compiler/section_seam.h"

namespace vx::compiler {

std::vector<DocumentStep> node_document_steps();
std::vector<DocumentStep> remote_document_steps();

}  // namespace vx::compiler
