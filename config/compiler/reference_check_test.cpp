// Every source, with every writer option set, compiles to a document whose
// names resolve: the reference check passes, python3-yaml reads it, and the
// stand-in desktop service, which runs the same check as the core would,
// accepts it. Documents that do not resolve are refused by both.

#include <gtest/gtest.h>

#include "config/compiler/compiler.h"
#include "config/compiler/reference_check.h"
#include "config/compiler/request_checks.h"
#include "config/compiler/section_writers.h"
#include "config/compiler/test_python.h"
#include "runtime/service_client.h"
#include "testing/stand_in_service/harness.h"

namespace vx::compiler {
namespace {

TEST(ReferenceCheck, RefusesWhatTheCoreWould) {
  const std::pair<std::string, std::string> rows[] = {
      {"mode: rule\n", ""},
      {"proxies: [{name: a}]\nproxy-groups: [{name: G, proxies: [a, DIRECT]}]\nrules: ['MATCH,G']\n", ""},
      {"- a\n", "Compiled configuration does not read: Remote YAML must be a mapping"},
      {"a: [\n", "Compiled configuration does not read: Invalid remote YAML document"},
      {"a: 1\na: 2\n", "Compiled configuration does not read: Invalid remote YAML document"},
      {"proxies: {}\n", "Compiled configuration has a proxies section that is not a list"},
      {"proxies: [{name: a}, {name: a}]\n", "Compiled configuration defines the name \"a\" twice"},
      {"proxies: [{name: a}]\nproxy-groups: [{name: a, proxies: [DIRECT]}]\n",
       "Compiled configuration defines the name \"a\" twice"},
      {"proxies: [{name: DIRECT}]\n", "Compiled configuration defines the name \"DIRECT\" twice"},
      {"proxies: [{server: s}]\n", "Compiled configuration has proxies[0] without a name"},
      {"listeners: [{name: l}, {name: l}]\n", "Compiled configuration defines the name \"l\" twice"},
      {"proxy-groups: [{name: G, proxies: [b]}]\n",
       "Compiled configuration: proxy group \"G\" names a missing member \"b\""},
      {"proxy-groups: [{name: G, proxies: DIRECT}]\n",
       "Compiled configuration: proxy group \"G\" has a proxies that is not a list"},
      {"proxy-groups: [{name: G, use: [p]}]\n",
       "Compiled configuration: proxy group \"G\" uses a missing proxy provider \"p\""},
      {"proxy-providers: {p: {type: file, path: p.yaml}}\nproxy-groups: [{name: G, use: [p]}]\n", ""},
      {"proxies: [{name: a, dialer-proxy: b}]\n",
       "Compiled configuration: proxy \"a\" dials through a missing outbound \"b\""},
      {"proxies: [{name: a, dialer-proxy: c}, {name: c}]\n", ""},
      {"rules: ['DOMAIN,a.example,PROXY']\n", "Compiled configuration: rules[0]: remote rule references a missing outbound"},
      {"rules: ['RULE-SET,ads,REJECT']\n", "Compiled configuration: rules[0]: missing rule provider \"ads\""},
      {"rule-providers: {ads: {type: file, behavior: domain, path: /r/ads.yaml}}\n"
       "rules: ['AND,((RULE-SET,ads),(NETWORK,udp)),REJECT']\n",
       ""},
      {"rules: ['SUB-RULE,(NETWORK,udp),t']\n",
       "Compiled configuration: rules[0]: remote rule references a missing sub-rule table"},
      {"rules: ['MATCH,DIRECT,no-resolve']\n", "Compiled configuration: rules[0]: invalid rule"},
      {"dns: {nameserver-policy: {'rule-set:geo': 1.1.1.1}}\n",
       "Compiled configuration: dns.nameserver-policy: missing rule provider \"geo\""},
  };
  for (const auto& [yaml, message] : rows) {
    auto status = check_document_references(yaml);
    EXPECT_EQ(status.ok() ? "" : status.error().message, message) << yaml;
  }
}

// A smart-routing rule of one region and its downloaded rule set.
Json smart_rule(std::string id, std::string outbound, std::string format, std::string behavior) {
  return Json{{"id", id},
              {"outbound", outbound},
              {"resource",
               {{"url", "https://rules.example/" + id},
                {"format", format},
                {"behavior", behavior},
                {"ruleCount", 10},
                {"sha256", std::string(64, 'a')},
                {"path", "/data/rules/" + id + "." + format},
                {"updatedAt", 1700000000}}}};
}

Json catalogue_nodes() {
  return Json::parse(R"([
    {"id": 2, "flag": "jp", "type": "ss", "server": "jp.example", "port": 8388, "cipher": "aes-128-gcm", "password": "p"},
    {"id": 1, "flag": "hk", "type": "trojan", "server": "hk.example", "port": 443, "password": "t", "sni": "hk.example"},
    {"id": "3", "flag": "HK", "type": "ss", "server": "hk2.example", "port": 8389, "cipher": "aes-128-gcm", "password": "q"}
  ])");
}

Json smart_rules() {
  return Json::array({smart_rule("streaming", "HK", "mrs", "domain"), smart_rule("ads", "reject", "yaml", "classical"),
                      smart_rule("lan", "direct", "text", "ipcidr"), smart_rule("rest", "default", "mrs", "ipcidr")});
}

// Every option of the writer, each set to a value that shows.
Json every_option() {
  return Json{{"smartModeFallback", "direct"},
              {"smartRoutingPolicy", "returnToChina"},
              {"blockQuic", true},
              {"blockDot", true},
              {"blockBt", true},
              {"directDomains", {"corp.example"}},
              {"blockedPorts", {25}},
              {"aclContent", "[proxy_all]\n[bypass_list]\nexample.cn\n[reject_list]\n||ads.example\n"},
              {"flowLogPath", "/var/log/vx/flow.log"},
              {"flowLogExpiresAtUnixMs", 1700000000000ULL},
              {"tcpPreOptimization", true},
              {"tunFd", 12},
              {"fakeIp", true},
              {"geositeRuleSetPath", "/data/geosite-cn.mrs"},
              {"systemProxy", true},
              {"systemProxyType", "mixed"},
              {"desktopProxyPorts", {{"http", 7890}, {"socks5", 7891}}},
              {"persistFakeIp", true}};
}

constexpr const char* kRemoteDocument = R"(proxies:
  - {name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}
  - {name: b, type: trojan, server: t.example, port: 443, password: p}
proxy-groups:
  - {name: G, type: select, proxies: [a, b]}
  - {name: H, type: url-test, proxies: [a], url: "http://e.example/x", interval: 300, isVisible: false}
rule-providers:
  ads: {type: http, behavior: domain, format: yaml, url: "https://r.example/ads.yaml", path: ./ads.yaml, interval: 86400}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,G
)";

TEST(CompiledSources, EverySourceGivesADocumentTheServiceAccepts) {
  Json node = Json::parse(R"({"type": "ss", "name": "n", "server": "198.51.100.1", "port": 8388, "cipher": "aes-128-gcm",
                              "password": "p", "id": 1})");
  Json remote = {{"content", kRemoteDocument}, {"selections", {{"G", "b"}}}, {"globalTarget", "G"}};
  const std::vector<std::pair<std::string, Json>> sources = {
      {"node", {{"node", node}}},
      {"yaml", {{"yaml", "proxies:\n  - {name: y, type: ss, server: y.example, port: 9, cipher: aes-128-gcm, password: z}\n"}}},
      {"configuration",
       Json::parse(R"({"configuration": {"proxies": [{"name": "a", "type": "ss", "server": "a.example", "port": 1,
                      "cipher": "aes-128-gcm", "password": "p"}, {"name": "b", "server": "b.example", "port": 2,
                      "password": "q"}], "proxyGroups": ["PROXY", "Streaming"], "rules": ["DOMAIN,x.example,Streaming",
                      "MATCH,PROXY"]}})")},
      {"plan", Json::parse(R"({"plan": {"schemaVersion": 1, "preferredNodeId": "n1", "candidateIds": ["n1", "n2"],
                      "candidates": [{"type": "ss", "server": "a.example", "port": 1, "password": "p"},
                                     {"type": "ss", "server": "b.example", "port": 2, "password": "q"}],
                      "policy": {"candidateLimit": 2, "preferSameRegion": true, "preferDistinctEntry": false,
                                 "runtimeStrategy": "failover",
                                 "healthCheck": {"url": "http://t.example/", "intervalMs": 120000, "timeoutMs": null},
                                 "failover": {"failThreshold": 3, "successThreshold": 2, "cooldownSec": 30}}}})")},
      {"smartRouting", {{"node", {{"id", 1}}}, {"smartRouting", {{"nodes", catalogue_nodes()}, {"rules", smart_rules()}}}}},
      {"localRules auto", {{"localRules", {{"nodes", catalogue_nodes()}, {"selection", {{"kind", "auto"}}},
                                           {"rules", smart_rules()}}}}},
      {"localRules region", {{"localRules", {{"nodes", catalogue_nodes()},
                                             {"selection", {{"kind", "region"}, {"region", " hk "}}},
                                             {"rules", smart_rules()}}}}},
      {"rizavDocument", Json::parse(R"({"rizavDocument": {"proxies": [{"name": "a", "type": "ss", "server": "h",
                      "port": 1, "cipher": "aes-128-gcm", "password": "p"}], "proxyGroups": [{"name": "PROXY",
                      "type": "select", "proxies": ["a"]}], "rules": ["MATCH,PROXY"]}})")},
      {"remoteYaml", {{"remoteYaml", remote}}},
      {"remoteYaml inspect", {{"remoteYaml", {{"content", kRemoteDocument}, {"inspectOnly", true}}}}},
  };

  auto service = vx::testing::StandInService::start();
  ASSERT_TRUE(service.ok()) << service.error().message;
  auto client = runtime::ServiceClient::create(service->socket_path().string());
  ASSERT_TRUE(client.ok());

  std::size_t compiled = 0;
  for (const auto& [label, source] : sources) {
    bool takes_options = label != "rizavDocument" && label != "remoteYaml inspect";
    for (Json mode : {Json("smart"), Json(1)}) {
      for (bool options : {false, true}) {
        if (options && !takes_options) continue;
        Json request = source;
        if (label != "rizavDocument") request["proxyMode"] = mode;
        if (options) {
          const Json all = every_option();
          for (const auto& item : all.items()) request[item.key()] = item.value();
        }
        std::string what = label + " " + mode.dump() + (options ? " with every option" : "");
        auto response = compile_configuration(request);
        ASSERT_TRUE(response.ok()) << what << ": " << response.error().message;
        auto checked = check_document_references(response->yaml);
        EXPECT_TRUE(checked.ok()) << what << ": " << checked.error().message << "\n" << response->yaml;
        Json doc = peer::python_yaml_load(response->yaml);
        EXPECT_TRUE(doc.is_object()) << what << "\n" << response->yaml;
        auto validated = runtime::accept_result<runtime::kResultValidated>(
            client->exchange(runtime::request::ValidateConfig{response->yaml}));
        EXPECT_TRUE(validated.ok()) << what << ": " << (validated.ok() ? "" : validated.error().message());
        ++compiled;
      }
    }
  }
  EXPECT_GT(compiled, 30u);
}

// In smart mode the local catalogue is written as proxies under the node proxy
// names that its groups and rule sets use.
TEST(CompiledSources, LocalRulesInSmartModeWriteTheCatalogue) {
  Json request = {{"localRules", {{"nodes", catalogue_nodes()}, {"selection", {{"kind", "auto"}}}, {"rules", smart_rules()}}},
                  {"geositeRuleSetPath", "/data/geosite-cn.mrs"}};
  auto response = compile_configuration(request);
  ASSERT_TRUE(response.ok()) << response.error().message;
  Json doc = peer::python_yaml_load(response->yaml);
  ASSERT_TRUE(doc.is_object()) << response->yaml;
  std::vector<std::string> names;
  for (const Json& proxy : doc["proxies"]) names.push_back(proxy["name"]);
  const std::vector<std::string> expected = {node_proxy_name("1"), node_proxy_name("2"), node_proxy_name("3")};
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(doc["proxies"][0].contains("id"));
  EXPECT_FALSE(doc["proxies"][0].contains("flag"));
  EXPECT_EQ(doc["proxies"][0]["type"], "trojan");

  const Json& groups = doc["proxy-groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "PROXY");
  EXPECT_EQ(groups[0]["type"], "url-test");
  EXPECT_EQ(groups[0]["proxies"], Json(expected));
  EXPECT_EQ(groups[1]["name"], "HK");
  EXPECT_EQ(groups[1]["proxies"], Json::array({node_proxy_name("1"), node_proxy_name("3"), "PROXY"}));

  const Json& providers = doc["rule-providers"];
  EXPECT_EQ(providers[smart_rule_set_name("streaming")],
            Json({{"type", "file"}, {"behavior", "domain"}, {"format", "mrs"}, {"path", "/data/rules/streaming.mrs"}}));
  EXPECT_EQ(providers["cn-geosite"]["path"], "/data/geosite-cn.mrs");
  std::vector<std::string> rules = doc["rules"].get<std::vector<std::string>>();
  for (const std::string& line :
       {"RULE-SET," + smart_rule_set_name("streaming") + ",HK", "RULE-SET," + smart_rule_set_name("ads") + ",REJECT",
        "RULE-SET," + smart_rule_set_name("lan") + ",DIRECT", "RULE-SET," + smart_rule_set_name("rest") + ",PROXY", std::string("RULE-SET,cn-geosite,DIRECT")}) {
    EXPECT_NE(std::find(rules.begin(), rules.end(), line), rules.end()) << line;
  }
  EXPECT_EQ(rules.back(), "MATCH,PROXY");

  // Global mode writes the same proxies, with the catalogue's marks left out too.
  request["proxyMode"] = "global";
  auto global = compile_configuration(request);
  ASSERT_TRUE(global.ok()) << global.error().message;
  Json global_doc = peer::python_yaml_load(global->yaml);
  EXPECT_EQ(global_doc["proxies"][0]["name"], node_proxy_name("1"));
  EXPECT_FALSE(global_doc["proxies"][0].contains("id"));
  EXPECT_FALSE(global_doc["proxies"][0].contains("flag"));
  EXPECT_EQ(global_doc["rules"].back(), "MATCH,PROXY");
  request.erase("proxyMode");

  // A region selection keeps only that region's lines in "PROXY".
  request["localRules"]["selection"] = {{"kind", "region"}, {"region", "jp"}};
  auto region = compile_configuration(request);
  ASSERT_TRUE(region.ok()) << region.error().message;
  Json region_doc = peer::python_yaml_load(region->yaml);
  EXPECT_EQ(region_doc["proxy-groups"][0]["type"], "fallback");
  EXPECT_EQ(region_doc["proxy-groups"][0]["proxies"], Json::array({node_proxy_name("2")}));
}

TEST(StandInService, RefusesADanglingReference) {
  auto service = vx::testing::StandInService::start();
  ASSERT_TRUE(service.ok()) << service.error().message;
  auto client = runtime::ServiceClient::create(service->socket_path().string());
  ASSERT_TRUE(client.ok());
  const std::string yaml = "proxies: [{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}]\n"
                           "proxy-groups: [{name: PROXY, type: select, proxies: [a, b]}]\n";
  auto validated =
      runtime::accept_result<runtime::kResultValidated>(client->exchange(runtime::request::ValidateConfig{yaml}));
  ASSERT_FALSE(validated.ok());
  EXPECT_NE(validated.error().message().find("proxy group \"PROXY\" names a missing member \"b\""), std::string::npos)
      << validated.error().message();
  runtime::request::Start start{yaml, runtime::StartMode::kPrimary, false, {}, std::nullopt};
  EXPECT_FALSE(runtime::accept_result<runtime::kResultStarted>(client->exchange(start)).ok());
}

}  // namespace
}  // namespace vx::compiler
