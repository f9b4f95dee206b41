/*
 * Turns a typed outbound into a YAML mapping. The entry point finds the kind's name by variant
 * index, prepares the mapping, and lets std::visit pick the KindWriter overload that appends that
 * kind's keys. Most kinds start with the shared dialer fields, and nested blocks come from
 * functions that return a finished value for the parent to store. The writers work through
 * references to one mapping, so the order of the calls is the order of the keys. An unset optional
 * is written as null, except preconnect, which is left out.
 */
#include <cstdio>

#include "config/model/kind_names.h"
#include "config/model/outbound_model.h"
#include "config/model/yaml_writer.h"

namespace vx::config {
namespace {

// Puts of one outbound mapping, in the value forms of the kind tables. Every
// kind's writer names each of its keys once, so each is appended (a repeat
// is refused and the first value kept).
struct Put {
  // A reference, which is why the const methods below can still change the mapping. A Put over a
  // nested mapping must be done with its work before that mapping is moved into its parent.
  YamlValue& m;

  void text(std::string_view k, const std::string& v) const { m.append(k, YamlValue::string(v)); }
  // An unset text keeps its key with a null value, so it stays distinct from an empty text, which
  // is written as a string.
  void text(std::string_view k, const OptionalText& v) const {
    m.append(k, v ? YamlValue::string(*v) : YamlValue::null());
  }
  void flag(std::string_view k, bool v) const { m.append(k, YamlValue::boolean(v)); }
  void flag(std::string_view k, std::optional<bool> v) const {
    m.append(k, v ? YamlValue::boolean(*v) : YamlValue::null());
  }
  void list(std::string_view k, const OptionalTextList& v) const {
    m.append(k, v ? yaml_string_list_value(*v) : YamlValue::null());
  }
  void value(std::string_view k, YamlValue v) const { m.append(k, std::move(v)); }
  void signed_int(std::string_view k, std::int64_t v) const { m.append(k, YamlValue::signed_int(v)); }
  void signed_int(std::string_view k, std::optional<std::int64_t> v) const {
    m.append(k, v ? YamlValue::signed_int(*v) : YamlValue::null());
  }
  void number(std::string_view k, std::uint64_t v) const { m.append(k, YamlValue::unsigned_int(v)); }
  // T is deduced from an optional, so a plain integer takes the overload above. The cast widens to
  // 64 bits without a sign: a -1 in a signed T would be written as 18446744073709551615, so fields
  // that can be negative belong in signed_int.
  template <typename T>
  void number(std::string_view k, const std::optional<T>& v) const {
    m.append(k, v ? YamlValue::unsigned_int(static_cast<std::uint64_t>(*v)) : YamlValue::null());
  }
};

// The fixed-key puts of the kinds written on a plain mapping.
void yaml_put_routing_mark(YamlValue& mapping, std::optional<std::int64_t> mark) {
  // Shared by the direct and hysteria2 writers and by the dialer fields, so the key and its null
  // form are the same in all three.
  Put{mapping}.signed_int("routing-mark", mark);
}
void yaml_put_port(YamlValue& mapping, std::int64_t port) { Put{mapping}.signed_int("port", port); }
void yaml_put_hysteria2_obfs(YamlValue& mapping, std::optional<Hysteria2Obfs> obfs) {
  // Any set value is written as "salamander". A second enumerator in Hysteria2Obfs would need a
  // choice between words here, as the compiler would accept this line unchanged.
  Put{mapping}.value("obfs", obfs ? YamlValue::string("salamander") : YamlValue::null());
}
void yaml_put_udp_mtu(YamlValue& mapping, std::optional<std::uint32_t> mtu) { Put{mapping}.number("udp-mtu", mtu); }

// The visitor for the outbound variant. Each alternative needs an operator() that accepts it, or
// the std::visit call below does not compile, so a new kind starts with an overload here and a
// name in kOutboundKindNames.
struct KindWriter {
  YamlValue& m;

  // The client certificate and verification fields that close the TLS kinds.
  template <typename Kind>
  static void client_certificate_tail(const Put& p, const Kind& o) {
    // Trojan, vmess and vless end with these four keys in this order. Kinds that place some of
    // them earlier, as anytls does with fingerprint, write them one by one; calling this as well
    // would append keys they already have.
    p.text("tls-cert", o.tls_cert);
    p.text("tls-key", o.tls_key);
    p.text("fingerprint", o.fingerprint);
    p.text("name-cert-verify", o.name_cert_verify);
  }

  void operator()(const DirectOutbound& o) const {
    // The dialer function is not used, since it would add server, port and connect-via, which this
    // kind does not write. The keys that are shared keep the same relative order as there.
    Put p{m};
    p.flag("tfo", o.tfo);
    p.flag("mptcp", o.mptcp);
    p.text("name", o.name);
    p.text("interface-name", o.interface_name);
    yaml_put_routing_mark(m, o.routing_mark);
    p.text("ip-version", o.ip_version);
  }
  void operator()(const RejectOutbound& o) const { Put{m}.text("name", o.name); }
  void operator()(const DnsOutbound& o) const { Put{m}.text("name", o.name); }
  void operator()(const OutboundRelayNode& o) const {
    Put p{m};
    p.text("name", o.name);
    p.text("server", o.server);
    p.number("port", o.port);
    if (o.proxy_protocol) {
      // The block is filled completely before it is moved into the parent: s refers to send, so a
      // put after the move would no longer reach the stored value. The version goes in first and
      // thus leads the block.
      YamlValue send = YamlValue::mapping();
      write_proxy_protocol_version(send, o.proxy_protocol->version);
      Put s{send};
      s.text("cipher", o.proxy_protocol->cipher);
      s.text("key", o.proxy_protocol->key);
      s.flag("udp", o.proxy_protocol->udp);
      p.value("proxy-protocol", std::move(send));
    } else {
      p.value("proxy-protocol", YamlValue::null());
    }
  }
  void operator()(const SsOutbound& o) const {
    Put p{m};
    // Called before the kind's own puts so that name, server, port and the other common keys lead
    // the mapping. None of those keys may be put again below, as the repeat would be refused.
    // ip-version is not one of the dialer fields, so kinds that have it write it themselves.
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("cipher", o.cipher);
    p.text("password", o.password);
    p.number("user-id", o.user_id);
    p.text("user-pass", o.user_pass);
    p.value("uot", write_uot_options(o.uot));
    p.flag("udp-over-tcp", o.udp_over_tcp);
    // The enumerators count from 0 but the written versions count from 1: underlying value 0 is
    // written as 1, and 1 as 2. Inserting an enumerator before the others would shift the numbers
    // written for them.
    p.number("udp-over-tcp-version", static_cast<std::uint64_t>(o.udp_over_tcp_version) + 1);
    p.flag("udp", o.udp);
    p.text("plugin", o.plugin);
    // A map that is set but has no entries takes this branch and stays distinct from an unset one,
    // which is written as null. The outbound is const here, so the values are copied and not moved
    // out.
    if (o.plugin_opts) {
      YamlMapBuilder b = YamlMapBuilder::for_entries(o.plugin_opts->size());
      for (const auto& [key, value] : *o.plugin_opts) b.put_entry({key, false}, copy_embedded_value(value));
      p.value("plugin-opts", std::move(b).finish());
    } else {
      p.value("plugin-opts", YamlValue::null());
    }
  }
  void operator()(const SsrOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("cipher", o.cipher);
    p.text("password", o.password);
    p.text("protocol", o.protocol);
    p.text("protocol-param", o.protocol_param);
    p.text("obfs", o.obfs);
    p.text("obfs-param", o.obfs_param);
    p.number("user-id", o.user_id);
    p.text("user-pass", o.user_pass);
    p.value("uot", write_uot_options(o.uot));
    p.flag("udp", o.udp);
  }
  template <typename SocksOrHttp>
  void socks_like(const SocksOrHttp& o, const bool* udp) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("username", o.username);
    p.text("password", o.password);
    p.flag("tls", o.tls);
    p.text("sni", o.sni);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    if (udp) p.flag("udp", *udp);
    p.text("fingerprint", o.fingerprint);
    p.text("name-cert-verify", o.name_cert_verify);
  }
  void operator()(const Socks5Outbound& o) const { socks_like(o, &o.udp); }
  void operator()(const HttpOutbound& o) const { socks_like(o, nullptr); }
  void operator()(const AnytlsOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("password", o.password);
    p.list("alpn", o.alpn);
    p.text("sni", o.sni);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    p.text("fingerprint", o.fingerprint);
    p.text("client-fingerprint", o.client_fingerprint);
    p.flag("udp", o.udp);
    p.number("idle-session-check-interval", o.idle_session_check_interval);
    p.number("idle-session-timeout", o.idle_session_timeout);
    p.number("min-idle-session", o.min_idle_session);
    p.text("tls-cert", o.tls_cert);
    p.text("tls-key", o.tls_key);
    p.text("name-cert-verify", o.name_cert_verify);
  }
  void operator()(const TrojanOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("password", o.password);
    p.list("alpn", o.alpn);
    p.text("sni", o.sni);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    p.flag("udp", o.udp);
    p.text("network", o.network);
    // The transport blocks are written whatever the network text says. Nothing here matches the
    // two, and a block that is unset becomes null.
    p.value("grpc-opts", write_grpc_opts(o.grpc_opts));
    p.value("ws-opts", write_ws_opts(o.ws_opts));
    client_certificate_tail(p, o);
  }
  void operator()(const VmessOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("uuid", o.uuid);
    p.signed_int("alter-id", o.alter_id);
    p.text("cipher", o.cipher);
    p.flag("udp", o.udp);
    p.flag("tls", o.tls);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    p.text("server-name", o.server_name);
    p.text("network", o.network);
    p.value("ws-opts", write_ws_opts(o.ws_opts));
    p.value("h2-opts", write_h2_opts(o.h2_opts));
    p.value("grpc-opts", write_grpc_opts(o.grpc_opts));
    client_certificate_tail(p, o);
  }
  void operator()(const VlessOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("uuid", o.uuid);
    p.flag("udp", o.udp);
    p.flag("tls", o.tls);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    p.text("server-name", o.server_name);
    p.text("network", o.network);
    p.value("ws-opts", write_ws_opts(o.ws_opts));
    p.value("h2-opts", write_h2_opts(o.h2_opts));
    p.value("grpc-opts", write_grpc_opts(o.grpc_opts));
    p.value("tkwan-opts", write_tkwan_opts(o.tkwan_opts));
    p.value("reality-opts", write_reality_opts(o.reality_opts));
    p.text("flow", o.flow);
    p.text("client-fingerprint", o.client_fingerprint);
    if (o.packet_encoding) {
      // Every enumerator other than kPacketaddr comes out as "xudp", so a third one would be
      // written under that name unless it gets a branch of its own.
      p.value("packet-encoding",
              YamlValue::string(*o.packet_encoding == PacketEncoding::kPacketaddr ? "packetaddr" : "xudp"));
    } else {
      p.value("packet-encoding", YamlValue::null());
    }
    client_certificate_tail(p, o);
  }
  void operator()(const TuicOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    // This kind holds its uuid as 16 bytes, so it is always written in the lowercase hyphenated
    // form. The vmess and vless writers put their uuid field as a text, just as it is held.
    p.value("uuid", yaml_uuid_value(o.uuid));
    p.text("password", o.password);
    p.text("ip", o.ip);
    p.number("heartbeat-interval", o.heartbeat_interval);
    p.list("alpn", o.alpn);
    p.flag("disable-sni", o.disable_sni);
    p.flag("reduce-rtt", o.reduce_rtt);
    p.number("request-timeout", o.request_timeout);
    p.text("udp-relay-mode", o.udp_relay_mode);
    p.text("congestion-controller", o.congestion_controller);
    p.number("max-udp-relay-packet-size", o.max_udp_relay_packet_size);
    p.flag("fast-open", o.fast_open);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    p.text("fingerprint", o.fingerprint);
    p.text("name-cert-verify", o.name_cert_verify);
    p.number("max-open-stream", o.max_open_stream);
    p.text("sni", o.sni);
    p.number("gc-interval", o.gc_interval);
    p.number("gc-lifetime", o.gc_lifetime);
    p.number("send-window", o.send_window);
    p.number("receive-window", o.receive_window);
    p.text("tls-cert", o.tls_cert);
    p.text("tls-key", o.tls_key);
  }
  void operator()(const Hysteria2Outbound& o) const {
    // The keys up to connect-via follow the order of write_outbound_dialer_fields, but are written
    // out here because this kind has no preconnect key. A new common dialer field has to be added
    // in both places.
    Put p{m};
    p.flag("tfo", o.tfo);
    p.flag("mptcp", o.mptcp);
    p.text("name", o.name);
    p.text("server", o.server);
    yaml_put_port(m, o.port);
    p.text("interface-name", o.interface_name);
    yaml_put_routing_mark(m, o.routing_mark);
    p.text("connect-via", o.connect_via);
    p.text("ports", o.ports);
    p.text("password", o.password);
    yaml_put_hysteria2_obfs(m, o.obfs);
    p.text("obfs-password", o.obfs_password);
    p.list("alpn", o.alpn);
    p.text("up", o.up);
    p.text("down", o.down);
    p.text("sni", o.sni);
    p.flag("skip-cert-verify", o.skip_cert_verify);
    p.text("ca", o.ca);
    p.text("ca-str", o.ca_str);
    p.text("fingerprint", o.fingerprint);
    p.text("name-cert-verify", o.name_cert_verify);
    yaml_put_udp_mtu(m, o.udp_mtu);
    p.flag("disable-mtu-discovery", o.disable_mtu_discovery);
    p.number("cwnd", o.cwnd);
    p.text("tls-cert", o.tls_cert);
    p.text("tls-key", o.tls_key);
  }
  void operator()(const SshOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("ip-version", o.ip_version);
    p.text("username", o.username);
    p.text("password", o.password);
    p.text("private-key", o.private_key);
    p.text("private-key-passphrase", o.private_key_passphrase);
    p.list("host-key", o.host_key);
    p.list("host-key-algorithms", o.host_key_algorithms);
    p.value("totp-opt", write_totp_option(o.totp_opt));
  }
  void operator()(const ShadowquicOutbound& o) const {
    Put p{m};
    write_outbound_dialer_fields(m, o.dialer);
    p.text("password", o.password);
    p.text("username", o.username);
    p.text("server-name", o.server_name);
    p.list("alpn", o.alpn);
    p.number("initial-mtu", o.initial_mtu);
    p.value("congestion-control", write_shadowquic_congestion_control(o.congestion_control));
    p.flag("zero-rtt", o.zero_rtt);
    p.flag("over-stream", o.over_stream);
    p.number("min-mtu", o.min_mtu);
    p.number("keep-alive-interval", o.keep_alive_interval);
    p.flag("gso", o.gso);
    p.flag("mtu-discovery", o.mtu_discovery);
  }
};


}  // namespace

// Starts from a default-built value and leaves the form to the overload below. A caller that wants
// the plain form with a "type" key passes a mapping to that overload instead.
YamlValue write_outbound_proxy_protocol(const TypedOutboundProxyProtocol& outbound) {
  YamlValue m;
  write_outbound_proxy_protocol(outbound, m);
  return m;
}

void write_outbound_proxy_protocol(const TypedOutboundProxyProtocol& outbound, YamlValue& out) {
  // The table is indexed by the variant's position, so its names must stand in the order of the
  // alternatives. Reordering one without the other would write a kind under another kind's name.
  const std::string_view word = kOutboundKindNames[outbound.index()];
  // The state of out chooses the form. A mapping is emptied and reused with the kind under "type";
  // anything else is replaced by the tagged form for the same word. Old entries must go first,
  // since append keeps the first value of a repeated key and a stale one would win over the new.
  if (out.is_mapping()) {
    out.mutable_pairs().clear();
    out.put("type", YamlValue::string(std::string(word)));
  } else {
    out = open_tagged_variant_mapping(word);
  }
  // Runs last, because both branches above discard what out held before. The writer appends
  // straight into out, behind the "type" entry in the plain form.
  std::visit(KindWriter{out}, outbound);
}

void write_outbound_dialer_fields(YamlValue& mapping, const OutboundDialerFields& d) {
  Put p{mapping};
  p.flag("tfo", d.tfo);
  p.flag("mptcp", d.mptcp);
  p.text("name", d.name);
  p.text("server", d.server);
  p.signed_int("port", d.port);
  p.text("interface-name", d.interface_name);
  yaml_put_routing_mark(mapping, d.routing_mark);
  p.text("connect-via", d.connect_via);
  // The one optional dialer field that is omitted when unset. Calling write_preconnect_options
  // without the check would add a "preconnect" key with null to every kind that uses these fields.
  if (d.preconnect) p.value("preconnect", write_preconnect_options(d.preconnect));
}

// Gives the 36-character form with groups of 8, 4, 4, 4 and 12 digits, which parse_uuid_text reads
// back to the same bytes. Bytes 00, 01 and so on up to 0f give
// 00010203-0405-0607-0809-0a0b0c0d0e0f.
YamlValue yaml_uuid_value(const std::array<std::uint8_t, 16>& uuid) {
  std::string out;
  // Two digits and the terminating zero. The %02x below keeps the leading zero, so the byte 0x0a
  // takes two places and the groups keep their lengths.
  char buf[3];
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02x", uuid[i]);
    out += buf;
  }
  return YamlValue::string(std::move(out));
}

YamlValue write_preconnect_options(const std::optional<OutboundPreconnect>& preconnect) {
  if (!preconnect) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  Put p{m};
  p.flag("enabled", preconnect->enabled);
  p.number("capacity", preconnect->capacity);
  p.number("max-idle-ms", preconnect->max_idle_ms);
  p.number("active-window-ms", preconnect->active_window_ms);
  return m;
}

YamlValue write_uot_options(const UotOptions& uot) {
  // Indexed by the enumerator's value, so the words must follow the order of the mode enumeration:
  // 0 is "off", 1 "prefer", 2 "force". A new mode needs its word here, or the index runs past the
  // array.
  static constexpr std::string_view kModes[] = {"off", "prefer", "force"};
  YamlValue m = YamlValue::mapping();
  Put p{m};
  // A string_view does not turn into a std::string by itself, so the text is built explicitly to
  // match the put.
  p.text("mode", std::string(kModes[static_cast<std::size_t>(uot.mode)]));
  p.flag("fallback-to-udp", uot.fallback_to_udp);
  p.flag("tcp-nodelay", uot.tcp_nodelay);
  p.number("connect-timeout-ms", uot.connect_timeout_ms);
  return m;
}

YamlValue write_grpc_opts(const std::optional<GrpcOpts>& opts) {
  if (!opts) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  Put{m}.text("grpc-service-name", opts->grpc_service_name);
  return m;
}

YamlValue write_ws_opts(const std::optional<WsOpts>& opts) {
  if (!opts) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  Put p{m};
  p.text("path", opts->path);
  // Set but empty headers stay distinct from unset ones, which are written as null. Header values
  // are always written as strings, so a value such as 10 does not become a number.
  if (opts->headers) {
    YamlMapBuilder b = YamlMapBuilder::for_entries(opts->headers->size());
    for (const auto& [name, value] : *opts->headers) b.put_entry({name, false}, YamlValue::string(value));
    p.value("headers", std::move(b).finish());
  } else {
    p.value("headers", YamlValue::null());
  }
  p.signed_int("max-early-data",
               opts->max_early_data ? std::optional<std::int64_t>(*opts->max_early_data) : std::nullopt);
  p.text("early-data-header-name", opts->early_data_header_name);
  return m;
}

YamlValue write_h2_opts(const std::optional<H2Opts>& opts) {
  if (!opts) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  Put p{m};
  p.list("host", opts->host);
  p.text("path", opts->path);
  return m;
}

YamlValue write_tkwan_opts(const std::optional<TkwanOpts>& opts) {
  if (!opts) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  Put p{m};
  p.text("psk", opts->psk);
  // Only kSnappy has a word of its own here; any other value is written as "none".
  p.text("compress", std::string(opts->compress == TkwanCompress::kSnappy ? "snappy" : "none"));
  return m;
}

YamlValue write_reality_opts(const std::optional<RealityOpts>& opts) {
  if (!opts) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  Put p{m};
  p.text("public-key", opts->public_key);
  p.text("short-id", opts->short_id);
  return m;
}

// The two forms are told apart by a YAML tag: "otp-auth" over a single text, or "common" over a
// mapping of parameters. An unset option is an untagged null.
YamlValue write_totp_option(const std::optional<TotpOption>& totp) {
  if (!totp) return YamlValue::null();
  // get_if gives null when the variant holds the other form, so the std::get further down is
  // reached only with the parameters.
  if (const auto* text = std::get_if<TotpOtpAuth>(&*totp)) {
    return YamlValue::tagged("otp-auth", YamlValue::string(text->text));
  }
  const auto& common = std::get<TotpCommon>(*totp);
  // Looked up by the enumerator's value, so the order must match the algorithm enumeration: 0
  // gives "SHA1" and 2 gives "SHA512".
  static constexpr std::string_view kAlgorithms[] = {"SHA1", "SHA256", "SHA512"};
  YamlValue m = YamlValue::mapping();
  Put p{m};
  p.text("secret", common.secret);
  p.number("screw", common.screw);
  p.number("step", common.step);
  p.number("digits", common.digits);
  p.text("algorithm", std::string(kAlgorithms[static_cast<std::size_t>(common.algorithm)]));
  return YamlValue::tagged("common", std::move(m));
}

// A named algorithm is written as a bare word, while brutal, which carries settings, becomes a
// mapping with the single key "brutal". That is an ordinary key and not a YAML tag as in
// write_totp_option.
YamlValue write_shadowquic_congestion_control(const std::optional<ShadowQuicCongestionControlWire>& control) {
  if (!control) return YamlValue::null();
  if (const auto* kind = std::get_if<CongestionKind>(&*control)) {
    // Another table in enumerator order: 0 gives "bbr" and 3 gives "new-reno". Its words and
    // CongestionKind have to change together.
    static constexpr std::string_view kWords[] = {"bbr", "bbr3", "cubic", "new-reno"};
    return YamlValue::string(std::string(kWords[static_cast<std::size_t>(*kind)]));
  }
  const auto& brutal = std::get<ShadowQuicBrutalConfig>(*control);
  YamlValue settings = YamlValue::mapping();
  Put p{settings};
  p.number("bandwidth", brutal.bandwidth);
  p.number("min-window", brutal.min_window);
  // The gain and the ack rate are put as floating values; the integer puts would lose their
  // fractions.
  p.value("cwnd-gain", YamlValue::floating(brutal.cwnd_gain));
  p.value("min-ack-rate", YamlValue::floating(brutal.min_ack_rate));
  p.number("min-sample-count", brutal.min_sample_count);
  p.flag("ack-compensate", brutal.ack_compensate);
  YamlValue m = YamlValue::mapping();
  // Moved only after the last put, because p refers to settings and not to the copy that ends up
  // inside m.
  m.put("brutal", std::move(settings));
  return m;
}

}  // namespace vx::config
