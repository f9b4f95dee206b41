/*
 * Checks the normalisation pass from outside: small YAML documents go in, and the exact list of
 * unsupported paths, in order, must come out. The usual route is run_pass, which parses the text,
 * reads a typed config and its proxy records from it, and hands both with the source to
 * normalize_document; paths_of adds the demand that the pass succeeds. Several tests put the same
 * text through check_document_listeners and expect matching paths. Failure tests skip the typed
 * read and supply an empty Config, so the pass itself must refuse the provider. The last test
 * sends the written-back sections through a separate YAML reader.
 */
#include "config/expr/normalize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/expr/listener_checks.h"
#include "config/model/config_reader.h"
#include "platform/process.h"
#include "yaml/yaml_text.h"

namespace vx::expr {
namespace {

using config::Config;
using yaml::YamlValue;

// What one run left behind. The pass appends straight into paths and classes, so an error does not
// mean that the two are empty; a row that expects no findings has to check error as well.
struct PassOutcome {
  std::vector<std::string> paths;
  FieldClassMap classes;
  std::string error;  // empty on success
};

// Takes a document through the same steps for each test: parse, typed read, pass. A root that is
// not a mapping is read as an empty mapping, so "[1, 2]" still gives a typed config, while the
// pass receives the original sequence and must cope with it.
PassOutcome run_pass(const std::string& text) {
  PassOutcome out;
  auto document = yaml::parse_yaml_text(text);
  // ASSERT macros return void and cannot be used in a function that returns a value, so a failure
  // is recorded with EXPECT and followed by an early return. The caller then sees an empty
  // outcome, but the test has already failed.
  EXPECT_TRUE(document.ok()) << text;
  if (!document.ok()) return out;
  const YamlValue& root = yaml::drop_tags(document.value());
  auto typed = config::read_config_for_checks(root.is_mapping() ? root : YamlValue::mapping());
  EXPECT_TRUE(typed.config.ok()) << text << ": " << (typed.config.ok() ? std::string() : typed.config.error().message);
  if (!typed.config.ok()) return out;
  // The pass gets the parsed document with its tags still on, whereas the typed read above had the
  // root's tag dropped. The records are passed as a span, so typed has to outlive this call, and
  // they must come from the same read as the config.
  auto status = normalize_document(document.value(), typed.config.value(), typed.proxy_records, out.paths, out.classes);
  if (!status.ok()) out.error = status.error().message;
  return out;
}

// Without the check on error, a pass that failed before it found anything would look the same as a
// document with no findings.
std::vector<std::string> paths_of(const std::string& text) {
  PassOutcome out = run_pass(text);
  EXPECT_EQ(out.error, "") << text;
  return out.paths;
}

using Paths = std::vector<std::string>;

// Roots that are a list, a scalar or an empty mapping give no paths and no error. The last two
// lines run one document with and without a tag on its root and expect identical findings, group
// paths ahead of dns paths.
TEST(NormalizePass, DocumentShapes) {
  EXPECT_EQ(paths_of("[1, 2]\n"), Paths{});
  EXPECT_EQ(paths_of("just text\n"), Paths{});
  EXPECT_EQ(paths_of("{}\n"), Paths{});
  EXPECT_EQ(paths_of("mode: rule\n"), Paths{});
  const std::string doc = "proxy-groups:\n- {type: select, name: g, proxies: [DIRECT], hidden: true}\n"
                          "dns: {enable: true, bogus: 1}\n";
  EXPECT_EQ(paths_of(doc), (Paths{"proxy-groups[0].hidden", "dns.bogus"}));
  EXPECT_EQ(paths_of("--- !root\n" + doc), (Paths{"proxy-groups[0].hidden", "dns.bogus"}));
}

// Whether a group field is reported depends on the group's type: interval is a finding on relay
// and smart, and weights is one on select but not on load-balance.
TEST(NormalizePass, ProxyGroups) {
  struct Case {
    const char* group;
    Paths paths;
  };
  // Rows with several findings expect them in the order the keys stand in the source. Null has no
  // fixed meaning: "icon: ~" on fallback passes silently, while "weights: ~" on select is
  // reported. Key spelling is exact, so Hidden is listed as written, and the integer key 5
  // produces no path.
  const Case cases[] = {
      {"{type: select, name: g, hidden: 1}", {"proxy-groups[0].hidden"}},
      {"{type: relay, name: g, interval: 5, timeout: 1, lazy: true, udp: true}",
       {"proxy-groups[0].interval", "proxy-groups[0].timeout", "proxy-groups[0].lazy", "proxy-groups[0].udp"}},
      {"{type: url-test, name: g, url: u, udp: true}", {"proxy-groups[0].udp"}},
      {"{type: smart, name: g, interval: 5, timeout: 1}", {"proxy-groups[0].interval", "proxy-groups[0].timeout"}},
      {"{type: select, name: g, expected-status: '200', include-all: true, empty-fallback: x, filter: a, "
       "exclude-type: b, proxies: [DIRECT]}",
       {}},
      {"{type: fallback, name: g, url: u, icon: ~}", {}},
      {"{type: load-balance, name: g, url: u, weights: ~}", {}},
      {"{type: load-balance, name: g, url: u, weights: [1]}", {}},
      {"{type: select, name: g, weights: ~}", {"proxy-groups[0].weights"}},
      {"{type: select, name: g, Hidden: 1, hid_den: 2}", {"proxy-groups[0].Hidden", "proxy-groups[0].hid_den"}},
      {"{type: select, name: g, 5: x}", {}},
  };
  // The group is the only entry of its list, which is why the expected paths all carry index 0.
  for (const Case& c : cases) {
    EXPECT_EQ(paths_of(std::string("proxy-groups:\n- ") + c.group + "\n"), c.paths) << c.group;
  }
}

// Entries of the provider maps are addressed by name, as in "rule-providers.r.frob", and listeners
// by position, as in "listeners[0].frob".
TEST(NormalizePass, ProviderSectionsAndListeners) {
  struct Case {
    const char* doc;
    Paths paths;
  };
  // On the http listener four fields are null, yet just mitm-profile is expected: a null is silent
  // for a field the listener type knows and a finding for one it does not. The ssr row holds the
  // underscore spellings protocol_param and obfs_param to be accepted, and a null listeners
  // section gives nothing.
  const Case cases[] = {
      {"rule-providers: {r: {type: inline, behavior: domain, payload: [a.test], frob: 1}}\n",
       {"rule-providers.r.frob"}},
      {"proxy-providers: {p: {type: file, path: ./p.yaml, frob: 1}}\n", {"proxy-providers.p.frob"}},
      {"inbound-providers: {i: {type: file, path: ./i.yaml, frob: 1}}\n", {"inbound-providers.i.frob"}},
      {"listeners:\n- {type: http, name: h, listen: 127.0.0.1, port: 1, frob: 1}\n", {"listeners[0].frob"}},
      {"listeners:\n- {type: http, name: h, listen: 127.0.0.1, port: 1, rule: ~, proxy: ~, accept-proxy-protocol: ~, mitm-profile: ~}\n",
       {"listeners[0].mitm-profile"}},
      {"listeners:\n- {type: ssr, name: s, listen: 127.0.0.1, port: 1, cipher: c, password: p, protocol: origin, obfs: plain, "
       "protocol_param: x, obfs_param: y}\n",
       {}},
      {"listeners: ~\n", {}},
      {"dns: {enable: true, fallback-filter: {geoip: true, frob: 1}}\n", {"dns.fallback-filter.frob"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(c.doc), c.paths) << c.doc;
}

// Covers findings that depend on a field's value or on its neighbours, so a key can be fine in one
// row and reported in the next. Some of them also enter a class in the map under the same path.
TEST(NormalizePass, ProxyChecks) {
  struct Case {
    const char* proxy;
    Paths paths;
    // The full expected content of the class map. A row with a path but no class here demands that
    // the pass leaves the map empty.
    std::vector<std::pair<std::string, FieldClass>> classes;
  };
  const std::string ss = "{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, ";
  // In the first three rows ip-version is reported with udp on and uot set to prefer, but not once
  // udp-over-tcp is written out, even as false, nor with udp off. The shadow-tls row reports a key
  // that is absent from the source: version is missing, and its path is listed with class 3. A
  // vmess alter id of 4 is reported under whichever spelling the source used, and 0 is not
  // reported.
  const Case cases[] = {
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, udp: true, "
       "uot: {mode: prefer}, ip-version: ipv4}",
       {"proxies[0].ip-version"}, {}},
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, udp: true, "
       "uot: {mode: prefer}, udp-over-tcp: false, ip-version: ipv4}",
       {}, {}},
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, udp: false, "
       "uot: {mode: force}, ip-version: ipv4}",
       {}, {}},
      {"{type: ssr, name: a, server: s, port: 1, cipher: aes-128-cfb, password: p, protocol: origin, "
       "obfs: TLS_psk_AUTH_compatible, ip-version: ipv4}",
       {"proxies[0].ip-version"}, {}},
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs, "
       "plugin-opts: {mode: tls, host: h, tls: true}}",
       {"proxies[0].plugin-opts.tls"}, {}},
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: simple-obfs, "
       "plugin-opts: {mode: tls, host: h, tls: true}}",
       {}, {}},
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: shadow-tls, "
       "plugin-opts: {host: h, password: p}}",
       {"proxies[0].plugin-opts.version"}, {{"proxies[0].plugin-opts.version", 3}}},
      {"{type: vmess, name: a, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, cipher: auto, "
       "alterId: 4}",
       {"proxies[0].alterId"}, {{"proxies[0].alterId", 1}}},
      {"{type: vmess, name: a, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, cipher: auto, "
       "alter-id: 4}",
       {"proxies[0].alter-id"}, {{"proxies[0].alter-id", 1}}},
      {"{type: vmess, name: a, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, cipher: auto, "
       "alter-id: 0}",
       {}, {}},
  };
  for (const Case& c : cases) {
    PassOutcome out = run_pass(std::string("proxies:\n- ") + c.proxy + "\n");
    EXPECT_EQ(out.error, "") << c.proxy;
    EXPECT_EQ(out.paths, c.paths) << c.proxy;
    // The document check gives the same from the records its read kept,
    // behind an entry of another kind so each record is read at its place.
    auto checked = check_document_listeners(std::string("proxies:\n- {type: direct, name: d}\n- ") + c.proxy + "\n");
    ASSERT_TRUE(checked.ok()) << c.proxy;
    Paths found;
    for (const UnsupportedField& field : checked.value().unsupported) found.push_back(field.path);
    Paths want;
    for (const std::string& path : c.paths) {
      // Moves the expectation one place down, since the direct proxy now takes index 0:
      // "proxies[0].alterId" loses its first ten characters and becomes "proxies[1].alterId".
      want.push_back("proxies[1]" + path.substr(std::string("proxies[0]").size()));
    }
    EXPECT_EQ(found, want) << c.proxy;
    // Equal sizes together with the lookups below make this a comparison of the whole map, so an
    // extra class fails the row even when the listed ones are right.
    EXPECT_EQ(out.classes.size(), c.classes.size()) << c.proxy;
    for (const auto& [path, cls] : c.classes) {
      auto it = out.classes.find(path);
      // Has to be an ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(it, out.classes.end()) << path;
      EXPECT_EQ(it->second, cls) << path;
    }
  }
}

// Compares proxy entries with their written-back records. Alternative spellings such as alterId
// and servername must not count as unknown, and the same key can be known to one proxy type and
// foreign to another.
TEST(NormalizePass, ProxiesComparison) {
  struct Case {
    const char* proxy;
    Paths paths;
  };
  // "preconnect: ~" is silent on ss and reported on hysteria2. For tuic the value decides:
  // max-udp-relay-packet-size is silent as null and reported as 1200.
  const Case cases[] = {
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, frob: 1}", {"proxies[0].frob"}},
      {"{type: vmess, name: a, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, cipher: auto, "
       "alterId: 0, servername: x, dialer-proxy: d}",
       {}},
      {"{type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, preconnect: ~}", {}},
      {"{type: hysteria2, name: a, server: s, port: 1, password: p, preconnect: ~}", {"proxies[0].preconnect"}},
      {"{type: dns, name: d, tfo: true}", {"proxies[0].tfo"}},
      {"{type: tuic, name: t, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, password: p, "
       "max-udp-relay-packet-size: ~}",
       {}},
      {"{type: tuic, name: t, server: s, port: 1, uuid: 00000000-0000-0000-0000-000000000000, password: p, "
       "max-udp-relay-packet-size: 1200}",
       {"proxies[0].max-udp-relay-packet-size"}},
  };
  // The document check compares each entry with the typed record its read
  // kept: the same paths as the pass given a read of its own.
  auto checked_paths = [](const std::string& text) {
    Paths found;
    auto checked = check_document_listeners(text);
    EXPECT_TRUE(checked.ok()) << text;
    if (checked.ok()) {
      for (const UnsupportedField& field : checked.value().unsupported) found.push_back(field.path);
    }
    return found;
  };
  for (const Case& c : cases) {
    const std::string text = std::string("proxies:\n- ") + c.proxy + "\n";
    EXPECT_EQ(paths_of(text), c.paths) << c.proxy;
    EXPECT_EQ(checked_paths(text), c.paths) << c.proxy;
  }
  // Picks rows by position: 0 is the ss proxy with frob and 3 the hysteria2 proxy with preconnect.
  // A row inserted ahead of them changes what is tested here. With both in one list, the second
  // finding must carry index 1, which shows that records and entries stay paired.
  const std::string two = std::string("proxies:\n- ") + cases[0].proxy + "\n- " + cases[3].proxy + "\n";
  EXPECT_EQ(paths_of(two), (Paths{"proxies[0].frob", "proxies[1].preconnect"}));
  EXPECT_EQ(checked_paths(two), (Paths{"proxies[0].frob", "proxies[1].preconnect"}));
  // A source document without "proxies" compares nothing for them.
  EXPECT_EQ(paths_of("mode: rule\n"), Paths{});
}

// A tag on a section hides none of its keys: each document reports what the
// same document without the section's tag reports. (The entry readers refuse
// a tagged entry, so no entry is tagged here.)
TEST(NormalizePass, TagsAreLookedThrough) {
  struct Case {
    const char* doc;
    Paths paths;
  };
  const Case cases[] = {
      {"proxies: !x\n- {type: ss, name: a, server: s, port: 1, cipher: aes-128-gcm, password: p, frob: 1}\n",
       {"proxies[0].frob"}},
      {"proxy-groups: !t\n- {type: select, name: g, proxies: [DIRECT], hidden: 1}\n", {"proxy-groups[0].hidden"}},
      {"proxy-providers: !x {p: {type: file, path: ./p.yaml, frob: 1}}\n", {"proxy-providers.p.frob"}},
      {"rule-providers: !x {r: {type: inline, behavior: domain, payload: [a.test], frob: 1}}\n",
       {"rule-providers.r.frob"}},
      {"inbound-providers: !x {i: {type: file, path: ./i.yaml, frob: 1}}\n", {"inbound-providers.i.frob"}},
      {"listeners: !x\n- {type: http, name: h, listen: 127.0.0.1, port: 1, frob: 1}\n", {"listeners[0].frob"}},
      {"dns: !x {enable: true, bogus: 1}\n", {"dns.bogus"}},
  };
  // Both routes run on the same tagged text, because the document check does its own read and
  // could lose a tagged section even where the pass does not.
  for (const Case& c : cases) {
    EXPECT_EQ(paths_of(c.doc), c.paths) << c.doc;
    auto checked = check_document_listeners(c.doc);
    ASSERT_TRUE(checked.ok()) << c.doc << ": " << checked.error().message;
    Paths found;
    for (const UnsupportedField& field : checked.value().unsupported) found.push_back(field.path);
    EXPECT_EQ(found, c.paths) << c.doc;
  }
  // Below the section the walk compares a tagged block as nothing; the
  // document check's read, which looks through the tag, lists the key.
  const std::string nested = "dns: !x {enable: true, fallback-filter: !y {geoip: true, frob: 1}, bogus: 1}\n";
  EXPECT_EQ(paths_of(nested), Paths{"dns.bogus"});
  auto checked = check_document_listeners(nested);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  Paths found;
  for (const UnsupportedField& field : checked.value().unsupported) found.push_back(field.path);
  // The order counts: bogus is expected first although fallback-filter stands before it in the
  // source.
  EXPECT_EQ(found, (Paths{"dns.bogus", "dns.fallback-filter.frob"}));
}

// A finding that comes from a provider's settings is addressed to the setting, not to the payload
// proxy it was applied to; a key written in the payload itself keeps its payload path.
TEST(NormalizePass, ProviderOverridesBlameTheProvider) {
  struct Case {
    const char* provider;
    Paths paths;
  };
  // dialer-proxy can come from the provider or from its override block, and the path names the one
  // that supplied the value. A null in the override block supplies nothing, so in the fourth row
  // the blame stays with the provider's own key. For override-expr the path gives the expression's
  // index and then the key it set.
  const Case cases[] = {
      {"{type: inline, override: {tfo: true}, payload: [{type: dns, name: d}]}", {"proxy-providers.sub.override.tfo"}},
      {"{type: inline, dialer-proxy: hop, payload: [{type: dns, name: d}]}", {"proxy-providers.sub.dialer-proxy"}},
      {"{type: inline, override: {dialer-proxy: hop}, payload: [{type: dns, name: d}]}",
       {"proxy-providers.sub.override.dialer-proxy"}},
      {"{type: inline, dialer-proxy: hop, override: {dialer-proxy: ~}, payload: [{type: dns, name: d}]}",
       {"proxy-providers.sub.dialer-proxy"}},
      {"{type: inline, payload: [{type: dns, name: d, frob: 1}]}", {"proxy-providers.sub.payload[0].frob"}},
      {"{type: inline, override: {override-expr: ['.frob = 1']}, payload: [{type: dns, name: d}]}",
       {"proxy-providers.sub.override.override-expr[0].frob"}},
      {"{type: inline, override: {up: '10'}, payload: [{type: vmess, name: v, server: s, port: 1}]}",
       {"proxy-providers.sub.override.up"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_of(std::string("proxy-providers:\n  sub: ") + c.provider + "\n"), c.paths) << c.provider;
  }
}

// The body is pasted directly in front of "payload:", so it must be empty or end in a comma and a
// space. The provider's name, sub, is part of the expected paths.
std::string provider_doc(const std::string& provider_body, const std::string& payload) {
  return "proxy-providers:\n  sub: {type: inline, " + provider_body + "payload: " + payload + "}\n";
}

TEST(NormalizePass, ProviderProxies) {
  // An obfs plugin option outside the plugin's list is a finding of the
  // nested run's proxy checks, so it shows where each finding is re-addressed.
  auto proxy = [](const std::string& name, const std::string& option = "") {
    // For example, proxy("a", "fa") has plugin-opts {mode: tls, fa: 1} and yields a finding ending
    // in "plugin-opts.fa". A different option per proxy shows in the result which proxy a finding
    // belongs to.
    return "{type: ss, name: " + name + ", server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs, " +
           "plugin-opts: {mode: tls" + (option.empty() ? "" : ", " + option + ": 1") + "}}";
  };
  // The rows own their text as std::string since the lambda builds payloads at run time; a const
  // char* into such a temporary would dangle once the table is set up.
  struct Case {
    std::string body;
    std::string payload;
    Paths paths;
  };
  // A filter is a list of patterns split at backticks, and proxies are taken pattern by pattern:
  // with 'b`a' the finding for b comes first, yet each path keeps the proxy's index in the
  // payload. A proxy matched by two patterns counts once, and of two proxies named a the first is
  // kept. Type exclusion ignores case, so 'SS' removes an ss proxy.
  const Case cases[] = {
      {"", "[" + proxy("a", "fa") + "]", {"proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"", "[{}, " + proxy("a", "fa") + "]", {"proxy-providers.sub.payload[1].plugin-opts.fa"}},
      {"filter: 'b`a', ", "[" + proxy("a", "fa") + ", " + proxy("b", "fb") + "]",
       {"proxy-providers.sub.payload[1].plugin-opts.fb", "proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"filter: 'a`a', ", "[" + proxy("a", "fa") + "]", {"proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"filter: 'a`.', ", "[" + proxy("a", "fa") + ", " + proxy("a", "again") + "]",
       {"proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"exclude-filter: '^b$', ", "[" + proxy("a", "fa") + ", " + proxy("b", "fb") + "]",
       {"proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"exclude-type: 'SS', ", "[" + proxy("a", "fa") + "]", {}},
      {"exclude-type: 'vmess|', ", "[" + proxy("a", "fa") + ", {name: n, plugin: obfs}]",
       {"proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"override: {override-expr: ['.\"plugin-opts\".fx = 1', '.\"plugin-opts\".fy = 2']}, ",
       "[" + proxy("a") + "]",
       {"proxy-providers.sub.override.override-expr[0].plugin-opts.fx",
        "proxy-providers.sub.override.override-expr[1].plugin-opts.fy"}},
      {"override: {override-expr: ['.type = \"ss\"']}, ", "[" + proxy("a", "fa") + "]",
       {"proxy-providers.sub.payload[0].plugin-opts.fa"}},
      {"override: {override-expr: ['.cipher = \"aes-256-gcm\"', '.type = \"ss\"']}, ",
       "[{name: a, server: s, port: 1, cipher: c, password: p, plugin: obfs, plugin-opts: {fa: 1}}]",
       {"proxy-providers.sub.override.override-expr[1].plugin-opts.fa"}},
      {"override: {override-expr: ['. = [1]']}, ", "[" + proxy("a", "fa") + "]", {}},
      {"", "[{type: ss, plugin: obfs, plugin-opts: {fa: 1}}]", {}},
      // A proxy the typed model refuses gives only the up and down overrides.
      {"override: {up: '10', down: '20'}, ", "[{type: hysteria, name: h, frob: 1}]",
       {"proxy-providers.sub.override.up", "proxy-providers.sub.override.down"}},
      {"override: {up: '10'}, ", "[{type: hysteria2, name: h}]", {}},
  };
  // With expressions, blame goes to the step at which a finding first appears, not to where its
  // key is written. In the row whose payload lacks a type, fa is in the payload from the start,
  // but it becomes a finding only when expression 1 sets the type to ss, so the path names
  // override-expr[1]. Where the payload is already ss, setting the same type again leaves the
  // finding with the payload.
  for (const Case& c : cases) {
    PassOutcome out = run_pass(provider_doc(c.body, c.payload));
    EXPECT_EQ(out.error, "") << c.body << c.payload;
    EXPECT_EQ(out.paths, c.paths) << c.body << c.payload;
  }
}

TEST(NormalizePass, ProviderFailures) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // In 'a`(' the first pattern is valid and the second is not, so each part has to be compiled on
  // its own for the message to appear. The renaming pattern has its own prefix, which tells the
  // three sources of a bad expression apart.
  const Case cases[] = {
      {"proxy-providers:\n  sub: {type: inline, payload: [], override: text}\n", ""},
      {"proxy-providers:\n  sub: {type: inline, payload: [{name: a}], filter: '('}\n", "invalid filter regex: "},
      {"proxy-providers:\n  sub: {type: inline, payload: [{name: a}], exclude-filter: 'a`('}\n",
       "invalid exclude-filter regex: "},
      {"proxy-providers:\n  sub: {type: inline, payload: [{name: a}], override: {proxy-name: [{pattern: '(', "
       "target: x}]}}\n",
       "invalid override.proxy-name regex: "},
  };
  for (const Case& c : cases) {
    auto document = yaml::parse_yaml_text(c.doc).value();
    std::vector<std::string> paths;
    FieldClassMap classes;
    // The typed reader refuses these providers too; the pass is given an
    // empty typed document and must fail on its own.
    auto status = normalize_document(document, config::Config{}, {}, paths, classes);
    if (c.message.empty()) continue;
    ASSERT_FALSE(status.ok()) << c.doc;
    EXPECT_EQ(status.error().message.substr(0, c.message.size()), c.message) << status.error().message;
  }
  auto document = yaml::parse_yaml_text("proxy-providers:\n  sub: {type: inline, payload: [{name: a}], override: text}\n").value();
  std::vector<std::string> paths;
  FieldClassMap classes;
  auto status = normalize_document(document, config::Config{}, {}, paths, classes);
  ASSERT_FALSE(status.ok());
  // The struct's name may stand anywhere in the message, so this searches for it instead of
  // comparing a prefix.
  EXPECT_NE(status.error().message.find("struct ProxyOverrideConfig"), std::string::npos) << status.error().message;
  // No payload, or one that is not a sequence: nothing, no failure.
  for (const char* doc : {"proxy-providers: {p: {override: text}}\n", "proxy-providers: {p: {payload: x}}\n"}) {
    // The list is shared with the call above and with the previous round, so it is emptied for the
    // check below to speak for this call alone. The first document carries the same text override
    // that has just failed; without a payload it must not be an error.
    paths.clear();
    EXPECT_TRUE(normalize_document(yaml::parse_yaml_text(doc).value(), config::Config{}, {}, paths, classes).ok());
    EXPECT_TRUE(paths.empty());
  }
}

// The document read takes integer keys for field positions and list forms;
// the checks read a provider's override block and filters by text keys only,
// and a null block or list as an empty one.
TEST(NormalizePass, ProviderOverridesAndFiltersTakeTextKeysOnly) {
  struct Case {
    std::string provider;
    // Independent of error: a provider can be accepted by the document reader and refused by the
    // pass, as with "override: {6: true}", or the other way round, as with "override: ~".
    bool document_reads;  // the document reader accepts the provider
    std::string error;
  };
  // The routing-mark row uses 2^64 - 1, the largest unsigned 64-bit value, and both sides accept
  // it. In the row with key 5 the pattern and target are both present, so the integer key alone
  // causes the failure. The last row has two faults, an integer key and a bad pattern, and the
  // message shows which is met first.
  const Case cases[] = {
      {"override: {udp: true, proxy-name: [{pattern: a, target: b}]}", true, ""},
      {"override: {routing-mark: 18446744073709551615}", true, ""},
      {"override: {6: true}", true, "invalid type: integer `6`, expected field identifier"},
      {"override: {proxy-name: [{0: a, 1: b}]}", true, "invalid type: integer `0`, expected field identifier"},
      {"override: {proxy-name: [[a, b]]}", true, "invalid type: sequence, expected struct ProxyNameOverride"},
      {"override: {proxy-name: [{pattern: a, target: b, 5: x}]}", true,
       "invalid type: integer `5`, expected field identifier"},
      {"1: x", true, "invalid type: integer `1`, expected field identifier"},
      {"override: ~", false, ""},
      {"override: {override-expr: ~, proxy-name: !t ~}", false, ""},
      {"override: {proxy-name: [~]}", false, "missing field `pattern`"},
      {"override: [true]", true, "invalid type: sequence, expected struct ProxyOverrideConfig"},
      {"filter: ~", false, "invalid type: unit value, expected a string"},
      // The renaming rules compile before the filters are read.
      {"1: x, override: {proxy-name: [{pattern: '(', target: b}]}", true, "invalid override.proxy-name regex: "},
  };
  for (const Case& c : cases) {
    const std::string text =
        "proxy-providers:\n  sub: {type: inline, payload: [{name: a, type: dns}], " + c.provider + "}\n";
    auto document = yaml::parse_yaml_text(text).value();
    EXPECT_EQ(config::read_document_for_checks(yaml::drop_tags(document)).ok(), c.document_reads) << c.provider;
    std::vector<std::string> paths;
    FieldClassMap classes;
    auto status = normalize_document(document, config::Config{}, {}, paths, classes);
    // Success is folded into an empty message, so a row with an empty error requires the pass to
    // succeed.
    const std::string message = status.ok() ? std::string() : status.error().message;
    // A regular expression's fault ends in the engine's own words.
    EXPECT_EQ(c.error.ends_with("regex: ") ? message.substr(0, c.error.size()) : message, c.error) << c.provider;
  }
}

TEST(NormalizePass, WideProviderProxyStaysLinear) {
  // A payload proxy of many keys through the override expressions and the
  // nested run; a quadratic key lookup anywhere would not finish.
  std::string proxy = "{type: dns, name: d";
  // Adds k0 to k39999, none of them a field of a dns proxy, so each one must come back as a
  // finding.
  for (int i = 0; i < 40000; ++i) proxy += ", k" + std::to_string(i) + ": " + std::to_string(i);
  proxy += "}";
  PassOutcome out = run_pass("proxy-providers:\n  sub: {type: inline, override: {override-expr: ['.extra = 1']}, "
                             "payload: [" + proxy + "]}\n");
  EXPECT_EQ(out.error, "");
  // 40000 payload keys plus the one key the expression adds. It is an ASSERT because front() and
  // back() on an empty vector are undefined.
  ASSERT_EQ(out.paths.size(), 40001u);
  EXPECT_EQ(out.paths.front(), "proxy-providers.sub.payload[0].k0");
  EXPECT_EQ(out.paths.back(), "proxy-providers.sub.override.override-expr[0].extra");
}

TEST(NormalizePass, DeepValuesAreBounded) {
  // Deeper than the walks go; built in memory, as an override expression could.
  YamlValue deep = YamlValue::string("x");
  // Wraps the value in a one-key mapping 2000 times. The inner value is moved into the pair, so
  // the growing tree is not copied each round, and deep gets a new value before it is used again.
  for (int i = 0; i < 2000; ++i) {
    std::vector<yaml::YamlPair> pairs;
    pairs.emplace_back(YamlValue::string("k"), std::move(deep));
    deep = YamlValue::mapping(std::move(pairs));
  }
  YamlValue group = YamlValue::mapping();
  group.put("type", YamlValue::string("select"));
  group.put("name", YamlValue::string("g"));
  group.put("deep", std::move(deep));
  YamlValue document = YamlValue::mapping();
  document.put("proxy-groups", YamlValue::sequence({group}));
  // The typed side is read from the same group without its deep key, so writing it back gives
  // nothing to match that key and the walk has to report it.
  auto typed = config::read_document_for_checks(yaml::parse_yaml_text("proxy-groups: [{type: select, name: g}]\n").value());
  ASSERT_TRUE(typed.ok());
  std::vector<std::string> paths;
  FieldClassMap classes;
  ASSERT_TRUE(normalize_document(document, typed.value(), {}, paths, classes).ok());
  // An unknown key is one finding at its own path; the 2000 levels beneath it add none.
  EXPECT_EQ(paths, Paths{"proxy-groups[0].deep"});
  config::FlattenedValues flat;
  config::flatten_value_paths(document, "", flat);
  // The chain has a single key per level, so the number of flattened values shows how far the walk
  // went. The check proves something only while kMaxCheckWalkDepth stays well under the 2000
  // levels built above.
  EXPECT_LE(flat.size(), config::kMaxCheckWalkDepth + 8);
}

// Turns a value into the JSON that the Python side is expected to print for it. Tags are dropped
// in favour of the value inside, and mapping keys are taken by their text.
nlohmann::json plain_json(const YamlValue& v) {
  switch (v.kind()) {
    case yaml::YamlKind::kNull: return nullptr;
    case yaml::YamlKind::kBool: return v.as_bool();
    case yaml::YamlKind::kUnsigned: return v.as_unsigned();
    case yaml::YamlKind::kNegative: return v.as_negative();
    case yaml::YamlKind::kBigInteger: return v.text();
    case yaml::YamlKind::kFloat: return v.as_float();
    case yaml::YamlKind::kString: return v.text();
    case yaml::YamlKind::kSequence: {
      // Starts from an explicit array, since a default json value is null and an empty sequence
      // would then compare unequal to []. The mapping case starts from an object for the same
      // reason.
      nlohmann::json a = nlohmann::json::array();
      for (const YamlValue& item : v.items()) a.push_back(plain_json(item));
      return a;
    }
    case yaml::YamlKind::kMapping: {
      nlohmann::json o = nlohmann::json::object();
      for (const yaml::YamlPair& p : v.pairs()) o[p.first.text()] = plain_json(p.second);
      return o;
    }
    case yaml::YamlKind::kTagged: return plain_json(v.inner());
  }
  return nullptr;
}

// The written-back sections, as YAML text, read by python3-yaml to the same
// structure.
TEST(NormalizePass, WrittenBackSectionsReadInPyYaml) {
  // Many of these strings would change type if written without quotes: PyYAML reads bare yes, on
  // and NO as booleans, null and ~ as null, 2024-01-05 as a date and 1_000.5 as a number, and a
  // bare * starts an alias. The emitter has to quote them for the structures to match.
  const char* source = R"(
proxies:
- {type: ss, name: 's1', server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: 'yes', plugin: obfs,
   plugin-opts: {mode: tls, host: 'on'}}
- {type: vmess, name: '2024-01-05', server: v, port: 1, uuid: 00000000-0000-0000-0000-000000000000, alterId: 1,
   ws-opts: {path: '/1:30', headers: {Host: 'null'}}}
- {type: hysteria2, name: h, server: h, port: 1, password: '0x1p3', up: '1_000.5'}
proxy-groups:
- {type: smart, name: g, proxies: [s1], site-stickiness: 0.5}
- {type: load-balance, name: lb, url: 'http://x/1', weights: [1, 2], strategy: round-robin}
proxy-providers:
  p: {type: inline, payload: [{name: 'x', type: ss}], override: {up: '3.5e3', proxy-name: [{pattern: a, target: b}]}}
rule-providers:
  r: {type: inline, behavior: domain, payload: ['+.example', '~']}
listeners:
- {type: shadowsocks, name: in, listen: '::', port: 1, cipher: aes-128-gcm, password: 'NO',
   shadow-tls: {enable: true, users: [{name: u, password: p}], handshake: {dest: 'x:1'}}}
dns: {enable: true, nameserver-policy: {'+.a': [1.1.1.1]}, fake-ip-filter: ['*']}
)";
  Config config = config::read_config_text(source).value();
  auto written = write_back_sections(config);
  ASSERT_TRUE(written.ok()) << written.error().message;
  std::string text = yaml::emit_yaml_text(written.value());
  platform::ProcessSpec spec;
  // Needs a Python 3 at this path with the yaml module installed. If the module is missing, the
  // script exits with an error and the exit code check below fails, showing its error output.
  spec.program = "/usr/bin/python3";
  // json.dumps cannot serialise a date, so a date-like name that lost its quotes ends the script
  // with an error instead of reaching the comparison.
  spec.arguments = {"-c", "import sys, json, yaml\nprint(json.dumps(yaml.safe_load(sys.stdin.read())))\n"};
  spec.capture_output = true;
  spec.stdin_text = text;
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error << text;
  // The default json object keeps its keys sorted, so mapping order plays no part here, while
  // sequence order does. Numbers compare by value, so 1 and 1.0 are equal, but a string that was
  // read as a number or boolean is a mismatch.
  EXPECT_EQ(nlohmann::json::parse(outcome.value().standard_output), plain_json(written.value())) << text;
}

}  // namespace
}  // namespace vx::expr
