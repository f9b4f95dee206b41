/*
 * Runs short YAML texts through the parse, normalise and read steps of the remote document model
 * and compares the result, or the exact error, with an expected string. Table cases go through
 * small helpers that flatten a result to one line, so a case is just an input and the text it must
 * give. Rule compilation is driven directly on a parsed document with a fixed set of outbound
 * names, without building the whole model. The editing helpers and the outbound field errors are
 * called on their own with literal values. The tests share no state, but the exact wording and
 * kind numbers of errors are part of what they pin.
 */
#include "config/compiler/remote_model.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace vx::compiler {
namespace {

// A flattened copy of a compile error, so that a test can compare its parts as plain values.
struct Outcome {
  std::string message;
  int kind = -1;  // -1: message-only
  std::optional<std::string> path;
};

// The kind is read only when the error is a field error; otherwise -1 stands in for it, so a
// message-only error can't be mistaken for one of kind 0.
Outcome outcome_of(const CompileError& error) {
  return {error.message, error.is_field() ? static_cast<int>(error.field_kind) : -1, error.field_path};
}

// The three steps run in the order the model needs: the reader gets a document whose top-level
// keys are already plain. The first failure ends the chain and is returned as it is. The original
// text travels along with the document because the digest is taken from it, and a null
// `selections` means no earlier choices.
CompileResult<RemoteRoutingModel> read(std::string_view text, const Json* selections = nullptr) {
  auto document = parse_remote_yaml(text);
  if (!document.ok()) return std::move(document).error();
  VX_TRY(normalize_remote_top_level_keys(document.value()));
  return read_remote_routing_model(text, document.value(), selections);
}

// Gives "ok" or the kind and message in one string, such as "8 Remote proxy group has no members";
// a message-only error starts with "-1". The field path is left out, so a test that cares about it
// must look at the error itself.
std::string model_error(std::string_view text, const Json* selections = nullptr) {
  auto r = read(text, selections);
  if (r.ok()) return "ok";
  Outcome o = outcome_of(r.error());
  return std::to_string(o.kind) + " " + o.message;
}

TEST(RemoteModel, DocumentChecks) {
  // A valid start for the group cases: p1 has a server and a port, p2 has neither, and both are
  // accepted. It ends in a newline so that a "proxy-groups" block can be appended directly.
  const std::string proxies = "proxies:\n  - {name: p1, server: s, port: 1}\n  - {name: p2}\n";
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {"a: [\n", "0 Invalid remote YAML document"},
      {"a: 1\na: 2\n", "0 Invalid remote YAML document"},
      {"- 1\n", "1 Remote YAML must be a mapping"},
      {"a: {<<: 3}\n", "1 Invalid remote YAML merge"},
      {"!!str a: 1\n!x a: 2\n", "1 Remote YAML contains duplicate mapping keys"},
      {"proxy-providers: {}\n", "ok"},
      {"proxy-providers: ~\n", "7 Remote proxy providers require a supported resource adapter"},
      {"proxy-providers: {a: 1}\n", "7 Remote proxy providers require a supported resource adapter"},
      {"proxies: {}\n", "-1 Remote YAML proxies must be a sequence"},
      {"proxies: ~\n", "-1 Remote YAML proxies must be a sequence"},
      {"proxies:\n  - {name: '  '}\n", "3 proxies[0].name: invalid_type"},
      {"proxies:\n  - {name: REJECT}\n", "8 Remote YAML contains a duplicate proxy name"},
      {"proxies:\n  - {name: a}\n  - {name: ' a'}\n", "ok"},
      {"proxies:\n  - {name: a, port: 0}\n", "3 proxies[0].port: invalid_value"},
      {"proxies:\n  - {name: a, port: '443'}\n", "3 proxies[0].port: invalid_value"},
      {"proxies:\n  - {name: a, port: ~, server: 5}\n", "3 proxies[0].server: invalid_type"},
      // Only a plain null means no server or no port; under a tag it is a value of the wrong kind.
      {"proxies:\n  - {name: a, server: ~, port: ~}\n", "ok"},
      {"proxies:\n  - {name: a, server: !x ~, port: 1}\n", "3 proxies[0].server: invalid_type"},
      {"proxies:\n  - {name: a, server: s, port: !x ~}\n", "3 proxies[0].port: invalid_value"},
      {"proxies:\n  - {name: a, server: !x s, port: !x 443}\n", "ok"},
      {proxies + "proxy-groups:\n  - {name: p1, type: select, proxies: [p2]}\n",
       "8 Remote YAML contains a duplicate group name"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [p1], include-all: false, filter: ~}\n", "ok"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [p1], include-all: true}\n",
       "6 Remote dynamic group membership requires a supported resource adapter"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [p1], use: []}\n",
       "6 Remote dynamic group membership requires a supported resource adapter"},
      {proxies + "proxy-groups:\n  - {name: g, type: Select, proxies: [p1]}\n", "5 Unsupported remote proxy group type"},
      {proxies + "proxy-groups:\n  - {name: g, type: select}\n", "-1 Remote YAML requires a string sequence"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: []}\n", "8 Remote proxy group has no members"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [p1], isVisible: 'false'}\n",
       "1 Remote group isVisible must be a boolean"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [REJECT-DROP]}\n",
       "8 Remote proxy group references a missing member"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT, REJECT, GLOBAL]}\n", "ok"},
      {proxies + "proxy-groups:\n  - {name: g, type: select, proxies: [g]}\n", "8 Remote proxy groups contain a cycle"},
      {proxies + "proxy-groups:\n  - {name: a, type: select, proxies: [b]}\n  - {name: b, type: select, proxies: [a]}\n",
       "8 Remote proxy groups contain a cycle"},
      {proxies +
           "proxy-groups:\n  - {name: a, type: select, proxies: [b]}\n  - {name: c, type: select, proxies: [b]}\n"
           "  - {name: b, type: url-test, proxies: [p1]}\n",
       "ok"},
      {"proxies: []\nrules:\n  - MATCH,Nowhere\n", "10 rules[0]: remote rule references a missing outbound"},
      {"rule-providers: 3\n", "9 Remote YAML rule-providers must be a mapping"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_error(c.text), c.out) << c.text;
  // The table compares only kind and message, so the structured path of a field error is checked
  // here.
  auto port = read("proxies:\n  - {name: a, port: 0}\n");
  EXPECT_EQ(port.error().field_path, "proxies[0].port");
}

TEST(RemoteModel, MergesSelectionsAndDigest) {
  // G takes its type and members only from the merged anchor, H writes its own, and of the two
  // rule providers only "ads" is named by a rule.
  std::string text =
      "base: &b {type: select, proxies: [p1, p2]}\n"
      "proxies:\n  - {name: p1}\n  - {name: p2}\n"
      "proxy-groups:\n  - {name: G, <<: *b}\n  - {name: H, type: url-test, proxies: [p1], isVisible: false}\n"
      "rule-providers:\n  ads: {behavior: domain, url: 'https://r.test/ads', type: http}\n  unused: {behavior: ipcidr}\n"
      "rules:\n  - RULE-SET,ads,REJECT\n  - MATCH,G\n";
  auto model = read(text);
  // Stops the test on failure, since the lines below dereference the model.
  ASSERT_TRUE(model.ok()) << model.error().message;
  EXPECT_EQ(model->groups[0].type, "select");
  EXPECT_EQ(model->groups[0].members, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(model->groups[1].visible);
  // With no earlier choice given, a select group starts at its first member, here p1 of [p1, p2].
  EXPECT_EQ(model->selections.at("G"), "p1");
  EXPECT_EQ(model->final_target, "G");
  // "unused" is read but then dropped, because no rule refers to it.
  ASSERT_EQ(model->rule_providers.size(), 1u);
  EXPECT_EQ(model->rule_providers[0].name, "ads");
  EXPECT_EQ(model->digest, vx::sha256_hex(text));
  // The digest covers the raw text, so even an added comment that leaves the parsed document the
  // same changes it.
  EXPECT_NE(read(text + "# comment\n")->digest, model->digest);

  // A choice that is a member of the group replaces the default: p2 instead of p1.
  Json chosen = {{"G", "p2"}};
  EXPECT_EQ(read(text, &chosen)->selections.at("G"), "p2");
  Json number = {{"G", 3}};
  EXPECT_EQ(model_error(text, &number), "1 Remote selections must map groups to members");
  // p1 is a member of H, yet the choice is refused because H is a url-test group and only select
  // groups take one.
  Json not_select = {{"H", "p1"}};
  EXPECT_EQ(model_error(text, &not_select), "8 Remote selection is not a member of a select group");
}

// A merge adds only keys the mapping lacks, whatever their kind; keys other
// than plain strings compare one by one, so their number is bounded.
TEST(RemoteModel, MergeKeepsPresentKeysAndIsBounded) {
  // The mapping's own a=1 and 1=x win over both merged mappings. The first of these adds b=3 and
  // 2=z; the second finds b already there and adds only c=5. New keys follow the present ones in
  // that order.
  auto document = parse_remote_yaml("m: {a: 1, 1: x, <<: [{a: 2, b: 3, 1: y, 2: z}, {b: 4, c: 5}]}\n");
  ASSERT_TRUE(document.ok()) << document.error().message;
  std::string merged;
  for (const auto& [key, value] : document->find("m")->pairs()) {
    // Integer keys and values are printed as numbers, so the key 1 shows up beside the string keys
    // in the joined text.
    merged += (key.is_string() ? key.text() : std::to_string(key.as_unsigned())) + "=" +
              (value.is_string() ? value.text() : std::to_string(value.as_unsigned())) + " ";
  }
  EXPECT_EQ(merged, "a=1 1=x b=3 2=z c=5 ");

  // Own keys 0 to 4199 and merged keys 4200 to 8399 never match, so comparing them pair by pair
  // would take at least 4200 × 4200 = 17,640,000 steps. The merge is refused with the same error
  // as a malformed one.
  std::string many = "m: {";
  for (int i = 0; i < 4200; ++i) many += std::to_string(i) + ": 0, ";
  many += "<<: {";
  for (int i = 4200; i < 8400; ++i) many += std::to_string(i) + ": 0, ";
  many += "}}\n";
  EXPECT_EQ(model_error(many), "1 Invalid remote YAML merge");
}

// Compiles the rules of a text against four known outbounds. A parse failure gets the prefix
// "document: " to tell it from a rule error. The references come from an ordered set, so they
// print sorted and without repeats whatever their order in the document. Top-level keys aren't
// normalised here.
std::string rules_error(std::string_view text, std::vector<RemoteRuleProvider> providers = {}) {
  auto document = parse_remote_yaml(text);
  if (!document.ok()) return "document: " + document.error().message;
  auto r = compile_rules_section(document.value(), {"DIRECT", "REJECT", "GLOBAL", "Proxy"}, providers);
  if (!r.ok()) return r.error().message;
  std::string out = "target=" + r->final_target.value_or("none") + " refs=";
  for (const auto& name : r->referenced_providers) out += name + ";";
  return out;
}

// A refresh interval is a count of seconds with no bound: one past 64 bits
// waits longer than any other and counts at the largest.
TEST(RemoteRules, ProviderIntervalPastSixtyFourBitsCountsAtTheLargest) {
  // 18446744073709551615 is the largest 64-bit value and is kept; one more, written in decimal or
  // as hex 1 with sixteen zeros, is held at that value. A negative number and a quoted '60' both
  // give 0 and not an error.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"3600", 3600},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 18446744073709551615u},
      {"0x10000000000000000", 18446744073709551615u},
      {"-18446744073709551616", 0},
      {"'60'", 0},
  };
  for (const auto& [interval, want] : cases) {
    auto document = parse_remote_yaml(std::string("rule-providers: {p: {behavior: domain, interval: ") + interval + "}}\n");
    ASSERT_TRUE(document.ok()) << interval;
    auto providers = read_remote_rule_providers(document.value());
    ASSERT_TRUE(providers.ok()) << interval;
    // The size must be settled before `front()` is used.
    ASSERT_EQ(providers.value().size(), 1u);
    EXPECT_EQ(providers.value().front().interval, want) << interval;
  }
}

TEST(RemoteRules, CompileAndReferences) {
  // Only name and behavior are set, as these decide whether a reference resolves and fits its
  // place; for example "cn" (ipcidr) is refused in the DNS policy and "lan" (domain) in a
  // destination address list.
  std::vector<RemoteRuleProvider> providers = {{"ads", "domain"}, {"lan", "domain"}, {"geo", "classical"},
                                               {"cn", "ipcidr"},  {"a", "classical"}, {"b", "classical"}};
  // A rule line of `type` whose conditions nest `levels` deep, "(RULE-SET,a)" the deepest.
  auto nested = [](std::string_view type, std::size_t levels, std::string_view target) {
    // AND takes a parenthesised list of conditions, so it needs one more pair of brackets than
    // SUB-RULE, which takes a single condition.
    const bool logical = type == "AND";
    std::string open = std::string(type) + (logical ? ",(" : ",");
    std::string close = logical ? ")" : "";
    // Counting starts at 1 because the outer rule is the first level. With "AND", 2 levels and
    // DIRECT, the line is AND,((AND,((RULE-SET,a)))),DIRECT; with "SUB-RULE" and t it is
    // SUB-RULE,(AND,((RULE-SET,a))),t.
    for (std::size_t i = 1; i < levels; ++i) open += "(AND,(", close = "))" + close;
    // The empty table t gives the SUB-RULE lines a target that exists, so that depth alone decides
    // the outcome; the AND lines don't use it.
    return "rules: ['" + open + "(RULE-SET,a)" + close + "," + std::string(target) + "']\nsub-rules: {t: []}\n";
  };
  // Depth 1024 is accepted and 1025 refused for both rule types. A final target of "none" doesn't
  // mean that no MATCH line was found: a first MATCH to DIRECT or PASS-RULE also gives it, and a
  // later MATCH,Proxy doesn't change that. References are collected from the DNS policy and the
  // sniffer lists as well as from rules.
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {"a: 1\n", "target=none refs="},
      {"rules: {}\n", "Remote YAML rules must be a sequence"},
      {"rules: ~\n", "Remote YAML rules must be a sequence"},
      {"sub-rules: ~\n", "sub-rules: expected a mapping"},
      {"sub-rules: {t: x}\n", "sub-rules[\"t\"]: expected a sequence"},
      {"rules: ['DOMAIN,a,DIRECT', 'MATCH,Proxy']\n", "target=Proxy refs="},
      {"rules: ['MATCH,PASS-RULE']\n", "target=none refs="},
      {"rules: ['MATCH,DIRECT', 'MATCH,Proxy']\n", "target=none refs="},
      {"rules: ['DOMAIN,example.test,NoSuchGroup']\n", "rules[0]: remote rule references a missing outbound"},
      {"rules: ['DOMAIN,example.test,PASS-RULE']\n", "target=none refs="},
      {"rules: ['SUB-RULE,(NETWORK,udp),t1']\nsub-rules: {' t1 ': ['MATCH,DIRECT']}\n", "target=none refs="},
      {"rules: ['SUB-RULE,(NETWORK,udp),t2']\nsub-rules: {' t1 ': []}\n",
       "rules[0]: remote rule references a missing sub-rule table"},
      {"rules: ['RULE-SET,nope,REJECT']\n", "rules[0]: missing rule provider \"nope\""},
      {"rules: ['RULE-SET,ads,REJECT']\n", "target=none refs=ads;"},
      {"rules: ['AND,((RULE-SET,a),(RULE-SET,b)),DIRECT']\n", "target=none refs=a;b;"},
      {nested("AND", 1024, "DIRECT"), "target=none refs=a;"},
      {nested("AND", 1025, "DIRECT"), "rules[0]: invalid rule"},
      {nested("SUB-RULE", 1024, "t"), "target=none refs=a;"},
      {nested("SUB-RULE", 1025, "t"), "rules[0]: invalid rule"},
      {"dns: {nameserver-policy: {'rule-set:geo,lan': x, 'RULE-SET:ads': y, other: z}}\n", "target=none refs=ads;geo;lan;"},
      {"dns: {nameserver-policy: {'rule-set:geo,': x}}\n", "dns.nameserver-policy: empty rule provider name"},
      {"dns: {nameserver-policy: {'rule-set:cn': x}}\n",
       "dns.nameserver-policy: incompatible behavior for rule provider \"cn\""},
      {"sniffer: {skip-dst-address: ['rule-set:lan']}\n",
       "sniffer.skip-dst-address[0]: incompatible behavior for rule provider \"lan\""},
      {"sniffer: {force-domain: ['rule-set:ads:extra', '+.x.test']}\n", "target=none refs=ads;"},
      {"sniffer: [1]\n", "Remote configuration is not supported"},
      {"rules: [5]\n", "rules[0]: invalid rule"},
      {"rules: ['DOMAIN,example.test']\n", "rules[0]: invalid rule"},
      {"rules: ['DST-PORT,99999,DIRECT']\n", "rules[0]: invalid rule"},
      {"rules: ['IN-PORT,80,443,DIRECT']\n", "target=none refs="},
      {"rules: ['GEOSITE,cn@ads,x,DIRECT,no-resolve']\n", "rules[0]: invalid rule"},
      {"sub-rules: {\"a\\\"b\": [5]}\n", "sub-rules[\"a\\\"b\"][0]: invalid rule"},
      // Control characters of the C0 and C1 ranges are escaped in a quoted name.
      {"sub-rules: {\"a\\tb\\u0085c\\u009f\\u00a0d\": x}\n", "sub-rules[\"a\\tb\\u{85}c\\u{9f}\xC2\xA0" "d\"]: expected a sequence"},
      {"rules: [\"RULE-SET,x\\u0080,DIRECT\"]\n", "rules[0]: missing rule provider \"x\\u{80}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_error(c.text, providers), c.out) << c.text;
}

TEST(RemoteEdits, KeysRulesModesPathsAndFieldErrors) {
  auto doc = parse_remote_yaml("a: 1\nb: 2\nc: 3\n").value();
  remove_top_level_key(doc, "a");
  // Removal doesn't keep the order: the last pair fills the gap, so a, b, c becomes c, b.
  EXPECT_EQ(doc.pairs()[0].first.text(), "c");
  // Setting a present key replaces the value in its slot, so b stays at index 1, while the new key
  // d is appended at index 2.
  set_top_level_key(doc, "b", yaml::YamlValue::string("x"));
  set_top_level_key(doc, "d", yaml::YamlValue::boolean(true));
  EXPECT_EQ(doc.pairs()[1].second.text(), "x");
  EXPECT_EQ(doc.pairs()[2].first.text(), "d");

  // Every line that begins with exactly "MATCH," goes, not just the first. "MATCHX" lacks the
  // comma and "match,DIRECT" differs in case, so both stay.
  std::vector<std::string> rules = {"DOMAIN,a,X", "MATCH,DIRECT", "MATCH,PROXY", "MATCHX", "match,DIRECT"};
  drop_match_rules(rules);
  EXPECT_EQ(rules, (std::vector<std::string>{"DOMAIN,a,X", "MATCHX", "match,DIRECT"}));
  // Global mode is the integer 1 or the exact text "global"; a floating 1.0 and other letter cases
  // don't count.
  EXPECT_TRUE(is_global_mode_value(yaml::YamlValue::unsigned_int(1)));
  EXPECT_TRUE(is_global_mode_value(yaml::YamlValue::string("global")));
  EXPECT_FALSE(is_global_mode_value(yaml::YamlValue::floating(1.0)));
  EXPECT_FALSE(is_global_mode_value(yaml::YamlValue::string("Global")));

  // One character before the colon counts as a drive, even when it takes several bytes in UTF-8.
  // Accepted paths come back unchanged, with repeated slashes kept.
  for (std::string accepted : {"C:\\data\\rules.acl", "/etc/x", "//a//b", "\u00e9:/data/x", "\U0001F600:\\x"}) {
    EXPECT_EQ(absolute_path_without_dot_segments(accepted), accepted);
  }
  // Refused are relative and empty paths, "." or ".." segments behind either kind of slash, and a
  // drive part of two characters.
  for (std::string refused : {"data/x", "", "/a/../b", "C:\\a\\.\\b", "\u00e9a:/x"}) {
    EXPECT_FALSE(absolute_path_without_dot_segments(refused).has_value()) << refused;
  }

  // An unsupported "type" has its own kind, 2, and carries a path.
  auto type = outcome_of(outbound_field_error(0, "type", "unsupported"));
  EXPECT_EQ(type.kind, 2);
  EXPECT_EQ(type.message, "proxies[0].type: unsupported");
  EXPECT_EQ(type.path, "proxies[0].type");
  // "alpn" isn't a field that can be referred to by position, so its error falls to kind 4 without
  // a path; "Type" gets the same kind because names are matched by case.
  auto alpn = outcome_of(outbound_field_error(5, "alpn", "unsupported"));
  EXPECT_EQ(alpn.kind, 4);
  EXPECT_FALSE(alpn.path.has_value());
  EXPECT_EQ(outcome_of(outbound_field_error(1, "Type", "unsupported")).kind, 4);
  EXPECT_EQ(outcome_of(outbound_field_error(2, "server", "invalid_type")).path, "proxies[2].server");
  // A position of 2^32 is too large for a field path, so none is attached.
  EXPECT_FALSE(outcome_of(outbound_field_error(1ULL << 32, "server", "invalid_type")).path.has_value());
  // A single leading plus and leading zeros are read as part of a decimal number. Trailing
  // letters, a minus, a lone plus, empty text and 2^64, one past the largest value, give no
  // reference.
  EXPECT_EQ(parse_outbound_field_reference("+12", "port")->first, 12u);
  EXPECT_EQ(parse_outbound_field_reference("0012", "port")->first, 12u);
  for (std::string bad : {"12a", "-1", "+", "", "18446744073709551616"}) {
    EXPECT_FALSE(parse_outbound_field_reference(bad, "port").has_value()) << bad;
  }
  EXPECT_FALSE(parse_outbound_field_reference("1", "alpn").has_value());
}

}  // namespace
}  // namespace vx::compiler
