/*
 * Runs compile_smart_routing on small JSON requests and reduces each outcome to one string: the
 * error message, "catalogue" or "nothing". The helpers start from a valid rule, change one member
 * and wrap the result in a request, so a case differs from a passing one in a single point.
 * Messages are compared in full, so rewording one in the compiler breaks the matching rows. A
 * separate test looks inside the catalogue at normalised values, node order and the default proxy
 * name; it needs python3 on the machine.
 */
#include "config/compiler/request_checks.h"
#include "config/compiler/smart_routing.h"
#include "config/compiler/sources.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vx::compiler {
namespace {

// The digest is four runs of 16 hex digits, 64 in all, with one run in upper case, so the passing
// cases also show that both letter cases are accepted. An updatedAt of 0 is the lowest valid
// value.
const char* kResource =
    R"({"url":"https://rules.example/a.mrs","format":"mrs","behavior":"domain","sha256":")"
    "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef"
    R"(","path":"/data/a.mrs","ruleCount":10,"updatedAt":0})";

// A request text as the compile entry reads it: integers past 64 bits keep their digits.
Json read_request(std::string_view text) {
  // Json::parse would round 18446744073709551616 and 18446744073709551617 to the same double, and
  // the rows that tell them apart would lose their meaning.
  return json::parse_json_document(text, compile_request_json_reader_options()).value();
}

// A member already on the rule ("id", "outbound") is replaced there; any other name goes into the
// resource, where it replaces or adds a member.
Json rule_with(const char* member, Json value) {
  Json rule = Json::parse(std::string(R"({"id":"r1","outbound":"HK","resource":)") + kResource + "}");
  if (rule.contains(member)) {
    rule[member] = std::move(value);
  } else {
    rule["resource"][member] = std::move(value);
  }
  return rule;
}

// Success has two forms: a filled optional gives "catalogue", an empty one "nothing". The default
// node's id 1 matches the default catalogue of with_rules, so rule cases get past the node checks.
std::string failure(const Json& request, const Json& default_node = Json::parse(R"({"id":1})")) {
  auto result = compile_smart_routing(request, default_node);
  if (result.ok()) return result.value() ? "catalogue" : "nothing";
  return result.error().message;
}

Json with_rules(std::vector<Json> rules, const char* nodes = R"([{"id":1}])") {
  Json request = Json::object();
  // Json(rules) makes an array of the vector, so a single rule still arrives as a list of one.
  request["smartRouting"] = Json{{"nodes", Json::parse(nodes)}, {"rules", Json(rules)}};
  return request;
}

// Several rows rest on presence alone: a null "urlTest", "servers" or "yaml" still counts as a
// second source. The row whose "smartRouting" is an array gives nodes and rules by position.
TEST(SmartRouting, RequestLevelChecks) {
  struct Case {
    const char* request;
    const char* default_node;
    const char* message;
  } cases[] = {
      {R"({})", R"({"id":1})", "nothing"},
      {R"({"smartRouting":null})", R"({"id":1})", "Invalid smartRouting configuration"},
      {R"({"smartRouting":{"nodes":[{"id":1}],"rules":[]},"urlTest":null})", R"({"id":1})",
       "smartRouting requires one node configuration source"},
      {R"({"smartRouting":{"nodes":[{"id":1}],"rules":[]}})", R"({"id":1,"servers":null})",
       "smartRouting requires one node configuration source"},
      {R"({"smartRouting":{"nodes":[],"rules":[]}})", R"({"id":1})", "smartRouting requires a non-empty node catalogue"},
      {R"({"smartRouting":{"nodes":[{"id":1}]}})", R"({"id":1})", "Invalid smartRouting configuration"},
      {R"({"smartRouting":{"nodes":[{"id":1}],"rules":[],"extra":1}})", R"({"id":1})", "Invalid smartRouting configuration"},
      {R"({"smartRouting":[[{"id":1}],[]]})", R"({"id":1})", "catalogue"},
      {R"({"smartRouting":{"nodes":[{"id":1}],"rules":[]}})", R"({"id":0})", "smartRouting requires a stable node id"},
      {R"({"smartRouting":{"nodes":[{"id":1}],"rules":[]}})", R"({"id":5})",
       "smartRouting default node is absent from the current catalogue"},
      {R"({"smartRouting":{"nodes":[{"id":1,"yaml":null}],"rules":[]}})", R"({"id":1})",
       "smartRouting node contains a nested configuration source"},
      {R"({"smartRouting":{"nodes":[{"id":1,"flag":7}],"rules":[]}})", R"({"id":1})",
       "smartRouting node flag must be a string"},
      {R"({"smartRouting":{"nodes":[{"id":1,"flag":"hk"},{"id":"1","flag":" HK "}],"rules":[]}})", R"({"id":1})",
       "catalogue"},
      {R"({"smartRouting":{"nodes":[{"id":1,"a":1},{"id":1,"a":2}],"rules":[]}})", R"({"id":1})",
       "smartRouting contains a conflicting duplicate node id"},
      // Equal JSON objects whose members stand in another order, at any depth.
      {R"({"smartRouting":{"nodes":[{"id":1,"x":{"a":1,"b":[{"c":1,"d":2}]}},{"x":{"b":[{"d":2,"c":1}],"a":1},"id":1}],"rules":[]}})",
       R"({"id":1})", "catalogue"},
      {R"({"smartRouting":{"nodes":[{"id":1,"x":{"a":1,"b":[{"c":1}]}},{"id":1,"x":{"a":1,"b":[{"c":2}]}}],"rules":[]}})",
       R"({"id":1})", "smartRouting contains a conflicting duplicate node id"},
      // An integer past 64 bits is a number, never a node object; two such
      // members are equal when their digits are.
      {R"({"smartRouting":{"nodes":[18446744073709551616],"rules":[]}})", R"({"id":1})",
       "Invalid smartRouting configuration"},
      {R"({"smartRouting":{"nodes":[{"id":1,"a":18446744073709551616},{"id":1,"a":18446744073709551616}],"rules":[]}})",
       R"({"id":1})", "catalogue"},
      {R"({"smartRouting":{"nodes":[{"id":1,"a":18446744073709551616},{"id":1,"a":18446744073709551617}],"rules":[]}})",
       R"({"id":1})", "smartRouting contains a conflicting duplicate node id"},
  };
  for (const auto& c : cases) {
    // The request text is printed on failure, as the rows have no names.
    EXPECT_EQ(failure(read_request(c.request), read_request(c.default_node)), c.message) << c.request;
  }
  // A 401-digit integer, past the double range of about 1.8e308. It must reach the id check with
  // its digits instead of failing as unreadable JSON.
  const std::string huge = "1" + std::string(400, '0');
  // c_str() gives the list one element type, const char*. 9007199254740992 is 2^53, one past the
  // largest safe integer; the last two entries are JSON strings, one empty and one blank.
  for (std::string id : {"0", "9007199254740992", "18446744073709551616", huge.c_str(), "-1", "1.5", "\"\"", "\"  \""}) {
    std::string request = std::string(R"({"smartRouting":{"nodes":[{"id":)") + id + R"(}],"rules":[]}})";
    // The default id "x" is valid and checked first, so this message can only come from the node.
    // Were the node's id accepted, the answer would be that the default node is absent.
    EXPECT_EQ(failure(read_request(request), read_request(R"({"id":"x"})")), "smartRouting requires a stable node id") << id;
  }
}

TEST(SmartRouting, NodesNormalisedAndOrdered) {
  // Ids come as a number, a string and a padded string, and out of order. Normalised and sorted as
  // text they are "10", "2", "9".
  Json request = Json::parse(
      R"({"smartRouting":{"nodes":[{"id":10,"flag":" hk ","name":"old"},{"id":"9"},{"id":" 2 ","flag":null}],"rules":[]}})");
  auto result = compile_smart_routing(request, Json::parse(R"({"id":"9"})"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  const SmartRoutingCatalogue& catalogue = *result.value();
  ASSERT_EQ(catalogue.nodes.size(), 3u);
  // dump() shows member order as well: id, flag and name keep their places while their values
  // change.
  EXPECT_EQ(catalogue.nodes[0].dump(), R"({"id":"10","flag":"HK","name":")" + node_proxy_name("10") + "\"}");
  EXPECT_EQ(catalogue.nodes[1]["id"], "2");
  // The null flag was turned into an empty string.
  EXPECT_EQ(catalogue.nodes[1]["flag"], "");
  EXPECT_EQ(catalogue.nodes[2]["id"], "9");
  EXPECT_EQ(catalogue.default_node_id, "9");
  // The proxy name's digest, recomputed by python's hashlib.
  FILE* pipe = popen("python3 -c 'import hashlib; print(hashlib.sha256(b\"9\").hexdigest(), end=\"\")'", "r");
  // One byte more than the 64 digits and zero-filled, so the text stays terminated after fread.
  char digest[65] = {};
  // Fewer bytes arrive when python3 cannot run, and the test stops here.
  ASSERT_EQ(fread(digest, 1, 64, pipe), 64u);
  pclose(pipe);
  EXPECT_EQ(catalogue.default_proxy_name, "vx-node-" + std::string(digest));
}

// Two messages separate the stages for numbers. A ruleCount of 0 is read and then fails the range
// check as metadata, while -1, 1.0 and integers past 64 bits already fail in the reader and give
// the general message. The "classical" row fails because the base rule's format is "mrs".
TEST(SmartRouting, RuleChecks) {
  struct Case {
    Json rule;
    const char* message;
  } cases[] = {
      {rule_with("id", ""), "smartRouting requires a non-empty rule id"},
      {rule_with("id", " r"), "smartRouting requires a non-empty rule id"},
      {rule_with("outbound", "hk"), "Invalid smartRouting outbound"},
      {rule_with("outbound", "proxy"), "Invalid smartRouting outbound"},
      {rule_with("url", "ftp://rules.example/a"), "Invalid smartRouting resource URL"},
      {rule_with("url", "https://u:p@rules.example/a"), "Invalid smartRouting resource URL"},
      {rule_with("url", "https://"), "Invalid smartRouting resource URL"},
      {rule_with("url", "https:///a"), "catalogue"},  // special schemes skip the extra slash
      {rule_with("behavior", "classical"), "Invalid smartRouting resource format or behavior"},
      {rule_with("format", "srs"), "Invalid smartRouting resource format or behavior"},
      {rule_with("ruleCount", 0), "Invalid smartRouting resource metadata"},
      {rule_with("ruleCount", 9007199254740991ull), "catalogue"},
      {rule_with("ruleCount", -1), "Invalid smartRouting configuration"},
      {rule_with("ruleCount", 1.0), "Invalid smartRouting configuration"},
      {rule_with("ruleCount", read_request("18446744073709551616")), "Invalid smartRouting configuration"},
      {rule_with("updatedAt", read_request("18446744073709551616")), "Invalid smartRouting configuration"},
      {rule_with("sha256", std::string(63, 'a')), "Invalid smartRouting resource metadata"},
      {rule_with("sha256", std::string(63, 'a') + "g"), "Invalid smartRouting resource metadata"},
      {rule_with("path", "C:/rules/a.yaml"), "catalogue"},
      {rule_with("path", "C:\\rules\\a.yaml"), "catalogue"},
      {rule_with("path", "rules/a.yaml"), "Invalid smartRouting resource snapshot path"},
      {rule_with("path", "C:"), "Invalid smartRouting resource snapshot path"},
      {rule_with("path", "C:rules"), "Invalid smartRouting resource snapshot path"},
      {rule_with("path", ""), "Invalid smartRouting resource snapshot path"},
      {rule_with("path", "/data/../a"), "Invalid smartRouting resource snapshot path"},
      {rule_with("path", "C:\\data\\.\\a"), "Invalid smartRouting resource snapshot path"},
      {rule_with("path", "/data/\ta"), "Invalid smartRouting resource snapshot path"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(with_rules({c.rule})), c.message) << c.rule.dump();
  // Each rule is valid alone; only the repeated id fails.
  EXPECT_EQ(failure(with_rules({rule_with("id", "a"), rule_with("id", "a")})), "smartRouting contains a duplicate rule id");
  // The checks stop at the first failing rule.
  EXPECT_EQ(failure(with_rules({rule_with("outbound", "x"), rule_with("id", "")})), "Invalid smartRouting outbound");
  // An unknown member on a rule is refused by the reader, hence the general message.
  Json extra = rule_with("id", "a");
  extra["more"] = 1;
  EXPECT_EQ(failure(with_rules({extra})), "Invalid smartRouting configuration");
}

}  // namespace
}  // namespace vx::compiler
