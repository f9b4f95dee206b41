#pragma once
// The normalisation pass: finds the fields of a configuration document that
// the typed model does not carry, by writing each typed section back and
// walking the source against it, by expanding the proxies of every proxy
// provider with its overrides, and by a few checks on single proxies. It only
// appends to the caller's path list and class map; a failure is one message.

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/expr/field_table.h"
#include "config/model/config.h"
#include "config/model/config_reader.h"
#include "yaml/yaml_value.h"

namespace vx::expr {

// `proxy_records` are the typed records of the proxies the read that made
// `config` from `document` kept (ConfigReadForChecks::proxy_records), in
// list order: the pass writes them back and compares them with the entries.
vx::Status normalize_document(const yaml::YamlValue& document, const config::Config& config,
                              std::span<const config::TypedOutboundProxyProtocol> proxy_records,
                              std::vector<std::string>& paths, FieldClassMap& classes);

// The typed sections as the pass writes them back ("proxy-groups",
// "proxies", the three provider sections, "listeners", "dns"), each present
// when the typed section is; the first writer failure otherwise.
vx::Result<yaml::YamlValue> write_back_sections(const config::Config& config);

}  // namespace vx::expr
