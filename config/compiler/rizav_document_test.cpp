/*
 * Drives the compile with small JSON documents and checks either the exact refusal message or the
 * YAML that comes out. The refusal tests keep tables of cases: one swaps a single section of a
 * good base document, the other splices request text so that very long integers arrive with their
 * digits intact. The remaining tests compile a full document and load the YAML with a second
 * parser, so quoting, trimming and member order are judged by what a reader gets back. Messages
 * are compared whole, so rewording one in the compiler means changing its case here.
 */
#include <gtest/gtest.h>

#include "config/compiler/compiler.h"
#include "config/compiler/test_python.h"

namespace vx::compiler {
namespace {

// The smallest document these tests build on: one proxy named "a" and one catch-all rule to
// DIRECT. It has to compile by itself, because a case expects a message about the one section it
// replaces; a fault here would surface in unrelated cases. Cases also refer to the proxy by its
// name, as in "MATCH,a", so renaming it breaks them.
Json base_document() {
  return Json::parse(R"({"proxies":[{"name":"a","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm","password":"p"}],
                        "rules":["MATCH,DIRECT"]})");
}

// Folds both outcomes into one string, so a table can hold "ok" beside the refusal texts. The
// document is the request's only member, which leaves no other input to cause a message.
std::string compile_message(const Json& document) {
  Json request = Json::object();
  request["rizavDocument"] = document;
  auto result = compile_configuration(request);
  return result.ok() ? "ok" : result.error().message;
}

// Replaces a whole section, or adds it where the base has none; nothing is merged. The value is
// JSON text, so a string needs its own quotes: "\"rule\"" gives the string rule, while "{}" gives
// an empty object. Replacing "rules" therefore drops the base's MATCH line as well.
Json with(const char* member, const char* value) {
  Json document = base_document();
  document[member] = Json::parse(value);
  return document;
}

// Many cases also pin which check answers first. A tun of {"stack":"x"} lacks the three booleans
// too, yet the unknown field is what gets reported; proxies of [{},3] is refused for entry 1 being
// no object, not for entry 0 being empty. Indexes in messages count from zero. Letter case matters
// unevenly: "geoip" is accepted as a rule type, but "direct" is not the outbound DIRECT, and
// NO-RESOLVE is not the option no-resolve.
TEST(RizavDocument, SectionChecks) {
  struct Case {
    Json document;
    // The full expected text, or "ok" for a document that must compile.
    std::string message;
  } cases[] = {
      {with("mode", R"("rule")"), "rizavDocument contains an unsupported field: mode"},
      {with("ipv6", R"("true")"), "rizavDocument.ipv6 must be a boolean"},
      {with("tun", "{}"), "rizavDocument.tun requires enable, routeAll and dnsHijack booleans"},
      {with("tun", R"({"enable":true,"routeAll":true})"), "rizavDocument.tun requires enable, routeAll and dnsHijack booleans"},
      {with("tun", R"({"stack":"x"})"), "rizavDocument.tun contains an unsupported field: stack"},
      {with("tun", "[]"), "Invalid rizavDocument.tun"},
      {with("dns", "{}"), "rizavDocument.dns requires a non-empty nameserver array"},
      {with("dns", R"({"nameserver":["  "]})"), "rizavDocument.dns requires a non-empty nameserver array"},
      {with("dns", R"({"nameserver":["a"],"enhancedMode":"FAKE-IP"})"),
       "rizavDocument.dns.enhancedMode must be normal, fake-ip or redir-host"},
      {with("dns", R"({"nameserver":["a"],"enhancedMode":"redir-host","fakeIpRange":"1"})"),
       "rizavDocument.dns.fakeIpRange requires enhancedMode fake-ip"},
      {with("dns", R"({"nameserver":["a"],"nameserverPolicy":{"  ":"x"}})"),
       "rizavDocument.dns.nameserverPolicy domain must be a non-empty single-line string"},
      {with("dns", R"({"nameserver":["a"],"nameserverPolicy":{"a":[]}})"),
       "rizavDocument.dns.nameserverPolicy must map domains to non-empty strings or string arrays"},
      {with("dns", R"({"nameserver":["a"],"nameserverPolicy":{}})"), "rizavDocument.dns.nameserverPolicy must not be empty"},
      {with("ruleProviders", "[]"), "Invalid rizavDocument.ruleProviders"},
      {with("ruleProviders", "{}"), "rizavDocument.ruleProviders must not be empty"},
      {with("ruleProviders", R"({"p":null})"), "Invalid rizavDocument rule-providers"},
      {with("ruleProviders", R"({"p":{"proxy":"x"}})"), "rizavDocument rule-providers[p] contains an unsupported field: proxy"},
      {with("ruleProviders", R"({"p":{"type":"HTTP"}})"), "rizavDocument rule-providers[p] type must be file or http"},
      {with("ruleProviders", R"({"p":{"type":"file","behavior":"domain","format":"yaml","interval":1}})"),
       "rizavDocument rule-providers[p] file providers support path only"},
      {with("ruleProviders", R"({"p":{"type":"http","behavior":"domain","format":"yaml","url":5}})"),
       "rizavDocument rule-providers[p] requires an http or https url"},
      {with("ruleProviders", R"({"p":{"type":"http","behavior":"domain","format":"yaml","url":"ftp://x/a"}})"),
       "rizavDocument rule-providers[p] url must be an http or https URL"},
      {with("ruleProviders", R"({"p":{"type":"http","behavior":"domain","format":"yaml","url":"https://x/a","interval":1.5}})"),
       "rizavDocument rule-providers[p] interval must be a positive integer"},
      {with("proxies", "[]"), "rizavDocument requires a non-empty proxies array"},
      {with("proxies", "[{},3]"), "rizavDocument proxies[1] must be an object"},
      {with("proxyGroups", "{}"), "rizavDocument proxy-groups must be a non-empty array"},
      {with("proxyGroups", R"(["x"])"), "Invalid rizavDocument proxy-groups[0]"},
      {with("proxyGroups", R"([{"name":"G","type":"select","proxies":["a"],"strategy":1}])"),
       "rizavDocument proxy-groups[0] contains an unsupported field: strategy"},
      {with("proxyGroups", R"([{"name":"G","type":"Select","proxies":["a"]}])"),
       "rizavDocument proxy-groups[0] type must be select, url-test, fallback, load-balance, relay or smart"},
      {with("proxyGroups", R"([{"name":"G","type":"url-test","proxies":["a"]}])"),
       "rizavDocument proxy-groups[0] requires a health check url"},
      {with("proxyGroups", R"([{"name":"G","type":"select","proxies":["a"],"interval":0}])"),
       "rizavDocument proxy-groups[0] interval must be a positive integer"},
      {with("proxyGroups", R"([{"name":"a","type":"select","proxies":["a"]}])"),
       "rizavDocument contains a duplicate outbound name: a"},
      {with("proxyGroups", R"([{"name":"G","type":"select","proxies":["DIRECT","direct"]}])"),
       "rizavDocument proxy-groups[0] references a missing outbound: direct"},
      // The group check takes "tolerance" on every kind; the compiled
      // document's check knows it on url-test groups only.
      {with("proxyGroups", R"([{"name":"G","type":"url-test","proxies":["a"],"url":"https://t.example/","tolerance":50}])"),
       "ok"},
      {with("proxyGroups", R"([{"name":"G","type":"fallback","proxies":["a"],"url":"https://t.example/","tolerance":50}])"),
       "rizavDocument contains an unsupported field: proxy-groups[0].tolerance"},
      {with("proxyGroups", R"([{"name":"G","type":"select","proxies":["a"],"tolerance":0}])"),
       "rizavDocument contains an unsupported field: proxy-groups[0].tolerance"},
      {with("rules", R"("MATCH,DIRECT")"), "rizavDocument requires a non-empty rules array"},
      {with("rules", R"(["MATCH,DIRECT"," "])"), "rizavDocument rule 1 must be a non-empty single-line string"},
      // Names and domains are one line once trimmed; they are kept as written.
      {with("ruleProviders", R"({"p\n":{"type":"file","path":"/r/p.yaml","behavior":"domain","format":"yaml"}})"), "ok"},
      {with("ruleProviders", R"({"p\nq":{"type":"file","path":"/r/p.yaml","behavior":"domain","format":"yaml"}})"),
       "rizavDocument rule-providers[p\nq] name must be a non-empty single-line string"},
      {with("dns", R"({"nameserver":["a"],"nameserverPolicy":{"a.com\n":"x"}})"), "ok"},
      {with("dns", R"({"nameserver":["a"],"nameserverPolicy":{"a\r.com":"x"}})"),
       "rizavDocument.dns.nameserverPolicy domain must be a non-empty single-line string"},
      {with("rules", R"(["foo,x"])"), "rizavDocument rule 0 uses an unsupported rule type: FOO"},
      {with("rules", R"(["MATCH"])"), "rizavDocument rule 0 is not a valid Rizav rule line"},
      {with("rules", R"(["GEOIP,cn,DIRECT,NO-RESOLVE"])"), "rizavDocument rule 0 is not a valid Rizav rule line"},
      {with("rules", R"(["DOMAIN,x,Nope"])"), "rizavDocument rule 0 references a missing outbound: Nope"},
      {with("rules", R"(["RULE-SET,p,DIRECT"])"), "rizavDocument rule 0 references a missing rule-provider: p"},
      {with("rules", R"(["geoip,cn,GLOBAL,no-resolve,interface=eth0","AND,((DOMAIN,a),(NETWORK,udp)),a","MATCH,a"])"),
       "ok"},
      // The document rule checks pass an option the core refuses on MATCH;
      // the compile does not hand such a document out.
      {with("rules", R"(["MATCH,a,no-resolve"])"), "Compiled configuration: rules[0]: invalid rule"},
  };
  // The document is printed with a failure, since the cases carry no names and the loop goes on
  // after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(compile_message(c.document), c.message) << c.document.dump();
}

// The request's integers past 64 bits are integers in the text: the proxies
// import judges the integer the request named ("invalid_value"), not a
// floating point that stood for it, and the group and provider checks take
// one by its form, leaving its range to the configuration checks.
TEST(RizavDocument, IntegersPastSixtyFourBitsKeepTheirDigits) {
  // One above the largest unsigned 64-bit value, 18446744073709551615, which appears below as the
  // last alterId still accepted.
  const std::string big = "18446744073709551616";
  // A one followed by 400 zeros is beyond the range of a double as well (about 1.8e308), so it
  // cannot even be held approximately as a floating point number.
  const std::string huge = "1" + std::string(400, '0');
  const std::string proxy = R"({"name":"a","type":"ss","server":"s","port":1,"cipher":"aes-128-gcm","password":"p"})";
  // Left open on purpose: it ends in a comma, and each case appends an alterId member and the
  // closing brace.
  const std::string vmess =
      R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","cipher":"auto",)";
  // Joined as text, because building the request from Json values could lose the digits under
  // test. `more` goes inside rizavDocument after the rules, so it is either empty or begins with a
  // comma; the final "}}" closes the document and then the request.
  auto request = [&](const std::string& proxies, const std::string& more) {
    return R"({"rizavDocument":{"proxies":[)" + proxies + R"(],"rules":["MATCH,a"])" + more + "}}";
  };
  // `interval` is pasted in unquoted, so "-" + big and big + ".0" reach the parser as number
  // literals. The closing "}}" ends provider r and the ruleProviders object.
  auto provider = [&](const std::string& interval) {
    return request(proxy, R"(,"ruleProviders":{"r":{"type":"http","url":"https://r.example/a","behavior":"domain",)"
                          R"("format":"yaml","interval":)" + interval + "}}");
  };
  // Takes complete members as text, such as "interval":5, and puts them last in a url-test group.
  // That kind is used because it accepts tolerance in the compiled document too, so the number is
  // the only thing left to refuse.
  auto group = [&](const std::string& members) {
    return request(proxy, R"(,"proxyGroups":[{"name":"g","type":"url-test","proxies":["a"],"url":"https://t.example/",)" +
                              members + "}]");
  };
  // The expected messages show where form ends and range begins. A plain 18446744073709551616
  // passes as a positive integer and is refused later with the general "is not supported"; the
  // same digits with a minus sign fail the sign check, and with ".0" they are no integer at all,
  // so both get the field's own message.
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {request(vmess + R"("alterId":)" + big + "}", ""), "proxies[0]: invalid_value"},
      {request(vmess + R"("alterId":-)" + big + "}", ""), "proxies[0]: invalid_value"},
      {request(vmess + R"("alterId":)" + huge + "}", ""), "proxies[0]: invalid_value"},
      {request(vmess + R"("alterId":18446744073709551615})", ""), "ok"},
      {provider(big), "rizavDocument is not supported"},
      {provider(huge), "rizavDocument is not supported"},
      {provider("-" + big), "rizavDocument rule-providers[r] interval must be a positive integer"},
      {provider(big + ".0"), "rizavDocument rule-providers[r] interval must be a positive integer"},
      {group(R"("interval":)" + big), "rizavDocument is not supported"},
      {group(R"("tolerance":)" + big), "rizavDocument is not supported"},
      {group(R"("tolerance":-)" + big), "rizavDocument proxy-groups[0] tolerance must be a non-negative integer"},
      {group(R"("interval":-)" + big), "rizavDocument proxy-groups[0] interval must be a positive integer"},
  };
  for (const Case& c : cases) {
    // This entry point takes the request as text, which is what lets the digits through;
    // compile_message would need a Json value first.
    auto answer = compile_vpn_configuration(c.request);
    EXPECT_EQ(answer.ok() ? "ok" : answer.error().message, c.message) << c.request;
  }
}

// Inputs are given with stray spaces, shuffled members and characters special to YAML, so that one
// compile shows what is trimmed, what is reordered and what is quoted.
TEST(RizavDocument, TextReadBackByPython) {
  Json document = base_document();
  document["ipv6"] = true;
  document["dns"] = Json::parse(
      R"({"nameserver":[" 1.1.1.1 "],"enhancedMode":"fake-ip","fakeIpRange":"198.18.0.1/16",
          "nameserverPolicy":{" geosite:cn ":"223.5.5.5","it's:x":["a","b"]}})");
  // "#ads" would start a comment if written bare, while "plain" needs no quotes. The first
  // provider's members are out of order and the second's path is padded; the output is expected in
  // a fixed order with the path trimmed.
  document["ruleProviders"] = Json::parse(
      R"({"#ads":{"format":"yaml","type":"http","url":"https://r.example/a","interval":86400,"behavior":"domain"},
          "plain":{"type":"file","path":"  /rules/p.yaml ","behavior":"ipcidr","format":"text"}})");
  // A line break and a colon followed by a space would each change the meaning of an unquoted YAML
  // value.
  document["proxies"][0]["password"] = "line1\nline2: x";
  // The group is named " G " and the last rule says "G", so the document compiles only if names
  // are trimmed before references are looked up.
  document["proxyGroups"] = Json::parse(R"([{"name":" G ","type":"select","proxies":[" a ","DIRECT"]}])");
  document["rules"] = Json::parse(R"(["RULE-SET,#ads,REJECT","MATCH,G"])");
  Json request = Json::object();
  request["rizavDocument"] = document;
  auto answer = compile_vpn_configuration(request.dump());
  // Stops the test here, as the lines below read a value that a failed answer does not have.
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  Json parsed = Json::parse(answer.value());
  // Collecting the keys proves that yaml is the answer's only member; reading parsed["yaml"] alone
  // would not notice extra ones.
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, std::vector<std::string>{"yaml"});
  std::string yaml = parsed["yaml"];
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test. The document sets ipv6 alone; the mode and log-level lines come from the compile.
  EXPECT_EQ(yaml.rfind("mode: rule\nlog-level: info\nipv6: true\n", 0), 0u) << yaml;
  EXPECT_EQ(yaml.find('\r'), std::string::npos);
  EXPECT_EQ(yaml.back(), '\n');
  // Inside single quotes YAML writes a quote by doubling it, so the key it's:x appears as
  // 'it''s:x'.
  EXPECT_NE(yaml.find("'#ads':"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("'it''s:x':"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  plain:"), std::string::npos) << yaml;

  Json read = peer::python_yaml_load(yaml);
  EXPECT_EQ(read["dns"].dump(),
            R"({"enable":true,"ipv6":true,"enhanced-mode":"fake-ip","fake-ip-range":"198.18.0.1/16","nameserver":["1.1.1.1"],)"
            R"("nameserver-policy":{" geosite:cn ":"223.5.5.5","it's:x":["a","b"]}})");
  EXPECT_EQ(read["rule-providers"].dump(),
            R"({"#ads":{"type":"http","url":"https://r.example/a","interval":86400,"behavior":"domain","format":"yaml"},)"
            R"("plain":{"type":"file","path":"/rules/p.yaml","behavior":"ipcidr","format":"text"}})");
  EXPECT_EQ(read["proxies"][0]["password"], "line1\nline2: x");

  // A key the core does not know is written faithfully, then refused by the
  // configuration checks with its path.
  document["proxies"][0]["odd:key"] = "yes";
  EXPECT_EQ(compile_message(document), "rizavDocument contains an unsupported field: proxies[0].odd:key");
  // `read` still holds the first compile, so the odd key added to the document above has no effect
  // on these two checks.
  EXPECT_EQ(read["proxy-groups"].dump(), R"([{"name":"G","type":"select","proxies":["a","DIRECT"]}])");
  EXPECT_EQ(read["rules"].dump(), R"(["RULE-SET,#ads,REJECT","MATCH,G"])");
}

// Text beyond the Basic Multilingual Plane (flags, emoji) is written as UTF-8
// and reads back unchanged; only controls YAML cannot carry plainly are escaped.
TEST(RizavDocument, TextBeyondTheBasicPlaneReadsBack) {
  Json document = Json::parse(R"({
      "proxies":[{"name":"🇭🇰 Hong Kong 01","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm",
                  "password":"p🚀\u0085\u2028\t\u007f\ufeffq"},
                 {"name":"a🚀","type":"ss","server":"h","port":2,"cipher":"aes-128-gcm","password":"p"}],
      "proxyGroups":[{"name":"[VIP] 🚀 fast","type":"select","proxies":["🇭🇰 Hong Kong 01","a🚀"]}],
      "ruleProviders":{"😀:set":{"type":"file","path":"/r/😀.yaml","behavior":"domain","format":"yaml"}},
      "rules":["RULE-SET,😀:set,[VIP] 🚀 fast","DOMAIN,x.example,[VIP] 🚀 fast","MATCH,a🚀"]})");
  Json request = Json::object();
  request["rizavDocument"] = document;
  auto answer = compile_configuration(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  // A reference into `answer`, which must stay alive as long as the text is used.
  const std::string& yaml = answer.value().yaml;
  EXPECT_NE(yaml.find("\"[VIP] 🚀 fast\""), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("\\ud83"), std::string::npos) << yaml;

  Json read = peer::python_yaml_load(yaml);
  EXPECT_EQ(read["proxies"][0]["name"], "🇭🇰 Hong Kong 01");
  // Compared with the parsed input instead of a literal, so the decoded control characters are
  // matched exactly.
  EXPECT_EQ(read["proxies"][0]["password"], document["proxies"][0]["password"]);
  EXPECT_EQ(read["proxy-groups"][0]["name"], "[VIP] 🚀 fast");
  EXPECT_EQ(read["proxy-groups"][0]["proxies"], document["proxyGroups"][0]["proxies"]);
  EXPECT_EQ(read["rule-providers"].begin().key(), "😀:set");
  EXPECT_EQ(read["rule-providers"]["😀:set"]["path"], "/r/😀.yaml");
  EXPECT_EQ(read["rules"], document["rules"]);
}

}  // namespace
}  // namespace vx::compiler
