#pragma once
// The proxies import of imported documents: every "proxies" entry must be of a
// kind the core runs and read in full by that kind's reader (the outbound
// readers' own check, config/model/compiler_outbounds.h).

#include "config/compiler/compiler.h"
#include "config/model/compiler_outbounds.h"
#include "yaml/yaml_value.h"

namespace vx::compiler {

// The compile error of an outbound reader's report: a field error whose kind
// number follows the report's category and whose path is kept only for
// positions that fit 32 bits.
CompileError outbound_compile_error(config::outbound::OutboundFieldError report, std::uint64_t position);

// Succeeds, or fails with the field error naming the first bad entry.
CompileStatus parse_document_proxies(const yaml::YamlValue& document);

}  // namespace vx::compiler
