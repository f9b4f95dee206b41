// Whole compiles of the node sources: python3-yaml reads every document back
// and the structure is compared with the request; the stand-in desktop
// service then validates and starts each document.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/compiler/compiler.h"
#include "config/compiler/mitm.h"
#include "config/compiler/request_checks.h"
#include "config/compiler/subscription.h"
#include "config/compiler/test_python.h"
#include "runtime/candidates.h"
#include "runtime/service_client.h"
#include "testing/peers/peers.h"
#include "testing/stand_in_service/harness.h"

namespace vx::compiler {
namespace {

namespace fs = std::filesystem;

// A P-256 authority made by the openssl command.
std::pair<std::string, std::string> make_authority(const fs::path& dir) {
  auto run = [](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/openssl";
    spec.arguments = std::move(args);
    spec.capture_output = true;
    auto outcome = platform::run_process(spec, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.ok());
    ASSERT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  };
  std::ofstream(dir / "ca.cnf") << "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
                                   "string_mask = utf8only\nutf8 = yes\n[dn]\nCN = Compile Test CA\n[ext]\n"
                                   "basicConstraints = critical, CA:true, pathlen:0\n"
                                   "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n";
  run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (dir / "ca.key").string()});
  run({"req", "-x509", "-new", "-key", (dir / "ca.key").string(), "-config", (dir / "ca.cnf").string(), "-days", "30",
       "-sha256", "-out", (dir / "ca.crt").string()});
  return {vx::testing::read_text_file(dir / "ca.crt"), vx::testing::read_text_file(dir / "ca.key")};
}

CompileResponse compile(const Json& request) {
  auto response = compile_configuration(request);
  EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error().message);
  return response.ok() ? std::move(response).value() : CompileResponse{};
}

// The stand-in service validates and starts the document as the runtime would.
void start_with(const std::string& yaml) {
  auto service = vx::testing::StandInService::start();
  ASSERT_TRUE(service.ok()) << service.error().message;
  auto client = runtime::ServiceClient::create(service->socket_path().string());
  ASSERT_TRUE(client.ok());
  auto validated =
      runtime::accept_result<runtime::kResultValidated>(client->exchange(runtime::request::ValidateConfig{yaml}));
  ASSERT_TRUE(validated.ok()) << validated.error().message();
  runtime::request::Start start{yaml, runtime::StartMode::kPrimary, false, {runtime::ProxyPortPair{7890, 7891, std::nullopt}},
                                std::nullopt};
  auto started = runtime::accept_result<runtime::kResultStarted>(client->exchange(start));
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(client->stop(started->lease).ok());
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  for (const Json& item : list) names.push_back(item["name"].get<std::string>());
  return names;
}

TEST(CompiledDocument, NodeWithDesktopOptionsTunAndMitm) {
  vx::testing::TempDir dir("vx-compile");
  auto [certificate, key] = make_authority(dir.path());
  Json request = {
      {"node", {{"type", "ss"}, {"name", "Tokyo #1: fast"}, {"server", "203.0.113.7"}, {"port", 8388},
                {"cipher", "chacha20-ietf-poly1305"}, {"password", "p: w #x"}}},
      {"desktopProxyPorts", {{"http", 7890}, {"socks5", 7891}, {"directHttp", 7892}}},
      {"systemProxy", true},
      {"systemProxyType", "mixed"},
      {"tunFd", "12"},
      {"directDomains", {"corp.example", "https://Intranet.Example/x"}},
      {"rules", {"DOMAIN-SUFFIX,ads.example,REJECT", "MATCH,DIRECT"}},
      {"mitm",
       {{"profiles", {{"corp", {{"certificatePem", certificate}, {"privateKeyPem", key}, {"bypassHosts", {"::1"}}}}}},
        {"listenerBindings", {{{"listener", "vantorix-http"}, {"profile", "corp"}}}}}},
  };
  CompileResponse response = compile(request);
  Json doc = peer::python_yaml_load(response.yaml);
  ASSERT_TRUE(doc.is_object()) << response.yaml;

  ASSERT_EQ(doc["proxies"].size(), 1u);
  EXPECT_EQ(doc["proxies"][0]["name"], "Tokyo-1-fast");
  EXPECT_EQ(doc["proxies"][0]["password"], "p: w #x");
  EXPECT_EQ(doc["proxy-groups"][0]["name"], "PROXY");
  EXPECT_EQ(doc["proxy-groups"][0]["proxies"], Json::array({"Tokyo-1-fast"}));
  EXPECT_EQ(names_of(doc["listeners"]), (std::vector<std::string>{"vantorix-http", "vantorix-socks",
                                                                  "vantorix-direct-http", "vantorix-system-proxy"}));
  EXPECT_EQ(doc["listeners"][0]["mitm-profile"], "corp");
  EXPECT_EQ(doc["listeners"][2]["proxy"], "DIRECT");
  EXPECT_EQ(doc["tun"], Json({{"enable", true}, {"device-id", "fd://12"}, {"route-all", true}, {"dns-hijack", true}}));
  EXPECT_EQ(doc["mitm"]["profiles"]["corp"]["certificate"], std::string(trim_white(certificate)) + "\n");
  EXPECT_EQ(doc["mitm"]["profiles"]["corp"]["private-key"], std::string(trim_white(key)) + "\n");
  EXPECT_EQ(doc["mitm"]["profiles"]["corp"]["bypass-hosts"], Json::array({"::1"}));
  const Json& rules = doc["rules"];
  EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,intranet.example,DIRECT"), rules.end());
  EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,ads.example,REJECT"), rules.end());
  EXPECT_EQ(rules.back(), "MATCH,DIRECT");
  EXPECT_EQ(doc["profile"]["store-fake-ip"], false);
  start_with(response.yaml);
}

TEST(CompiledDocument, ProxyConfigurationWithAclAndDefaultGroup) {
  Json request = Json::parse(R"({
    "configuration": {
      "proxies": [
        {"name": "vm", "type": "vmess", "server": "vm.example", "port": 443, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
         "alterId": 0, "cipher": "auto", "tls": true, "ws-opts": {"path": "/ws", "headers": {"Host": "cdn.example"}}},
        {"name": "tr", "type": "trojan", "server": "tr.example", "port": 443, "password": "x", "alpn": ["h2", "http/1.1"],
         "list": [{"a": 1, "b": [1, "2"], "c": {"d": null}}, {}, [], 2.5], "empty": {}, "key: odd #x": "v\nw"},
        {"name": "ss", "server": "ss.example", "port": "8388", "method": "aes-128-gcm", "password": "y"}
      ],
      "defaultGroup": {"type": "fallback",
        "healthCheck": {"url": "https://check.example/204", "intervalMs": 60000, "timeoutMs": 3000},
        "failover": {"failThreshold": 2, "successThreshold": 1, "switchCooldownMs": 5000}},
      "rules": ["GEOIP,cn,DIRECT", "MATCH,PROXY"]
    },
    "aclContent": "[proxy_all]\n[bypass_list]\nexample.cn\n10.8.0.0/16\n::ffff:a00:0/104\n[reject_list]\n||ads.example\n",
    "blockQuic": true,
    "blockBt": true
  })");
  CompileResponse response = compile(request);
  Json doc = peer::python_yaml_load(response.yaml);
  ASSERT_TRUE(doc.is_object()) << response.yaml;
  EXPECT_EQ(names_of(doc["proxies"]), (std::vector<std::string>{"vm", "tr", "ss"}));
  EXPECT_EQ(doc["proxies"][0]["ws-opts"]["headers"]["Host"], "cdn.example");
  EXPECT_EQ(doc["proxies"][1]["alpn"], Json::array({"h2", "http/1.1"}));
  EXPECT_EQ(doc["proxies"][1]["list"], Json::parse(R"([{"a": 1, "b": [1, "2"], "c": {"d": null}}, {}, [], 2.5])"));
  EXPECT_EQ(doc["proxies"][1]["empty"], Json::object());
  EXPECT_EQ(doc["proxies"][1]["key: odd #x"], "v\nw");
  EXPECT_EQ(doc["proxies"][2]["type"], "ss");
  const Json& group = doc["proxy-groups"][0];
  EXPECT_EQ(group["type"], "fallback");
  EXPECT_EQ(group["url"], "https://check.example/204");
  EXPECT_EQ(group["interval"], 60);
  EXPECT_EQ(group["timeout"], 3000);
  EXPECT_EQ(group["switch-cooldown"], 5);
  EXPECT_EQ(group["proxies"], Json::array({"vm", "tr", "ss"}));
  std::vector<std::string> rules = doc["rules"].get<std::vector<std::string>>();
  EXPECT_EQ(rules.front(), "PROTOCOL,bt_tcp,REJECT");
  auto at = [&](const std::string& rule) { return std::find(rules.begin(), rules.end(), rule) - rules.begin(); };
  EXPECT_LT(at("DOMAIN-SUFFIX,ads.example,REJECT"), at("DOMAIN-SUFFIX,example.cn,DIRECT"));
  EXPECT_LT(at("IP-CIDR,10.8.0.0/16,DIRECT,no-resolve"), at("GEOIP,cn,DIRECT,no-resolve"));
  EXPECT_LT(at("IP-CIDR6,0:0:0:0:0:ffff:a08:0/112,DIRECT,no-resolve"), static_cast<long>(rules.size()));
  EXPECT_LT(at("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"), static_cast<long>(rules.size()));
  EXPECT_EQ(rules.back(), "MATCH,PROXY");
  start_with(response.yaml);
}

TEST(CompiledDocument, SelectionPlanAndShareLinkSubscription) {
  Json plan = Json::parse(R"({"plan": {
    "schemaVersion": 1, "preferredNodeId": "n1", "candidateIds": ["n1", "n2"],
    "candidates": [{"type": "ss", "server": "a.example", "port": 1, "password": "p"},
                   {"type": "ss", "server": "b.example", "port": 2, "password": "q"}],
    "policy": {"candidateLimit": 2, "preferSameRegion": true, "preferDistinctEntry": false, "runtimeStrategy": "latency",
               "healthCheck": {"url": "http://t.example/", "intervalMs": 120000, "timeoutMs": null},
               "failover": {"failThreshold": 3, "successThreshold": 2, "cooldownSec": 30}}}})");
  CompileResponse response = compile(plan);
  ASSERT_TRUE(response.selection.has_value());
  Json doc = peer::python_yaml_load(response.yaml);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> proxies = names_of(doc["proxies"]);
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[0], response.selection->nodes[0].proxy_name);
  EXPECT_EQ(proxies[1], node_proxy_name("n2"));
  EXPECT_EQ(doc["proxy-groups"][0]["type"], "url-test");
  EXPECT_EQ(doc["proxy-groups"][0]["interval"], 120);
  start_with(response.yaml);

  auto links = parse_subscription_links(
      "ss://YWVzLTI1Ni1nY206cGFzcw@198.51.100.1:8388#Osaka%20A\n"
      "trojan://secret@trojan.example:443?sni=trojan.example#Seoul%3A%20B\n");
  ASSERT_TRUE(links.ok()) << links.error().message;
  Json proxies_json = links.value()["document"]["proxies"];
  ASSERT_EQ(proxies_json.size(), 2u);
  Json request = {{"configuration", {{"proxies", proxies_json}, {"proxyGroups", {"PROXY", "Streaming"}}}}};
  CompileResponse from_links = compile(request);
  Json links_doc = peer::python_yaml_load(from_links.yaml);
  ASSERT_TRUE(links_doc.is_object()) << from_links.yaml;
  EXPECT_EQ(links_doc["proxies"].size(), 2u);
  EXPECT_EQ(links_doc["proxy-groups"][1]["name"], "Streaming");
  EXPECT_EQ(links_doc["proxy-groups"][0]["proxies"].size(), 2u);
  start_with(from_links.yaml);

  Json yaml_node = {{"yaml", "proxies:\n  - {name: y1, type: ss, server: y.example, port: 9, password: z}\n"}};
  CompileResponse from_yaml = compile(yaml_node);
  Json yaml_doc = peer::python_yaml_load(from_yaml.yaml);
  EXPECT_EQ(yaml_doc["proxies"][0]["server"], "y.example");
  start_with(from_yaml.yaml);
}

// Texts of the request that try to add keys or entries stay single strings in
// the document python3-yaml reads back.
TEST(CompiledDocument, RequestTextsCannotChangeTheStructure) {
  Json request = {
      {"node", {{"server", "s.example\nmitm: {}"}, {"port", 1}, {"name", "n\n- name: x"}}},
      {"systemProxy", true},
      {"systemProxyType", "http"},
      {"directDomains", {"a.example #comment", "b.example: x"}},
      {"rules", {"DOMAIN-KEYWORD,a: b #c,REJECT", "MATCH,DIRECT"}},
      {"tunDeviceId", "utun9\ntun: {}"},
  };
  CompileResponse response = compile(request);
  Json doc = peer::python_yaml_load(response.yaml);
  ASSERT_TRUE(doc.is_object()) << response.yaml;
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"allow-lan", "mode", "log-level", "ipv6", "proxies", "proxy-groups", "rules",
                                            "profile", "listeners", "tun"}));
  EXPECT_EQ(doc["proxies"].size(), 1u);
  EXPECT_EQ(doc["proxies"][0]["server"], "s.example\nmitm: {}");
  EXPECT_EQ(doc["listeners"][0]["type"], "http");
  EXPECT_FALSE(doc["listeners"][0].contains("proxy"));
  EXPECT_EQ(doc["tun"]["device-id"], "utun9\ntun: {}");
  std::vector<std::string> rules = doc["rules"].get<std::vector<std::string>>();
  for (std::string rule : {"DOMAIN-SUFFIX,a.example #comment,DIRECT", "DOMAIN-SUFFIX,b.example: x,DIRECT",
                           "DOMAIN-KEYWORD,a: b #c,REJECT"}) {
    EXPECT_NE(std::find(rules.begin(), rules.end(), rule), rules.end()) << rule;
  }
  start_with(response.yaml);
}

// The road of a connect: the bridge reads the candidates back from the
// compiled text and hands them to the service, which serves those ports; they
// must be the listeners the same compile wrote.
TEST(CompiledDocument, TheBridgeReadsTheCompiledListenerPorts) {
  using runtime::ProxyPortPair;
  const std::string node = R"("node": {"type": "ss", "server": "203.0.113.7", "port": 8388,
                                       "cipher": "aes-128-gcm", "password": "p"})";
  const std::string remote = R"("remoteYaml": {"content": "mode: global\nproxies:\n  - {name: a, type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: p}\nproxy-groups:\n  - {name: G, type: select, proxies: [a]}\nrules:\n  - MATCH,G\n"})";
  struct Case {
    std::string request;
    std::vector<ProxyPortPair> candidates;
  } cases[] = {
      {"{" + node + R"(, "desktopProxyPorts": {"http": 41890, "socks5": 41891}})", {{41890, 41891, std::nullopt}}},
      {"{" + node + R"(, "desktopProxyPorts": {"http": 41890, "socks5": 41891, "directHttp": 41892}, "systemProxy": true})",
       {{41890, 41891, 41892}}},
      // A text already carrying a line keeps only the new one.
      {R"({"yaml": "# desktop-proxy-candidates: [[1,2]]\ntype: ss\nserver: s.example\nport: 1\ncipher: aes-128-gcm\npassword: p\n",)"
       R"( "desktopProxyPorts": {"http": 41890, "socks5": 41891}})",
       {{41890, 41891, std::nullopt}}},
      {R"({"localRules": {"nodes": [{"id": 1, "flag": "jp", "type": "ss", "server": "j", "port": 2, "cipher": "aes-128-gcm", "password": "p"}],)"
       R"( "selection": {"kind": "region", "region": "jp"}}, "proxyMode": "smart", "desktopProxyPorts": {"http": 41890, "socks5": 41891}})",
       {{41890, 41891, std::nullopt}}},
      {"{" + remote + R"(, "desktopProxyPorts": {"http": 41890, "socks5": 41891}})", {{41890, 41891, std::nullopt}}},
      // Without ports the service keeps its own.
      {"{" + node + "}", {}},
      {"{" + remote + "}", {}},
  };
  for (const auto& c : cases) {
    auto answer = compile_vpn_configuration(c.request);
    ASSERT_TRUE(answer.ok()) << c.request << "\n" << answer.error().message;
    const std::string yaml = Json::parse(answer.value())["yaml"].get<std::string>();
    EXPECT_EQ(yaml.find("# desktop-proxy-candidates:"), c.candidates.empty() ? std::string::npos : 0u) << yaml;
    EXPECT_EQ(yaml.find("# desktop-proxy-candidates:", 1), std::string::npos) << yaml;
    auto candidates = bridge::parse_desktop_proxy_candidates(yaml);
    ASSERT_TRUE(candidates.ok()) << candidates.error().message;
    EXPECT_EQ(candidates.value(), c.candidates) << yaml;

    Json doc = peer::python_yaml_load(yaml);
    ASSERT_TRUE(doc.is_object()) << yaml;
    std::vector<ProxyPortPair> listened;
    if (doc.contains("listeners")) {
      ProxyPortPair pair{0, 0, std::nullopt};
      for (const Json& listener : doc["listeners"]) {
        const auto port = listener["port"].get<std::uint16_t>();
        if (listener["name"] == "vantorix-http") pair.http = port;
        if (listener["name"] == "vantorix-socks") pair.socks5 = port;
        if (listener["name"] == "vantorix-direct-http") pair.direct_http = port;
      }
      listened.push_back(pair);
    }
    EXPECT_EQ(listened, c.candidates) << yaml;
  }
}

// Every source that writes the desktop listeners writes the system proxy
// entry by its flag, with or without client ports.
TEST(CompiledDocument, SystemProxyEntryWithAndWithoutPorts) {
  const std::string node = R"("node": {"type": "ss", "server": "203.0.113.7", "port": 8388,
                                       "cipher": "aes-128-gcm", "password": "p"})";
  const std::string local_rules =
      R"("localRules": {"nodes": [{"id": 1, "flag": "jp", "type": "ss", "server": "j", "port": 2, "cipher": "aes-128-gcm",)"
      R"( "password": "p"}], "selection": {"kind": "region", "region": "jp"}}, "proxyMode": "smart")";
  const std::string existing =
      R"("yaml": "type: ss\nserver: s.example\nport: 1\ncipher: aes-128-gcm\npassword: p\n")";
  const std::string ports = R"("desktopProxyPorts": {"http": 41890, "socks5": 41891})";
  for (const std::string& source : {node, local_rules, existing}) {
    for (bool with_ports : {true, false}) {
      for (bool system_proxy : {true, false}) {
        std::string request = "{" + source + (with_ports ? ", " + ports : "") +
                              R"(, "systemProxy": )" + (system_proxy ? "true" : "false") +
                              R"(, "systemProxyType": "http"})";
        auto answer = compile_vpn_configuration(request);
        ASSERT_TRUE(answer.ok()) << request << "\n" << answer.error().message;
        const std::string yaml = Json::parse(answer.value())["yaml"].get<std::string>();
        Json doc = peer::python_yaml_load(yaml);
        ASSERT_TRUE(doc.is_object()) << yaml;
        std::vector<std::string> expected;
        if (with_ports) expected = {"vantorix-http", "vantorix-socks"};
        if (system_proxy) expected.push_back("vantorix-system-proxy");
        std::vector<std::string> names = doc.contains("listeners") ? names_of(doc["listeners"]) : std::vector<std::string>{};
        EXPECT_EQ(names, expected) << request << "\n" << yaml;
        if (system_proxy) {
          EXPECT_EQ(doc["listeners"].back(), Json({{"name", "vantorix-system-proxy"}, {"type", "http"},
                                                   {"listen", "127.0.0.1"}, {"port", 17890}, {"udp", false}}))
              << yaml;
        }
        // Compiled again, the text keeps one entry of each.
        if (source == existing) {
          Json again = Json::parse(request);
          again["yaml"] = yaml;
          auto twice = compile_vpn_configuration(again.dump());
          ASSERT_TRUE(twice.ok()) << twice.error().message;
          Json doc_twice = peer::python_yaml_load(Json::parse(twice.value())["yaml"].get<std::string>());
          EXPECT_EQ(doc_twice.contains("listeners") ? names_of(doc_twice["listeners"]) : std::vector<std::string>{},
                    expected)
              << yaml;
        }
      }
    }
  }
}

// An empty request compiles from an empty node source, and so does any node
// source that names no proxy: no proxies, a "PROXY" group with no member.
// The proxy option block has no entry to go to then, either way.
TEST(CompiledDocument, NodeSourcesWithoutProxies) {
  for (const char* request : {"{}", R"({"node": 5})", R"({"node": {}})", R"({"node": {"servers": [1]}})",
                              R"({"node": {}, "proxyMode": "global"})",
                              R"({"yaml": "proxies: []"})", R"({"tcpPreOptimization": true})",
                              R"({"node": {}, "tcpPreOptimization": false})",
                              R"({"yaml": "proxies: []", "tcpPreOptimization": true})"}) {
    CompileResponse response = compile(Json::parse(request));
    Json doc = peer::python_yaml_load(response.yaml);
    ASSERT_TRUE(doc.is_object()) << request << "\n" << response.yaml;
    EXPECT_EQ(doc["proxies"], Json::array()) << request;
    EXPECT_EQ(doc["proxy-groups"], Json::parse(R"([{"name": "PROXY", "type": "select", "proxies": null}])")) << request;
    EXPECT_EQ(doc["rules"].back(), "MATCH,PROXY") << request;
    EXPECT_FALSE(response.selection.has_value()) << request;
  }
  start_with(compile(Json::object()).yaml);
}

// A node given as YAML text may hold numbers JSON has no numeral for; the
// compiled text spells each so that python3-yaml reads back the same number,
// in every form a node text takes: the "yaml" source, a node's "yaml" member,
// and an entry of a "proxies" list.
TEST(CompiledDocument, NodeTextNumbersKeepTheirValue) {
  const std::string big = "18446744073709551616";
  struct Case {
    std::string node;    // a flow mapping
    std::string member;  // of the compiled entry
    std::string read;    // python's repr of the member read back
    std::string json;    // the node as a JSON object of the request, where JSON can write it
  } cases[] = {
      {"{type: vmess, alterId: " + big + "}", "alterId", big, R"({"type":"vmess","alterId":)" + big + "}"},
      {"{type: vmess, alterId: -9223372036854775809}", "alterId", "-9223372036854775809",
       R"({"type":"vmess","alterId":-9223372036854775809})"},
      {"{type: hysteria2, up: " + big + "}", "up", big, R"({"type":"hysteria2","up":)" + big + "}"},
      {"{type: hysteria2, down: " + big + "}", "down", big},
      {"{type: hysteria2, cwnd: " + big + "}", "cwnd", big},
      {"{type: hysteria2, udp-mtu: " + big + "}", "udp-mtu", big},
      {"{type: shadowquic, congestion-control: {brutal: {bandwidth: " + big + ", min-window: " + big + "}}}",
       "congestion-control", "{'brutal': {'bandwidth': " + big + ", 'min-window': " + big + "}}",
       R"({"type":"shadowquic","congestion-control":{"brutal":{"bandwidth":)" + big + R"(,"min-window":)" + big + "}}}"},
      {"{type: vmess, l: [1, " + big + "]}", "l", "[1, " + big + "]", R"({"type":"vmess","l":[1,)" + big + "]}"},
      {"{type: vmess, m: {k: " + big + "}}", "m", "{'k': " + big + "}"},
      // A tag of a node text is dropped, as from any value; the number stays.
      {"{type: vmess, compress: !Snappy " + big + "}", "compress", big},
      {"{type: vmess, x: 0x10000000000000000}", "x", big},
      {"{type: vmess, x: 0o2000000000000000000000}", "x", big},
      {"{type: vmess, x: 1" + std::string(400, '0') + "}", "x", "1" + std::string(400, '0'),
       R"({"type":"vmess","x":1)" + std::string(400, '0') + "}"},
      {"{type: vmess, x: 1e400, y: 5}", "x", "inf"},
      {"{type: vmess, x: -.inf}", "x", "-inf"},
      {"{type: vmess, x: .nan}", "x", "nan"},
      // A count taken from such a number saturates.
      {"{type: ss, server: s, port: 1, uot: {mode: force, connectTimeoutMs: " + big + "}}", "uot",
       "{'mode': 'force', 'connect-timeout-ms': 18446744073709551615}",
       R"({"type":"ss","server":"s","port":1,"uot":{"mode":"force","connectTimeoutMs":)" + big + "}}"},
  };
  Json texts = Json::array();
  std::vector<std::pair<std::string, std::string>> expected;  // the request, the repr
  for (const Case& c : cases) {
    std::vector<std::string> requests;
    for (const Json& request : {Json{{"yaml", c.node}}, Json{{"node", {{"yaml", c.node}}}},
                                Json{{"yaml", "proxies:\n  - " + c.node}}}) {
      requests.push_back(request.dump());
    }
    // The request's own integers past 64 bits are written as the request wrote them.
    if (!c.json.empty()) requests.push_back(R"({"node":)" + c.json + "}");
    for (const std::string& request : requests) {
      auto answer = compile_vpn_configuration(request);
      ASSERT_TRUE(answer.ok()) << request << ": " << answer.error().message;
      texts.push_back({Json::parse(answer.value())["yaml"], c.member});
      expected.emplace_back(request, c.read);
    }
  }
  const std::string read = peer::run_python(
      "import sys, json, yaml\n"
      "for text, member in json.loads(sys.stdin.read()):\n"
      "    for loader in (yaml.SafeLoader, yaml.CSafeLoader):\n"
      "        print(repr(yaml.load(text, Loader=loader)['proxies'][0][member]))\n",
      texts.dump());
  std::istringstream lines(read);
  for (const auto& [request, want] : expected) {
    for (const char* loader : {"pure", "libyaml"}) {
      std::string line;
      std::getline(lines, line);
      EXPECT_EQ(line, want) << request << " read by " << loader;
    }
  }
}

TEST(CompiledDocument, RefusedRequests) {
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"node": {"server": "s", "port": 1}, "mitm": {"profiles": {}}})", "mitm.profiles must contain 1 to 256 entries"},
      {R"({"node": {"server": "s", "port": 1}, "aclContent": "[nope]"})", "ACL line 1: unknown section header"},
      // A rule the core would refuse is refused by the compile.
      {R"({"node": {"server": "s", "port": 1}, "rules": ["DOMAIN,x.example,DIRECT\nsecret: s"]})",
       "Compiled configuration: rules[15]: remote rule references a missing outbound"},
      {R"({"yaml": "a: [\n"})", "The node given as YAML text could not be read"},
      {R"({"yaml": "just text"})", "The node given as YAML text could not be read"},
      {R"({"node": {"server": "s", "port": 1}, "desktopProxyPorts": {"http": 1, "socks5": 1}})",
       "desktopProxyPorts.http and desktopProxyPorts.socks5 must differ"},
      // A group of the proxy's name would define the name twice.
      {R"({"configuration": {"proxies": [{"name": "Osaka", "type": "ss", "server": "198.51.100.1", "port": 8388,
          "cipher": "aes-256-gcm", "password": "pass"}], "proxyGroups": ["PROXY", "Osaka"]}})",
       "proxyGroups names a proxy: Osaka"},
  };
  for (const auto& c : cases) {
    auto r = compile_configuration(Json::parse(c.request));
    ASSERT_FALSE(r.ok()) << c.request;
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << c.request;
  }
}

}  // namespace
}  // namespace vx::compiler
