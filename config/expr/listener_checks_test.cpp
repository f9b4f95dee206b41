#include "config/expr/listener_checks.h"

#include <gtest/gtest.h>

#include "yaml/yaml_text.h"

namespace vx::expr {

// gtest finds it through the type's namespace: a failing row prints its fields.
void PrintTo(const UnsupportedField& field, std::ostream* out) {
  *out << "{" << field.path << ", " << int(field.kind) << ", " << field.value.value_or("(none)") << "}";
}

namespace {

std::string message_of(const std::string& text) {
  auto r = check_document_listeners(text);
  return r.ok() ? "" : r.error().message;
}

std::string ss_listener(const std::string& wrappers) {
  return "listeners:\n- {type: shadowsocks, name: in, listen: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
         "password: p, " +
         wrappers + "}\n";
}

TEST(DocumentCheck, ReadingStages) {
  auto empty = check_document_listeners("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().unsupported.empty());
  // The checks' read fills a left-out sniff with the empty table.
  config::Config expected = config::default_config();
  expected.sniffer.sniff.emplace();
  EXPECT_EQ(empty.value().config, expected);

  EXPECT_EQ(message_of("a: [1\n").substr(0, kYamlStageLabel.size() + 2), std::string(kYamlStageLabel) + ": ");
  EXPECT_EQ(message_of("a: 1\na: 2\n").substr(0, kYamlStageLabel.size()), kYamlStageLabel);
  EXPECT_EQ(message_of("base: &b 1\ndns:\n  <<: *b\n"),
            std::string(kMergeStageLabel) + ": expected a mapping or list of mappings for merging, but found integer `1`");
  EXPECT_EQ(message_of("- 1\n- 2\n"), std::string(kReadStageLabel) + " at .: invalid type: sequence, expected struct Config");
}

TEST(DocumentCheck, MergeKeys) {
  // Explicit keys win over merged ones, and earlier merged mappings over later.
  auto r = check_document_listeners(
      "x-a: &a {ipv6: true, enable: false}\nx-b: &b {enable: true, respect-rules: true}\n"
      "dns:\n  <<: [*b, *a]\n  respect-rules: false\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r.value().config.dns.enable);
  EXPECT_TRUE(r.value().config.dns.ipv6);
  EXPECT_FALSE(r.value().config.dns.respect_rules);
  EXPECT_EQ(message_of("x: &a [1]\ndns:\n  <<: [*a]\n"),
            std::string(kMergeStageLabel) + ": expected a mapping for merging, but found sequence");
  // The merge takes the "<<" entry out as the remote documents' merge does:
  // the mapping's last entry moves into its place, so it is read first.
  EXPECT_EQ(message_of("<<: {x-unused: 1}\nipv6: 3\nallow-lan: 4\n"),
            std::string(kReadStageLabel) + " at allow-lan: invalid type: integer `4`, expected a boolean");
}

TEST(DocumentCheck, LargeMergesKeepEveryKeyOnce) {
  // Sizes at which a quadratic key lookup would not finish.
  std::string base = "x-base: &b {";
  for (int i = 0; i < 60000; ++i) base += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
  base += "k0: dup}\n";
  yaml::YamlValue doc = yaml::parse_yaml_text(base + "x-use:\n  <<: *b\n  k1: own\n").value();
  ASSERT_TRUE(resolve_merge_keys(doc).ok());
  const yaml::YamlValue* use = doc.find("x-use");
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->pairs().size(), 60000u);
  EXPECT_EQ(*use->find("k1"), yaml::YamlValue::string("own"));
}

// Aliases nest a document deeper than its text does; a merge key at any
// depth is resolved.
TEST(DocumentCheck, DeepMergesAreResolved) {
  // A tree deeper than YAML text reads (a value built, not parsed): a merge
  // 720 lists down, under the key x5.
  std::vector<yaml::YamlPair> merged, inner;
  merged.emplace_back(yaml::YamlValue::string("m"), yaml::YamlValue::unsigned_int(1));
  inner.emplace_back(yaml::YamlValue::string("<<"), yaml::YamlValue::mapping(std::move(merged)));
  inner.emplace_back(yaml::YamlValue::string("k"), yaml::YamlValue::unsigned_int(0));
  yaml::YamlValue value = yaml::YamlValue::mapping(std::move(inner));
  for (int i = 0; i < 720; ++i) {
    std::vector<yaml::YamlValue> items;
    items.push_back(std::move(value));
    value = yaml::YamlValue::sequence(std::move(items));
  }
  std::vector<yaml::YamlPair> top;
  top.emplace_back(yaml::YamlValue::string("x5"), std::move(value));
  yaml::YamlValue doc = yaml::YamlValue::mapping(std::move(top));
  ASSERT_TRUE(resolve_merge_keys(doc).ok());
  const yaml::YamlValue* node = doc.find("x5");
  std::size_t depth = 0;
  while (node != nullptr && node->is_sequence() && !node->items().empty()) {
    node = &node->items().front();
    ++depth;
  }
  ASSERT_NE(node, nullptr);
  EXPECT_GT(depth, 700u);
  ASSERT_TRUE(node->is_mapping());
  EXPECT_NE(node->find("m"), nullptr);
  EXPECT_EQ(node->find("<<"), nullptr);
}

// Every path the read and the pass report, sorted and once each, with the
// class the field table gives it (the tun stack's own class aside).
TEST(DocumentCheck, UnsupportedFields) {
  struct Case {
    std::string doc;
    std::vector<UnsupportedField> fields;
  };
  const Case cases[] = {
      {"tun: {enable: false, stack: gvisor}\n"
       "proxy-groups:\n- {type: select, name: g, proxies: [DIRECT], hidden: 1}\n"
       "dns: {enable: true, fallback-filter: {geoip: true, ipcidr-x: 1}}\n",
       {{"dns.fallback-filter.ipcidr-x", 0, std::nullopt},
        {"proxy-groups[0].hidden", 1, std::nullopt},
        {"tun.stack", 2, "gvisor"}}},
      {"foo: 1\nbar: 2\nmode: rule\n", {{"bar", 0, std::nullopt}, {"foo", 0, std::nullopt}}},
      {"proxy-groups:\n- {type: relay, name: g, proxies: [DIRECT], lazy: true}\n",
       {{"proxy-groups[0].lazy", 1, std::nullopt}}},
      {"tun: {enable: true, auto-route: true, frob: 1}\n",
       {{"tun.auto-route", 1, std::nullopt}, {"tun.frob", 0, std::nullopt}}},
      // The model has no hysteria proxy; its "up" and "down" overrides are
      // looked up in the hysteria proxy section.
      {"proxy-providers:\n  sub: {type: inline, override: {up: '10', down: '20'}, payload: [{type: hysteria, name: h}]}\n",
       {{"proxy-providers.sub.override.down", 1, std::nullopt}, {"proxy-providers.sub.override.up", 1, std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto r = check_document_listeners(c.doc);
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().message;
    EXPECT_EQ(r.value().unsupported, c.fields) << c.doc;
  }
}

TEST(DocumentCheck, ShadowsocksListenerWrappers) {
  struct Case {
    std::string wrappers;
    std::string message;
  };
  const std::string users = "users: [{name: u, password: p}]";
  const Case cases[] = {
      {"simple-obfs: {enable: true}", "listener 'in': simple-obfs: missing field `mode`"},
      {"simple-obfs: {enable: true}, shadow-tls: {enable: true}", "listener 'in': simple-obfs: missing field `mode`"},
      {"simple-obfs: {enable: true, mode: tls}, shadow-tls: {enable: true}",
       "listener 'in': at most one of simple-obfs, shadow-tls and res-tls can be enabled, got simple-obfs + shadow-tls"},
      {"shadow-tls: {enable: true}, res-tls: {enable: true}",
       "listener 'in': at most one of simple-obfs, shadow-tls and res-tls can be enabled, got shadow-tls + res-tls"},
      {"shadow-tls: {enable: true, version: 2}",
       "listener 'in': shadow-tls version 2 is unsupported; only version 3 is supported"},
      {"shadow-tls: {enable: true, version: 3}",
       "listener 'in': shadow-tls v3 requires users with nonempty names and passwords"},
      {"shadow-tls: {enable: true, users: [{name: u, password: ''}]}",
       "listener 'in': shadow-tls v3 requires users with nonempty names and passwords"},
      {"shadow-tls: {enable: true, " + users + ", handshake-for-server-name: {a.test: {dest: 'x:1'}}}",
       "listener 'in': shadow-tls handshake.dest is required when wildcard-sni is off"},
      {"shadow-tls: {enable: true, " + users + ", wildcard-sni: authed}", ""},
      {"shadow-tls: {enable: true, " + users + ", handshake: {dest: 'x:1', proxy: '  '}}",
       "listener 'in': shadow-tls handshake.proxy must not be blank"},
      {"shadow-tls: {enable: true, " + users + ", handshake: {dest: ''}}",
       "listener 'in': shadow-tls handshake.dest is required"},
      {"shadow-tls: {enable: true, " + users + ", handshake: {dest: 'x:1'}, handshake-for-server-name: {'': {dest: 'y:1'}}}",
       "listener 'in': shadow-tls handshake-for-server-name keys must be nonempty"},
      {"shadow-tls: {enable: true, " + users + ", handshake: {dest: 'x:1'}, handshake-for-server-name: {b: {dest: 'y:1', proxy: ' '}}}",
       "listener 'in': shadow-tls handshake.proxy must not be blank"},
      {"shadow-tls: {enable: true, " + users + ", handshake: {dest: 'x:1'}}", ""},
      {"res-tls: {enable: true}", "listener 'in': res-tls dest is required"},
      {"res-tls: {enable: true, dest: 'x:1'}", "listener 'in': res-tls password is required"},
      {"res-tls: {enable: true, dest: 'x:1', password: p, proxy: \"\\t\"}", "listener 'in': res-tls proxy must not be blank"},
      {"res-tls: {enable: true, dest: 'x:1', password: p}", ""},
      // Present but not enabled: not examined.
      {"simple-obfs: {enable: false}, shadow-tls: {enable: false, version: 9}, res-tls: {enable: false}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(ss_listener(c.wrappers)), c.message) << c.wrappers;
  // Other listener kinds are not looked at.
  EXPECT_EQ(message_of("listeners:\n- {type: http, name: h, listen: 127.0.0.1, port: 1}\n"), "");
}

TEST(DocumentCheck, SnifferComesFirst) {
  std::string doc = "sniffer: {sniffing: [ssh]}\n" + ss_listener("simple-obfs: {enable: true}");
  EXPECT_EQ(message_of(doc), "sniffer: unknown protocol");
}

}  // namespace
}  // namespace vx::expr
