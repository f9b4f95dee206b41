#pragma once
// The seam between the compile pipeline and the writers of the compiled text.
// The pipeline decides the source and the order of work; the request parts of
// the node sources and the section writers live behind this table, so either
// side can change without touching the other.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiler/compiler.h"
#include "config/compiler/smart_routing.h"

namespace vx::compiler {

struct WriterOptions;

// What a proxy configuration gives the document writer.
struct NodeConfiguration {
  Json node_source;
  std::optional<DefaultGroup> default_group;
};

// What a selection plan gives the document writer.
struct PlanConfiguration {
  Json node_source;
  Selection selection;
};

// One compiled document under construction. The section steps append and edit
// its lines; the selection slot may be read, replaced or cleared.
struct DocumentDraft {
  const Json& request;
  const WriterOptions& options;
  const Json& node_source;
  const DefaultGroup* default_group;
  std::optional<Selection>& selection;
  bool local_rules;
  const SmartRoutingCatalogue* smart_routing;
  std::vector<std::string> lines;
};

using DocumentStep = CompileStatus (*)(DocumentDraft&);

struct CompilerSections {
  CompileResult<NodeConfiguration> (*compile_proxy_configuration)(const Json& configuration);
  CompileResult<PlanConfiguration> (*compile_selection_plan)(const Json& plan);
  // Succeeds or fails with one of the two URL messages.
  CompileStatus (*validate_http_url)(std::string_view text);
  // Fails with the source-conflict message when the request holds any of the keys.
  CompileStatus (*reject_conflicting_keys)(const Json& request, const std::vector<std::string_view>& keys);
  // The document writer runs these in order over one draft.
  std::vector<DocumentStep> document_steps;
  // Run over the lines of a remote YAML document that is compiled, not only inspected.
  std::vector<DocumentStep> remote_document_steps;
  // The "PROXY" group of the local-rules source.
  Json (*build_local_proxy_group)(std::string_view type, const std::vector<std::string>& names);
  CompileResult<std::string> (*put_proxy_group)(std::string text, Json group);
  // The ACL file sanitiser's cleaning of one ACL text.
  std::string (*sanitize_acl_text)(std::string_view text);
};

// The table the section writers fill (section_table.cpp).
const CompilerSections& compiler_sections();

}  // namespace vx::compiler
