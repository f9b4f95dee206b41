#pragma once
// The check every compiled document passes before a compile reports success,
// and that the stand-in desktop service runs on every configuration it is
// given, as the core would: the text reads as one YAML mapping with no key
// repeated in a mapping; no proxy, proxy group or listener name is defined
// twice, and none shadows DIRECT, REJECT or GLOBAL; every group member names
// a proxy, a group or one of those three; every "use" provider and a proxy's
// dialer-proxy exists; and every rule, sub-rule, DNS policy and sniffer
// reference resolves (the rules compile of remote documents). Failures are
// Message errors that begin "Compiled configuration".

#include <string_view>

#include "config/compiler/compiler.h"
#include "yaml/yaml_value.h"

namespace vx::compiler {

CompileStatus check_document_references(std::string_view yaml_text);
// The same for a document already read (merge keys applied).
CompileStatus check_document_references(const yaml::YamlValue& document);

}  // namespace vx::compiler
