// The document writer's options as a bundle sends them: each one's effect is
// read back from the compiled YAML by python3-yaml, and each wrong kind fails
// with a message that names the option or counts as absent, as its table says.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/compiler/compiler.h"
#include "config/compiler/reference_check.h"
#include "config/compiler/sources.h"
#include "config/compiler/test_python.h"
#include "testing/peers/temp_dir.h"

namespace vx::compiler {
namespace {

// One python3 run evaluates every row's expression over its loaded document
// (bound to d); the answer is one verdict text per row.
std::vector<std::string> python_verdicts(const std::vector<std::pair<std::string, std::string>>& rows) {
  // The target is an array, so the two-text braces become a nested array [yaml, expression], which
  // the script unpacks as a pair. On an object, the same push_back would add a member named by the
  // YAML text.
  Json input = Json::array();
  for (const auto& [yaml, expression] : rows) input.push_back({yaml, expression});
  // The script's policy() recomputes a SHA-256 over the compact JSON of the rules, so the fake-ip
  // rows compare the document's routing-policy-version with a hash taken from its own loaded
  // rules. The try block covers one row: a document that does not load, or an expression that
  // raises, gives an "error: ..." verdict and the later rows are still evaluated.
  std::string out = peer::run_python(
      "import hashlib, json, sys, yaml\n"
      "def policy(rules):\n"
      "    text = json.dumps({'version': 1, 'rules': rules}, separators=(',', ':'), ensure_ascii=False)\n"
      "    return hashlib.sha256(text.encode()).hexdigest()\n"
      "rows = json.load(sys.stdin)\n"
      "verdicts = []\n"
      "for text, expression in rows:\n"
      "    try:\n"
      "        d = yaml.safe_load(text)\n"
      "        verdicts.append('ok' if eval(expression) else 'false')\n"
      "    except Exception as e:\n"
      "        verdicts.append('error: %r' % e)\n"
      "print(json.dumps(verdicts))\n",
      input.dump());
  // When python3 could not be run, run_python returns an empty text and parse throws on it, so the
  // test fails here instead of going on without verdicts.
  return Json::parse(out).get<std::vector<std::string>>();
}

// The smallest base for the rows: one Shadowsocks node at a documentation address and no options,
// so what a row's check sees beyond the defaults comes from that row's own options.
Json node_request() {
  return Json::parse(R"({"node": {"type": "ss", "name": "n1", "server": "198.51.100.1", "port": 8388,
                                   "cipher": "aes-128-gcm", "password": "p"}})");
}

// A value as the compile request reads it: an integer past 64 bits keeps its digits.
Json request_value(std::string_view text) {
  // The compiler's own reader options matter here. 18446744073709551616 is 2^64, one more than
  // std::uint64_t holds; no C++ integer literal can carry it, and a plain Json::parse would turn
  // it into a rounded double, which would not exercise the kept-numeral branches of
  // read_writer_options.
  return json::parse_json_document(text, compile_request_json_reader_options()).value();
}

// The merge is shallow: a member of options replaces the whole member of the same name in the
// request. The request is taken by value, so the caller's copy stays as it was.
Json with(Json request, const Json& options) {
  for (const auto& item : options.items()) request[item.key()] = item.value();
  return request;
}

// Works in two stages: every row is compiled and its references are checked, then one python3 run
// judges all the YAML texts together. Accepted values are shown by their effect on the document,
// including values of another kind that are passed over; refused ones belong to the test below.
TEST(WriterOptions, EachOptionShowsInTheDocument) {
  const vx::testing::TempDir dir("vx-writer-options");
  const std::string acl_path = (dir.path() / "writer_options.acl").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a compile opens it through aclPath. The "||ads.example" line is expected back as
  // DOMAIN-SUFFIX,ads.example,REJECT.
  std::ofstream(acl_path) << "[proxy_all]\n[reject_list]\n||ads.example\n";

  // The options are laid over node_request(), and the check is a Python expression that must be
  // truthy with the loaded document bound to d. It may also call policy(), which the script
  // defines.
  struct Row {
    Json options;
    std::string check;  // python over the loaded document d
  };
  // A Python list literal pasted into two checks. With blockBt true these must be the first three
  // rules, in this order. With false none of them may remain, even though that row's request lists
  // DST-PORT,6969,REJECT itself: false removes the rule, it does not merely refrain from adding
  // it.
  const std::string bt = "['PROTOCOL,bt_tcp,REJECT', 'PROTOCOL,bt_dht,REJECT', 'DST-PORT,6969,REJECT']";
  // Several rows pin an edge by its numbers. Ports 6881, 25, 25 come back as 25 then 6881, sorted
  // and without the repeat; 853 listed together with blockDot gives one line, because the writer
  // looks for it before inserting. A flow-log expiry of 2^64 saturates to 18446744073709551615.
  // "GLOBAL" is not the exact text "global", so the mode is smart and the ACL rule appears, while
  // the integer 1 means global and drops it. A tunFd of -1 is passed over and deviceId is used
  // instead.
  const std::vector<Row> rows = {
      {Json::object(), "d['mode'] == 'rule' and d['rules'][-1] == 'MATCH,PROXY' and 'rule-providers' not in d"},
      {{{"proxyMode", "global"}, {"geositeRuleSetPath", "/data/geo.mrs"}},
       "d['rules'][-1] == 'MATCH,PROXY' and 'rule-providers' not in d and not any('cn-geosite' in r for r in d['rules'])"},
      {{{"proxyMode", 1}, {"aclContent", "[reject_list]\nads.example\n"}},
       "not any('ads.example' in r for r in d['rules'])"},
      {{{"proxyMode", "GLOBAL"}, {"aclContent", "[reject_list]\nads.example\n"}},
       "any('ads.example' in r for r in d['rules'])"},
      {{{"proxyMode", "smart"}, {"geositeRuleSetPath", "/data/geo.mrs"}},
       "d['rule-providers']['cn-geosite'] == {'type': 'file', 'behavior': 'domain', 'format': 'mrs', "
       "'path': '/data/geo.mrs'} and 'RULE-SET,cn-geosite,DIRECT' in d['rules']"},
      {{{"geositeRuleSetPath", "/data/geo.yaml"}, {"geositeResidualRules", {"DOMAIN-SUFFIX,cn.example,DIRECT"}}},
       "d['rule-providers']['cn-geosite']['format'] == 'yaml' and 'DOMAIN-SUFFIX,cn.example,DIRECT' in d['rules']"},
      {{{"smartRoutingPolicy", "returnToChina"}, {"geositeRuleSetPath", "/data/geo.txt"}},
       "'RULE-SET,cn-geosite,PROXY' in d['rules'] and 'GEOIP,cn,PROXY,no-resolve' in d['rules'] and "
       "d['rule-providers']['cn-geosite']['format'] == 'text'"},
      {{{"smartRoutingPolicy", "overseas"}}, "not any(r.startswith('GEOIP,cn') for r in d['rules'])"},
      {{{"smartModeFallback", "direct"}}, "d['rules'][-1] == 'MATCH,DIRECT'"},
      {{{"smartModeFallback", "reject"}, {"rules", {"MATCH,DIRECT"}}}, "d['rules'][-1] == 'MATCH,REJECT'"},
      {{{"smartModeFallback", "proxy"}, {"proxyMode", "global"}}, "d['rules'][-1] == 'MATCH,PROXY'"},
      {{{"blockQuic", true}}, "d['rules'][0] == 'DST-UDP-PORT,443,REJECT'"},
      {{{"blockQuic", false}}, "'DST-UDP-PORT,443,REJECT' not in d['rules']"},
      {{{"blockDot", true}}, "'DST-PORT,853,REJECT' in d['rules']"},
      {{{"blockBt", true}}, "d['rules'][:3] == " + bt},
      {{{"blockBt", false}, {"rules", {"DST-PORT,6969,REJECT", "DOMAIN,a.example,DIRECT"}}},
       "not any(r in d['rules'] for r in " + bt + ") and 'DOMAIN,a.example,DIRECT' in d['rules']"},
      {{{"directDomains", {" .example.org", "https://Intra.Example/x"}}},
       "'DOMAIN-SUFFIX,example.org,DIRECT' in d['rules'] and 'DOMAIN-SUFFIX,intra.example,DIRECT' in d['rules']"},
      {{{"blockedPorts", {6881, 25, 25}}},
       "[r for r in d['rules'] if r.startswith('DST-PORT')] == ['DST-PORT,25,REJECT', 'DST-PORT,6881,REJECT']"},
      {{{"blockedPorts", {853}}, {"blockDot", true}},
       "[r for r in d['rules'] if r.startswith('DST-PORT')] == ['DST-PORT,853,REJECT']"},
      {{{"aclContent", "[proxy_all]\n[bypass_list]\nexample.cn\n"}}, "'DOMAIN-SUFFIX,example.cn,DIRECT' in d['rules']"},
      {{{"aclContent", "[bypass_all]\n[proxy_list]\nwiki.example\n"}}, "d['rules'][-1] == 'MATCH,DIRECT'"},
      {{{"aclPath", acl_path}}, "'DOMAIN-SUFFIX,ads.example,REJECT' in d['rules']"},
      {{{"flowLogPath", "/var/log/vx/flow.log"}, {"flowLogExpiresAtUnixMs", 1700000000000ULL}},
       "d['flow-log'] == {'path': '/var/log/vx/flow.log', 'expires-at-unix-ms': 1700000000000}"},
      {{{"flowLogPath", "/var/log/vx/flow.log"}}, "d['flow-log'] == {'path': '/var/log/vx/flow.log'}"},
      {{{"flowLogExpiresAtUnixMs", 5}}, "'flow-log' not in d"},
      // An integer past 64 bits is a number: smart mode, and a time past every
      // time the clock holds.
      {{{"proxyMode", request_value("18446744073709551616")}, {"aclContent", "[reject_list]\nads.example\n"}},
       "any('ads.example' in r for r in d['rules'])"},
      {{{"flowLogPath", "/var/log/vx/flow.log"}, {"flowLogExpiresAtUnixMs", request_value("18446744073709551616")}},
       "d['flow-log'] == {'path': '/var/log/vx/flow.log', 'expires-at-unix-ms': 18446744073709551615}"},
      {{{"tcpPreOptimization", true}},
       "d['proxies'][0]['preconnect'] == {'enabled': True, 'capacity': 1, 'max-idle-ms': 15000, 'active-window-ms': 30000}"},
      {{{"tcpPreOptimization", false}}, "'preconnect' not in d['proxies'][0]"},
      {{{"tunFd", 7}}, "d['tun'] == {'enable': True, 'device-id': 'fd://7', 'route-all': True, 'dns-hijack': True}"},
      {{{"tunFd", "9"}}, "d['tun']['device-id'] == 'fd://9'"},
      {{{"tunDeviceId", "wintun"}, {"tunFd", 7}}, "d['tun']['device-id'] == 'wintun'"},
      {{{"fakeIp", true}},
       "d['dns'] == {'enable': True, 'enhanced-mode': 'fake-ip', 'routing-policy-version': policy(d['rules'])}"},
      {{{"fakeIp", true}, {"blockBt", true}, {"aclContent", "[proxy_all]\n[bypass_list]\nexample.cn\n"}},
       "d['dns']['routing-policy-version'] == policy(d['rules'])"},
      {{{"fakeIp", false}}, "'dns' not in d"},
      {{{"systemProxy", true}, {"systemProxyType", "socks"}},
       "d['listeners'] == [{'name': 'vantorix-system-proxy', 'type': 'socks', 'listen': '127.0.0.1', 'port': 17890, "
       "'udp': False}]"},
      {{{"systemProxy", true}}, "d['listeners'][0]['type'] == 'mixed'"},
      {{{"systemProxy", false}}, "'listeners' not in d"},
      {{{"desktopProxyPorts", {{"http", 7890}, {"socks5", 7891}, {"directHttp", 7892}}}},
       "[(l['name'], l['port']) for l in d['listeners']] == [('vantorix-http', 7890), ('vantorix-socks', 7891), "
       "('vantorix-direct-http', 7892)]"},
      {{{"persistFakeIp", true}}, "d['profile'] == {'store-fake-ip': True}"},
      {{{"persistFakeIp", nullptr}, {"blockQuic", nullptr}, {"proxyMode", nullptr}}, "d['profile'] == {'store-fake-ip': False}"},
      // Options of another kind count as absent, false or "mixed", or are
      // passed over for the next source.
      {{{"persistFakeIp", "true"}}, "d['profile'] == {'store-fake-ip': False}"},
      {{{"systemProxy", "true"}}, "'listeners' not in d"},
      {{{"systemProxy", true}, {"systemProxyType", 7}}, "d['listeners'][0]['type'] == 'mixed'"},
      {{{"systemProxy", true}, {"systemProxyType", "https"}}, "d['listeners'][0]['type'] == 'https'"},
      // The type is a scalar of the entry: it adds no line of its own.
      {{{"systemProxy", true}, {"systemProxyType", "mixed\n    proxy: evil"}},
       "d['listeners'][0]['type'] == 'mixed\\n    proxy: evil' and 'proxy' not in d['listeners'][0]"},
      {{{"systemProxy", true}, {"systemProxyType", ""}}, "'listeners' not in d"},
      {{{"systemProxy", true}, {"systemProxyType", ""}, {"desktopProxyPorts", {{"http", 7890}, {"socks5", 7891}}}},
       "[l['name'] for l in d['listeners']] == ['vantorix-http', 'vantorix-socks']"},
      {{{"geositeRuleSetPath", 5}}, "'rule-providers' not in d and not any('cn-geosite' in r for r in d['rules'])"},
      {{{"tunFd", -1}, {"deviceId", "wintun"}}, "d['tun']['device-id'] == 'wintun'"},
      {{{"tunFd", -1}}, "'tun' not in d"},
      {{{"tunDeviceId", 3}, {"tunFd", 7}}, "d['tun']['device-id'] == 'fd://7'"},
      // Blank rules are no rules: they are left out, not refused.
      {{{"rules", {"  ", 5, "", "DOMAIN,a.example,DIRECT"}}},
       "d['rules'][-2:] == ['DOMAIN,a.example,DIRECT', 'MATCH,PROXY'] and all(d['rules'])"},
      {{{"geositeRuleSetPath", "/data/geo.mrs"}, {"geositeResidualRules", {" ", "DOMAIN,a.cn,DIRECT"}}},
       "'DOMAIN,a.cn,DIRECT' in d['rules'] and all(d['rules'])"},
  };
  // Filled in the order of rows, one pair for each, so index i names the same case in rows, loaded
  // and verdicts.
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const Row& row : rows) {
    Json request = with(node_request(), row.options);
    auto response = compile_configuration(request);
    // A refused row ends the test at once: it has no YAML to read, and leaving its pair out would
    // shift the later verdicts against their rows.
    ASSERT_TRUE(response.ok()) << row.options.dump() << ": " << response.error().message;
    // This check is an EXPECT, so a document with a broken reference is reported and still goes on
    // to its Python check.
    EXPECT_TRUE(check_document_references(response->yaml).ok()) << row.options.dump();
    loaded.emplace_back(response->yaml, row.check);
  }
  std::vector<std::string> verdicts = python_verdicts(loaded);
  // The loop below indexes verdicts by the row count, so a differing length has to stop the test
  // before it.
  ASSERT_EQ(verdicts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The failure text carries the options, the expression and the whole compiled YAML, since a
    // verdict of "false" alone does not tell which part of a joined condition failed.
    EXPECT_EQ(verdicts[i], "ok") << rows[i].options.dump() << "\n" << rows[i].check << "\n" << loaded[i].first;
  }
}

// Each row adds one faulty setting, or one forbidden pair, to a request that compiles without it,
// so the error can only come from that option. The compile has to fail as a whole; a wrong kind
// that is merely ignored belongs in the table above.
TEST(WriterOptions, AValueOfTheWrongKindNamesTheOption) {
  vx::testing::TempDir dir("vx-writer-options");
  const std::string huge = (dir.path() / "huge.acl").string();
  // Opening the stream creates the empty file that resize_file needs, as it changes the size of an
  // existing file and does not make one.
  std::ofstream(huge).close();
  // 16u << 20 is 16777216 bytes, the value of kMaxAclFileBytes in writer_options.cpp, and the
  // extra byte makes this the smallest file over the limit. The constant there, this size and the
  // number in the expected message have to change together.
  std::filesystem::resize_file(huge, (16u << 20) + 1);  // sparse: no disk spent
  // Some rows mark where a rule begins. An empty aclContent still counts as given, so it collides
  // with aclPath. An empty geositeRuleSetPath is a text and gets the path check, whereas the
  // number 5 in the table above is simply no path. A null desktopProxyPorts is refused although
  // null means absent for the other options, because it is fetched with json_member and not
  // through option(). In the NUL row the explicit length 2 keeps the bytes after the NUL, which a
  // plain C string would lose.
  const std::pair<Json, std::string> rows[] = {
      {{{"proxyMode", true}}, "proxyMode must be a number or a text"},
      {{{"smartModeFallback", "PROXY"}}, R"(smartModeFallback must be "proxy", "direct" or "reject")"},
      {{{"smartRoutingPolicy", 1}}, R"(smartRoutingPolicy must be "overseas" or "returnToChina")"},
      {{{"blockQuic", "true"}}, "blockQuic must be a boolean"},
      {{{"blockDot", 1}}, "blockDot must be a boolean"},
      {{{"blockBt", "yes"}}, "blockBt must be a boolean"},
      {{{"directDomains", "example.org"}}, "directDomains must be an array of texts"},
      {{{"directDomains", {"a.example", 1}}}, "directDomains must be an array of texts"},
      {{{"blockedPorts", {80, 0}}}, "blockedPorts must be an array of ports from 1 to 65535"},
      {{{"blockedPorts", {"80"}}}, "blockedPorts must be an array of ports from 1 to 65535"},
      {{{"aclContent", 5}}, "aclContent must be a text"},
      {{{"aclPath", "rules.acl"}}, "aclPath must be an absolute path without . or .. segments"},
      {{{"aclPath", "/etc/../x.acl"}}, "aclPath must be an absolute path without . or .. segments"},
      {{{"aclContent", ""}, {"aclPath", "/x.acl"}}, "aclContent and aclPath cannot be combined"},
      {{{"aclPath", "/nonexistent/vx.acl"}}, "aclPath could not be read: "},
      {{{"aclPath", huge}}, "aclPath could not be read: " + huge + " is larger than 16777216 bytes"},
      // The file named is the whole text, a NUL in it included: no file has such a name.
      {{{"aclPath", huge + std::string("\0x", 2)}},
       "aclPath could not be read: cannot open " + huge + std::string("\0x", 2) + ": Invalid argument"},
      {{{"aclPath", dir.path().string()}}, "aclPath could not be read: " + dir.path().string() + " is not a regular file"},
      {{{"flowLogPath", "flow.log"}}, "flowLogPath must be an absolute path without . or .. segments"},
      {{{"flowLogExpiresAtUnixMs", -1}}, "flowLogExpiresAtUnixMs must be a non-negative integer"},
      {{{"tcpPreOptimization", 1}}, "tcpPreOptimization must be a boolean"},
      {{{"fakeIp", "on"}}, "fakeIp must be a boolean"},
      {{{"geositeRuleSetPath", ""}}, "geositeRuleSetPath must be an absolute path without . or .. segments"},
      {{{"desktopProxyPorts", nullptr}}, "desktopProxyPorts requires http and socks5 ports from 1 to 65535"},
  };
  for (const auto& [options, message] : rows) {
    auto response = compile_configuration(with(node_request(), options));
    // error() is meaningful only on a failed response, so an accepted row stops the test here.
    ASSERT_FALSE(response.ok()) << options.dump();
    // Only the start of the message is compared. The row for /nonexistent/vx.acl relies on this:
    // it expects "aclPath could not be read: " and leaves open the reason that read_file appends.
    // A message shorter than the expected text still fails, since substr then returns less than
    // what it is compared with.
    EXPECT_EQ(response.error().message.substr(0, message.size()), message) << options.dump();
  }
}

}  // namespace
}  // namespace vx::compiler
