#pragma once
// The typed configuration document (`Config`) and its section records.
//
// Entries of the six tagged enumerations (proxies, proxy groups, proxy and
// rule providers, listeners) carry their kind and the buffered body (tag-free
// YamlValue) until the kind readers of the outbound, group, provider and
// listener models turn them into the typed records of outbound_model.h,
// provider_model.h and listener_model.h. Inbound providers are read whole.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model/ordered_map.h"
#include "config/model/value_readers.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

enum class FindProcessMode : std::uint8_t { kStrict, kAlways, kOff };

// ---- dns ----
enum class DnsEnhancedMode : std::uint8_t { kNormal, kFakeIp, kRedirHost };
enum class FakeIpFilterMode : std::uint8_t { kBlacklist, kWhitelist, kRule };

struct FallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  StringList ipcidr;
  StringList domain;
  bool operator==(const FallbackFilter&) const = default;
};

struct DohListenDef {
  std::string addr;
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_key;
  std::optional<std::string> hostname;
  bool operator==(const DohListenDef&) const = default;
};

struct DotListenDef {
  std::string addr;
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_key;
  bool operator==(const DotListenDef&) const = default;
};

struct DnsMultipleListenDef {
  std::optional<std::string> udp;
  std::optional<std::string> tcp;
  std::optional<DohListenDef> doh;
  std::optional<DotListenDef> dot;
  std::optional<DohListenDef> doh3;
  bool operator==(const DnsMultipleListenDef&) const = default;
};

// A single listen address, or per-protocol listeners.
using DNSListen = std::variant<std::string, DnsMultipleListenDef>;
// One server, or a list of servers.
using PolicyNameservers = std::variant<std::string, StringList>;

struct EdnsClientSubnet {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  bool operator==(const EdnsClientSubnet&) const = default;
};

struct DNS {
  bool enable = false;
  bool ipv6 = false;
  bool use_hosts = true;
  bool use_system_hosts = true;
  StringList nameserver;
  StringList fallback;
  FallbackFilter fallback_filter;
  std::optional<DNSListen> listen;
  DnsEnhancedMode enhanced_mode = DnsEnhancedMode::kNormal;
  std::string fake_ip_range = "198.18.0.1/16";
  StringList fake_ip_filter;
  FakeIpFilterMode fake_ip_filter_mode = FakeIpFilterMode::kBlacklist;
  std::uint32_t fake_ip_ttl = 1;
  StringList default_nameserver{"114.114.114.114", "8.8.8.8"};
  StringList proxy_server_nameserver;
  StringList direct_nameserver;
  std::optional<std::string> routing_policy_version;
  OrderedMap<std::string, PolicyNameservers> nameserver_policy;
  std::optional<EdnsClientSubnet> edns_client_subnet;
  bool respect_rules = false;
  bool operator==(const DNS&) const = default;
};
DNS default_dns();

// ---- sniffer ----
struct ProtocolConfig {
  StringList ports;
  std::optional<bool> override_destination;
  bool operator==(const ProtocolConfig&) const = default;
};
// Ordered by the bytes of the protocol name.
using SnifferProtocolTable = std::map<std::string, std::optional<ProtocolConfig>>;

struct SnifferConfig {
  bool enable = false;
  bool force_dns_mapping = true;
  bool parse_pure_ip = true;
  bool override_destination = true;
  // None: the main document read met no table (an absent or plain-null
  // "sniff"); the listener checks' and the compiler's reads give an empty one.
  std::optional<SnifferProtocolTable> sniff;
  StringList sniffing;
  StringList port_whitelist;
  StringList force_domain;
  StringList skip_domain;
  StringList skip_src_address;
  StringList skip_dst_address;
  bool operator==(const SnifferConfig&) const = default;
};

// ---- profile, flow-log, experimental ----
struct Profile {
  bool store_selected = true;
  bool store_fake_ip = false;
  bool store_smart_stats = true;
  StringMap initial_selections;
  bool operator==(const Profile&) const = default;
};

struct FlowLogConfig {
  std::string path;
  std::optional<std::uint64_t> expires_at_unix_ms;
  bool operator==(const FlowLogConfig&) const = default;
};

struct Experimental {
  std::optional<std::uint64_t> tcp_buffer_size;
  bool operator==(const Experimental&) const = default;
};

// ---- tagged entries ----
enum class OutboundKind : std::uint8_t {
  kDirect, kReject, kRelayNode, kSs, kSsr, kSocks5, kHttp, kAnytls, kTrojan, kVmess, kVless, kTuic,
  kHysteria2, kSsh, kShadowquic, kDns
};
enum class GroupKind : std::uint8_t { kRelay, kUrlTest, kFallback, kLoadBalance, kSmart, kSelect };
enum class ProviderKind : std::uint8_t { kHttp, kFile, kInline };
enum class InboundKind : std::uint8_t {
  kHttp, kSocks, kMixed, kTunnel, kRelay, kShadowsocks, kShadowsocksR, kAnytls, kHysteria2, kShadowQuic
};

std::string_view outbound_kind_word(OutboundKind kind);
std::string_view group_kind_word(GroupKind kind);
std::string_view provider_kind_word(ProviderKind kind);
std::string_view inbound_kind_word(InboundKind kind);

template <typename Kind>
struct KindedEntry {
  Kind kind{};
  YamlValue body;  // buffered, tag-free mapping or sequence
  bool operator==(const KindedEntry&) const = default;
};
using OutboundProxyProtocol = KindedEntry<OutboundKind>;
using OutboundGroupProtocol = KindedEntry<GroupKind>;
using OutboundProxyProviderDef = KindedEntry<ProviderKind>;
using RuleProviderDef = KindedEntry<ProviderKind>;
using InboundOpts = KindedEntry<InboundKind>;

struct InboundHttpProvider {
  std::string url;
  std::uint64_t interval = 0;
  std::string path;
  std::string resolved_path;  // not read from the document; filled by the checks
  bool operator==(const InboundHttpProvider&) const = default;
};
struct InboundFileProvider {
  std::string path;
  std::optional<std::uint64_t> interval;
  std::string resolved_path;  // not read from the document
  bool operator==(const InboundFileProvider&) const = default;
};
using InboundProviderDef = std::variant<InboundHttpProvider, InboundFileProvider>;

// ---- tun ----
using DnsHijack = std::variant<bool, StringList>;

struct TunConfig {
  bool enable = false;
  std::string device_id = "rizav0";
  std::string gateway = "198.18.0.1/24";
  std::optional<std::string> gateway_v6;
  std::optional<StringList> routes;
  bool route_all = false;
  std::optional<std::uint16_t> mtu;
  std::optional<std::uint32_t> so_mark;
  std::uint32_t route_table = 2468;
  // None where the main document read met no "dns-hijack"; the listener
  // checks' read gives the switch form with false.
  std::optional<DnsHijack> dns_hijack;
  bool dot_reject = false;
  std::optional<std::string> stack;
  bool operator==(const TunConfig&) const = default;
};

// ---- mitm ----
struct MitmProfileDef {
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::optional<std::string> certificate_path;
  std::optional<std::string> private_key_path;
  StringList bypass_hosts;
  bool operator==(const MitmProfileDef&) const = default;
};
struct MitmConfig {
  OrderedMap<std::string, MitmProfileDef> profiles;
  bool operator==(const MitmConfig&) const = default;
};

// ---- governance ----
struct GovernanceSync {
  std::string url;
  std::uint64_t interval_secs = 60;
  std::uint64_t timeout_secs = 120;
  bool operator==(const GovernanceSync&) const = default;
};
struct GovernanceReports {
  std::optional<std::string> traffic_url;
  std::optional<std::string> audit_url;
  std::optional<std::string> flow_record_url;
  std::optional<std::string> status_url;
  std::uint64_t interval_secs = 60;
  std::optional<std::uint64_t> traffic_interval_secs;
  std::optional<std::uint64_t> audit_interval_secs;
  std::optional<std::uint64_t> flow_record_interval_secs;
  std::optional<std::uint64_t> status_interval_secs;
  bool operator==(const GovernanceReports&) const = default;
};
struct GovernanceSpool {
  std::string path = "report-spool";
  std::uint64_t max_files = 32;
  std::uint64_t segment_bytes = 4194304;
  std::uint64_t max_age_secs = 259200;
  bool operator==(const GovernanceSpool&) const = default;
};
struct GovernanceProfile {
  std::string server_id;
  std::optional<std::string> bearer_token;
  std::optional<GovernanceSync> user_sync;
  std::optional<GovernanceSync> audit_rules_sync;
  GovernanceReports reports;
  GovernanceSpool spool;
  bool operator==(const GovernanceProfile&) const = default;
};
struct GovernanceConfig {
  OrderedMap<std::string, GovernanceProfile> profiles;
  bool operator==(const GovernanceConfig&) const = default;
};

// ---- the document ----
struct Config {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> mixed_port;
  StringList authentication;
  std::optional<bool> allow_lan;
  IpAddress bind_address = IpAddress::v4_any();
  RunMode mode = RunMode::kRule;
  LogLevel log_level = LogLevel::kInfo;
  FindProcessMode find_process_mode = FindProcessMode::kStrict;
  std::int64_t keep_alive_idle = 0;
  std::int64_t keep_alive_interval = 0;
  bool disable_keep_alive = false;
  std::optional<std::uint64_t> udp_timeout;
  std::optional<std::uint64_t> udp_max_associations;
  DNS dns;
  SnifferConfig sniffer;
  Profile profile;
  std::optional<FlowLogConfig> flow_log;
  std::optional<std::vector<OutboundProxyProtocol>> proxies;
  std::optional<std::vector<OutboundGroupProtocol>> proxy_groups;
  std::optional<StringList> rules;
  StringListMap sub_rules;
  StringMap hosts;
  std::optional<std::string> mmdb;
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
  bool ipv6 = false;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_ipc;
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  std::optional<StringList> cors_allow_origins;
  std::optional<std::string> interface;
  std::optional<std::uint32_t> routing_mark;
  std::optional<OrderedMap<std::string, OutboundProxyProviderDef>> proxy_providers;
  std::optional<OrderedMap<std::string, RuleProviderDef>> rule_providers;
  std::optional<Experimental> experimental;
  std::optional<TunConfig> tun;
  std::optional<std::vector<InboundOpts>> listeners;
  std::optional<OrderedMap<std::string, InboundProviderDef>> inbound_providers;
  std::optional<GovernanceConfig> governance;
  std::optional<MitmConfig> mitm;
  bool operator==(const Config&) const = default;
};

Config default_config();

}  // namespace vx::config
