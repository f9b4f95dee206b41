#include "config/model/yaml_writer.h"

namespace vx::config {

void yaml_put_string(YamlValue& mapping, std::string_view key, std::string_view text) {
  mapping.put(key, YamlValue::string(std::string(text)));
}

void yaml_put_optional_string(YamlValue& mapping, std::string_view key, const std::optional<std::string>& text) {
  mapping.put(key, text ? YamlValue::string(*text) : YamlValue::null());
}

void yaml_put_bool(YamlValue& mapping, std::string_view key, bool flag) { mapping.put(key, YamlValue::boolean(flag)); }

void yaml_put_optional_bool(YamlValue& mapping, std::string_view key, std::optional<bool> flag) {
  mapping.put(key, flag ? YamlValue::boolean(*flag) : YamlValue::null());
}

YamlValue yaml_string_list_value(const std::vector<std::string>& list) {
  std::vector<YamlValue> items;
  items.reserve(list.size());
  for (const std::string& s : list) items.push_back(YamlValue::string(s));
  return YamlValue::sequence(std::move(items));
}

void yaml_put_string_list(YamlValue& mapping, std::string_view key, const std::vector<std::string>& list) {
  mapping.put(key, yaml_string_list_value(list));
}

void yaml_put_optional_string_list(YamlValue& mapping, std::string_view key,
                                   const std::optional<std::vector<std::string>>& list) {
  mapping.put(key, list ? yaml_string_list_value(*list) : YamlValue::null());
}

void yaml_put_interval(YamlValue& mapping, std::uint64_t interval) {
  mapping.put("interval", YamlValue::unsigned_int(interval));
}

void yaml_put_u64(YamlValue& mapping, std::string_view key, std::uint64_t value) {
  mapping.put(key, YamlValue::unsigned_int(value));
}

void yaml_put_optional_u64(YamlValue& mapping, std::string_view key, std::optional<std::uint64_t> value) {
  mapping.put(key, value ? YamlValue::unsigned_int(*value) : YamlValue::null());
}

void yaml_put_i64(YamlValue& mapping, std::string_view key, std::int64_t value) {
  mapping.put(key, YamlValue::signed_int(value));
}

void yaml_put_optional_f64(YamlValue& mapping, std::string_view key, std::optional<double> value) {
  mapping.put(key, value ? YamlValue::floating(*value) : YamlValue::null());
}

YamlValue open_tagged_variant_mapping(std::string_view word) {
  YamlValue m = YamlValue::mapping();
  // A record's writer puts a few dozen keys, nulls included: room for them
  // up front rather than moving the pairs at every doubling.
  m.mutable_pairs().reserve(32);
  m.put("type", YamlValue::string(std::string(word)));
  return m;
}

YamlMapBuilder YamlMapBuilder::for_entries(std::optional<std::size_t> count) {
  YamlMapBuilder b;
  b.state_ = count && *count == 1 ? State::kAwaitingFirst : State::kMapping;
  return b;
}

void YamlMapBuilder::put_keyed(YamlValue key, YamlValue value) {
  auto& pairs = mapping_.mutable_pairs();
  auto [it, inserted] = index_.try_emplace(key.text(), pairs.size());
  if (!inserted) {
    pairs[it->second].second = std::move(value);
    return;
  }
  pairs.emplace_back(std::move(key), std::move(value));
}

void YamlMapBuilder::put_entry(Key key, YamlValue value) {
  auto key_value = [](Key& k) {
    return k.is_tag ? YamlValue::string(tag_key_text(k.text)) : YamlValue::string(std::move(k.text));
  };
  switch (state_) {
    case State::kAwaitingFirst:
      if (key.is_tag) {
        state_ = State::kTagged;
        tag_ = std::move(key.text);
        held_ = std::move(value);
        return;
      }
      state_ = State::kMapping;
      put_keyed(key_value(key), std::move(value));
      return;
    case State::kTagged:
      state_ = State::kMapping;
      put_keyed(YamlValue::string(tag_key_text(tag_)), std::move(held_));
      put_keyed(key_value(key), std::move(value));
      return;
    case State::kMapping:
      put_keyed(key_value(key), std::move(value));
      return;
  }
}

YamlValue YamlMapBuilder::finish() && {
  switch (state_) {
    case State::kAwaitingFirst: return YamlValue::mapping();
    case State::kTagged: return YamlValue::tagged(std::move(tag_), std::move(held_));
    case State::kMapping: break;
  }
  return std::move(mapping_);
}

YamlValue copy_embedded_value(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kSequence: {
      std::vector<YamlValue> items;
      items.reserve(value.items().size());
      for (const YamlValue& item : value.items()) items.push_back(copy_embedded_value(item));
      return YamlValue::sequence(std::move(items));
    }
    case YamlKind::kMapping: {
      YamlValue m = YamlValue::mapping();
      for (const YamlPair& pair : value.pairs()) m.put(copy_embedded_value(pair.first), copy_embedded_value(pair.second));
      return m;
    }
    case YamlKind::kTagged: {
      YamlMapBuilder b = YamlMapBuilder::for_entries(1);
      b.put_entry({value.text(), true}, copy_embedded_value(value.inner()));
      return std::move(b).finish();
    }
    default: {
      YamlValue copy = value;
      copy.set_mark({});
      copy.set_style(ScalarStyle::kPlain);
      return copy;
    }
  }
}

namespace {

constexpr std::string_view kEnhancedModeWords[] = {"normal", "fake-ip", "redir-host"};
constexpr std::string_view kFakeIpFilterModeWords[] = {"blacklist", "whitelist", "rule"};

// The writers of the DNS section's nested pieces; each puts one entry.

void write_fallback_filter(YamlValue& mapping, const FallbackFilter& f) {
  YamlValue filter = YamlValue::mapping();
  yaml_put_bool(filter, "geoip", f.geoip);
  yaml_put_string(filter, "geoip-code", f.geoip_code);
  yaml_put_string_list(filter, "ipcidr", f.ipcidr);
  yaml_put_string_list(filter, "domain", f.domain);
  mapping.put("fallback-filter", std::move(filter));
}

void write_doh_listen(YamlValue& mapping, std::string_view key, const std::optional<DohListenDef>& doh) {
  if (!doh) return mapping.put(key, YamlValue::null());
  YamlValue m = YamlValue::mapping();
  yaml_put_string(m, "addr", doh->addr);
  yaml_put_optional_string(m, "ca-cert", doh->ca_cert);
  yaml_put_optional_string(m, "ca-key", doh->ca_key);
  yaml_put_optional_string(m, "hostname", doh->hostname);
  mapping.put(key, std::move(m));
}

void write_dns_listen(YamlValue& mapping, const std::optional<DNSListen>& listen) {
  if (!listen) return mapping.put("listen", YamlValue::null());
  if (const auto* single = std::get_if<std::string>(&*listen)) return mapping.put("listen", YamlValue::string(*single));
  const auto& multi = std::get<DnsMultipleListenDef>(*listen);
  YamlValue m = YamlValue::mapping();
  yaml_put_optional_string(m, "udp", multi.udp);
  yaml_put_optional_string(m, "tcp", multi.tcp);
  write_doh_listen(m, "doh", multi.doh);
  if (multi.dot) {
    YamlValue dot = YamlValue::mapping();
    yaml_put_string(dot, "addr", multi.dot->addr);
    yaml_put_optional_string(dot, "ca-cert", multi.dot->ca_cert);
    yaml_put_optional_string(dot, "ca-key", multi.dot->ca_key);
    m.put("dot", std::move(dot));
  } else {
    m.put("dot", YamlValue::null());
  }
  write_doh_listen(m, "doh3", multi.doh3);
  mapping.put("listen", std::move(m));
}

void write_dns_enhanced_mode(YamlValue& mapping, DnsEnhancedMode mode) {
  yaml_put_string(mapping, "enhanced-mode", kEnhancedModeWords[static_cast<std::size_t>(mode)]);
}

void write_dns_fake_ip_options(YamlValue& mapping, FakeIpFilterMode mode) {
  yaml_put_string(mapping, "fake-ip-filter-mode", kFakeIpFilterModeWords[static_cast<std::size_t>(mode)]);
}

void write_fake_ip_ttl(YamlValue& mapping, std::uint32_t ttl) { yaml_put_u64(mapping, "fake-ip-ttl", ttl); }

void write_dns_nameserver_policy(YamlValue& mapping, const OrderedMap<std::string, PolicyNameservers>& policies) {
  YamlMapBuilder policy = YamlMapBuilder::for_entries(policies.size());
  for (const auto& [key, servers] : policies) {
    YamlValue v = std::holds_alternative<std::string>(servers) ? YamlValue::string(std::get<std::string>(servers))
                                                               : yaml_string_list_value(std::get<StringList>(servers));
    policy.put_entry({key, false}, std::move(v));
  }
  mapping.put("nameserver-policy", std::move(policy).finish());
}

void write_edns_client_subnet(YamlValue& mapping, const std::optional<EdnsClientSubnet>& subnet) {
  if (!subnet) return mapping.put("edns-client-subnet", YamlValue::null());
  YamlValue e = YamlValue::mapping();
  yaml_put_optional_string(e, "ipv4", subnet->ipv4);
  yaml_put_optional_string(e, "ipv6", subnet->ipv6);
  mapping.put("edns-client-subnet", std::move(e));
}

}  // namespace

YamlValue write_dns_section(const DNS& d) {
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", d.enable);
  yaml_put_bool(m, "ipv6", d.ipv6);
  yaml_put_bool(m, "use-hosts", d.use_hosts);
  yaml_put_bool(m, "use-system-hosts", d.use_system_hosts);
  yaml_put_string_list(m, "nameserver", d.nameserver);
  yaml_put_string_list(m, "fallback", d.fallback);
  write_fallback_filter(m, d.fallback_filter);
  write_dns_listen(m, d.listen);
  write_dns_enhanced_mode(m, d.enhanced_mode);
  yaml_put_string(m, "fake-ip-range", d.fake_ip_range);
  yaml_put_string_list(m, "fake-ip-filter", d.fake_ip_filter);
  write_dns_fake_ip_options(m, d.fake_ip_filter_mode);
  write_fake_ip_ttl(m, d.fake_ip_ttl);
  yaml_put_string_list(m, "default-nameserver", d.default_nameserver);
  yaml_put_string_list(m, "proxy-server-nameserver", d.proxy_server_nameserver);
  yaml_put_string_list(m, "direct-nameserver", d.direct_nameserver);
  yaml_put_optional_string(m, "routing-policy-version", d.routing_policy_version);
  write_dns_nameserver_policy(m, d.nameserver_policy);
  write_edns_client_subnet(m, d.edns_client_subnet);
  yaml_put_bool(m, "respect-rules", d.respect_rules);
  return m;
}

YamlValue write_inbound_provider_def(const InboundProviderDef& provider) {
  if (const auto* http = std::get_if<InboundHttpProvider>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("http");
    yaml_put_string(m, "url", http->url);
    yaml_put_interval(m, http->interval);
    yaml_put_string(m, "path", http->path);
    return m;
  }
  const auto& file = std::get<InboundFileProvider>(provider);
  YamlValue m = open_tagged_variant_mapping("file");
  yaml_put_string(m, "path", file.path);
  yaml_put_optional_u64(m, "interval", file.interval);
  return m;
}

YamlValue write_group_weights(const std::optional<std::vector<std::uint32_t>>& weights) {
  if (!weights) return YamlValue::null();
  std::vector<YamlValue> items;
  items.reserve(weights->size());
  for (std::uint32_t w : *weights) items.push_back(YamlValue::unsigned_int(w));
  return YamlValue::sequence(std::move(items));
}

}  // namespace vx::config
