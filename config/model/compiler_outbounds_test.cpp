#include "config/model/compiler_outbounds.h"

#include <gtest/gtest.h>

#include "config/model/test_util.h"

namespace vx::config::outbound {
namespace {

using test_util::yaml;

struct Case {
  std::string_view entry;
  std::string_view report;  // empty: accepted
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::optional<OutboundFieldError> failure = check_compiler_outbound(3, yaml(c.entry));
    if (c.report.empty()) {
      EXPECT_FALSE(failure.has_value()) << c.entry << " -> " << failure->message;
    } else if (!failure) {
      ADD_FAILURE() << c.entry << " accepted, expected " << c.report;
    } else {
      EXPECT_EQ(failure->message, c.report) << c.entry;
    }
  }
}

// The reader's own message behind a report, for rows where the code alone hides the cause.
std::string reader_message(OutboundKind kind, std::string_view entry) {
  auto r = read_compiler_outbound(kind, yaml(entry));
  return r.ok() ? "<read>" : r.error().error.message;
}

constexpr std::string_view kDialer = "name: n, server: s, port: 1";

TEST(CompilerOutbounds, SelectionAndFailureMapping) {
  run({
      {"{type: Direct, name: d}", "proxies[3].type: unsupported"},
      {"{type: http, name: h, server: s, port: 1}", "proxies[3].type: unsupported"},
      {"{type: relay-node}", "proxies[3].type: unsupported"},
      {"{type: dns, name: d}", "proxies[3].type: unsupported"},
      {"direct", "proxies[3].type: invalid_type"},
      {"{name: d}", "proxies[3].type: invalid_type"},
      {"{type: 5}", "proxies[3].type: invalid_type"},
      {"~", "proxies[3].type: invalid_type"},
      {"!t {type: !u direct, name: d}", ""},
      {"{type: direct, name: 5}", "proxies[3].name: invalid_type"},
      {"{type: direct, name: ~}", "proxies[3].name: invalid_type"},
      {"{type: direct, name: d, tfo: 'true'}", "proxies[3]: invalid_value"},
      {"{type: direct}", "proxies[3]: missing"},
      {"{type: direct, name: d, server: [x], port: {y: 1}, preconnect: true}", ""},
      {"{type: direct, name: d, ip-version: 4}", "proxies[3]: invalid_type"},
      {"{type: direct, name: d, 1: x}", "proxies[3]: invalid_type"},
      {"{type: direct, name: !t d, tfo: !t true}", "proxies[3]: invalid_value"},
      {"{type: direct, name: d, routing-mark: !t 5}", "proxies[3]: invalid_value"},
      {"{type: hysteria2, name: n, server: s, password: p, port: !t 443}", "proxies[3].port: invalid_value"},
      {"{type: hysteria2, name: n, server: s, password: p, up: !t 1}", "proxies[3]: invalid_value"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: !t 0}", "proxies[3]: invalid_value"},
      // A vmess cipher is named as every "cipher" is, though vmess reads it itself.
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, cipher: 5}", "proxies[3].cipher: invalid_type"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, cipher: [a]}", "proxies[3].cipher: invalid_type"},
      // Integers past the signed range keep their 64-bit pattern here; later
      // checks judge the value they read.
      {"{type: vmess, name: n, server: s, port: 18446744073709551615, uuid: u, alter-id: 18446744073709551615, "
       "routing-mark: 9223372036854775808}",
       ""},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: '18446744073709551615'}", "proxies[3]: invalid_value"},
      {"{type: ss, name: n, server: s, port: 1, cipher: c}", "proxies[3]: missing"},
      {"{type: ss, name: n, server: s, port: word, cipher: c, password: p}", "proxies[3]: invalid_value"},
      {"{type: ss, name: n, server: s, port: 1, cipher: c, password: 12345}", "proxies[3].password: invalid_type"},
      {"{type: ss, name: n, server: s, port: 1, cipher: c, password: p, connect-via: a, dialer-proxy: b}",
       "proxies[3]: invalid_value"},
      {"{type: ss, 1: x, name: n, server: s, port: 1, cipher: c, password: p}", "proxies[3]: invalid_type"},
  });
  auto unsupported = check_compiler_outbound(0, yaml("{type: http}"));
  EXPECT_EQ(unsupported->category, OutboundFieldCategory::kUnsupportedType);
  EXPECT_EQ(unsupported->field_path, "proxies[0].type");
  auto named = check_compiler_outbound(7, yaml("{type: ss, name: n, server: s, port: 1, cipher: 1, password: p}"));
  EXPECT_EQ(*named, (OutboundFieldError{"proxies[7].cipher", OutboundFieldCategory::kOther,
                                        "proxies[7].cipher: invalid_type"}));
  auto unnamed = check_compiler_outbound(7, yaml("{type: ss, cipher: c}"));
  EXPECT_FALSE(unnamed->field_path.has_value());
  EXPECT_EQ(outbound_field_error(1, "udp", "unsupported").category, OutboundFieldCategory::kUnsupportedValue);
  EXPECT_FALSE(outbound_field_error(1, "udp", "unsupported").field_path.has_value());
  EXPECT_EQ(outbound_failure_code("duplicate field `a`"), "invalid_value");
  EXPECT_EQ(outbound_failure_code("short"), "invalid_value");
  // The first failing entry ends the list; the reader's own text never appears.
  auto list = check_compiler_proxies(
      yaml("- {type: direct, name: ok}\n- {type: trojan, name: n, server: s, port: 1, password: hunter2, alpn: x}\n"
           "- {type: nope}\n"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->message, "proxies[1]: invalid_type");
  EXPECT_FALSE(check_compiler_proxies(yaml("[{type: reject, name: r}]")).has_value());
}

TEST(CompilerOutbounds, DialerFieldsAndSetAsideValues) {
  auto ss = [](std::string_view extra) {
    return "{type: ss, name: n, server: s, port: 1, cipher: c, password: p, " + std::string(extra) + "}";
  };
  run({
      {ss("port: 2"), "proxies[3]: invalid_value"},
      {ss("tfo: 1.0"), "proxies[3]: invalid_value"},
      {ss("routing-mark: '25x'"), "proxies[3]: invalid_value"},
      {ss("preconnect: {idle: 1}"), "proxies[3]: invalid_value"},
      {ss("preconnect: word"), "proxies[3]: invalid_type"},
      {ss("preconnect: {capacity: '1'}"), "proxies[3]: invalid_type"},
      {ss("preconnect: [true, 4]"), ""},
      {ss("extra: !t 1"), "proxies[3]: invalid_value"},
      {"{type: ss, name: !t n, server: s, port: 1, cipher: c, password: p}", "proxies[3].name: invalid_value"},
      {"{type: ss, cipher: 5, extra: !t 1}", "proxies[3].cipher: invalid_type"},
      {"{type: ss, extra: !t 1, cipher: 5}", "proxies[3]: invalid_value"},
      {"{type: ss, cipher: c, 2: x, password: p}", "proxies[3]: invalid_type"},
      {"{type: ss, extra: !t 1}", "proxies[3]: invalid_value"},
      {ss("udp: 3"), "proxies[3]: invalid_type"},
      {ss("password: !secret p2"), "proxies[3]: invalid_value"},
  });
  EXPECT_EQ(reader_message(OutboundKind::kSs, ss("preconnect: {capacity: '1'}")),
            "invalid type: string \"1\", expected usize");
  EXPECT_EQ(reader_message(OutboundKind::kSs, ss("extra: [!t 1]")),
            "untagged and internally tagged enums do not support enum input");
  EXPECT_EQ(reader_message(OutboundKind::kSs, "{type: ss, cipher: c, 2: x}"),
            "invalid type: integer `2`, expected field identifier");
}

TEST(CompilerOutbounds, ShadowsocksUotAndEnumerations) {
  auto ss = [](std::string_view extra) {
    return "{type: ss, name: n, server: s, port: 1, cipher: c, password: p, " + std::string(extra) + "}";
  };
  run({
      {ss("uot: ~"), ""},
      {ss("uot: !t ~"), ""},
      {ss("uot: {mode: !force }"), ""},
      {ss("uot: {mode: force, extra: !t 1}"), ""},
      {ss("uot: {mode: {force: ~}}"), "proxies[3].uot: invalid_type"},
      {ss("uot: [off, true, true, ~]"), "proxies[3].uot: invalid_type"},
      {ss("uot: {0: off}"), "proxies[3].uot: invalid_type"},
      {ss("uot: {mode: Force}"), "proxies[3].uot: invalid_value"},
      {ss("uot: {mode: off, !t mode: off}"), "proxies[3].uot: invalid_value"},
      {ss("udp-over-tcp-version: 3"), "proxies[3]: invalid_value"},
      {ss("user-id: -1"), "proxies[3].user-id: invalid_value"},
      {"{type: ssr, name: n, server: s, port: 1, cipher: c, password: p, plugin: x, udp-over-tcp-version: 9}", ""},
      {"{type: ssr, name: n, server: s, port: 1, cipher: c, password: p, protocol: ~}",
       "proxies[3].protocol: invalid_type"},
      {"{type: ssr, name: n, server: s, port: 1, Cipher: c, password: p}", "proxies[3]: missing"},
  });
  const std::pair<std::string_view, std::string_view> modes[] = {
      {"uot: {mode: 1}", "invalid type: integer `1`, expected a Value::Tagged enum"},
      {"uot: {mode: ~}", "invalid type: unit value, expected a Value::Tagged enum"},
      {"uot: {mode: !force 5}", "invalid type: integer `5`, expected unit"},
      // A lone "!" names the variant "!".
      {"uot: {mode: ! }", "unknown variant `!`, expected one of `off`, `prefer`, `force`"},
      {"uot: {mode: ! force}", "unknown variant `!`, expected one of `off`, `prefer`, `force`"},
      {"uot: {connect-timeout-ms: -5}", "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& [extra, message] : modes) {
    EXPECT_EQ(reader_message(OutboundKind::kSs, ss(extra)), message) << extra;
  }
}

TEST(CompilerOutbounds, TransportsAndTlsKinds) {
  auto vless = [](std::string_view extra) {
    return "{type: vless, name: n, server: s, port: 1, uuid: u, " + std::string(extra) + "}";
  };
  auto trojan = [](std::string_view extra) {
    return "{type: trojan, name: n, server: s, port: 1, password: p, " + std::string(extra) + "}";
  };
  run({
      {vless("ws-opts: !t ~, h2-opts: {host: !t ~}, grpc-opts: {}"), ""},
      {vless("ws-opts: [a]"), "proxies[3]: invalid_type"},
      {vless("grpc-opts: {1: x}"), "proxies[3]: invalid_type"},
      {vless("reality-opts: [k, s]"), "proxies[3]: invalid_type"},
      {vless("reality-opts: !t ~"), "proxies[3]: missing"},
      {vless("tkwan-opts: {psk: k, compress: !snappy }"), ""},
      {vless("tkwan-opts: {psk: k, compress: {snappy: ~}}"), "proxies[3]: invalid_type"},
      {vless("tkwan-opts: {psk: k, compress: ~}"), "proxies[3]: invalid_type"},
      {vless("packet-encoding: !xudp "), ""},
      {vless("packet-encoding: packet"), ""},
      {vless("packet-encoding: {xudp: ~}"), "proxies[3]: invalid_type"},
      {vless("packet-encoding: XUDP"), "proxies[3]: invalid_value"},
      {vless("sni: ~, servername: a, server-name: b"), "proxies[3]: invalid_value"},
      {vless("udp: !t ~"), "proxies[3]: invalid_type"},
      {vless("reality-opt: !t x"), "proxies[3]: invalid_value"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alterId: '0x10', reality-opts: 5}", ""},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u}", "proxies[3]: missing"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: abc}", "proxies[3]: invalid_value"},
      {trojan("ws-opts: 5"), "proxies[3]: invalid_type"},
      {trojan("sni: ~, alpn: !t ~"), ""},
      {trojan("sni: !t ~"), "proxies[3]: invalid_type"},
      {trojan("sni: a, !t sni: b"), "proxies[3]: invalid_value"},
      {trojan("h2-opts: !t 1"), "proxies[3]: invalid_value"},
      {"{type: trojan, name: n, server: s, port: 1, password: 12345}", "proxies[3].password: invalid_type"},
      {"{type: socks5, name: n, server: s, port: 1, udp: ~}", "proxies[3]: invalid_type"},
      {"{type: socks5, name: n, server: s, port: 1}", ""},
      {"{type: anytls, name: n, server: s, port: 1, password: p, idle-session-timeout: 1.5}", "proxies[3]: invalid_type"},
      {"{type: reject, name: r, extra: !t 1, 7: x}", "proxies[3]: invalid_type"},
      {"{type: reject, name: r, extra: !t 1}", ""},
      {"{type: reject}", "proxies[3]: missing"},
      {"~", "proxies[3].type: invalid_type"},
  });
  // The entry readers take a null entry as one without keys.
  EXPECT_EQ(read_outbound_reject_value(0, yaml("~"))->message, "proxies[0]: missing");
  EXPECT_EQ(read_outbound_trojan_value(2, yaml("{password: 1}"))->message, "proxies[2].password: invalid_type");
  EXPECT_EQ(read_outbound_socks5_value(2, yaml("{name: n, server: s, port: 1}")), std::nullopt);
  EXPECT_EQ(read_outbound_anytls_value(2, yaml("[a]"))->message, "proxies[2]: invalid_type");
  EXPECT_EQ(reader_message(OutboundKind::kVless, vless("packet-encoding: 1")),
            "invalid type: integer `1`, expected a Value::Tagged enum");
  // A header written twice is one header with the later value; a tagged null is
  // a present, empty set of headers, a plain null none at all.
  auto ws_headers = [&](std::string_view headers) {
    auto read = read_compiler_outbound(OutboundKind::kVless, yaml(vless("ws-opts: {headers: " + std::string(headers) + "}")));
    EXPECT_TRUE(read.ok()) << headers;
    return read.ok() ? std::get<VlessOutbound>(read.value()).ws_opts->headers : std::nullopt;
  };
  auto repeated = ws_headers("{Host: a, x: y, Host: b}");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->size(), 2u);
  ASSERT_NE(repeated->find("Host"), nullptr);
  EXPECT_EQ(*repeated->find("Host"), "b");
  auto tagged_null = ws_headers("!t ~");
  ASSERT_TRUE(tagged_null.has_value());
  EXPECT_EQ(tagged_null->size(), 0u);
  EXPECT_FALSE(ws_headers("~").has_value());
}

// A tag that names no variant over content: "compress" and "packet-encoding"
// report the content first, the "uot" mode the name.
TEST(CompilerOutbounds, TagOverContentFailsInEachReadingsOrder) {
  auto vless = [](std::string_view extra) {
    return "{type: vless, name: n, server: s, port: 1, uuid: u, " + std::string(extra) + "}";
  };
  auto ss = [](std::string_view extra) {
    return "{type: ss, name: n, server: s, port: 1, cipher: c, password: p, " + std::string(extra) + "}";
  };
  struct Row {
    OutboundKind kind;
    std::string entry;
    std::string_view message;
    std::string_view report;
  };
  const Row rows[] = {
      {OutboundKind::kVless, vless("tkwan-opts: {psk: k, compress: !Snappy 5}"), "invalid type: integer `5`, expected unit",
       "proxies[3]: invalid_type"},
      {OutboundKind::kVless, vless("tkwan-opts: {psk: k, compress: !snappy 5}"), "invalid type: integer `5`, expected unit",
       "proxies[3]: invalid_type"},
      {OutboundKind::kVless, vless("tkwan-opts: {psk: k, compress: !Snappy }"),
       "unknown variant `Snappy`, expected `none` or `snappy`", "proxies[3]: invalid_value"},
      {OutboundKind::kVless, vless("packet-encoding: !XUDP 5"), "invalid type: integer `5`, expected unit",
       "proxies[3]: invalid_type"},
      {OutboundKind::kVless, vless("packet-encoding: !XUDP "),
       "unknown variant `XUDP`, expected one of `packet`, `packetaddr`, `xudp`", "proxies[3]: invalid_value"},
      {OutboundKind::kSs, ss("uot: {mode: !Force 5}"), "unknown variant `Force`, expected one of `off`, `prefer`, `force`",
       "proxies[3].uot: invalid_value"},
      {OutboundKind::kSs, ss("uot: {mode: !force 5}"), "invalid type: integer `5`, expected unit",
       "proxies[3].uot: invalid_type"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(reader_message(row.kind, row.entry), row.message) << row.entry;
    std::optional<OutboundFieldError> failure = check_compiler_outbound(3, yaml(row.entry));
    ASSERT_TRUE(failure.has_value()) << row.entry;
    EXPECT_EQ(failure->message, row.report) << row.entry;
  }
}

TEST(CompilerOutbounds, TuicHysteria2SshShadowquic) {
  constexpr std::string_view kUuid = "uuid: '{123e4567-e89b-12d3-a456-426614174000}'";
  auto tuic = [&](std::string_view extra) {
    return "{type: tuic, name: n, server: s, port: 1, password: p, " + std::string(kUuid) + ", " +
           std::string(extra) + "}";
  };
  auto hy2 = [](std::string_view extra) {
    return "{type: hysteria2, name: n, server: s, password: p, " + std::string(extra) + "}";
  };
  auto ssh = [](std::string_view extra) {
    return "{type: ssh, name: n, server: s, port: 1, username: u, " + std::string(extra) + "}";
  };
  auto sq = [](std::string_view extra) {
    return "{type: shadowquic, name: n, server: s, port: 1, password: p, username: u, server-name: x, " +
           std::string(extra) + "}";
  };
  run({
      {"{type: tuic}", "proxies[3]: missing"},
      {tuic("max-open-streams: 5, congestion-control: x"), ""},
      {tuic("uuid: g"), "proxies[3]: invalid_value"},
      {"{type: tuic, uuid: 5, password: p}", "proxies[3]: invalid_type"},
      {"{type: tuic, password: 1234, " + std::string(kUuid) + "}", "proxies[3].password: invalid_type"},
      {tuic("password: !t q"), "proxies[3]: invalid_value"},
      {"{type: hysteria2}", "proxies[3]: missing"},
      {hy2("port: letters"), "proxies[3].port: invalid_value"},
      {hy2("port: '0x1BB', realm-opts: {enable: true}, preconnect: {enabled: true}, udp: 1"), ""},
      {hy2("obfs: Salamander"), "proxies[3].obfs: invalid_value"},
      {hy2("obfs: 1"), "proxies[3].obfs: invalid_type"},
      {hy2("up: true"), "proxies[3]: invalid_value"},
      {hy2("ports: 443"), "proxies[3]: invalid_type"},
      {hy2("connect-via: a, dialer-proxy: b"), "proxies[3]: invalid_value"},
      {hy2("9: p"), "proxies[3]: invalid_type"},
      {"{type: hysteria2, name: n, server: s, password: ~}", "proxies[3].password: invalid_type"},
      {ssh("totp-opt: !otp-auth 'otpauth://x'"), ""},
      {ssh("totp-opt: !common {secret: x, screw: 1, step: 30, digits: 6, algorithm: Sha256, issuer: i}"), ""},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 30, digits: 6, algorithm: sha1}}"),
       "proxies[3]: invalid_type"},
      {ssh("totp-opt: common"), "proxies[3]: invalid_type"},
      {ssh("totp-opt: !hotp x"), "proxies[3]: invalid_value"},
      {ssh("totp-opt: !common ~"), "proxies[3]: missing"},
      {ssh("totp-opt: !common {secret: x, screw: 1, step: 30, digits: 6, algorithm: sha-256}"),
       "proxies[3]: invalid_value"},
      {ssh("password: 5"), "proxies[3].password: invalid_type"},
      {"{type: ssh, name: n}", "proxies[3]: missing"},
      {sq("congestion-control: !t bbr"), "proxies[3]: invalid_value"},
      {sq("congestion-control: {brutal: {bandwidth: 1.5k}, note: x}"), ""},
      {sq("congestion-control: {brutal: {rate: 1}}"), "proxies[3]: invalid_value"},
      {sq("initial-mtu: 70000"), "proxies[3]: invalid_value"},
      {"{type: shadowquic, name: n, server: s, port: 1, username: u, server-name: x, password: 1}",
       "proxies[3].password: invalid_type"},
  });
  EXPECT_EQ(reader_message(OutboundKind::kSsh, ssh("totp-opt: {common: ~}")),
            "invalid type: map, expected a Value::Tagged enum");
  EXPECT_EQ(reader_message(OutboundKind::kSsh, ssh("totp-opt: common")),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(reader_message(OutboundKind::kSsh, ssh("totp-opt: !otp-auth ~")),
            "invalid type: unit value, expected a string");
  EXPECT_EQ(reader_message(OutboundKind::kSsh, ssh("totp-opt: ! 'otpauth://x'")),
            "unknown variant `!`, expected `otp-auth` or `common`");
  EXPECT_EQ(reader_message(OutboundKind::kShadowquic, sq("congestion-control: !t bbr")),
            "untagged and internally tagged enums do not support enum input");
}

}  // namespace
}  // namespace vx::config::outbound
