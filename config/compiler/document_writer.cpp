#include <string>

#include "config/compiler/section_seam.h"
#include "config/compiler/smart_routing.h"
#include "config/compiler/sources.h"
#include "config/compiler/writer_options.h"

namespace vx::compiler {

CompileResult<std::string> write_compiled_document(const Json& request, const Json& node_source,
                                                   const DefaultGroup* default_group,
                                                   std::optional<Selection>& selection, bool local_rules) {
  VX_ASSIGN_OR_RETURN(WriterOptions options, read_writer_options(request));
  auto smart_routing = compile_smart_routing(request, node_source);
  if (!smart_routing.ok()) return std::move(smart_routing).error();
  const SmartRoutingCatalogue* catalogue = smart_routing.value() ? &*smart_routing.value() : nullptr;
  DocumentDraft draft{request, options, node_source, default_group, selection, local_rules, catalogue, {}};
  for (DocumentStep step : compiler_sections().document_steps) {
    auto status = step(draft);
    if (!status.ok()) return std::move(status).error();
  }
  std::string text;
  for (const std::string& line : draft.lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace vx::compiler
