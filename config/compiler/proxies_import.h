#pragma once
// The proxies import of imported documents: every "proxies" entry must be of a
// kind the core runs and read in full by that kind's reader.

#include <optional>
#include <string>
#include <string_view>

#include "config/compiler/compiler.h"
#include "config/model/yaml_value.h"

namespace vx::compiler {

// A kind reader's failure: its message and the first mapping key of the path
// inside the entry at which it failed (none for the entry as a whole).
struct OutboundReadFailure {
  std::string message;
  std::optional<std::string> first_key;
};

// The compiler's narrow door to the outbound kind readers: reads one entry of
// a supported kind and drops the record. Kept to this one function so the
// readers behind it can be swapped without touching the import.
std::optional<OutboundReadFailure> read_imported_outbound(std::string_view type, const config::YamlValue& entry);

// Succeeds, or fails with the field error naming the first bad entry.
CompileStatus parse_document_proxies(const config::YamlValue& document);

}  // namespace vx::compiler
