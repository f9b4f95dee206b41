#!/usr/bin/env python3
"""Writes the name lists of the configuration field table.

The proxy and listener sections are the key names each kind's writer puts,
nested blocks included, read from the field tables of the configuration
model (each row's first key spelling, the one written) and the writers that
use them; the other sections come from the model's key tables, listed below.
Usage: field_names_from_writers.py <repo root> > config/expr/field_table_names.inc"""
import re
import sys

KEY = re.compile(r'"([a-z][a-z0-9_-]*)"')
# What a body may name that holds keys in turn: writers, value forms, tables.
CALL = re.compile(r"\b(write_[a-z0-9_]+|serialize_[a-z0-9_]+|yaml_put_[a-z0-9_]+|[a-z0-9_]+_value|flattened"
                  r"|k[A-Z][A-Za-z0-9]*|[A-Z][A-Za-z0-9]*Form)\b")

# Literals that are values, not keys.
VALUE_WORDS = {"http", "tls", "bbr", "bbr3", "cubic", "new-reno", "brutal", "salamander", "plain", "replace",
               "merge", "skip", "reject", "v1", "v2", "404", "file", "proxy", "string", "none", "off", "authed",
               "all", "gzip", "br", "zstd", "packetaddr", "xudp", "force", "prefer", "never", "consistent-hashing",
               "default", "shadowsocks"}


def closing(text, i, opening, closing_char):
    """Index past the bracket that closes the one opened before `i`."""
    depth = 1
    while depth and i < len(text):
        depth += {opening: 1, closing_char: -1}.get(text[i], 0)
        i += 1
    return i


def bodies(text):
    """Function, kind struct, value form or table name -> its text."""
    out = {}
    head = re.compile(r'(?:void operator\(\)\(const (\w+)& \w+\) const'
                      r'|(?:YamlValue>?|void) (\w+)\([^)]*\)(?: const)?)\s*\{')
    for m in head.finditer(text):
        out.setdefault(m.group(1) or m.group(2), text[m.end():closing(text, m.end(), '{', '}')])
    # Tables and forms: to the semicolon that ends the definition.
    definition = re.compile(r'(?:constexpr [^=;{]*?\b(k[A-Z]\w*)(?:\[\])?|using ([A-Z]\w*Form)) =')
    for m in definition.finditer(text):
        i, depth = m.end(), 0
        while i < len(text) and not (text[i] == ';' and depth == 0):
            depth += {'{': 1, '(': 1, '}': -1, ')': -1}.get(text[i], 0)
            i += 1
        out.setdefault(m.group(1) or m.group(2), text[m.end():i])
    return out


def keys_of(body):
    """The key literals of a body; of a table's rows, the first spelling each."""
    if "field<" not in body:
        return set(KEY.findall(body))
    found = set()
    for row in body.split("field<")[1:]:
        spellings = KEY.findall(row)
        if spellings:
            found.add(spellings[0])
    return found


def names(fn, table, seen):
    if fn in seen or fn not in table:
        return set()
    seen.add(fn)
    body = table[fn]
    found = {k for k in keys_of(body) if k not in VALUE_WORDS}
    for call in CALL.findall(body):
        found |= names(call, table, seen)
    return found


# Kind word in the document -> writer kind struct.
PROXY_KINDS = {"ss": "SsOutbound", "ssr": "SsrOutbound", "vmess": "VmessOutbound", "vless": "VlessOutbound",
               "trojan": "TrojanOutbound", "hysteria2": "Hysteria2Outbound", "tuic": "TuicOutbound",
               "anytls": "AnytlsOutbound", "ssh": "SshOutbound", "socks5": "Socks5Outbound", "http": "HttpOutbound",
               "direct": "DirectOutbound", "dns": "DnsOutbound", "shadowquic": "ShadowquicOutbound",
               "reject": "RejectOutbound", "relay-node": "OutboundRelayNode"}
LISTENER_KINDS = {"http": "HttpInbound", "socks": "SocksInbound", "mixed": "MixedInbound",
                  "tunnel": "TunnelInbound", "relay": "RelayInbound", "ss": "ShadowsocksInbound",
                  "shadowsocks-r": "ShadowsocksRInbound", "shadowsocksr": "ShadowsocksRInbound",
                  "ssr": "ShadowsocksRInbound", "anytls": "AnytlsInbound",
                  "hysteria2": "Hysteria2Inbound", "shadowquic": "ShadowQuicInbound"}

# Sections read by key tables (config_reader.cpp, sections.cpp, groups.cpp);
# the section's own key is one of its names.
TABLE_SECTIONS = {
    "root": "port http_port socks-port redir-port tproxy-port mixed-port authentication allow-lan bind-address mode "
            "log-level find-process-mode keep-alive-idle keep-alive-interval disable-keep-alive udp-timeout "
            "udp-max-associations dns sniffer profile flow-log proxies proxy-groups rules sub-rules hosts mmdb "
            "mmdb-download-url asn-mmdb asn-mmdb-download-url geosite geosite-download-url ipv6 external-controller "
            "external-controller-ipc external-controller-pipe external-ui external-ui-url secret cors-allow-origins "
            "interface routing-mark proxy-providers rule-providers experimental tun listeners inbound-providers "
            "governance mitm",
    "dns": "dns enable ipv6 use-hosts use-system-hosts nameserver fallback fallback-filter listen enhanced-mode "
           "fake-ip-range fake-ip-filter fake-ip-filter-mode fake-ip-ttl default-nameserver proxy-server-nameserver "
           "direct-nameserver routing-policy-version nameserver-policy edns-client-subnet respect-rules geoip "
           "geoip-code ipcidr domain ipv4 udp tcp doh dot doh3 addr ca-cert ca-key hostname",
    "tun": "tun enable device-id device device-url gateway gateway-v6 routes route-all mtu so-mark route-table "
           "dns-hijack dot-reject stack accept-proxy-protocol",
    "experimental": "experimental tcp-buffer-size",
    "proxy-groups": "proxy-groups type name expected-status proxies use icon url interval timeout lazy udp tolerance "
                    "fail-threshold success-threshold switch-cooldown weights strategy max-retries site-stickiness "
                    "bandwidth-weight include-all include-all-proxies include-all-providers empty-fallback filter "
                    "exclude-filter exclude-type",
}

# Sections given name for name; they stand whatever the model reads.
FIXED_SECTIONS = {
    "profile": "store-fake-ip store-selected",
    "ntp": "",
    "listeners:redirect": "listen listeners name port proxy routing-mark rule type",
    "listeners:tproxy": "listen listeners name port proxy routing-mark rule type udp",
    "listeners:tunnel": "listen listeners name port proxy routing-mark rule type network target",
    "rule-providers": "behavior format header interval path path-in-bundle payload proxy rule-providers size-limit "
                      "type url",
    "proxy-providers": "additional-prefix additional-suffix age-secret-key cipher dialer-proxy down enable "
                       "exclude-filter exclude-type expected-status filter header health-check interface-name "
                       "interval ip-version lazy mptcp name name-cert-verify override override-expr password path "
                       "pattern payload port proxies proxy proxy-name proxy-providers routing-mark server size-limit "
                       "skip-cert-verify target tfo timeout type udp udp-over-tcp up url",
}


# Where the lists the checks answer from stand apart from what the writers
# put: "udp" is known on an http proxy, and a relay node's "proxy-protocol"
# has no known "version". The document check's answers follow these lists.
ADJUSTED = {"proxies:http": ({"udp"}, set()), "proxies:relay-node": (set(), {"version"})}


def ident(key):
    return "k" + "".join(part.capitalize() for part in re.split(r"[^a-zA-Z0-9]", key) if part) + "Names"


def main():
    root = sys.argv[1]
    model = root + "/config/model/"
    read = lambda *files: "".join(open(model + f).read() for f in files)
    # Each side's own files first: both name some tables alike.
    outbound = bodies(read("outbounds.cpp", "outbound_blocks.cpp", "listeners.cpp", "listeners.h"))
    listener = bodies(read("listeners.cpp", "listeners.h"))
    sections = {}
    for key, words in TABLE_SECTIONS.items():
        sections[key] = set(words.split())
    for key, words in FIXED_SECTIONS.items():
        sections[key] = set(words.split())
    for word, kind in PROXY_KINDS.items():
        sections["proxies:" + word] = names(kind, outbound, set()) | {"proxies", "type", "name"}
    common = names("kCommonFields", listener, set())
    for word, kind in LISTENER_KINDS.items():
        key = "listeners:" + word
        if key in sections:
            continue
        sections[key] = names(kind, listener, set()) | common | {"listeners", "type"}
    for key, (more, fewer) in ADJUSTED.items():
        sections[key] = (sections[key] | more) - fewer
    print("// Generated by config/expr/tools/field_names_from_writers.py; the sections")
    print("// of the configuration field table and their key names. Included once,")
    print("// by field_table.cpp.")
    print()
    print("namespace vx::expr {")
    print("namespace {")
    print()
    for key in sorted(sections):
        words = sorted(sections[key])
        if not words:
            continue
        lines, line = [], "   "
        for w in words:
            item = ' "%s",' % w
            if len(line) + len(item) > 110:
                lines.append(line)
                line = "   "
            line += item
        lines.append(line)
        print("constexpr std::string_view %s[] = {" % ident(key))
        print("\n".join(lines))
        print("};")
    print()
    print("constexpr FieldSection kFieldSections[] = {")
    for key in sorted(sections):
        print('    {"%s", %s},' % (key, ident(key) if sections[key] else "{}"))
    print("};")
    print()
    print("}  // namespace")
    print("}  // namespace vx::expr")


main()
