/*
 * Feeds small YAML documents to read_config_text and compares either the resulting Config or the
 * exact error message. read_ok and read_err carry nearly every case, and both pass the same text
 * on to expect_checks_reading_agrees, so a row here also exercises read_config_for_checks.
 * Refusals sit in tables of ErrorCase rows that expect_errors walks, while accepted forms are
 * checked field by field. A few tests call the smaller readers and key matchers directly. No state
 * is shared between tests, but messages are compared word for word, so a change of wording in a
 * reader shows up here.
 */
#include "config/model/config_reader.h"

#include <gtest/gtest.h>

#include "config/model/outbounds.h"
#include "config/model/providers.h"
#include "config/model/test_util.h"
#include "yaml/yaml_text.h"

namespace vx::config {
namespace {

// Every row also goes through the listener checks' reading, which must give
// the same Config or the same message for a document without non-string keys.
void expect_checks_reading_agrees(std::string_view yaml, const Result<Config>& plain) {
  // The text is parsed a second time because the checks' reading starts from a tree and not from
  // text. Nothing of the tree used by the plain reading is at hand here.
  auto tree = yaml::parse_yaml_text(yaml);
  // Documents refused at the level of the tree have no counterpart in the second reading, so they
  // are left out quietly: text that does not parse, a plainly repeated key such as `port: 1` with
  // `port: 2`, and a key such as `1: a`. Their messages are still compared by the caller.
  if (!tree.ok() || !yaml::check_no_duplicate_entries(tree.value()).ok() || holds_non_string_key(tree.value())) return;
  ConfigReadForChecks checked = read_config_for_checks(tree.value());
  // Both readings must agree on success before either value or error is touched below. ASSERT
  // leaves only this helper, which is why it returns void; the calling test goes on with its own
  // expectations.
  ASSERT_EQ(checked.config.ok(), plain.ok()) << yaml;
  if (plain.ok()) {
    EXPECT_TRUE(test_util::same_but_left_out(checked.config.value(), plain.value())) << yaml;
  } else {
    EXPECT_EQ(checked.config.error().message, plain.error().message) << yaml;
  }
}

// For documents that must be readable. A failure is reported with the document and the reader's
// message, and then a default-constructed Config is handed back, so the caller still gets an
// object to look at and its later expectations may fail as well.
Config read_ok(std::string_view yaml) {
  auto r = read_config_text(yaml);
  EXPECT_TRUE(r.ok()) << yaml << "\n-> " << (r.ok() ? "" : r.error().message);
  // This has to come before the return, which moves the Config out of r; afterwards there would be
  // nothing left to compare the second reading with.
  expect_checks_reading_agrees(yaml, r);
  return r.ok() ? std::move(r).value() : Config{};
}

// For documents that must be refused. The message is returned and not checked here, so that a
// caller can compare it whole, search in it, or test only how it starts.
std::string read_err(std::string_view yaml) {
  auto r = read_config_text(yaml);
  expect_checks_reading_agrees(yaml, r);
  // A document that reads without error gives this marker in place of a message. It makes a
  // wrongly accepted row fail with a visible text, and it lets a table list accepted rows beside
  // refused ones, as the preconnect rows do with an expected `<read>`.
  if (r.ok()) return "<read>";
  // The code is the same for all refusals, whichever section they come from. Checking it in this
  // one place covers each row of each table without repeating it there.
  EXPECT_EQ(r.error().code, "invalid_config");
  return r.error().message;
}

// One refused document with its full expected message. Both members are plain pointers, so a row
// must point at text that outlives the table, as string literals do, and a document with a NUL
// inside cannot be written as a row.
struct ErrorCase {
  const char* yaml;
  const char* message;
};

// Rows are independent: a mismatch is reported with its document and the loop goes on, so one run
// shows all the rows that a change has affected.
void expect_errors(std::span<const ErrorCase> cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(read_err(c.yaml), c.message) << c.yaml;
}

// ---- top level ----

TEST(ConfigDocument, EmptyDocumentGivesTheDefaults) {
  // Four ways of saying nothing: no text, an empty mapping, only a comment, and an explicit null.
  // Each must give the very same Config as default_config(), not just a readable one.
  for (const char* yaml : {"", "{}", "# nothing\n", "~\n"}) {
    Config c = read_ok(yaml);
    EXPECT_EQ(c, default_config()) << yaml;
  }
  // The loop above would still pass if a default changed on both sides at once. The values users
  // depend on are therefore pinned here one by one.
  Config d = default_config();
  EXPECT_EQ(d.mode, RunMode::kRule);
  EXPECT_EQ(d.log_level, LogLevel::kInfo);
  EXPECT_EQ(d.find_process_mode, FindProcessMode::kStrict);
  EXPECT_EQ(d.bind_address.to_string(), "0.0.0.0");
  EXPECT_EQ(d.dns.default_nameserver, (StringList{"114.114.114.114", "8.8.8.8"}));
  EXPECT_EQ(d.dns.fake_ip_range, "198.18.0.1/16");
  EXPECT_TRUE(d.sniffer.force_dns_mapping);
  EXPECT_TRUE(d.profile.store_smart_stats);
  // Null counts as an empty document, but another kind of top-level node does not. A list or a
  // bare text is refused with the kind that was found.
  EXPECT_EQ(read_err("- a\n"), "invalid type: sequence, expected struct Config");
  EXPECT_EQ(read_err("text\n"), "invalid type: string \"text\", expected struct Config");
}

// A field may have several spellings, and a tag on a key does not count for the match. The match
// is exact in upper and lower case, and a key that matches no field is skipped with whatever
// stands under it.
TEST(ConfigDocument, KeysSpellingsAndRepeats) {
  EXPECT_EQ(read_ok("http_port: 7890\n").port, 7890);
  // After the C++ escapes the document holds `\\.\pipe\x`. In a plain YAML scalar a backslash is
  // an ordinary character, so the value must arrive with its backslashes untouched.
  EXPECT_EQ(read_ok("external-controller-pipe: \\\\.\\pipe\\x\n").external_controller_ipc, "\\\\.\\pipe\\x");
  EXPECT_EQ(read_ok("!t port: 1\n").port, 1);
  // Neither key is a field: `Port` differs from `port` by its capital. Their values are not
  // judged, so the tagged list and the text `nonsense` pass, although `port: nonsense` would be
  // refused.
  EXPECT_EQ(read_ok("unknown: !weird [1, {a: b}]\nPort: nonsense\n"), default_config());
  // Two layers find repeats. `port` twice is the same key in the tree and is refused as a
  // duplicate entry. `port` beside `http_port`, or beside `!t port`, are different keys of the
  // tree that land on one field, so the field reader refuses them. It names the field by its main
  // spelling whichever came first.
  const ErrorCase cases[] = {
      {"port: 1\nhttp_port: 2\n", "duplicate field `port`"},
      {"http_port: 1\nport: 2\n", "duplicate field `port`"},
      {"external-controller-pipe: a\nexternal-controller-ipc: b\n", "duplicate field `external-controller-ipc`"},
      {"port: 1\n!t port: 2\n", "duplicate field `port`"},
      {"port: 1\nport: 2\n", "duplicate entry with key \"port\""},
      {"1: a\n", "invalid type: integer `1`, expected field identifier"},
      {"~: a\n", "invalid type: unit value, expected field identifier"},
  };
  expect_errors(cases);
}

TEST(ConfigDocument, ValueForms) {
  // One document with many accepted forms at their limits: 18446744073709551615 is the largest
  // 64-bit count and 4294967295 the largest 32-bit one. `C:\a: ignored` shows that a colon without
  // a space after it stays part of the key, so the key is `C:\a`.
  Config c = read_ok(
      "allow-lan: ~\nmode: !direct\nlog-level: warning\nfind-process-mode: always\nkeep-alive-idle: -5\n"
      "udp-timeout: ~\nudp-max-associations: 18446744073709551615\nrouting-mark: 4294967295\n"
      "authentication: [a:b]\nhosts: {a: b}\nsub-rules: {r: [x, y]}\nrules: []\nbind-address: '::1'\n"
      "C:\\a: ignored\ninterface: 'C:\\a'\n");
  // Null leaves an optional field without a value. That is a matter of the field, not of booleans
  // in general: `ipv6: ~` in the table below is refused because that field has no absent state.
  EXPECT_FALSE(c.allow_lan.has_value());
  // A choice may be written as a bare name or as a tag with nothing under it, so `!direct` and
  // `direct` mean the same.
  EXPECT_EQ(c.mode, RunMode::kDirect);
  EXPECT_EQ(c.log_level, LogLevel::kWarn);
  EXPECT_EQ(c.find_process_mode, FindProcessMode::kAlways);
  EXPECT_EQ(c.keep_alive_idle, -5);
  EXPECT_EQ(c.udp_max_associations, 18446744073709551615ull);
  EXPECT_EQ(c.routing_mark, 4294967295u);
  EXPECT_EQ(c.authentication, StringList{"a:b"});
  EXPECT_EQ(*c.hosts.find("a"), "b");
  EXPECT_EQ(*c.sub_rules.find("r"), (StringList{"x", "y"}));
  // An empty list is a value of its own. The field is present and empty, which later code can tell
  // from a key that was never written.
  EXPECT_TRUE(c.rules.has_value() && c.rules->empty());
  EXPECT_EQ(c.bind_address.to_string(), "::1");
  EXPECT_EQ(c.interface, "C:\\a");
  // Only the listed spellings count, not any mix of case. `Rule` and `rule` both work while `RULE`
  // is refused below, and `silent` is a second name for `off`.
  EXPECT_EQ(read_ok("mode: Rule\n").mode, RunMode::kRule);
  EXPECT_EQ(read_ok("log-level: silent\n").log_level, LogLevel::kOff);
  // Number rows sit one step past a limit: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and 4294967296 is 2^32. A number of the right kind but out of range is
  // an invalid value, whereas `1.0` or `'30'` for a count is an invalid type, so numbers are not
  // converted from a decimal or a text.
  const ErrorCase cases[] = {
      {"ipv6: ~\n", "invalid type: unit value, expected a boolean"},
      {"disable-keep-alive: ~\n", "invalid type: unit value, expected a boolean"},
      {"allow-lan: 'true'\n", "invalid type: string \"true\", expected a boolean"},
      {"mode: RULE\n", "unknown variant `RULE`, expected one of `Global`, `global`, `Rule`, `rule`, `Direct`, `direct`"},
      {"mode: 1\n", "invalid type: integer `1`, expected a Value::Tagged enum"},
      {"mode: ~\n", "invalid type: unit value, expected a Value::Tagged enum"},
      {"mode: !rule x\n", "invalid type: string \"x\", expected unit"},
      // The name is checked before the content under its tag.
      {"mode: !RULE x\n", "unknown variant `RULE`, expected one of `Global`, `global`, `Rule`, `rule`, `Direct`, `direct`"},
      {"log-level: Info\n",
       "unknown variant `Info`, expected one of `trace`, `debug`, `info`, `warn`, `warning`, `error`, `off`, `silent`"},
      {"find-process-mode: Always\n", "unknown variant `Always`, expected one of `strict`, `always`, `off`"},
      {"keep-alive-idle: ~\n", "invalid type: unit value, expected i64"},
      {"keep-alive-idle: 9223372036854775808\n", "invalid value: integer `9223372036854775808`, expected i64"},
      {"udp-timeout: -1\n", "invalid value: integer `-1`, expected u64"},
      {"udp-timeout: '30'\n", "invalid type: string \"30\", expected u64"},
      {"udp-max-associations: 1.0\n", "invalid type: floating point `1.0`, expected usize"},
      {"routing-mark: 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"secret: 123456\n", "invalid type: integer, expected a string"},
      {"mmdb: 5\n", "invalid type: integer `5`, expected a string"},
      {"hosts: [a]\n", "invalid type: sequence, expected a map"},
      {"hosts: {a: 1}\n", "invalid type: integer `1`, expected a string"},
      {"sub-rules: [a]\n", "invalid type: sequence, expected a map"},
      {"sub-rules: {1: [a]}\n", "invalid type: integer `1`, expected a string"},
      {"authentication: a\n", "invalid type: string \"a\", expected a sequence"},
      {"rules: [a, 1]\n", "invalid type: integer `1`, expected a string"},
      {"bind-address: 01.2.3.4\n", "invalid bind address: 01.2.3.4"},
      {"bind-address: ~\n", "invalid type: unit value, expected a string"},
  };
  expect_errors(cases);
}

TEST(ConfigDocument, SectionValueForms) {
  // Each section is given nothing, in one of three ways. `~` says there is no section, while `!t`
  // with nothing under it and `{}` both say there is an empty one. The expectations below depend
  // on which form a section got.
  Config c = read_ok("dns: ~\nsniffer: !t\nprofile: ~\ntun: ~\nflow-log: ~\nexperimental: !t\nlisteners: !t\n"
                     "inbound-providers: {}\nproxy-groups: ~\nproxy-providers: !t\nmitm: {}\ngovernance: !t\n");
  // These sections are always part of a Config, so null brings their defaults. An optional section
  // such as `tun: ~` is absent instead.
  EXPECT_EQ(c.dns, default_dns());
  EXPECT_EQ(c.sniffer, SnifferConfig{});
  EXPECT_FALSE(c.tun.has_value());
  EXPECT_FALSE(c.flow_log.has_value());
  // The tagged null made the section present, but nothing inside it was set.
  EXPECT_TRUE(c.experimental.has_value() && !c.experimental->tcp_buffer_size);
  EXPECT_TRUE(c.listeners.has_value() && c.listeners->empty());
  EXPECT_TRUE(c.inbound_providers.has_value() && c.inbound_providers->empty());
  EXPECT_FALSE(c.proxy_groups.has_value());
  EXPECT_TRUE(c.proxy_providers.has_value() && c.proxy_providers->empty());
  EXPECT_TRUE(c.mitm.has_value() && c.mitm->profiles.empty());
  EXPECT_TRUE(c.governance.has_value() && c.governance->profiles.empty());
  // The tagged null has a sharper effect on sections with required members. `flow-log: ~` is
  // simply absent, but `flow-log: !t` is an empty section and fails for want of `path`; `tun: !t`
  // fails in the same way for want of `enable`.
  const ErrorCase cases[] = {
      {"dns: []\n", "invalid type: sequence, expected struct DNS"},
      {"sniffer: 1\n", "invalid type: integer `1`, expected struct SnifferConfig"},
      {"profile: x\n", "invalid type: string \"x\", expected struct Profile"},
      {"flow-log: []\n", "invalid type: sequence, expected struct FlowLogConfig"},
      {"flow-log: !t\n", "missing field `path`"},
      {"tun: !t\n", "missing field `enable`"},
      {"tun: 1\n", "invalid type: integer `1`, expected struct TunConfig"},
      {"experimental: []\n", "invalid type: sequence, expected struct Experimental"},
      {"proxy-groups: {}\n", "invalid type: map, expected a sequence"},
      {"listeners: {}\n", "invalid type: map, expected a sequence"},
      {"inbound-providers: []\n", "invalid type: sequence, expected a map"},
      {"rule-providers: 1\n", "invalid type: integer `1`, expected a map"},
      {"mitm: [a]\n", "invalid type: sequence, expected struct MitmConfig"},
      {"governance: true\n", "invalid type: boolean `true`, expected struct GovernanceConfig"},
      {"proxies: {}\n", "invalid type: map, expected a sequence"},
  };
  expect_errors(cases);
}

TEST(ConfigDocument, PortForms) {
  // error decides the kind of row, not port: the row for `~` has no port and is still accepted,
  // since null leaves the port unset. In refused rows port is not looked at.
  struct Case {
    const char* value;
    std::optional<std::uint16_t> port;
    const char* error;
  };
  // A port may be a number or a text, and the two go through different checks. The number 65536 is
  // refused as out of range, while the text '65536' fails in the conversion from text with another
  // message. Likewise -1 as a number matches neither form, but '-1' is a text with a wrong digit.
  // A leading plus or zero is fine in a text: '08080' is 8080.
  const Case cases[] = {
      {"8080", 8080, nullptr},
      {"'8080'", 8080, nullptr},
      {"'+8080'", 8080, nullptr},
      {"'08080'", 8080, nullptr},
      {"0", 0, nullptr},
      {"'0'", 0, nullptr},
      {"65535", 65535, nullptr},
      {"~", std::nullopt, nullptr},
      {"65536", std::nullopt, "Port number out of range"},
      {"'65536'", std::nullopt, "number too large to fit in target type"},
      {"''", std::nullopt, "cannot parse integer from empty string"},
      {"'-1'", std::nullopt, "invalid digit found in string"},
      {"'+'", std::nullopt, "invalid digit found in string"},
      {"abc", std::nullopt, "invalid digit found in string"},
      {"'80 '", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"80.5", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"true", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"[80]", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"{a: 1}", std::nullopt, "data did not match any variant of untagged enum StrOrNum"},
      {"!p 80", std::nullopt, "untagged and internally tagged enums do not support enum input"},
  };
  for (const Case& c : cases) {
    // The value is pasted in as raw YAML, so the quotes in a row decide whether the reader sees a
    // text or a number.
    std::string yaml = std::string("mixed-port: ") + c.value + "\n";
    if (c.error) {
      EXPECT_EQ(read_err(yaml), c.error) << yaml;
    } else {
      EXPECT_EQ(read_ok(yaml).mixed_port, c.port) << yaml;
    }
  }
}

TEST(ConfigDocument, BindAddresses) {
  struct Case {
    // A view with its own length, because some rows hold a NUL. A plain pointer would lose
    // everything from the NUL on, and `::1` followed by NUL would look like the valid address
    // `::1`.
    std::string_view text;
    const char* want;  // nullptr: refused
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"*", "0.0.0.0"},       {"::", "::"},          {"[::]", "::"},           {"localhost", "127.0.0.1"},
      {"192.168.1.10", "192.168.1.10"}, {"0.0.0.0", "0.0.0.0"}, {"fe80::1", "fe80::1"}, {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"01.2.3.4", nullptr},  {"1.2.3", nullptr},    {"256.1.1.1", nullptr},   {"[fe80::1]", nullptr},
      {"fe80::1%3", nullptr}, {"Localhost", nullptr}, {" *", nullptr},         {"LOCALHOST", nullptr},
      {"", nullptr},          {"1.2.3.4 ", nullptr},
      // The whole text is the address: what follows a NUL is not cut off.
      {"1.2.3.4\0x"sv, nullptr}, {"::1\0"sv, nullptr},   {"*\0"sv, nullptr},
      {std::string_view("::1\0x", 5), nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse_bind_address(c.text);
    if (c.want) {
      // ASSERT and not EXPECT, since the next line reads the value, which exists only after a
      // success. The branch for refused texts does the same before it reads the error.
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value().to_string(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, "invalid bind address: " + std::string(c.text));
    }
  }
  // The whole text is the address: a NUL inside it does not end it early.
  const std::string with_nul("127.0.0.1\0x", 11);
  // The length 11 is nine characters of address, the NUL and the `x`. The message must repeat all
  // eleven, so the text may not pass through a C string on its way into the error.
  auto nul = parse_bind_address(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "invalid bind address: " + with_nul);
}

// ---- proxies ----

TEST(ConfigDocument, ProxiesPrechecks) {
  // Some refusals come from a check of the raw entry, before its members are read. That is why
  // `hysteria` with a malformed name complains about the type and not the name, and why an entry
  // without a type can fail on its preconnect. Realm is judged ahead of preconnect when both are
  // present. A name that is not a text is shown as `<unnamed>`.
  const ErrorCase cases[] = {
      {"proxies:\n- {type: hysteria, name: [wrong]}\n", "outbound proxy type `hysteria` is not implemented"},
      {"proxies:\n- {type: !t mieru}\n", "outbound proxy type `mieru` is not implemented"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: true}}\n", "Hysteria2 Realm is not implemented"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: 5}}\n", "Hysteria2 Realm is not implemented"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: -1}}\n", "Hysteria2 Realm is not implemented"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: 1.0}}\n", "realm-opts.enable must be a boolean or integer"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: 'true'}}\n",
       "realm-opts.enable must be a boolean or integer"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: !t true}}\n",
       "realm-opts.enable must be a boolean or integer"},
      {"proxies:\n- {type: hysteria2, realm-opts: []}\n", "realm-opts must be a mapping"},
      {"proxies:\n- {type: hysteria2, realm-opts: {enable: true}, preconnect: {enabled: true}}\n",
       "Hysteria2 Realm is not implemented"},
      {"proxies:\n- {type: wireguard}\n",
       "unsupported outbound proxy type `wireguard`: protocol is no longer supported"},
      {"proxies:\n- {type: tor}\n", "unsupported outbound proxy type `tor`: protocol is no longer supported"},
      {"proxies:\n- {type: tuic, name: a, preconnect: {enabled: true}}\n",
       "proxy 'a': TCP preconnect requires a TCP-backed outbound"},
      {"proxies:\n- {type: tuic, name: 5, preconnect: {enabled: true}}\n",
       "proxy '<unnamed>': TCP preconnect requires a TCP-backed outbound"},
      {"proxies:\n- {name: n, preconnect: !x {enabled: !y true}}\n",
       "proxy 'n': TCP preconnect requires a TCP-backed outbound"},
      {"proxies:\n- {type: Hysteria, name: x}\n",
       "unknown variant `Hysteria`, expected one of `direct`, `reject`, `relay-node`, `ss`, `ssr`, `socks5`, `http`, "
       "`anytls`, `trojan`, `vmess`, `vless`, `tuic`, `hysteria2`, `ssh`, `shadowquic`, `dns`"},
  };
  expect_errors(cases);
  // Forms that leave the feature off: zero, false, no `enable` at all, a null `enable` and a null
  // section. Together with the rows above, an integer counts as on when it is not zero, so 5 and
  // -1 are refused and 0 is not.
  for (const char* realm : {"{enable: 0}", "{enable: false}", "{}", "{enable: ~}", "~"}) {
    std::string yaml = std::string("proxies:\n- {type: hysteria2, name: h, server: s, password: p, realm-opts: ") +
                       realm + "}\n";
    EXPECT_EQ(read_ok(yaml).proxies->size(), 1u) << yaml;
  }
  // An "enabled" that is not the boolean true passes the check; the preconnect reader judges it.
  const std::pair<const char*, const char*> preconnects[] = {
      {"{enabled: 1}", "invalid type: integer `1`, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected proxy configuration"},
      {"{enabled: false}", "<read>"},
      {"{enabled: 'true'}", "invalid type: string \"true\", expected a boolean"},
  };
  // The marker of read_err lets accepted and refused rows share this table. `{enabled: false}`
  // reads without error even on this type, because only an enabled preconnect needs an outbound
  // over TCP.
  for (const auto& [pre, expected] : preconnects) {
    std::string yaml = std::string("proxies:\n- {type: tuic, name: a, server: s, port: 1, password: p, "
                                   "uuid: '00000000000000000000000000000000', preconnect: ") +
                       pre + "}\n";
    EXPECT_EQ(read_err(yaml), expected) << yaml;
  }
  // The same `{enabled: true}` that a tuic entry is refused for is accepted on an ss entry, so the
  // refusal hangs on the type.
  EXPECT_EQ(read_ok("proxies:\n- {type: ss, name: a, server: s, port: 1, cipher: c, password: p, preconnect: {enabled: true}}\n").proxies->size(), 1u);
  // A null pointer stands for an entry without a preconnect member and counts as not enabled.
  EXPECT_TRUE(preconnect_enabled(nullptr) == false);
  EXPECT_TRUE(is_tcp_backed_outbound_type("vless"));
  EXPECT_FALSE(is_tcp_backed_outbound_type(""));
  // The type name is compared exactly. `SS` is not TCP-backed even though `ss` is, and the empty
  // name of an entry without a type is not either.
  EXPECT_FALSE(is_tcp_backed_outbound_type("SS"));
}

TEST(ConfigDocument, ProxiesAsTaggedEntries) {
  // The type may stand anywhere in a mapping, third in the first entry here. An entry may also be
  // a list whose first element is the type, as in `[reject, r]`.
  Config c = read_ok("proxies:\n- {name: a, server: s, type: ss, port: 1, cipher: c, password: p}\n"
                     "- {type: ss, name: a, server: s, port: 1, cipher: c, password: p}\n- [reject, r]\n");
  ASSERT_EQ(c.proxies->size(), 3u);
  const auto& first = (*c.proxies)[0];
  EXPECT_EQ(first.kind, OutboundKind::kSs);
  // The entry has six members and its body five: the one that named the type is taken out, and the
  // others keep the order they were written in. `name` and `server` therefore stay at positions 0
  // and 1.
  ASSERT_EQ(first.body.pairs().size(), 5u);
  EXPECT_EQ(first.body.pairs()[0].first, YamlValue::string("name"));
  EXPECT_EQ(first.body.pairs()[1].first, YamlValue::string("server"));
  EXPECT_EQ((*c.proxies)[2].kind, OutboundKind::kReject);
  // For an entry written as a list, the body is what follows the type, again as a list: `[reject,
  // r]` leaves `[r]`.
  EXPECT_EQ((*c.proxies)[2].body, YamlValue::sequence({YamlValue::string("r")}));
  // Null means there is no proxies list, while `[]` and a tagged null both give a list that is
  // present and empty.
  EXPECT_FALSE(read_ok("proxies: ~\n").proxies.has_value());
  EXPECT_TRUE(read_ok("proxies: []\n").proxies->empty());
  EXPECT_TRUE(read_ok("proxies: !t\n").proxies->empty());
  // An integer key is not an error inside an entry; it stays in the body under its integer form.
  // Once `type` is taken out it is the first pair, which is what position 0 checks.
  EXPECT_EQ(read_ok("proxies:\n- {type: ss, 3: x, name: a, server: s, port: 1, cipher: c, password: p}\n").proxies->front().body.pairs()[0].first,
            YamlValue::unsigned_int(3));
  // Order within an entry shows in the message. With `type: nope` first, the unknown type is
  // reported before the tagged value is reached; with `x: !t 1` first, the tag is. A tag is
  // refused at any depth, as in `{deep: [!t 1]}`, on a key, and on the entry as a whole.
  const ErrorCase cases[] = {
      {"proxies:\n- {Type: ss}\n", "missing field `type`"},
      {"proxies:\n- {}\n", "missing field `type`"},
      {"proxies:\n- []\n", "missing field `type`"},
      {"proxies:\n- {type: SS}\n",
       "unknown variant `SS`, expected one of `direct`, `reject`, `relay-node`, `ss`, `ssr`, `socks5`, `http`, "
       "`anytls`, `trojan`, `vmess`, `vless`, `tuic`, `hysteria2`, `ssh`, `shadowquic`, `dns`"},
      {"proxies:\n- {type: 5}\n", "invalid type: integer `5`, expected variant identifier"},
      {"proxies:\n- {type: ~}\n", "invalid type: unit value, expected variant identifier"},
      {"proxies:\n- direct\n", "invalid type: string \"direct\", expected internally tagged enum OutboundProxyProtocol"},
      {"proxies:\n- !t {type: ss}\n", "invalid type: enum, expected internally tagged enum OutboundProxyProtocol"},
      {"proxies:\n- [ss, a]\n", "invalid type: sequence, expected outbound configuration"},
      {"proxies:\n- {type: nope, x: !t 1}\n",
       "unknown variant `nope`, expected one of `direct`, `reject`, `relay-node`, `ss`, `ssr`, `socks5`, `http`, "
       "`anytls`, `trojan`, `vmess`, `vless`, `tuic`, `hysteria2`, `ssh`, `shadowquic`, `dns`"},
      {"proxies:\n- {x: !t 1, type: nope}\n", "untagged and internally tagged enums do not support enum input"},
      {"proxies:\n- {type: ss, unknown: {deep: [!t 1]}}\n",
       "untagged and internally tagged enums do not support enum input"},
      {"proxies:\n- {type: ss, !t name: a}\n", "untagged and internally tagged enums do not support enum input"},
      {"proxies:\n- {type: ss, name: a, server: s, port: 1, cipher: c, password: p}\n- 5\n",
       "invalid type: integer `5`, expected internally tagged enum OutboundProxyProtocol"},
  };
  expect_errors(cases);
  // The value of `type` is the exception to the refusal of tags: `!t ss` is read as `ss`.
  EXPECT_EQ(read_ok("proxies:\n- {type: !t ss, name: a, server: s, port: 1, cipher: c, password: p}\n").proxies->front().kind, OutboundKind::kSs);
}

TEST(ConfigDocument, ProxyGroups) {
  // Both groups are called `g` and both are kept. This reader does not compare names between
  // entries, so a check for unique names cannot be assumed to have happened by the time a Config
  // exists.
  Config c = read_ok("proxy-groups:\n- {name: g, type: select}\n- {name: g, type: url-test}\n");
  ASSERT_EQ(c.proxy_groups->size(), 2u);
  EXPECT_EQ((*c.proxy_groups)[1].kind, GroupKind::kUrlTest);
  EXPECT_TRUE(read_ok("proxy-groups: !t\n").proxy_groups->empty());
  // Groups are read in document order and each is completed before the next, so valid entries
  // ahead of the bad one do not hide or change its message. A list cannot stand for a group.
  const ErrorCase cases[] = {
      {"proxy-groups:\n- {type: relay, name: a}\n- {type: smart, name: b}\n- {type: Select}\n",
       "unknown variant `Select`, expected one of `relay`, `url-test`, `fallback`, `load-balance`, `smart`, `select`"},
      {"proxy-groups:\n- [select, a]\n", "invalid type: sequence, expected outbound configuration"},
      {"proxy-groups:\n- {type: select, name: g}\n- {type: relay}\n", "missing field `name`"},
  };
  expect_errors(cases);
}

// ---- providers, experimental ----

TEST(ConfigDocument, ProviderMaps) {
  // The proxy providers hold `b` and `!t b`, which are different keys in the tree but the same
  // name in the map. Names are data and not fields, so this is no duplicate: the later entry
  // replaces the earlier one.
  Config c = read_ok(
      "proxy-providers:\n  b: {type: http, url: u}\n  a: {type: file, path: p}\n  !t b: {type: inline}\n"
      "rule-providers:\n  r: [inline, ~, domain, [a]]\n  '': {type: !t http, url: u, behavior: domain}\n");
  ASSERT_EQ(c.proxy_providers->size(), 2u);
  // The replacement takes over the old place. The map runs in the order names were first seen, so
  // `b` still leads although its final value was written after `a`.
  EXPECT_EQ(c.proxy_providers->begin()->first, "b");
  EXPECT_EQ(c.proxy_providers->find("b")->kind, ProviderKind::kInline);
  EXPECT_EQ(c.rule_providers->find("r")->kind, ProviderKind::kInline);
  // The list `[inline, ~, domain, [a]]` loses its first element, the type, and the three left over
  // form the body. The null is kept, since the places in the list carry the meaning.
  EXPECT_EQ(c.rule_providers->find("r")->body.items().size(), 3u);
  EXPECT_TRUE(c.rule_providers->contains(""));
  EXPECT_FALSE(read_ok("proxy-providers:\n").proxy_providers.has_value());
  // The body is read at once and not only stored, which is why a `file` provider without `path`
  // and an inline rule provider without `inline-rules` are refused here. A wrong type name is
  // reported before any member is missed.
  const ErrorCase cases[] = {
      {"proxy-providers: {a: {type: HTTP}}\n", "unknown variant `HTTP`, expected one of `http`, `file`, `inline`"},
      {"proxy-providers: {a: {url: u}}\n", "missing field `type`"},
      {"proxy-providers: {a: {type: 1}}\n", "invalid type: integer `1`, expected variant identifier"},
      {"proxy-providers: {a: [http, u]}\n", "invalid type: sequence, expected outbound configuration"},
      {"proxy-providers: {a: [inline]}\n", "invalid type: sequence, expected struct OutboundInlineProvider"},
      {"proxy-providers: {a: []}\n", "missing field `type`"},
      {"proxy-providers: {a: text}\n",
       "invalid type: string \"text\", expected internally tagged enum OutboundProxyProviderDef"},
      {"rule-providers: {a: !t {type: http}}\n", "invalid type: enum, expected internally tagged enum RuleProviderDef"},
      {"rule-providers: {a: {type: file, x: !t 1}}\n",
       "untagged and internally tagged enums do not support enum input"},
      {"proxy-providers: {1: {type: file}}\n", "invalid type: integer `1`, expected a string"},
      {"proxy-providers: {a: {type: file}}\n", "missing field `path`"},
      {"rule-providers: {a: {type: inline, behavior: domain}}\n", "missing field `inline-rules`"},
  };
  expect_errors(cases);
}

TEST(ConfigDocument, Experimental) {
  EXPECT_EQ(read_ok("experimental: {tcp-buffer-size: 65536}\n").experimental->tcp_buffer_size, 65536u);
  // A null leaves the size unset. The unknown member is skipped with its tagged value, whereas in
  // a proxy entry the same tag would refuse the document.
  EXPECT_FALSE(read_ok("experimental: {tcp-buffer-size: ~, other: !t x}\n").experimental->tcp_buffer_size);
  // A field counts as seen once its key has been read, even with a null value. So `~` followed by
  // a second, tagged `tcp-buffer-size` is a duplicate and not a late first value.
  const ErrorCase cases[] = {
      {"experimental: {tcp-buffer-size: '1'}\n", "invalid type: string \"1\", expected usize"},
      {"experimental: {tcp-buffer-size: 1.5}\n", "invalid type: floating point `1.5`, expected usize"},
      {"experimental: {tcp-buffer-size: true}\n", "invalid type: boolean `true`, expected usize"},
      {"experimental: {tcp-buffer-size: -1}\n", "invalid value: integer `-1`, expected usize"},
      {"experimental: {tcp-buffer-size: ~, !t tcp-buffer-size: 1}\n", "duplicate field `tcp-buffer-size`"},
      {"experimental: {1: 1}\n", "invalid type: integer `1`, expected field identifier"},
  };
  expect_errors(cases);
}

// An integer past both 64-bit ranges is an integer of the tree: an integer
// reader names it in decimal, a reader of numbers takes its nearest double, an
// override reader takes it as the same integer written as a text.
TEST(ConfigDocument, IntegersPastSixtyFourBits) {
  // The number is 2^64, one past the largest unsigned 64-bit integer. Its partner below is -2^63 -
  // 1, one under the smallest signed one, so neither fits a 64-bit integer of either kind.
  const std::string big = "18446744073709551616";
  const std::string low = "-9223372036854775809";
  // Ignored members, whatever they hold, leave the document readable.
  Config c = read_ok("unknown-member: " + big + "\nexperimental: {other: " + low + ", tcp-buffer-size: 1}\n");
  EXPECT_EQ(c.experimental->tcp_buffer_size, 1u);
  // The message shows the number in decimal however it was written. `0x10000000000000000`, the
  // quoted text under `!!int` and the plain digits are all 2^64 and give the same text. The kind
  // expected at the end still follows the field: u64, usize, u32 or i64.
  const ErrorCase cases[] = {
      {"udp-timeout: 18446744073709551616\n", "invalid value: integer `18446744073709551616`, expected u64"},
      {"udp-timeout: -9223372036854775809\n", "invalid value: integer `-9223372036854775809`, expected u64"},
      {"udp-timeout: !!int '18446744073709551616'\n", "invalid value: integer `18446744073709551616`, expected u64"},
      {"udp-timeout: 0x10000000000000000\n", "invalid value: integer `18446744073709551616`, expected u64"},
      {"udp-max-associations: 18446744073709551616\n", "invalid value: integer `18446744073709551616`, expected usize"},
      {"experimental: {tcp-buffer-size: 18446744073709551616}\n",
       "invalid value: integer `18446744073709551616`, expected usize"},
      {"routing-mark: 18446744073709551616\n", "invalid value: integer `18446744073709551616`, expected u32"},
      {"keep-alive-idle: 18446744073709551616\n", "invalid value: integer `18446744073709551616`, expected i64"},
      {"keep-alive-idle: -9223372036854775809\n", "invalid value: integer `-9223372036854775809`, expected i64"},
      {"keep-alive-idle: !!int -9223372036854775809\n", "invalid value: integer `-9223372036854775809`, expected i64"},
      // A reader of texts names the kind it found.
      {"mmdb: 18446744073709551616\n", "invalid type: integer `18446744073709551616`, expected a string"},
      {"secret: 18446744073709551616\n", "invalid type: integer, expected a string"},
      // A big key is a non-negative integer key past every field.
      {"experimental: {18446744073709551616: 1}\n",
       "invalid type: integer `18446744073709551616`, expected field identifier"},
  };
  expect_errors(cases);

  // Numbers: f64 and the bandwidth take the nearest double, infinite past its range.
  const std::string huge = "1" + std::string(400, '0');
  // Calls the options reader directly on one mapping, without a whole document around it. A caller
  // has to pick value() or error() itself, according to what the row should give.
  auto brutal = [](const std::string& text) { return outbound::read_brutal_options(test_util::yaml(text)); };
  // 2^64 is a power of two, so a double holds it exactly and plain equality is right here. 1
  // followed by 400 zeros is far beyond the largest finite double, near 1.8 times 10^308, so it
  // becomes an infinity with the sign of the text.
  EXPECT_EQ(brutal("{cwnd-gain: " + big + "}").value().cwnd_gain, 18446744073709551616.0);
  EXPECT_EQ(brutal("{cwnd-gain: " + huge + "}").value().cwnd_gain, std::numeric_limits<double>::infinity());
  EXPECT_EQ(brutal("{cwnd-gain: -" + huge + "}").value().cwnd_gain, -std::numeric_limits<double>::infinity());
  // 2^64 + 1 is 2^64 as a double, held at the largest count.
  EXPECT_EQ(brutal("{bandwidth: 18446744073709551617}").value().bandwidth, 18446744073709551615u);
  // This is 2^65. It is refused, while 2^64 + 1 in the line before is accepted and held at
  // 18446744073709551615, so only the rounding at the very edge is forgiven. A negative number has
  // a message of its own.
  EXPECT_EQ(brutal("{bandwidth: 36893488147419103232}").error().message, "bandwidth must be a finite u64 value");
  EXPECT_EQ(brutal("{bandwidth: " + low + "}").error().message, "bandwidth must be non-negative");
  // An empty second text means that the override is accepted. `tfo` takes a big integer, but
  // `routing-mark` has a range and refuses it with the path of the member ahead of the message.
  const std::pair<std::string, std::string> override_cases[] = {
      {"{tfo: " + big + "}", ""},
      {"{routing-mark: " + big + "}", "override.routing-mark: integer out of range"},
      {"{routing-mark: " + low + "}", "override.routing-mark: integer out of range"},
      {"{routing-mark: 0x10000000000000000}", "override.routing-mark: integer out of range"},
  };
  for (const auto& [text, error] : override_cases) {
    auto r = provider::read_provider_override(test_util::yaml(text));
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, error) << text;
  }
  // One value, three uses: as a switch, an integer that is not zero reads as true, and as a rate
  // the integer is kept digit for digit as text. No step may pass through a double, which would
  // change the digits of -9223372036854775809.
  auto o = provider::read_provider_override(test_util::yaml("{tfo: " + low + ", up: " + big + ", down: " + low + "}")).value();
  EXPECT_EQ(o.tfo, true);
  EXPECT_EQ(o.up, big);
  EXPECT_EQ(o.down, low);
}

// ---- listeners, inbound providers ----

TEST(ConfigDocument, ListenersAndInboundProviders) {
  // Several type names lead to one kind: `ssr`, `shadowsocksr` and `shadowsocks-r` here. Inbound
  // providers can be written by name, as a list in field order, or with integer keys that stand
  // for field positions. In `c`, 0 is the path and 1 the interval, and 9 is past the last field
  // and is ignored.
  Config c = read_ok(
      "listeners:\n- {type: ssr, name: a, listen: '*', port: 1, cipher: c, password: p}\n"
      "- {type: shadowsocksr, name: b, listen: '*', port: 2, cipher: c, password: p}\n"
      "- {name: l, type: shadowsocks-r, listen: '*', port: 3, cipher: c, password: p}\n"
      "- {type: shadow-quic, name: q, listen: '*', port: 4, jls-upstream: [a]}\n"
      "- {type: http, name: h, listen: '*', port: 5}\n"
      "inbound-providers:\n  a: {type: http, url: u, interval: 5, path: p}\n  b: [file, p, ~]\n"
      "  c: {type: file, 0: q, 1: 7, 9: ignored}\n");
  ASSERT_EQ(c.listeners->size(), 5u);
  EXPECT_EQ((*c.listeners)[0].kind, InboundKind::kShadowsocksR);
  EXPECT_EQ((*c.listeners)[2].kind, InboundKind::kShadowsocksR);
  EXPECT_EQ((*c.listeners)[3].kind, InboundKind::kShadowQuic);
  // std::get throws when the variant holds the other alternative, so these lines also check that
  // `type` picked the right struct.
  auto& http = std::get<InboundHttpProvider>(*c.inbound_providers->find("a"));
  EXPECT_EQ(http.url, "u");
  EXPECT_EQ(http.interval, 5u);
  EXPECT_EQ(std::get<InboundFileProvider>(*c.inbound_providers->find("b")).path, "p");
  auto& file = std::get<InboundFileProvider>(*c.inbound_providers->find("c"));
  EXPECT_EQ(file.path, "q");
  EXPECT_EQ(file.interval, 7u);
  // All accepted names are listed, second spellings included. Note that `socks5`, a proxy type, is
  // not among them; a listener uses `socks`.
  const std::string listener_kinds =
      "expected one of `http`, `socks`, `mixed`, `tunnel`, `relay`, `shadowsocks`, `shadowsocks-r`, `shadowsocksr`, "
      "`ssr`, `anytls`, `hysteria2`, `shadow-quic`, `shadowquic`";
  EXPECT_EQ(read_err("listeners:\n- {type: SSR}\n"), "unknown variant `SSR`, " + listener_kinds);
  EXPECT_EQ(read_err("listeners:\n- {type: socks5}\n"), "unknown variant `socks5`, " + listener_kinds);
  // Positions count without the type. `[http, u, 1]` has two elements left where three are needed,
  // and `[http, u, 1, p, x]` has four. `{type: http, url: u, 0: v}` is a duplicate because
  // position 0 is `url`. Negative and fractional keys are neither names nor positions, so they are
  // refused and not ignored.
  const ErrorCase cases[] = {
      {"listeners:\n- http\n", "invalid type: string \"http\", expected internally tagged enum InboundOpts"},
      {"listeners:\n- {type: http, name: a, listen: '*', port: 1}\n- {name: x}\n", "missing field `type`"},
      {"listeners:\n- {type: http}\n", "missing field `name`"},
      {"listeners:\n- [http, x]\n", "invalid type: sequence, expected struct variant InboundOpts::Http"},
      {"inbound-providers: {7: {type: file}}\n", "invalid type: integer `7`, expected a string"},
      {"inbound-providers: {a: {type: HTTP}}\n", "unknown variant `HTTP`, expected `http` or `file`"},
      {"inbound-providers: {a: {type: 1}}\n", "invalid type: integer `1`, expected variant identifier"},
      {"inbound-providers: {a: !t {type: http}}\n",
       "invalid type: enum, expected internally tagged enum InboundProviderDef"},
      {"inbound-providers: {a: {type: http, url: u, path: p}}\n", "missing field `interval`"},
      {"inbound-providers: {a: {type: http}}\n", "missing field `url`"},
      {"inbound-providers: {a: {type: http, url: u, interval: -1, path: p}}\n",
       "invalid value: integer `-1`, expected u64"},
      {"inbound-providers: {a: {type: http, url: u, interval: '1', path: p}}\n",
       "invalid type: string \"1\", expected u64"},
      {"inbound-providers: {a: {type: http, url: u, 0: v}}\n", "duplicate field `url`"},
      {"inbound-providers: {a: {type: file, -1: x}}\n", "invalid type: integer `-1`, expected field identifier"},
      {"inbound-providers: {a: {type: file, 1.5: x}}\n", "invalid type: floating point `1.5`, expected field identifier"},
      {"inbound-providers: {a: [http, u, 1]}\n", "invalid length 2, expected struct InboundHttpProvider with 3 elements"},
      {"inbound-providers: {a: [http, u, 1, p, x]}\n", "invalid length 4, expected 3 elements in sequence"},
      {"inbound-providers: {a: [file, p]}\n", "invalid length 1, expected struct InboundFileProvider with 2 elements"},
      {"inbound-providers: {a: {type: file}}\n", "missing field `path`"},
  };
  expect_errors(cases);
  // One listener entry on its own is read like an element of the list: its
  // body goes through the kind's reader.
  auto one = read_inbound_listener(yaml::parse_yaml_text("{type: ssr, name: a, listen: '*', port: 1}").value());
  // The entry names a valid kind and three of its members, so a reader that only looked at `type`
  // would let it through. The missing `cipher` is noticed only when the body is read.
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message, "missing field `cipher`");
  // `type` comes second here, after `port`, so the reader has to find it before it can know how to
  // read the members on either side.
  auto fine = read_inbound_listener(yaml::parse_yaml_text("{port: 5, type: http, name: h, listen: '*'}").value());
  ASSERT_TRUE(fine.ok()) << fine.error().message;
  EXPECT_EQ(fine.value().kind, InboundKind::kHttp);
  // As with other maps of names, a tagged key with the same name replaces the earlier entry. One
  // provider is left, with the path `two`.
  Config later = read_ok("inbound-providers:\n  a: {type: file, path: one}\n  !t a: {type: file, path: two}\n");
  ASSERT_EQ(later.inbound_providers->size(), 1u);
  EXPECT_EQ(std::get<InboundFileProvider>(*later.inbound_providers->find("a")).path, "two");
}

// ---- dns ----

TEST(DnsSection, ValuesAndDefaults) {
  // The section's texts are not judged for meaning here, so `fake-ip-range: abc` is accepted as it
  // stands. `routing-policy-version` has to be quoted, because the bare number 2 is refused in the
  // table below.
  Config c = read_ok(
      "dns:\n  enable: true\n  enhanced-mode: !fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-range: abc\n"
      "  listen: 0.0.0.0:53\n  default-nameserver: []\n  routing-policy-version: '2'\n"
      "  nameserver-policy: {b: 114.114.114.114, a: [114.114.114.114, 8.8.8.8], !t b: 1.1.1.1}\n"
      "  edns-client-subnet: {}\n  fallback-filter: {geoip: false}\n");
  const DNS& d = c.dns;
  EXPECT_TRUE(d.enable);
  EXPECT_EQ(d.enhanced_mode, DnsEnhancedMode::kFakeIp);
  EXPECT_EQ(d.fake_ip_filter_mode, FakeIpFilterMode::kRule);
  EXPECT_EQ(d.fake_ip_range, "abc");
  EXPECT_EQ(std::get<std::string>(*d.listen), "0.0.0.0:53");
  // An explicit empty list replaces the default nameservers. It does not mean that they should be
  // used.
  EXPECT_TRUE(d.default_nameserver.empty());
  EXPECT_EQ(d.routing_policy_version, "2");
  ASSERT_EQ(d.nameserver_policy.size(), 2u);
  EXPECT_EQ(d.nameserver_policy.begin()->first, "b");
  EXPECT_EQ(std::get<std::string>(*d.nameserver_policy.find("b")), "1.1.1.1");
  EXPECT_EQ(std::get<StringList>(*d.nameserver_policy.find("a")), (StringList{"114.114.114.114", "8.8.8.8"}));
  EXPECT_TRUE(d.edns_client_subnet.has_value() && !d.edns_client_subnet->ipv4);
  // A section given in part keeps the defaults for the rest: `geoip` was set to false and the
  // country code stays `CN`.
  EXPECT_FALSE(d.fallback_filter.geoip);
  EXPECT_EQ(d.fallback_filter.geoip_code, "CN");
  // The section is taken out of the temporary Config into a variable of its own, so the reference
  // into its variant below stays valid for the checks that follow.
  DNS multi = read_ok("dns: {listen: {udp: ':53', tcp: ~, doh: {addr: ':443', hostname: h}}}\n").dns;
  auto& m = std::get<DnsMultipleListenDef>(*multi.listen);
  EXPECT_EQ(m.udp, ":53");
  EXPECT_FALSE(m.tcp);
  EXPECT_EQ(m.doh->hostname, "h");
  EXPECT_FALSE(read_ok("dns: {listen: ~, edns-client-subnet: ~}\n").dns.listen.has_value());
  EXPECT_EQ(read_ok("dns:\n  enhanced-mode: !redir-host\n").dns.enhanced_mode, DnsEnhancedMode::kRedirHost);
  // A null subsection or map gives the same result as leaving it out, so the whole section equals
  // its defaults.
  EXPECT_EQ(read_ok("dns: {fallback-filter: ~, nameserver-policy: ~}\n").dns, default_dns());
  const ErrorCase cases[] = {
      {"dns: {enable: 'true'}\n", "invalid type: string \"true\", expected a boolean"},
      {"dns: {enable: 1}\n", "invalid type: integer `1`, expected a boolean"},
      {"dns: {fake-ip-range: 10}\n", "invalid type: integer `10`, expected a string"},
      {"dns: {fake-ip-range: ~}\n", "invalid type: unit value, expected a string"},
      {"dns: {enhanced-mode: Fake-IP}\n", "unknown variant `Fake-IP`, expected one of `normal`, `fake-ip`, `redir-host`"},
      {"dns: {enhanced-mode: fakeip}\n", "unknown variant `fakeip`, expected one of `normal`, `fake-ip`, `redir-host`"},
      {"dns: {enhanced-mode: 1}\n", "invalid type: integer `1`, expected a Value::Tagged enum"},
      {"dns: {enhanced-mode: !fake-ip x}\n", "invalid type: string \"x\", expected unit"},
      {"dns: {enhanced-mode: !fakeip x}\n", "unknown variant `fakeip`, expected one of `normal`, `fake-ip`, `redir-host`"},
      {"dns: {fake-ip-ttl: ~}\n", "invalid type: unit value, expected u32"},
      {"dns: {fake-ip-ttl: -1}\n", "invalid value: integer `-1`, expected u32"},
      {"dns: {listen: 53}\n", "data did not match any variant of untagged enum DNSListen"},
      {"dns: {listen: true}\n", "data did not match any variant of untagged enum DNSListen"},
      {"dns: {listen: !t a}\n", "untagged and internally tagged enums do not support enum input"},
      {"dns: {nameserver-policy: {a: 53}}\n", "data did not match any variant of untagged enum PolicyNameservers"},
      {"dns: {nameserver-policy: {a: ~}}\n", "data did not match any variant of untagged enum PolicyNameservers"},
      {"dns: {nameserver-policy: {a: [8.8.8.8, 53]}}\n",
       "data did not match any variant of untagged enum PolicyNameservers"},
      {"dns: {nameserver-policy: [a]}\n", "invalid type: sequence, expected a map"},
      {"dns: {nameserver-policy: {1: a}}\n", "invalid type: integer `1`, expected a string"},
      {"dns: {routing-policy-version: 2}\n", "invalid type: integer `2`, expected a string"},
      {"dns: {nameserver: [a], !t nameserver: [b]}\n", "duplicate field `nameserver`"},
      {"dns: {fallback-filter: []}\n", "invalid type: sequence, expected struct FallbackFilter"},
      {"dns: {fallback-filter: {geoip-code: 1}}\n", "invalid type: integer `1`, expected a string"},
      {"dns: {edns-client-subnet: []}\n", "invalid type: sequence, expected struct EdnsClientSubnet"},
      {"dns: {edns-client-subnet: {ipv4: ~, !t ipv4: a}}\n", "duplicate field `ipv4`"},
      {"dns: {1: a}\n", "invalid type: integer `1`, expected field identifier"},
  };
  expect_errors(cases);
}

// ---- sniffer ----

TEST(SnifferSection, ListsTablesAndDefaults) {
  // The section mixes nulls, an unknown `Enable` and list items of many kinds. Items that are not
  // texts are accepted in these lists and turned into text, unlike in lists such as `rules`, where
  // an integer is refused.
  Config c = read_ok(
      "sniffer:\n  enable: ~\n  force-dns-mapping: ~\n  Enable: true\n  sniffing: [QUIC, 443]\n"
      "  port-whitelist: [80, ~, 8000-9000, 80.0, !t ~, -3, true, 1e16, 100000000000000000000,\n"
      "    0x10000000000000000, 0o2000000000000000000000]\n"
      "  sniff: {TLS: {ports: [443, 8443]}, QUIC: ~}\n");
  const SnifferConfig& s = c.sniffer;
  // Null brings each switch back to its own default, and these differ: `enable` is off and
  // `force-dns-mapping` is on. `Enable: true` has no part in this, being an unknown key.
  EXPECT_FALSE(s.enable);
  EXPECT_TRUE(s.force_dns_mapping);
  // The integer 443 becomes the text `443`. In the port list below, eleven items give nine texts:
  // the null and the tagged null are dropped without an error, while `80.0` and `1e16` keep their
  // spelling.
  EXPECT_EQ(s.sniffing, (StringList{"QUIC", "443"}));
  // An integer past 64 bits is given in decimal however it was written.
  EXPECT_EQ(s.port_whitelist, (StringList{"80", "8000-9000", "80.0", "-3", "true", "1e16", "100000000000000000000",
                                          "18446744073709551616", "18446744073709551616"}));
  ASSERT_TRUE(s.sniff.has_value());
  ASSERT_EQ(s.sniff->size(), 2u);
  // `TLS` was written first, yet `QUIC` leads, so this table is ordered by name and not by the
  // document, unlike the nameserver policy map.
  EXPECT_EQ(s.sniff->begin()->first, "QUIC");
  // The null protocol has an entry without settings. The name must not vanish, because its
  // presence alone can be told from a protocol that was not listed.
  EXPECT_FALSE(s.sniff->begin()->second.has_value());
  EXPECT_EQ(s.sniff->at("TLS")->ports, (StringList{"443", "8443"}));
  EXPECT_FALSE(s.sniff->at("TLS")->override_destination.has_value());
  EXPECT_EQ(read_ok("sniffer: ~\n").sniffer, read_ok("sniffer: {}\n").sniffer);
  // Only scalars turn into text, so a nested list or a tagged item is refused, and so is a bare
  // `80` where a list is expected. `yes` is a text and not a boolean in this reading.
  const ErrorCase cases[] = {
      {"sniffer: {enable: 'true'}\n", "invalid type: string \"true\", expected a boolean"},
      {"sniffer: {enable: 1}\n", "invalid type: integer `1`, expected a boolean"},
      {"sniffer: {port-whitelist: [[80]]}\n", "sniffer: expected scalar string"},
      {"sniffer: {port-whitelist: [!t 80]}\n", "sniffer: expected scalar string"},
      {"sniffer: {port-whitelist: 80}\n", "invalid type: integer `80`, expected a sequence"},
      {"sniffer: {sniff: [a]}\n", "invalid type: sequence, expected a map"},
      {"sniffer: {sniff: {TLS: x}}\n", "invalid type: string \"x\", expected struct ProtocolConfig"},
      {"sniffer: {sniff: {TLS: {override-destination: yes}}}\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"sniffer: {sniff: {1: ~}}\n", "invalid type: integer `1`, expected a string"},
      {"sniffer: {enable: true, !t enable: false}\n", "duplicate field `enable`"},
  };
  expect_errors(cases);
}

// ---- profile, flow-log ----

TEST(ProfileAndFlowLog, Sections) {
  // `store-everything` is no field and its value is skipped. The empty path is accepted: the
  // reader asks that `path` be there and be a text, not that it be usable.
  Config c = read_ok("profile: {initial-selections: {Proxy: node-1}, store-everything: 1}\n"
                     "flow-log: {path: '', expires-at-unix-ms: ~}\n");
  EXPECT_EQ(*c.profile.initial_selections.find("Proxy"), "node-1");
  EXPECT_EQ(c.flow_log->path, "");
  EXPECT_FALSE(c.flow_log->expires_at_unix_ms);
  EXPECT_TRUE(read_ok("profile: {initial-selections: ~}\n").profile.initial_selections.empty());
  // `path` can fail in two ways: left out, it is a missing field; null, it is a value of the wrong
  // kind. The expiry next to it does take null, as unset.
  const ErrorCase cases[] = {
      {"profile: {store-selected: ~}\n", "invalid type: unit value, expected a boolean"},
      {"profile: {initial-selections: {Proxy: 1}}\n", "invalid type: integer `1`, expected a string"},
      {"flow-log: {expires-at-unix-ms: 5}\n", "missing field `path`"},
      {"flow-log: {path: p, expires-at-unix-ms: '5'}\n", "invalid type: string \"5\", expected u64"},
      {"flow-log: {path: p, expires-at-unix-ms: -1}\n", "invalid value: integer `-1`, expected u64"},
      {"flow-log: {path: ~}\n", "invalid type: unit value, expected a string"},
  };
  expect_errors(cases);
}

// ---- tun ----

TEST(TunSection, FieldsSpellingsAndRefusals) {
  // Only `enable` has to be given. The expectations below pin what the other members are when
  // nobody writes them.
  TunConfig t = *read_ok("tun: {enable: true}\n").tun;
  EXPECT_EQ(t.device_id, "rizav0");
  EXPECT_EQ(t.gateway, "198.18.0.1/24");
  EXPECT_EQ(t.route_table, 2468u);
  // Tests the switches and the optional members together: none may be on or hold a value. For an
  // optional member this checks presence, so an empty `routes` list would fail here too.
  EXPECT_FALSE(t.route_all || t.dot_reject || t.mtu || t.routes || t.stack);
  EXPECT_FALSE(t.dns_hijack.has_value());
  // `device-url` is another spelling of the device field. `Device` and `MTU` are unknown because
  // of their capitals, so `MTU: x` does not clash with the number given for `mtu`. The latter is
  // 65535, the largest value that fits its 16 bits.
  TunConfig u = *read_ok(
      "tun: {enable: false, device-url: d, mtu: 65535, so-mark: ~, routes: [], gateway-v6: ~, dns-hijack: [a, b],"
      " stack: '', Device: ignored, MTU: x}\n").tun;
  EXPECT_EQ(u.device_id, "d");
  EXPECT_EQ(u.mtu, 65535);
  EXPECT_TRUE(u.routes && u.routes->empty());
  EXPECT_EQ(u.dns_hijack, DnsHijack(StringList{"a", "b"}));
  EXPECT_EQ(u.stack, "");
  // The hijack setting is either a switch or a list of texts, and both an empty list and `true`
  // are kept as written. An empty list must not turn into false or into an absent value.
  EXPECT_EQ(read_ok("tun: {enable: true, dns-hijack: true}\n").tun->dns_hijack, DnsHijack(true));
  EXPECT_EQ(read_ok("tun: {enable: true, dns-hijack: []}\n").tun->dns_hijack, DnsHijack(StringList{}));
  // Shared by two rows because the key is refused for being there at all. Even `false` and null,
  // which ask for nothing, give this message.
  const char* kAccept = "tun.accept-proxy-protocol is unsupported: TUN obtains the source address from the kernel";
  // Members are judged in document order, and missing ones only at the end. So `{stack: 1,
  // accept-proxy-protocol: true}` reports the stack and neither the unsupported key nor the absent
  // `enable`. In the row with two `enable` keys, the duplicate is found before the bad stack
  // behind it.
  const ErrorCase cases[] = {
      {"tun: {device: a}\n", "missing field `enable`"},
      {"tun: {enable: true, device: a, device-id: b}\n", "duplicate field `device-id`"},
      {"tun: {enable: true, enable: false}\n", "duplicate entry with key \"enable\""},
      {"tun: {enable: true, !t enable: false, stack: 1}\n", "duplicate field `enable`"},
      {"tun: {enable: true, accept-proxy-protocol: false}\n", kAccept},
      {"tun: {enable: true, accept-proxy-protocol: ~}\n", kAccept},
      {"tun: {stack: 1, accept-proxy-protocol: true}\n", "stack must be a string stack name"},
      {"tun: {enable: true, stack: ~}\n", "stack must be a string stack name, not null"},
      {"tun: {enable: true, stack: true}\n", "stack must be a string stack name"},
      {"tun: {enable: true, stack: !t x}\n", "stack must be a string stack name"},
      {"tun: {enable: true, mtu: 65536}\n", "invalid value: integer `65536`, expected u16"},
      {"tun: {enable: true, mtu: -1}\n", "invalid value: integer `-1`, expected u16"},
      {"tun: {enable: true, mtu: '1500'}\n", "invalid type: string \"1500\", expected u16"},
      {"tun: {enable: true, mtu: 1500.0}\n", "invalid type: floating point `1500.0`, expected u16"},
      {"tun: {enable: true, route-table: ~}\n", "invalid type: unit value, expected u32"},
      {"tun: {enable: true, gateway: ~}\n", "invalid type: unit value, expected a string"},
      {"tun: {enable: true, routes: [1]}\n", "invalid type: integer `1`, expected a string"},
      {"tun: {enable: true, dns-hijack: ~}\n", "data did not match any variant of untagged enum DnsHijack"},
      {"tun: {enable: true, dns-hijack: 53}\n", "data did not match any variant of untagged enum DnsHijack"},
      {"tun: {enable: true, dns-hijack: [53]}\n", "data did not match any variant of untagged enum DnsHijack"},
      {"tun: {enable: true, dns-hijack: [!t a]}\n", "untagged and internally tagged enums do not support enum input"},
      {"tun: {enable: 'true'}\n", "invalid type: string \"true\", expected a boolean"},
      {"tun: {1: true}\n", "invalid type: integer `1`, expected field identifier"},
  };
  expect_errors(cases);
}

// ---- mitm ----

TEST(MitmSection, ProfilesAndFields) {
  // `private_key` with an underscore is not a spelling of `private-key` and is ignored, so profile
  // `b` ends up without a key. The null profile `a` is valid, and the tagged `a` after it takes
  // its place.
  Config c = read_ok(
      "mitm:\n  profiles:\n    a: ~\n    b: {certificate: c, certificate-path: p, bypass-hosts: [h, h], private_key: x}\n"
      "    !t a: {private-key: k}\n");
  ASSERT_EQ(c.mitm->profiles.size(), 2u);
  EXPECT_EQ(c.mitm->profiles.find("a")->private_key, "k");
  const MitmProfileDef& b = *c.mitm->profiles.find("b");
  EXPECT_EQ(b.certificate, "c");
  EXPECT_EQ(b.certificate_path, "p");
  // Repeated hosts are kept as they are; this list is not a set.
  EXPECT_EQ(b.bypass_hosts, (StringList{"h", "h"}));
  EXPECT_FALSE(b.private_key);
  EXPECT_TRUE(read_ok("mitm: {profiles: ~}\n").mitm->profiles.empty());
  // `profile` is an unknown key next to the real `profiles`, so its text value is not judged and
  // no profile results.
  EXPECT_TRUE(read_ok("mitm: {profile: x}\n").mitm->profiles.empty());
  // The match gives the position of the field. A key that is one letter short gives no position,
  // so a shared beginning is not enough.
  EXPECT_EQ(match_mitm_profile_key("bypass-hosts"), 4u);
  EXPECT_FALSE(match_mitm_profile_key("bypass-host"));
  // Two fields side by side treat a wrong kind differently: the certificate's message repeats the
  // integer 5, the private key's names only the kind. A tagged null is still a null for a text
  // field, as in `certificate: !t ~`.
  const ErrorCase cases[] = {
      {"mitm: {profiles: []}\n", "invalid type: sequence, expected a map"},
      {"mitm: {profiles: {1: ~}}\n", "invalid type: integer `1`, expected a string"},
      {"mitm: {profiles: {a: x}}\n", "invalid type: string \"x\", expected struct MitmProfileDef"},
      {"mitm: {profiles: {a: {certificate: 5}}}\n", "invalid type: integer `5`, expected a string"},
      {"mitm: {profiles: {a: {certificate: !t ~}}}\n", "invalid type: unit value, expected a string"},
      {"mitm: {profiles: {a: {private-key: [k]}}}\n", "invalid type: sequence, expected a string"},
      {"mitm: {profiles: {a: {private-key: 12345}}}\n", "invalid type: integer, expected a string"},
      {"mitm: {profiles: {a: {bypass-hosts: h}}}\n", "invalid type: string \"h\", expected a sequence"},
      {"mitm: {profiles: {a: {bypass-hosts: [~]}}}\n", "invalid type: unit value, expected a string"},
      {"mitm: {profiles: {a: {1: x}}}\n", "invalid type: integer `1`, expected field identifier"},
      {"mitm: {profiles: {a: {certificate: a, !t certificate: b}}}\n", "duplicate field `certificate`"},
  };
  expect_errors(cases);
}

// ---- governance ----

TEST(GovernanceSection, ProfilesAndDefaults) {
  // `user-sync` gives only its url, so the interval of 60 and the timeout of 120 seconds come from
  // defaults. The server id is quoted because it has to be a text.
  Config c = read_ok("governance:\n  profiles:\n    g: {server-id: '42', user-sync: {url: u}, reports: ~, spool: ~,"
                     " audit-rules-sync: ~}\n");
  const GovernanceProfile& g = *c.governance->profiles.find("g");
  EXPECT_EQ(g.server_id, "42");
  EXPECT_FALSE(g.bearer_token);
  EXPECT_EQ(g.user_sync->interval_secs, 60u);
  EXPECT_EQ(g.user_sync->timeout_secs, 120u);
  // Null does different things to neighbours: the optional `audit-rules-sync` stays absent, while
  // `reports` and `spool` are always there and get their defaults.
  EXPECT_FALSE(g.audit_rules_sync);
  EXPECT_EQ(g.reports, GovernanceReports{});
  EXPECT_EQ(g.spool.path, "report-spool");
  EXPECT_EQ(g.spool.max_files, 32u);
  // 4194304 bytes are 4 times 1024 times 1024, and 259200 seconds are three days of 86400 seconds.
  EXPECT_EQ(g.spool.segment_bytes, 4194304u);
  EXPECT_EQ(g.spool.max_age_secs, 259200u);
  // The profile is copied out, since the Config it was found in is a temporary that ends with this
  // statement. Holding a pointer or reference into it would leave the checks below reading a dead
  // object.
  GovernanceProfile z = *read_ok("governance: {profiles: {z: {server-id: '', reports: {traffic-interval-secs: ~,"
                                 " interval-secs: 0}, spool: {max-files: 0, comment: x}}}}\n")
                             .governance->profiles.find("z");
  // Zero is taken as written and not replaced by a default. What a zero interval or a zero number
  // of files means is left to the code that uses the profile.
  EXPECT_EQ(z.reports.interval_secs, 0u);
  EXPECT_EQ(z.spool.max_files, 0u);
  // A null or empty profile is read as one without members, so the first complaint is the missing
  // `server-id`. `interval-secs: ~` is refused although `traffic-interval-secs: ~` was accepted
  // above, so whether null is allowed depends on the single field.
  const ErrorCase cases[] = {
      {"governance: {profiles: {g: ~}}\n", "missing field `server-id`"},
      {"governance: {profiles: {g: {}}}\n", "missing field `server-id`"},
      {"governance: {profiles: {g: {server-id: 42}}}\n", "invalid type: integer `42`, expected a string"},
      {"governance: {profiles: {g: {server-id: a, user-sync: {}}}}\n", "missing field `url`"},
      {"governance: {profiles: {g: {server-id: a, user-sync: !t ~}}}\n", "missing field `url`"},
      {"governance: {profiles: {g: {server-id: a, user-sync: []}}}\n",
       "invalid type: sequence, expected struct GovernanceSync"},
      {"governance: {profiles: {g: {server-id: a, reports: {interval-secs: ~}}}}\n",
       "invalid type: unit value, expected u64"},
      {"governance: {profiles: {g: {server-id: a, spool: {max-files: '32'}}}}\n",
       "invalid type: string \"32\", expected usize"},
      {"governance: {profiles: {g: {server-id: a, spool: {segment-bytes: 1.5}}}}\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"governance: {profiles: {g: {server-id: a, bearer-token: 99}}}\n", "invalid type: integer, expected a string"},
      {"governance: {profiles: {g: {1: a}}}\n", "invalid type: integer `1`, expected field identifier"},
      {"governance: {profiles: {1: {server-id: a}}}\n", "invalid type: integer `1`, expected a string"},
      {"governance: {profiles: {g: {server-id: a, !t server-id: b}}}\n", "duplicate field `server-id`"},
      {"governance: {profiles: {g: {server-id: a, reports: 1}}}\n",
       "invalid type: integer `1`, expected struct GovernanceReports"},
      {"governance: {profiles: {g: x}}\n", "invalid type: string \"x\", expected struct GovernanceProfile"},
      {"governance: {profiles: 1}\n", "invalid type: integer `1`, expected a map"},
  };
  expect_errors(cases);
  EXPECT_EQ(match_governance_profile_key("spool"), 5u);
  EXPECT_EQ(match_governance_reports_key("status-interval-secs"), 8u);
  GovernanceConfig gc;
  // The result tells whether the name was already in use: empty on the first insert and filled on
  // the second one with the same name.
  EXPECT_FALSE(insert_governance_profile(gc, "a", GovernanceProfile{}).has_value());
  EXPECT_TRUE(insert_governance_profile(gc, "a", GovernanceProfile{}).has_value());
}

TEST(ConfigDocument, KeyMatchers) {
  // The numbers are places in the field order. They are fixed here because adding or moving a
  // field shifts all those after it, and whoever uses the position must be changed along with it.
  EXPECT_EQ(match_config_key("http_port"), 0u);
  EXPECT_EQ(match_config_key("external-controller-pipe"), 33u);
  EXPECT_EQ(match_config_key("mitm"), 47u);
  EXPECT_FALSE(match_config_key("Port"));
  // This matcher has no absent result. The thirteen fields take the positions 0 to 12, and 13
  // stands for every other key, including the empty one, `MTU` in capitals and the shortened
  // `route-al`. The three spellings of the device share position 1.
  for (auto [key, position] : std::vector<std::pair<std::string_view, std::size_t>>{
           {"enable", 0}, {"device-id", 1}, {"device", 1}, {"device-url", 1}, {"stack", 11},
           {"accept-proxy-protocol", 12}, {"MTU", 13}, {"Enable", 13}, {"route-al", 13}, {"", 13}}) {
    EXPECT_EQ(match_tun_config_key(key), position) << key;
  }
  EXPECT_EQ(match_dns_key("respect-rules"), 19u);
  EXPECT_EQ(match_sniffer_key("sniffing"), 5u);
}

// Errors are not collected. The reader stops at the first one in the document, so what comes after
// it has no influence on the message.
TEST(ConfigDocument, FirstErrorEndsTheRead) {
  EXPECT_EQ(read_err("mode: bad\nlog-level: bad\n"),
            "unknown variant `bad`, expected one of `Global`, `global`, `Rule`, `rule`, `Direct`, `direct`");
  // The second entry is valid: its preconnect is allowed on ss, and `type2` is an unknown member
  // that is skipped and not taken for `type`. So the read gets as far as the third entry and
  // reports that one.
  EXPECT_EQ(read_err("proxies:\n- {type: ss, name: a, server: s, port: 1, cipher: c, password: p}\n"
                     "- {type: ss, name: a, server: s, port: 1, cipher: c, password: p, preconnect: {enabled: true}, type2: x}\n"
                     "- {type: hysteria}\n"),
            "outbound proxy type `hysteria` is not implemented");
}

TEST(ConfigDocument, ConfigCheckErrors) {
  // A failed check gets the prefix `invalid config: `, but an error with the I/O code keeps its
  // bare message, since a file that cannot be opened says nothing about the config.
  // rewrap_entry_error likewise leaves the message text alone.
  EXPECT_EQ(config_check_error(Error{"check", "plugin bad"}).message, "invalid config: plugin bad");
  EXPECT_EQ(config_check_error(Error{std::string(kIoErrorCode), "No such file"}).message, "No such file");
  EXPECT_EQ(rewrap_entry_error(Error{"x", "missing field `name`"}).message, "missing field `name`");
}

// Every field that holds a credential reports a value of another kind by its
// kind alone; the text fields beside them name the value. The planted number
// must never reach the message.
TEST(ConfigReader, SecretFieldsNeverEchoTheirValue) {
  // Both openings leave a brace and a bracket open, which each row closes with `}]`. They supply
  // the members common to the entries, so a row has to add only its type and what matters there.
  const std::string proxy = "proxies: [{name: n, server: s, port: 1, ";
  const std::string listener = "listeners: [{name: l, listen: 127.0.0.1, port: 1, ";
  // In each row the planted number stands where a text is expected. The values beside it are of
  // the right kind, such as `password: p` ahead of `tls-key`, so that the read gets as far as the
  // field under test. A new credential field needs a row of its own here, as nothing finds such
  // fields by itself.
  const std::string secrets[] = {
      "secret: 918273\n",
      proxy + "type: ss, cipher: c, password: 918273}]\n",
      proxy + "type: ss, cipher: c, password: p, user-pass: 918273}]\n",
      proxy + "type: ssr, cipher: c, password: 918273, protocol: o, obfs: p}]\n",
      proxy + "type: ssr, cipher: c, password: p, user-pass: 918273, protocol: o, obfs: p}]\n",
      proxy + "type: socks5, password: 918273}]\n",
      proxy + "type: http, password: 918273}]\n",
      proxy + "type: trojan, password: 918273}]\n",
      proxy + "type: trojan, password: p, tls-key: 918273}]\n",
      proxy + "type: anytls, password: 918273}]\n",
      proxy + "type: vmess, uuid: 918273, alter-id: 0}]\n",
      proxy + "type: vless, uuid: 918273}]\n",
      proxy + "type: vless, uuid: u, tls-key: 918273}]\n",
      proxy + "type: vless, uuid: u, tkwan-opts: {psk: 918273}}]\n",
      proxy + "type: tuic, uuid: 918273, password: p}]\n",
      proxy + "type: tuic, uuid: 00000000-0000-0000-0000-000000000000, password: 918273}]\n",
      proxy + "type: hysteria2, password: 918273}]\n",
      proxy + "type: hysteria2, password: p, obfs-password: 918273}]\n",
      proxy + "type: ssh, username: u, password: 918273}]\n",
      proxy + "type: ssh, username: u, private-key: 918273}]\n",
      proxy + "type: ssh, username: u, private-key-passphrase: 918273}]\n",
      proxy + "type: ssh, username: u, totp-opt: {otp-auth: 918273}}]\n",
      proxy + "type: ssh, username: u, totp-opt: {common: {secret: 918273, screw: 0, step: 30, digits: 6, "
              "algorithm: SHA1}}}]\n",
      proxy + "type: shadowquic, password: 918273, username: u, server-name: s}]\n",
      listener + "type: shadowsocks, cipher: c, password: 918273}]\n",
      listener + "type: shadowsocks, cipher: c, password: p, users: [{name: a, password: 918273}]}]\n",
      listener + "type: shadowsocks, cipher: c, password: p, shadow-tls: {password: 918273}}]\n",
      listener + "type: shadowsocks, cipher: c, password: p, shadow-tls: {users: [{name: a, password: 918273}]}}]\n",
      listener + "type: shadowsocks, cipher: c, password: p, res-tls: {password: 918273}}]\n",
      listener + "type: ssr, cipher: c, password: 918273}]\n",
      listener + "type: anytls, password: 918273}]\n",
      listener + "type: anytls, password: p, private-key: 918273}]\n",
      listener + "type: hysteria2, password: 918273}]\n",
      listener + "type: hysteria2, password: p, private-key: 918273}]\n",
      listener + "type: hysteria2, password: p, obfs-password: 918273}]\n",
      "governance: {profiles: {g: {server-id: a, bearer-token: 918273}}}\n",
      "mitm: {profiles: {a: {private-key: 918273}}}\n",
      "proxy-providers: {p: {type: inline, age-secret-key: 918273}}\n",
  };
  for (const std::string& text : secrets) {
    std::string message = read_err(text);
    EXPECT_EQ(message.find("918273"), std::string::npos) << text << " -> " << message;
    // rfind with position 0 can match only at the very start, so this is a test of the beginning
    // and not a search. The comma straight after `integer` matters: a message that names the value
    // has it in backquotes at that point.
    EXPECT_EQ(message.rfind("invalid type: integer, expected ", 0), 0u) << text << " -> " << message;
  }
  // The counterpart: fields such as `certificate`, `username` and `server-id` are not treated as
  // secret and keep the more helpful message. Without these rows, a reader that hid the value
  // everywhere would pass the loop above.
  const std::string named[] = {
      "mitm: {profiles: {a: {certificate: 918273}}}\n",
      "governance: {profiles: {g: {server-id: 918273}}}\n",
      proxy + "type: ssh, username: 918273}]\n",
      proxy + "type: trojan, password: p, tls-cert: 918273}]\n",
      proxy + "type: shadowquic, password: p, username: 918273, server-name: s}]\n",
      listener + "type: anytls, password: p, certificate: 918273}]\n",
      listener + "type: shadowsocks, cipher: 918273, password: p}]\n",
  };
  for (const std::string& text : named) {
    // Looks for the value together with its kind and backquotes, so that the number has to appear
    // as the reported value and not merely somewhere in the message.
    EXPECT_NE(read_err(text).find("integer `918273`"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vx::config
