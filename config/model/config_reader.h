#pragma once
// Reading a whole configuration document into `Config`.
//
// read_config_text() is the entry from text: parse (yaml_text.h), refuse a
// mapping with a repeated key, treat an empty document as an empty mapping,
// refuse any other non-mapping ("struct Config"), then read_config_document.
// Every reader returns the whole record or exactly one error (code
// "invalid_config"); nothing partial survives.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/outbound_model.h"
#include "config/model/reading_context.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

Result<Config> read_config_text(std::string_view text);
// The top-level mapping (pairs in document order).
Result<Config> read_config_document(const YamlValue& mapping);
// The listener checks' reading: the same readers under a reading context
// (reading_context.h), which lists unknown keys with their paths and keeps
// the path of a failure. For a document without non-string keys it gives
// the same Config or the same message as read_config_document.
// With `proxy_records`, the typed record of each "proxies" entry is kept there.
Result<Config> read_config_document_for_checks(const YamlValue& mapping, ReadingContext& context,
                                               std::vector<TypedOutboundProxyProtocol>* proxy_records = nullptr);

struct ConfigReadForChecks {
  Result<Config> config;
  std::vector<std::string> unknown_keys;  // in the order met, also after a failure
  std::string error_path;                 // on failure: "dns.nameserver[1]", "proxies", "?", "."
  // The typed record of each "proxies" entry, in list order, as the read
  // checked it: the normalisation pass writes these back rather than read
  // any entry again. Empty on failure.
  std::vector<TypedOutboundProxyProtocol> proxy_records;
};
// A whole document (any tag dropped; null reads as an empty mapping, any
// other non-mapping fails with "struct Config").
ConfigReadForChecks read_config_for_checks(const YamlValue& document);
// The plain read of a top-level mapping (read_config_document), with the
// typed record of each "proxies" entry kept in `proxy_records` when given:
// the normalisation pass reads its one-proxy documents so.
Result<Config> read_document_for_checks(const YamlValue& mapping,
                                        std::vector<TypedOutboundProxyProtocol>* proxy_records = nullptr);

// Field number 0..47 of a top-level key, or nullopt for a key to ignore.
std::optional<std::size_t> match_config_key(std::string_view key);

// The proxies pre-checks, made on each entry before it is read.
Status precheck_proxy_entry(const YamlValue& entry);
bool preconnect_enabled(const YamlValue* preconnect);
bool is_tcp_backed_outbound_type(std::string_view type);
Error rewrap_entry_error(Error error);
// Error of check_outbound_tls_plugins: a message gets "invalid config: ",
// an input/output error (code "io_error") keeps its own text.
Error config_check_error(Error error);
inline constexpr std::string_view kIoErrorCode = "io_error";
// The check that each read outbound passes before it joins the list; the
// plugin and option limits belong to the configuration checks.
Status check_outbound_tls_plugins(const OutboundProxyProtocol& outbound);

// Tagged entries.
Result<OutboundProxyProtocol> read_outbound_proxy(const YamlValue& entry);
Result<std::vector<OutboundGroupProtocol>> read_proxy_group_list(const YamlValue& sequence);
Result<InboundOpts> read_inbound_listener(const YamlValue& entry);
Result<std::vector<InboundOpts>> read_listeners(const YamlValue& sequence);
Result<OrderedMap<std::string, OutboundProxyProviderDef>> read_proxy_providers(const YamlValue& mapping);
Result<OrderedMap<std::string, RuleProviderDef>> read_rule_providers(const YamlValue& mapping);
Result<OrderedMap<std::string, InboundProviderDef>> read_inbound_providers(const YamlValue& mapping);
Result<InboundHttpProvider> read_inbound_http_provider(const YamlValue& body);
Result<InboundFileProvider> read_inbound_file_provider(const YamlValue& body);

// Sections (each given its mapping once the caller has settled null and kind).
Result<DNS> read_dns_section(const YamlValue& mapping);
Result<SnifferConfig> read_sniffer_section(const YamlValue& mapping);
Result<Profile> read_profile_section(const YamlValue& mapping);
Result<FlowLogConfig> read_flow_log_section(const YamlValue& mapping);
Result<Experimental> read_experimental(const YamlValue& mapping);
Result<TunConfig> read_tun_section(const YamlValue& mapping);
Result<MitmConfig> read_mitm_section(const YamlValue& mapping);
Result<GovernanceConfig> read_governance_section(const YamlValue& mapping);

// DNS sub-readers.
Result<FallbackFilter> read_fallback_filter(const YamlValue& mapping);
Result<DnsMultipleListenDef> read_dns_listen(const YamlValue& value);
Result<OrderedMap<std::string, PolicyNameservers>> read_policy_nameservers(const YamlValue& mapping);
Result<EdnsClientSubnet> read_edns_client_subnet(const YamlValue& mapping);

// Sniffer sub-readers.
Result<SnifferProtocolTable> read_sniffer_protocol_config(const YamlValue& mapping);
Result<ProtocolConfig> read_protocol_config_entry(const YamlValue& value);
Result<StringList> check_sniffer_scalar(const YamlValue& value);

// Key matchers shared with the second document reader: field index in
// declared order, or nullopt for a key to skip.
std::optional<std::size_t> match_dns_key(std::string_view key);
std::optional<std::size_t> match_sniffer_key(std::string_view key);
std::optional<std::size_t> match_mitm_profile_key(std::string_view key);
std::optional<std::size_t> match_governance_profile_key(std::string_view key);
std::optional<std::size_t> match_governance_reports_key(std::string_view key);
// The tun table's position 0..12 of a key ("device" and "device-url" are
// "device-id"), 13 for a key of no field.
std::size_t match_tun_config_key(std::string_view key);

// Profile map inserts: a present name is replaced; the old value is returned.
std::optional<MitmProfileDef> insert_mitm_profile(MitmConfig& config, std::string name, MitmProfileDef profile);
std::optional<GovernanceProfile> insert_governance_profile(GovernanceConfig& config, std::string name,
                                                           GovernanceProfile profile);

}  // namespace vx::config
