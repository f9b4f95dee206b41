/*
 * Checks a subscription body on its whole way: sorting it into document, links or unconvertible,
 * building the cleaned document, and writing the answer text. The document and links tests call
 * their stage directly, while the import tests at the end run the stages together through
 * import_subscription. Many expectations are compared as dumped text, so they fix member order and
 * number spelling as well as values. Small helpers reduce an answer to the part under test: its
 * text, its proxy names or its kind.
 */
#include "config/compiler/subscription.h"

#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"
#include "config/compiler/share_links.h"

namespace vx::compiler {
namespace {

// The six local rules as JSON array items, without brackets or an outer comma. A caller therefore
// adds the brackets itself and starts whatever follows with a comma. The order counts, since the
// result is compared as text.
constexpr const char* kLocalRules =
    R"("IP-CIDR,127.0.0.0/8,DIRECT,no-resolve","IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",)"
    R"("IP-CIDR,172.16.0.0/12,DIRECT,no-resolve","IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",)"
    R"("IP-CIDR6,::1/128,DIRECT,no-resolve","IP-CIDR6,fc00::/7,DIRECT,no-resolve")";

// Returns the whole answer as text, so a moved member fails a test just as a wrong value does.
std::string build(const char* document) {
  return build_subscription_document(Json::parse(document), "Rizav YAML").dump();
}

// The second proxy has the number 1 as its name. It stays a number in the proxy list but must
// become the text "1" in the groups, which list names as strings. AUTO comes first in PROXY and
// DIRECT last, and the closing rule points at PROXY.
TEST(SubscriptionDocument, DefaultGroupsForProxiesWithoutGroups) {
  std::string expected =
      std::string(R"({"document":{"proxies":[{"name":"A","type":"ss"},{"name":1,"type":"ss"}],"proxy-groups":[)") +
      R"({"name":"AUTO","type":"url-test","proxies":["A","1"],"url":"https://www.gstatic.com/generate_204",)" +
      R"("interval":300,"tolerance":100},{"name":"PROXY","type":"select","proxies":["AUTO","A","1","DIRECT"]}],)" +
      R"("rules":[)" + kLocalRules + R"(,"MATCH,PROXY"]},"result":{"source":"Rizav YAML","proxyCount":2,"warnings":[]}})";
  EXPECT_EQ(build(R"({"proxies":[{"name":"A","type":"ss"},{"name":1,"type":"ss"}]})"), expected);
  // The document's own rules are not read when it has no groups.
  EXPECT_EQ(build(R"({"proxies":[{"name":"A","type":"ss"},{"name":1,"type":"ss"}],"rules":["DOMAIN,e.net,DIRECT"]})"),
            expected);
}

// Shows which final rule is added and what is counted as dropped. Without usable rules, MATCH goes
// to the first group, or to DIRECT when there are neither groups nor proxies. A "rules" member
// that is text counts as absent, but an array, even an empty one, is taken as it is and gets no
// MATCH added.
TEST(SubscriptionDocument, DropsAndFinalRules) {
  struct Case {
    const char* document;
    // What must follow the six local rules, with its leading comma. It is empty when nothing may
    // follow them.
    const char* rules_tail;
    // In the five-rule row, the rule type is matched despite case and spaces, yet the kept rule
    // retains its original spelling. IP-ASN, the empty string and the number 5 are dropped, which
    // makes the 3 in the warning. In the last row only the proxy with type ["ss"] stays, since
    // "SS" in capitals does not match, so 3 of 4 are dropped.
    const char* warnings;
  } cases[] = {
      {R"({"proxy-groups":[{"name":"G","type":"select"}]})", R"(,"MATCH,G")", "[]"},
      {R"({"proxy-groups":[{"name":"G","type":"select"}],"rules":"text"})", R"(,"MATCH,G")", "[]"},
      {R"({"proxy-groups":[{"type":"load-balance"}]})", R"(,"MATCH,undefined")", "[]"},
      {R"({})", R"(,"MATCH,DIRECT")", "[]"},
      {R"({"rules":[" domain-suffix ,example.com,PROXY","match,PROXY","IP-ASN,13335,PROXY","",5]})",
       R"(," domain-suffix ,example.com,PROXY","match,PROXY")", R"(["已忽略 3 条不受支持的规则"])"},
      {R"({"proxies":[{"type":"dns"},{"type":"SS"},"ss",{"type":["ss"]}],"proxy-groups":[{"name":"G","type":"select2"},{"name":"H","type":"relay"}],"rules":[]})",
       "", R"(["已忽略 3 个不受支持的节点","已忽略 1 个不受支持的策略组"])"},
  };
  for (const auto& c : cases) {
    Json answer = build_subscription_document(Json::parse(c.document), "L");
    EXPECT_EQ(answer["document"]["rules"].dump(), std::string("[") + kLocalRules + c.rules_tail + "]") << c.document;
    EXPECT_EQ(answer["result"]["warnings"].dump(), c.warnings) << c.document;
  }
  // Members the builder has no rule for, here dns and mode, must come through unchanged. The proxy
  // whose type is a one-item list also counts towards proxyCount.
  Json kept = build_subscription_document(Json::parse(R"({"dns":{"a":1},"proxies":[{"type":["ss"]}],"mode":"rule"})"), "L");
  EXPECT_EQ(kept["document"]["dns"].dump(), R"({"a":1})");
  EXPECT_EQ(kept["document"]["mode"], "rule");
  EXPECT_EQ(kept["result"]["proxyCount"], 1);
}

// Gives the final proxy names in link order. A failed parse is recorded by the EXPECT and yields
// an empty list, because the value may only be read from an answer that is ok.
std::vector<std::string> link_names(std::string_view body) {
  auto answer = parse_subscription_links(body);
  EXPECT_TRUE(answer.ok()) << body;
  std::vector<std::string> names;
  if (!answer.ok()) return names;
  for (const Json& proxy : answer.value()["document"]["proxies"]) names.push_back(proxy["name"].get<std::string>());
  return names;
}

// Of the lines, the blank one, "hello" and the ssr link give no proxy, and schemes match in any
// case. A nameless ss link is called "Shadowsocks". The last vmess link has no usable name and
// three proxies stand before it, so it becomes "Proxy 4".
TEST(SubscriptionLinks, ReadsPlainAndBase64Bodies) {
  std::string vmess = "vmess://" + vx::base64_encode(R"({"ps":"V","add":"a","port":1})");
  std::string lines = vmess + "\r\n\r\nss://aes:pw@h:1#S\r\nhello\r\nssr://x\r\nSS://aes:pw@h\r\nVmess://" +
                      vx::base64_encode(R"({"ps":[]})") + "\n";
  std::vector<std::string> expected = {"V", "S", "Shadowsocks", "Proxy 4"};
  EXPECT_EQ(link_names(lines), expected);
  // The same lines wrapped in base64 must give the same names, CRLF line ends included.
  EXPECT_EQ(link_names(vx::base64_encode(lines)), expected);

  // The first link has no port and gets 443. In the second, %3B and %3D decode to ";" and "=", so
  // the options read obfs=tls;obfs-host=e.org;mode=a=b; before they are split.
  auto answer = parse_subscription_links("ss://aes:pw@h#S\nss://aes:pw@h:2/?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3De.org%3Bmode%3Da%3Db%3B");
  ASSERT_TRUE(answer.ok());
  const Json& proxies = answer.value()["document"]["proxies"];
  EXPECT_EQ(proxies[0].dump(),
            R"({"name":"S","type":"ss","server":"h","port":443,"cipher":"aes","password":"pw","udp":true})");
  EXPECT_EQ(proxies[1]["plugin"], "obfs");
  // The value of mode ends at the second "=", leaving "a", and the piece after the final ";"
  // becomes an empty key with an empty value. The key obfs-host is stored as host.
  EXPECT_EQ(proxies[1]["plugin-opts"].dump(), R"({"obfs":"tls","host":"e.org","mode":"a","":""})");
  EXPECT_EQ(answer.value()["result"]["source"], "代理链接订阅");
}

// A generated name is taken just like a given one. The fourth link asks for "HK (2)", which the
// second link already received, so it gets a suffix of its own: "HK (2) (2)".
TEST(SubscriptionLinks, UniqueNamesRememberGeneratedNames) {
  std::vector<std::string> expected = {"HK", "HK (2)", "HK (3)", "HK (2) (2)"};
  EXPECT_EQ(link_names("trojan://p@h#HK\ntrojan://p@h#HK\ntrojan://p@h#HK\ntrojan://p@h#HK%20(2)"), expected);
  // The reverse case: "X (2)" was given by a link, so the next plain X must skip it and take 3.
  expected = {"X", "X (2)", "X (3)"};
  EXPECT_EQ(link_names("trojan://p@h#X\ntrojan://p@h#X%20(2)\ntrojan://p@h#X"), expected);
  // A link without a name is numbered by the proxies before it (lines that
  // gave none not counted), and that name is looked up like any other.
  std::string unnamed = "vmess://" + vx::base64_encode(R"({"ps":[]})");
  // One proxy precedes the first unnamed link, so it asks for "Proxy 2", finds it taken and gets
  // "Proxy 2 (2)". Two precede the next one, which gives "Proxy 3".
  expected = {"Proxy 2", "Proxy 2 (2)", "Proxy 3"};
  EXPECT_EQ(link_names("trojan://p@h#Proxy%202\nssr://x\n" + unnamed + "\n" + unnamed), expected);
}

TEST(SubscriptionLinks, ManyNamesStayUnique) {
  // Far more names than the book first has room for: none is lost as it grows.
  std::string body;
  // 200 different names, each used four times. N7 occurs at indexes 7, 207, 407 and 607, so the
  // last of these must be "N7 (4)".
  for (int i = 0; i < 800; ++i) body += "trojan://p@h#N" + std::to_string(i % 200) + "\n";
  std::vector<std::string> names = link_names(body);
  ASSERT_EQ(names.size(), 800u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 800u);
  EXPECT_EQ(names[7], "N7");
  EXPECT_EQ(names[600 + 7], "N7 (4)");
}

// The order of calls is the test: small twice to reuse the kept room, then large, then small again
// after the large room is gone.
TEST(SubscriptionLinks, EachImportStartsWithNoNames) {
  // The thread keeps a small import's room for the next one, and lets a large
  // one's go: neither carries a name over.
  const std::string small = "trojan://p@h#A\ntrojan://p@h#A%20(2)\ntrojan://p@h#A";
  const std::vector<std::string> expected = {"A", "A (2)", "A (3)"};
  std::string large;
  for (int i = 0; i < 2000; ++i) large += "trojan://p@h#A\n";
  EXPECT_EQ(link_names(small), expected);
  EXPECT_EQ(link_names(small), expected);
  EXPECT_EQ(link_names(large).back(), "A (2000)");
  EXPECT_EQ(link_names(small), expected);
}

// The links answer is written as it goes; it must be what the document
// builder gives for a document of the same proxies: the default groups over
// every name, the local rules and the summary.
TEST(SubscriptionLinks, AnswerIsTheDocumentAnswerOfItsProxies) {
  // Each link adds something the written answer has to get right: nested transport options, plugin
  // options with a percent-encoded name, a repeated name, and a name whose tab and quote need JSON
  // escapes.
  const std::vector<std::string> links = {
      "vmess://" + vx::base64_encode(R"({"ps":"V","add":"a","port":1,"net":"ws","host":"h","tls":"tls","alpn":"h2,h3"})"),
      "ss://aes:pw@h:2/?plugin=obfs-local%3Bobfs%3Dtls#%E9%A6%99%E6%B8%AF",
      "trojan://p@h?type=grpc#V",
      "vless://id@h:1?security=reality&pbk=K&sni=s#tab%09quote%22",
  };
  std::string body;
  for (const std::string& link : links) body += link + "\n";
  auto answer = parse_subscription_links(body);
  ASSERT_TRUE(answer.ok()) << answer.error().message;

  Json proxies = Json::array();
  const char* names[] = {"V", "香港", "V (2)", "tab\tquote\""};
  // Rebuilds every proxy except the ss one from its link alone, so that the expected document does
  // not depend on the answer being tested.
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::size_t sep = links[i].find("://");
    std::string scheme = links[i].substr(0, sep);
    ShareLinkRecord record;
    bool read = false;
    // The vmess parser takes the text after "://", while the URI parser takes the whole link plus
    // its scheme.
    if (scheme == "vmess") read = parse_vmess_link(links[i].substr(sep + 3), record);
    if (scheme == "trojan" || scheme == "vless") read = parse_share_uri(links[i], scheme, record);
    // The ss proxy is copied from the answer itself, so the final comparison proves nothing about
    // its own fields. Its plugin options are therefore checked here and its name after the loop.
    if (scheme == "ss") {
      Json plain = answer.value()["document"]["proxies"][i];
      EXPECT_EQ(plain["plugin-opts"], Json::parse(R"({"obfs":"tls"})"));
      proxies.push_back(std::move(plain));
      continue;
    }
    ASSERT_TRUE(read) << links[i];
    Json proxy = Json::parse(share_link_record_json(record));
    // Reading one link cannot tell that its name is already in use. The third link also asks for
    // V, so the expected unique name is set here.
    proxy["name"] = names[i];
    proxies.push_back(std::move(proxy));
  }
  Json document = {{"proxies", proxies}};
  EXPECT_EQ(answer.value(), build_subscription_document(document, kLinksSourceLabel));
  EXPECT_EQ(answer.value()["document"]["proxies"][1]["name"], names[1]);
}

// Links that cannot be read are skipped one by one, and the import fails only when none is left. A
// blank body gets the message about missing proxies, not the one about base64.
TEST(SubscriptionLinks, Failures) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"   ", "订阅中没有可识别的 Rizav YAML 或代理链接"},
      {"%%%%", "subscription is not valid base64"},
      {"ssr://abc\nanytls://x", "订阅中没有可识别的 Rizav YAML 或代理链接"},
      {"trojan://p%zz@h", "订阅中没有可识别的 Rizav YAML 或代理链接"},
      {"ss://YWVzLTEyOC1nY206cGFzcw@/?plugin=x#n\nss://YWVzLTEyOC1nY206cGFzc0A#n", "订阅中没有可识别的 Rizav YAML 或代理链接"},
  };
  for (const auto& c : cases) {
    auto answer = parse_subscription_links(c.body);
    ASSERT_FALSE(answer.ok()) << c.body;
    EXPECT_EQ(answer.error().message, c.message);
  }
}

// Turns the kind into a word so that a failed check prints something readable. The links and
// unconvertible kinds carry no data, so the type held is all there is to compare.
const char* kind_name(const SubscriptionBodyKind& kind) {
  if (std::holds_alternative<Json>(kind)) return "document";
  if (std::holds_alternative<SubscriptionLinks>(kind)) return "links";
  return "unconvertible";
}

// A document needs "proxies" to be a list: a mapping there, or no such member, falls back to
// links. Unconvertible means the text uses something that cannot be carried over faithfully, such
// as dates, anchors, merge keys or repeated keys. The neighbouring rows 9007199254740991 and
// 9007199254740992 mark the limit for YAML integers.
TEST(SubscriptionClassification, Kinds) {
  std::string block = vx::base64_encode(std::string(200, 'x'));
  // Wraps the base64 text at 76 characters. The step is 77 because each inserted line break moves
  // the rest by one: 200 bytes give 268 characters, broken at 76, 153 and 230.
  for (std::size_t i = 76; i < block.size(); i += 77) block.insert(i, "\n");
  struct Case {
    std::string body;
    const char* kind;
  } cases[] = {
      {"", "links"},
      {"\xEF\xBB\xBF", "links"},
      {block, "links"},
      {"# comment\n\nvmess://abc\n", "links"},
      {"1vmess://abc", "links"},  // not link-shaped: goes on, reads as a YAML string
      {" ://a", "links"},
      {"proxies:\n  - name: a\n    type: ss\n    port: 443\n", "document"},
      {"proxies:\n  - name: a\n    port: 0443\n", "unconvertible"},
      {"proxies: []\nupdated: 2024-01-02\n", "unconvertible"},
      {"base: &a {x: 1}\nproxies: []\n", "unconvertible"},
      {"x: {<<: {a: 1}}\nproxies: []\n", "unconvertible"},
      {"proxies: []\nn: 1_000\n", "unconvertible"},
      {"proxies: []\nn: 1e5\n", "unconvertible"},
      {"%YAML 1.2\n---\nproxies: []\n", "unconvertible"},
      {"proxies: []\nn: 9007199254740992\n", "unconvertible"},
      {"proxies: []\nn: 9007199254740991\n", "document"},
      {"proxies: {a: 1}\n", "links"},
      {"mode: rule\n", "links"},
      {"a: b\n---\nc: d\n", "unconvertible"},
      {"proxies: []\ndns:\n  nameserver-policy:\n    a: 1\n", "document"},
      {"proxies: []\ndns:\n  nameserver-policy:\n    a: 1\n    b: 2\n", "unconvertible"},
      {"proxies: []\ndns:\n  nameserver-policy: [1, 2]\n", "document"},
      // A mapping naming a key twice does not read as one YAML value.
      {"proxies:\n  - {name: a, type: ss, name: b}\n", "unconvertible"},
      {"proxies:\n  - {name: a, type: ss}\nproxies: []\n", "unconvertible"},
      {"a: 1\na: 2\n", "unconvertible"},
      {R"({"proxies":[{"name":"a","type":"ss"}]})", "document"},
      {R"({"proxies":[{"name":"a","type":"ss","port":18446744073709551616}]})", "document"},
      {R"({"proxies":[{"name":"a","name":"b"}]})", "unconvertible"},
      {R"({"proxies":[],"dns":{"nameserver-policy":{"a":1,"b":2}}})", "unconvertible"},
      // A number past the double range is no JSON value the document can carry.
      {R"({"proxies":[],"x":1e400})", "unconvertible"},
      {R"({"proxies":[{"name":"a","type":"ss","server":"s","port":-1E+400}]})", "unconvertible"},
      {R"({"proxies":[],"x":[1)" + std::string(400, '0') + "]}", "unconvertible"},
      {R"([1,2])", "links"},
      {R"({"mode":"rule"})", "links"},
      {"Hello, world! How are you?", "links"},
      {"proxies: []\nx: \xE3\x80\x80&a\n", "unconvertible"},  // U+3000 is white space to the patterns
  };
  for (const auto& c : cases) EXPECT_STREQ(kind_name(classify_subscription_body(c.body)), c.kind) << c.body;
}

// A JSON body is read to 128 levels of nesting. The exponent makes the
// difference visible: the YAML way takes it for a YAML feature.
TEST(SubscriptionClassification, JsonBodiesNestTo128Levels) {
  auto body = [](std::size_t levels) {
    // The outer object is level one, so levels - 1 arrays are nested inside it: body(128) holds
    // 127. The argument must be at least 1, or the unsigned subtraction wraps round.
    return R"({"proxies":[],"n":1e5,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_STREQ(kind_name(classify_subscription_body(body(128))), "document");
  EXPECT_STREQ(kind_name(classify_subscription_body(body(129))), "unconvertible");
}

// A JSON document is carried over with its values: an integer past 64 bits
// keeps its digits in the document and in the names the groups list.
TEST(SubscriptionImport, JsonBodiesKeepIntegersPast64Bits) {
  // 18446744073709551617 is one more than 2 to the power 64, so reading it as a 64-bit integer or
  // a double would change its digits. The negative number inside the list covers the same for
  // nested values.
  auto answer = import_subscription(
      R"({"proxies":[{"name":18446744073709551617,"type":"ss","port":123456789012345678901234567890,)"
      R"("x":[-18446744073709551617,1.5,1e21]}]})");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(),
            std::string(R"({"document":{"proxies":[{"name":18446744073709551617,"type":"ss",)") +
                R"("port":123456789012345678901234567890,"x":[-18446744073709551617,1.5,1e21]}],"proxy-groups":[)" +
                R"({"name":"AUTO","type":"url-test","proxies":["18446744073709551617"],)" +
                R"("url":"https://www.gstatic.com/generate_204","interval":300,"tolerance":100},)" +
                R"({"name":"PROXY","type":"select","proxies":["AUTO","18446744073709551617","DIRECT"]}],)" +
                R"("rules":[)" + kLocalRules + R"(,"MATCH,PROXY"]},)" +
                R"("result":{"source":"Rizav YAML","proxyCount":1,"warnings":[]}})");
}

TEST(SubscriptionImport, AnswersByKind) {
  auto document = import_subscription("proxies:\n  - {name: a, type: ss}\n");
  ASSERT_TRUE(document.ok());
  EXPECT_NE(document.value().find(R"("source":"Rizav YAML")"), std::string::npos);

  // An unconvertible body is still a successful import. The answer carries the flag together with
  // the error from trying the body as links, so the caller gets both facts.
  auto unconvertible = import_subscription("proxies: []\nupdated: 2024-01-02\n");
  ASSERT_TRUE(unconvertible.ok());
  EXPECT_EQ(unconvertible.value(),
            R"({"requiresFullConfiguration":true,"linksError":"subscription is not valid base64"})");

  auto far = import_subscription(R"({"proxies":[{"name":"a","type":"ss","server":"s","port":1e400}]})");
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far.value(), R"({"requiresFullConfiguration":true,"linksError":"subscription is not valid base64"})");

  // A vmess name too large for a double is the text the repair gives it.
  auto named = import_subscription("vmess://eyJwcyI6MWU5OTl9");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(Json::parse(named.value())["document"]["proxies"][0]["name"], "Infinity");

  // A leading byte order mark must not hide the scheme of the first link.
  auto links = import_subscription("\xEF\xBB\xBFtrojan://p@h#A");
  ASSERT_TRUE(links.ok());
  EXPECT_NE(links.value().find(R"("source":"代理链接订阅")"), std::string::npos);

  // This body is neither a document nor unconvertible, so the failure of the links way becomes the
  // failure of the import and no flag is answered.
  auto failed = import_subscription("abc def!");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "subscription is not valid base64");
}

}  // namespace
}  // namespace vx::compiler
