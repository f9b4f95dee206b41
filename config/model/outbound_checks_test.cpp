// The preconnect limits and the restls and shadow-tls plugin options, through
// the document reader that runs them on every proxy.
#include <gtest/gtest.h>

#include "config/model/config_reader.h"

namespace vx::config {
namespace {

std::string proxy_message(const std::string& proxy) {
  auto r = read_config_text("proxies:\n- " + proxy + "\n");
  return r.ok() ? "" : r.error().message;
}

TEST(OutboundChecks, PreconnectLimits) {
  struct Case {
    const char* proxy;
    const char* message;
  };
  const std::string base = "{type: vless, name: v, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, ";
  const Case cases[] = {
      {"preconnect: {enabled: false, capacity: 2}}", "invalid config: preconnect capacity must be 1"},
      {"preconnect: {enabled: true, capacity: 2}}", "invalid config: preconnect capacity must be 1"},
      {"preconnect: {max-idle-ms: 100, active-window-ms: 100}}", ""},
      {"preconnect: {max-idle-ms: 99}}", "invalid config: preconnect max-idle-ms must be between 100 and 300000"},
      {"preconnect: {max-idle-ms: 300001, active-window-ms: 400000}}",
       "invalid config: preconnect max-idle-ms must be between 100 and 300000"},
      {"preconnect: {active-window-ms: 600001}}",
       "invalid config: preconnect active-window-ms must be between max-idle-ms and 600000"},
      // The default window (30000) is below a written idle time of 40000.
      {"preconnect: {max-idle-ms: 40000}}",
       "invalid config: preconnect active-window-ms must be between max-idle-ms and 600000"},
      {"preconnect: ~}", ""},
      // The list and integer-key forms are the same block, held to the same limits.
      {"preconnect: [true, 4]}", "invalid config: preconnect capacity must be 1"},
      {"preconnect: {1: 4}}", "invalid config: preconnect capacity must be 1"},
      {"preconnect: [false, 1, 99]}", "invalid config: preconnect max-idle-ms must be between 100 and 300000"},
      {"preconnect: [true, 1, 100, 600001]}",
       "invalid config: preconnect active-window-ms must be between max-idle-ms and 600000"},
      {"preconnect: [true]}", ""},
      {"preconnect: []}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_message(base + c.proxy), c.message) << c.proxy;
  const std::string tuic = "{type: tuic, name: t, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, password: p, ";
  EXPECT_EQ(proxy_message(tuic + "preconnect: [false]}"), "");
  EXPECT_EQ(proxy_message("{type: hysteria2, name: h, server: s, port: 1, password: p, preconnect: {capacity: 9}}"), "");
}

TEST(OutboundChecks, ShadowsocksPlugins) {
  struct Case {
    const char* plugin;
    const char* message;
  };
  const std::string base = "{type: ss, name: s1, server: s, port: 1, cipher: aes-128-gcm, password: p, ";
  const Case cases[] = {
      {"plugin: restls}", ""},
      {"plugin: restls, plugin-opts: {}}", ""},
      {"plugin: restls, plugin-opts: {version-hint: TLS13}}", ""},
      {"plugin: restls, plugin-opts: {version-hint: tls12}}",
       "invalid config: proxy 's1': restls version-hint tls12 is unsupported; only tls13 is supported"},
      {"plugin: restls, plugin-opts: {version-hint: tls13, version_hint: bad}}", ""},
      {"plugin: restls, plugin-opts: {version_hint: 13}}", "invalid config: proxy 's1': restls version-hint must be a string"},
      {"plugin: restls, plugin-opts: {script: [a]}}", "invalid config: proxy 's1': restls script must be a string"},
      {"plugin: restls, plugin-opts: {restls-script: x, script: [a]}}", ""},
      {"plugin: shadow-tls}", "invalid config: proxy 's1': shadow-tls plugin-opts must be a mapping"},
      {"plugin: shadow-tls, plugin-opts: {password: p}}", ""},
      {"plugin: shadow-tls, plugin-opts: {password: p, version: 3}}", ""},
      {"plugin: shadow-tls, plugin-opts: {password: p, version: 2}}",
       "invalid config: proxy 's1': shadow-tls version 2 is unsupported; only version 3 is supported"},
      {"plugin: shadow-tls, plugin-opts: {password: p, version: 3.0}}",
       "invalid config: proxy 's1': shadow-tls version must be an integer"},
      {"plugin: shadow-tls, plugin-opts: {password: p, version: 9223372036854775808}}",
       "invalid config: proxy 's1': shadow-tls version must be an integer"},
      {"plugin: shadow-tls, plugin-opts: {password: p, alpn: []}}", ""},
      {"plugin: shadow-tls, plugin-opts: {password: p, alpn: [h2, '']}}",
       "invalid config: proxy 's1': shadow-tls alpn must be a list of protocol names of 1 to 255 bytes"},
      {"plugin: shadow-tls, plugin-opts: {password: p, alpn: h2}}",
       "invalid config: proxy 's1': shadow-tls alpn must be a list of protocol names of 1 to 255 bytes"},
      {"plugin: shadow-tls, plugin-opts: {version: 3}}", "invalid config: proxy 's1': shadow-tls password must be a string"},
      {"plugin: obfs, plugin-opts: {anything: 1}}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_message(base + c.plugin), c.message) << c.plugin;
}

TEST(OutboundChecks, AlpnListLength) {
  // 256 names of 255 bytes: 65536 bytes with their length bytes, past the 65533 limit.
  OutboundProxyProtocol proxy{OutboundKind::kSs, YamlValue::mapping()};
  YamlValue alpn = YamlValue::sequence();
  for (int i = 0; i < 256; ++i) alpn.mutable_items().push_back(YamlValue::string(std::string(255, 'a')));
  YamlValue opts = YamlValue::mapping();
  opts.put("password", YamlValue::string("p"));
  opts.put("alpn", alpn);
  proxy.body.put("name", YamlValue::string("n"));
  proxy.body.put("plugin", YamlValue::string("shadow-tls"));
  proxy.body.put("plugin-opts", opts);
  EXPECT_EQ(check_outbound_tls_plugins(proxy).error().message, "proxy 'n': shadow-tls alpn list is too long");
  // 255 of them: 65280 bytes, within the limit.
  YamlValue* list = const_cast<YamlValue*>(proxy.body.find("plugin-opts")->find("alpn"));
  list->mutable_items().pop_back();
  EXPECT_TRUE(check_outbound_tls_plugins(proxy).ok());
}

}  // namespace
}  // namespace vx::config
