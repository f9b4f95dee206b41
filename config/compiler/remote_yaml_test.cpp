/*
 * Runs the remote-YAML side of the configuration compiler and compares its answers and error texts
 * exactly. Inspection goes in through inspect_remote_yaml, which takes the YAML itself, or through
 * compile_vpn_configuration, which takes a JSON request with inspectOnly set and answers in JSON.
 * Full compiles pass a Json request to compile_configuration, and the tests load the resulting
 * YAML back to compare values rather than layout. The last test goes below the request level and
 * checks the proxy import alone. Tests share the sample document and a few helpers but no mutable
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "config/compiler/compiler.h"
#include "config/compiler/proxies_import.h"
#include "config/compiler/remote_model.h"
#include "config/compiler/test_python.h"
#include "testing/peers/temp_dir.h"
#include "yaml/yaml_text.h"

namespace vx::compiler {
namespace {

// The details matter to the tests below: G lists b before a, so the default selection can be told
// from alphabetical order. H is hidden and not a select group, b turns certificate checks off, a
// rule refers to the ads provider, and the closing MATCH names G.
constexpr const char* kDocument = R"(mixed-port: 7890
mode: rule
proxies:
  - {name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}
  - {name: b, type: trojan, server: t.example, port: 443, password: p, skip-cert-verify: true}
proxy-groups:
  - {name: G, type: select, proxies: [b, a]}
  - {name: H, type: url-test, proxies: [a], url: "http://e.example/x", interval: 300, isVisible: false}
rule-providers:
  ads: {type: http, behavior: domain, format: yaml, url: "https://r.example/ads.yaml", path: ./ads.yaml, interval: 86400, proxy: DIRECT}
rules:
  - RULE-SET,ads,REJECT
  - AND,((DOMAIN,a),(NETWORK,udp)),G
  - MATCH,G
)";

TEST(RemoteYaml, InspectionOfADocument) {
  auto answer = inspect_remote_yaml(kDocument);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  Json inspection = Json::parse(answer.value());
  const vx::testing::TempDir dir("vx-remote-document");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before sha256sum opens it. Binary mode keeps the bytes equal to those handed to the
  // compiler, which the digest depends on.
  const std::string path = (dir.path() / "remote_document.yaml").string();
  std::ofstream(path, std::ios::binary) << kDocument;
  FILE* pipe = popen(("sha256sum " + path).c_str(), "r");
  // A SHA-256 digest is 64 hex digits; the zeroed 65th byte ends the string. sha256sum prints the
  // digest before the file name, so reading 64 bytes leaves the name out.
  char digest[65] = {};
  ASSERT_EQ(fread(digest, 1, 64, pipe), 64u);
  pclose(pipe);
  EXPECT_EQ(inspection["digest"], std::string(digest));
  EXPECT_EQ(inspection["defaultTarget"], "G");
  // Comparing the dumped text pins member order and number types too, and shows that password and
  // cipher don't reach the inspection.
  EXPECT_EQ(inspection["proxies"].dump(),
            R"([{"name":"a","server":"s.example","port":8388},{"name":"b","server":"t.example","port":443}])");
  // Members keep the document's order. G has no isVisible key and counts as visible, while H sets
  // it to false.
  EXPECT_EQ(inspection["groups"].dump(),
            R"([{"name":"G","type":"select","members":["b","a"],"visible":true},)"
            R"({"name":"H","type":"url-test","members":["a"],"visible":false}])");
  EXPECT_EQ(inspection["resources"].dump(),
            R"([{"name":"ads","url":"https://r.example/ads.yaml","behavior":"domain","format":"yaml","proxy":"DIRECT",)"
            R"("interval":86400,"expiresAt":null,"etag":null}])");
  // With no selection in the request, a select group reports its first member, here b. H is a
  // url-test group and gets no entry.
  EXPECT_EQ(inspection["selections"].dump(), R"({"G":"b"})");
  EXPECT_EQ(inspection["diagnostics"].dump(),
            R"(["proxy 'b' turns off certificate checks"])");
}

TEST(RemoteYaml, CompileAnswerCarriesRoutingAfterYaml) {
  Json request = Json::parse(R"({"remoteYaml":{"inspectOnly":true},"proxyMode":"smart"})");
  request["remoteYaml"]["content"] = kDocument;
  auto answer = compile_vpn_configuration(request.dump());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  Json parsed = Json::parse(answer.value());
  // "routing" sorts before "yaml", so this order holds only while the answer is written, and Json
  // reads it back, in insertion order.
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"yaml", "routing"}));
  // With inspectOnly the content comes back byte for byte; none of the edits of a full compile are
  // applied to it.
  EXPECT_EQ(parsed["yaml"], kDocument);
}

// Each row is a whole request as JSON text, so a row can also have the wrong shape. A remoteYaml
// that isn't an object, has an unknown key or has a non-boolean inspectOnly gets one shared
// message. Faults in the YAML get a message of their own, with the index and key where one proxy
// or rule is to blame.
TEST(RemoteYaml, Refusals) {
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"remoteYaml":"x"})", "Invalid remote YAML source"},
      {R"({"remoteYaml":{"content":"a: 1","extra":1}})", "Invalid remote YAML source"},
      {R"({"remoteYaml":{"content":"a: 1","inspectOnly":"yes"}})", "Invalid remote YAML source"},
      {R"({"remoteYaml":{"content":"  "}})", "Remote YAML content is required"},
      {R"({"remoteYaml":{"content":"- a\n- b"}})", "Remote YAML must be a mapping"},
      {R"({"remoteYaml":{"content":"proxies: {}"}})", "Remote YAML proxies must be a sequence"},
      {R"({"remoteYaml":{"content":"proxies: [{name: a, type: http}]"}})", "proxies[0].type: unsupported"},
      {R"({"remoteYaml":{"content":"proxies: [{name: a, type: ss, server: !x ~, port: 1, cipher: aes-128-gcm, password: p}]"}})",
       "proxies[0].server: invalid_type"},
      {R"({"remoteYaml":{"content":"rules: ['DOMAIN,a.example,Missing']"}})",
       "rules[0]: remote rule references a missing outbound"},
      {R"({"remoteYaml":{"content":"proxy-groups: [{name: G, type: select, use: [p]}]"}})",
       "Remote dynamic group membership requires a supported resource adapter"},
      {R"({"remoteYaml":{"content":"proxy-groups: [{name: G, type: select, proxies: [DIRECT]}]","selections":{"G":"REJECT"}}})",
       "Remote selection is not a member of a select group"},
      {R"({"remoteYaml":{"content":"proxy-groups: [{name: G, type: select, proxies: [DIRECT]}]","selections":[]}})",
       "Remote selections must map groups to members"},
      {R"({"remoteYaml":{"content":"mixed-port: x"}})", "Remote configuration is not supported"},
      // The proxy's reader keeps the port's 64-bit pattern (-1); the routing
      // model's port check refuses it.
      {R"({"remoteYaml":{"content":"proxies: [{name: a, type: ss, server: h, port: 18446744073709551615, cipher: aes-128-gcm, password: p}]"}})",
       "proxies[0].port: invalid_value"},
  };
  for (const auto& c : cases) {
    auto answer = compile_vpn_configuration(c.request);
    // Stops the test here, since the next line reads error() and that needs a failed answer.
    ASSERT_FALSE(answer.ok()) << c.request;
    EXPECT_EQ(answer.error().message, c.message) << c.request;
  }
  // These two calls take the YAML directly, without a request around it. Empty text counts as
  // missing content, while an unclosed bracket is a syntax error with a different message.
  EXPECT_EQ(inspect_remote_yaml("").error().message, "Remote YAML content is required");
  EXPECT_EQ(inspect_remote_yaml("a: [").error().message, "Invalid remote YAML document");
}

// What the routing model settles shows in the inspection: merge keys are
// applied before the proxies are read, the user's selection replaces the first
// member, and rule providers nothing refers to are left out.
TEST(RemoteYaml, InspectionFollowsTheRoutingModel) {
  // Entry b takes type, cipher and password from a through the merge key, but its own name, server
  // and port win over the merged ones. It should therefore be listed with port 443, not 8388.
  constexpr const char* kMerged = R"(proxies:
  - &base {name: a, type: ss, cipher: aes-128-gcm, password: p, port: 8388, server: s.example}
  - {<<: *base, name: b, server: t.example, port: 443}
proxy-groups:
  - {name: G, type: select, proxies: [a, b]}
rule-providers:
  used: {type: http, behavior: domain, url: "https://r.example/u.yaml", path: ./u.yaml}
  unused: {type: http, behavior: domain, url: "https://r.example/n.yaml", path: ./n.yaml}
rules:
  - RULE-SET,used,G
  - MATCH,PASS-RULE
)";
  Json request = Json::parse(R"({"remoteYaml":{"inspectOnly":true,"selections":{"G":"b"}}})");
  request["remoteYaml"]["content"] = kMerged;
  auto answer = compile_vpn_configuration(request.dump());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  Json routing = Json::parse(answer.value())["routing"];
  EXPECT_EQ(routing["proxies"].dump(),
            R"([{"name":"a","server":"s.example","port":8388},{"name":"b","server":"t.example","port":443}])");
  // G lists a first, so b can only come from the request's selection.
  EXPECT_EQ(routing["selections"].dump(), R"({"G":"b"})");
  // The final MATCH goes to PASS-RULE, which gives no default target; the answer holds null rather
  // than that word.
  EXPECT_TRUE(routing["defaultTarget"].is_null());
  ASSERT_EQ(routing["resources"].size(), 1u);
  EXPECT_EQ(routing["resources"][0]["name"], "used");

  // Content of any size is taken: 9 MiB, most of it a comment.
  request["remoteYaml"]["content"] = std::string(kMerged) + "# " + std::string(9u << 20, 'x') + "\n";
  auto large = compile_vpn_configuration(request.dump());
  ASSERT_TRUE(large.ok()) << large.error().message;
  // The padding is a YAML comment and adds no entries, so the same two proxies must come out.
  EXPECT_EQ(Json::parse(large.value())["routing"]["proxies"].size(), 2u);
}

// Compiles a request that is expected to succeed. A gtest ASSERT can't be used in a function that
// returns a value, so a failure is recorded with EXPECT and an empty response returned. Callers
// then check that the loaded YAML is an object before they look inside it.
CompileResponse compile_remote(Json request) {
  auto response = compile_configuration(request);
  EXPECT_TRUE(response.ok()) << request.dump() << ": " << (response.ok() ? "" : response.error().message);
  return response.ok() ? std::move(response).value() : CompileResponse{};
}

Json load(const std::string& yaml) { return peer::python_yaml_load(yaml); }

// A compiled remote document is the document with the request's edits: the
// mode, ipv6, the user's selections first in their groups, global mode's
// rules, and the desktop options; the client's own keys and the document's
// flow log are gone.
TEST(RemoteYaml, CompiledDocumentCarriesTheEdits) {
  std::string content = std::string(kDocument) + "flow-log: {path: /etc/cron.d/x}\n";
  // 10 is the length of "mode: rule". The document now asks for global mode, while the request
  // sets no proxyMode, so the "rule" expected below shows that the document's mode is not carried
  // over.
  content.replace(content.find("mode: rule"), 10, "mode: global");
  Json request = {{"remoteYaml", {{"content", content},
                                  {"selections", {{"G", "a"}}}}},
                  {"ipv6", true},
                  {"desktopProxyPorts", {{"http", 7890}, {"socks5", 7891}}},
                  {"flowLogPath", "/var/log/vx/flow.log"},
                  {"tunDeviceId", "utun3"}};
  CompileResponse smart = compile_remote(request);
  Json doc = load(smart.yaml);
  ASSERT_TRUE(doc.is_object()) << smart.yaml;
  EXPECT_EQ(doc["mode"], "rule");
  EXPECT_EQ(doc["ipv6"], true);
  // The document has [b, a]; selecting a moves it to the front and keeps b behind it.
  EXPECT_EQ(doc["proxy-groups"][0]["proxies"], Json::array({"a", "b"}));
  EXPECT_FALSE(doc["proxy-groups"][1].contains("isVisible"));
  // Outside global mode the document's rules pass through unchanged and in order.
  EXPECT_EQ(doc["rules"], Json::array({"RULE-SET,ads,REJECT", "AND,((DOMAIN,a),(NETWORK,udp)),G", "MATCH,G"}));
  // Comparing the whole object shows that the request's path replaced the document's section, with
  // nothing left of the old one.
  EXPECT_EQ(doc["flow-log"], Json({{"path", "/var/log/vx/flow.log"}}));
  EXPECT_EQ(doc["tun"]["device-id"], "utun3");
  EXPECT_EQ(doc["listeners"][0]["port"], 7890);
  // The selection must show both in the YAML's member order and in the routing part of the written
  // response.
  EXPECT_EQ(Json::parse(write_compile_response(smart))["routing"]["selections"], Json({{"G", "a"}}));

  // The same request is changed step by step from here on, so the order of these statements
  // matters: first global mode without a target, then with an unknown one, then with the existing
  // group H.
  request["remoteYaml"]["selections"] = {{"G", "b"}};
  request["proxyMode"] = "global";
  request["blockQuic"] = true;
  EXPECT_EQ(compile_configuration(request).error().message, "Choose a global outbound for this remote document");
  request["remoteYaml"]["globalTarget"] = "nope";
  EXPECT_EQ(compile_configuration(request).error().message, "Remote global outbound is missing");
  request["remoteYaml"]["globalTarget"] = "H";
  Json global = load(compile_remote(request).yaml);
  // b is already the first member, so selecting it leaves the document's order as it was.
  EXPECT_EQ(global["proxy-groups"][0]["proxies"], Json::array({"b", "a"}));
  const Json& rules = global["rules"];
  // Indexing a missing key gives null with size 0, so this stops the test before front() and
  // back() are called on an empty value.
  ASSERT_GT(rules.size(), 2u);
  // Rules are matched from the top, so the QUIC block has to come before any rule that could
  // accept UDP traffic to port 443.
  EXPECT_EQ(rules.front(), "DST-UDP-PORT,443,REJECT");
  EXPECT_EQ(rules.back(), "MATCH,H");
  // This document defines a, b, G and H but no PROXY, so a final rule aimed at PROXY would point
  // at nothing.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "MATCH,PROXY"), 0);

  // The setting has to be a JSON boolean; a string that reads like one is refused, not converted.
  request["ipv6"] = "yes";
  auto bad_ipv6 = compile_configuration(request);
  ASSERT_FALSE(bad_ipv6.ok());
  EXPECT_EQ(bad_ipv6.error().message, "Invalid ipv6 setting");
  // The kind is compared by number, so giving that enumerator another value fails here even if its
  // name stays the same.
  EXPECT_EQ(bad_ipv6.error().field_kind, static_cast<FieldErrorKind>(11));
}

// "tcpPreOptimization" edits the entries a document has: a document without
// proxies compiles as it would without the option.
TEST(RemoteYaml, ProxyOptionBlockGoesToTheEntriesThereAre) {
  const std::string ss = "{name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}";
  for (bool add : {true, false}) {
    // The three forms are no proxies key, an empty list and one entry; with the option on and off
    // that makes six compiles.
    for (const std::string& proxies : {std::string(), std::string("proxies: []\n"), "proxies: [" + ss + "]\n"}) {
      Json request = {{"remoteYaml", {{"content", proxies + "rules: ['MATCH,DIRECT']\n"}}},
                      {"tcpPreOptimization", add}};
      Json doc = load(compile_remote(request).yaml);
      ASSERT_TRUE(doc.is_object()) << proxies;
      const Json& list = doc["proxies"];
      // A missing key reads as null, which also counts as empty. For such documents the test is
      // that they compile and load as an object.
      if (list.empty()) continue;
      // Turning the option off leaves the key out altogether instead of writing a false value.
      EXPECT_EQ(list[0].contains("preconnect"), add) << proxies;
    }
  }
}

// A document whose profile, listeners or tun key is empty gets one section
// holding the client's entries, not a second key beside the empty one.
TEST(RemoteYaml, EmptySectionsTakeTheClientEntries) {
  const std::string proxies =
      "proxies: [{name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}]\n";
  // Each section is tried with no value and with an explicit null, and the first two also as an
  // empty collection. All of these must behave as if the section had not been written.
  const char* empties[] = {"profile:\n", "profile: {}\n", "profile: ~\n", "listeners:\n", "listeners: []\n",
                           "listeners: null\n", "tun:\n", "tun: ~\n"};
  for (bool with_ports : {true, false}) {
    for (const char* empty : empties) {
      // Every request sets the options that feed all three sections, so each round also checks the
      // sections its document doesn't mention.
      Json request = {{"remoteYaml", {{"content", proxies + empty + "rules: ['MATCH,DIRECT']\n"}}},
                      {"persistFakeIp", true},
                      {"systemProxy", true},
                      {"tunFd", 5}};
      if (with_ports) request["desktopProxyPorts"] = {{"http", 7890}, {"socks5", 7891}};
      CompileResponse response = compile_remote(request);
      Json doc = load(response.yaml);
      ASSERT_TRUE(doc.is_object()) << empty << response.yaml;
      // The whole object is compared, so a leftover or extra member in the section fails as well.
      EXPECT_EQ(doc["profile"], Json({{"store-fake-ip", true}})) << empty;
      std::vector<std::string> names;
      for (const Json& listener : doc["listeners"]) names.push_back(listener["name"]);
      // Order counts: the two desktop ports come first, and the system proxy listener is added
      // last, with or without them.
      const std::vector<std::string> expected =
          with_ports ? std::vector<std::string>{"vantorix-http", "vantorix-socks", "vantorix-system-proxy"}
                     : std::vector<std::string>{"vantorix-system-proxy"};
      EXPECT_EQ(names, expected) << empty;
      EXPECT_EQ(doc["tun"]["device-id"], "fd://5") << empty;
      EXPECT_EQ(doc["tun"]["enable"], true) << empty;
    }
  }
}

// An enumeration tag that names no variant over content: the import reports
// "compress" and "packet-encoding" by the content, the "uot" mode by the name.
TEST(RemoteYaml, EnumerationTagsOverContentFailAsEachOptionReads) {
  // Each row puts a local tag over the integer 5. The first two errors stop at the entry, while
  // the third also names the uot key.
  const std::pair<std::string, std::string> rows[] = {
      {"{name: a, type: vless, server: s, port: 1, uuid: u, tkwan-opts: {psk: k, compress: !Snappy 5}}",
       "proxies[0]: invalid_type"},
      {"{name: a, type: vless, server: s, port: 1, uuid: u, packet-encoding: !XUDP 5}", "proxies[0]: invalid_type"},
      {"{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, uot: {mode: !Force 5}}",
       "proxies[0].uot: invalid_value"},
  };
  for (const auto& [proxy, message] : rows) {
    Json request = {{"remoteYaml", {{"content", "proxies: [" + proxy + "]\nrules: ['MATCH,DIRECT']\n"}}}};
    auto response = compile_configuration(request);
    ASSERT_FALSE(response.ok()) << proxy;
    EXPECT_EQ(response.error().message, message) << proxy;
  }
}

// A drive is told by the path's second character: a drive letter outside
// ASCII takes two bytes before its colon.
TEST(RemoteYaml, DrivePathsAreToldByTheirSecondCharacter) {
  const std::string content = "proxies: [{name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, "
                              "password: p}]\nrules: ['MATCH,DIRECT']\n";
  // The first letter is é, two bytes in UTF-8, so its colon is at byte index 2; the emoji takes
  // four bytes and puts it at index 4. A test of byte 1 alone would accept just the C: path.
  for (const char* path : {"\u00e9:/data/x", "\u00e9:\\data\\x", "\U0001F600:/x", "C:/data/x"}) {
    Json request = {{"remoteYaml", {{"content", content}}}, {"flowLogPath", path}};
    auto response = compile_configuration(request);
    ASSERT_TRUE(response.ok()) << path << ": " << response.error().message;
    // The accepted path is written out as given: separators are not changed and the drive is kept.
    EXPECT_EQ(load(response.value().yaml)["flow-log"], Json({{"path", path}})) << path;
  }
  // In the first path the colon is the third character, so there is no drive. The second has a
  // drive but also a .. segment, and the third is relative.
  for (const char* path : {"\u00e9a:/x", "\u00e9:/data/../x", "data/x"}) {
    Json request = {{"remoteYaml", {{"content", content}}}, {"flowLogPath", path}};
    auto response = compile_configuration(request);
    ASSERT_FALSE(response.ok()) << path;
    EXPECT_EQ(response.error().message, "flowLogPath must be an absolute path without . or .. segments") << path;
  }
}

// A downloaded document names files relative to the providers folder only.
TEST(RemoteYaml, ProviderPathsStayInsideTheProvidersFolder) {
  // Reduces the outcome to one string, "ok" or the error text, so that a single comparison covers
  // both. The rule set is referred to by a rule, which makes the provider one that is in use.
  auto compile_with_path = [](const std::string& path) {
    Json request = {{"remoteYaml", {{"content", "rule-providers:\n  r: {type: file, behavior: domain, path: " + path +
                                                     "}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n"}}}};
    auto response = compile_configuration(request);
    return response.ok() ? std::string("ok") : response.error().message;
  };
  const std::string outside = "Remote rule provider \"r\" has a path outside the providers folder";
  // The paths are pasted into the YAML as they stand. Those with backslashes or a drive colon are
  // in single quotes, where YAML takes a backslash literally.
  for (const char* path : {"/etc/shadow", "../../etc/shadow", "rules/../../x", "'C:\\\\Windows\\\\x'", "'\\\\srv\\\\x'",
                           "'\u00e9:/x'"}) {
    EXPECT_EQ(compile_with_path(path), outside) << path;
  }
  for (const char* path : {"rules/r.yaml", "./r.yaml", "r.mrs"}) EXPECT_EQ(compile_with_path(path), "ok") << path;
  // A backslash separates segments here too. Otherwise the last path below would be one odd file
  // name without any .. segment, and would be accepted.
  EXPECT_TRUE(relative_path_inside_folder("a\\b"));
  EXPECT_FALSE(relative_path_inside_folder(""));
  EXPECT_FALSE(relative_path_inside_folder("a\\..\\..\\b"));
}

// The configuration checks run on remote documents as on Rizav documents.
TEST(RemoteYaml, ConfigurationChecksNameTheUnsupportedField) {
  // A tag on the list or mapping must not hide an unknown key inside it: the second and third rows
  // differ only in !x and give the same path. The last row has a known key with a bad value, and
  // its message names no field.
  const std::pair<std::string, std::string> rows[] = {
      {"x-anchors: {a: 1}\n", "Remote configuration is not supported: x-anchors"},
      {"proxies: [{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, fancy: 1}]\n",
       "Remote configuration is not supported: proxies[0].fancy"},
      {"proxies: !x [{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, fancy: 1}]\n",
       "Remote configuration is not supported: proxies[0].fancy"},
      {"dns: !x {enable: true, fancy: 1}\n", "Remote configuration is not supported: dns.fancy"},
      {"mixed-port: x\n", "Remote configuration is not supported"},
  };
  for (const auto& [content, message] : rows) {
    auto response = compile_configuration(Json{{"remoteYaml", {{"content", content}}}});
    ASSERT_FALSE(response.ok()) << content;
    EXPECT_EQ(response.error().message, message) << content;
  }
}

// Returns the error of an import that is expected to fail. If it succeeds, the failure is recorded
// and a default error returned, because status.error() is meant for a failed status only.
CompileError import_error(const char* yaml) {
  auto value = yaml::parse_yaml_text(yaml);
  EXPECT_TRUE(value.ok()) << yaml;
  auto status = parse_document_proxies(value.value());
  EXPECT_FALSE(status.ok()) << yaml;
  return status.ok() ? CompileError{} : status.error();
}

TEST(ProxiesImport, FieldErrors) {
  // A document without a proxies key is accepted, unlike "proxies: null" in the table below, which
  // is refused as not being a sequence.
  auto valid = yaml::parse_yaml_text("mode: rule\n");
  EXPECT_TRUE(parse_document_proxies(valid.value()).ok());
  // A local tag on an entry doesn't stop it from being read as a mapping.
  auto tagged = yaml::parse_yaml_text("proxies: [!x {name: a, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p}]\n");
  EXPECT_TRUE(parse_document_proxies(tagged.value()).ok());

  // The path is empty when the failure can't be tied to a key, and the message then names the
  // entry alone. The type is judged first: {type: 5} has no name either, yet the type is reported.
  // Type names are case-sensitive, so SS is unsupported, and the index 1 in that row shows that
  // the valid entry before it was passed.
  struct Case {
    const char* yaml;
    FieldErrorKind kind;
    std::optional<std::string> path;
    const char* message;
  } cases[] = {
      {"proxies: null", FieldErrorKind::kProxiesNotSequence, std::nullopt, "Remote YAML proxies must be a sequence"},
      {"proxies: [text]", FieldErrorKind::kInvalidEntry, "proxies[0].type", "proxies[0].type: invalid_type"},
      {"proxies: [{name: a}]", FieldErrorKind::kInvalidEntry, "proxies[0].type", "proxies[0].type: invalid_type"},
      {"proxies: [{type: 5}]", FieldErrorKind::kInvalidEntry, "proxies[0].type", "proxies[0].type: invalid_type"},
      {"proxies: [{name: a, type: direct}, {type: SS}]", FieldErrorKind::kUnsupportedType, "proxies[1].type",
       "proxies[1].type: unsupported"},
      {"proxies: [{name: a, type: ss, server: h, port: x, cipher: aes-128-gcm, password: p}]", FieldErrorKind::kInvalidEntry, std::nullopt,
       "proxies[0]: invalid_value"},
      {"proxies: [{name: a, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: 5}]",
       FieldErrorKind::kInvalidEntry, "proxies[0].password", "proxies[0].password: invalid_type"},
      {"proxies: [{name: a, type: ss, port: 1, cipher: aes-128-gcm, password: p}]", FieldErrorKind::kInvalidEntry, std::nullopt, "proxies[0]: missing"},
      // A failure with no key names the code alone, never the reader's text,
      // which would carry the value written (here a password).
      {"proxies: [{name: a, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, udp: hunter2}]",
       FieldErrorKind::kInvalidEntry, std::nullopt, "proxies[0]: invalid_type"},
  };
  for (const auto& c : cases) {
    CompileError error = import_error(c.yaml);
    EXPECT_TRUE(error.is_field()) << c.yaml;
    EXPECT_EQ(error.field_kind, c.kind) << c.yaml;
    EXPECT_EQ(error.field_path, c.path) << c.yaml;
    EXPECT_EQ(error.message, c.message) << c.yaml;
  }
}

}  // namespace
}  // namespace vx::compiler
