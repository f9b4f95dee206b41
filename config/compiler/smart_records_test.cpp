#include "config/compiler/smart_records.h"

#include <gtest/gtest.h>

namespace vx::compiler {
namespace {

std::string resource_result(const std::string& json) {
  auto r = deserialize_resource(Json::parse(json));
  return r.ok() ? "ok " + r->url + " " + std::to_string(r->rule_count) : r.error();
}

TEST(SmartRecords, Resources) {
  const std::string base = R"("url": "u", "format": "yaml", "behavior": "domain", "ruleCount": 0, "sha256": "", "path": "p", "updatedAt": 0)";
  EXPECT_EQ(resource_result("{" + base + "}"), "ok u 0");
  EXPECT_EQ(resource_result("{" + base + R"(, "id": 1})").rfind("unknown field `id`", 0), 0u);
  EXPECT_EQ(resource_result(R"({"url": "u", "behavior": "b", "ruleCount": 1, "sha256": "", "updatedAt": 0})"),
            "missing field `format`");
  EXPECT_EQ(resource_result(R"(["u", "f", "b", 3, "s", "p", 4])"), "ok u 3");
  EXPECT_EQ(resource_result(R"(["u", "f", "b", 3, "s", "p", 4, 5])"), "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(resource_result(R"(["u"])"), "invalid length 1, expected struct Resource with 7 elements");
  std::string negative = resource_result("{" + base.substr(0, base.find("\"ruleCount\"")) + R"("ruleCount": -1, "sha256": "", "path": "p", "updatedAt": 0})");
  EXPECT_EQ(negative.rfind("invalid value: integer `-1`", 0), 0u) << negative;
  std::string fraction = resource_result("{" + base.substr(0, base.find("\"ruleCount\"")) + R"("ruleCount": 2.0, "sha256": "", "path": "p", "updatedAt": 0})");
  EXPECT_EQ(fraction.rfind("invalid type: floating point", 0), 0u) << fraction;
  EXPECT_EQ(resource_result("3").rfind("invalid type: integer `3`, expected struct Resource", 0), 0u);
}

TEST(SmartRecords, RulesNodesAndIds) {
  auto rules = deserialize_smart_rule_list(Json::parse(R"([{"id": 7, "outbound": "HK", "resource": {}}])"));
  ASSERT_FALSE(rules.ok());
  EXPECT_NE(rules.error().find("expected a string"), std::string::npos) << rules.error();
  auto good = deserialize_smart_rule_list(
      Json::parse(R"([["r1", "default", ["u", "f", "b", 1, "s", "p", 2]]])"));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->front().resource.updated_at, 2u);
  // Both too long: the resource is read first, as the rule's third field.
  auto both = deserialize_smart_rule_list(
      Json::parse(R"([["r1", "default", ["u", "f", "b", 1, "s", "p", 2, 9], "x"]])"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), "invalid length 8, expected fewer elements in array");
  auto rule_only = deserialize_smart_rule_list(Json::parse(R"([["r1", "default", ["u", "f", "b", 1, "s", "p", 2], "x"]])"));
  ASSERT_FALSE(rule_only.ok());
  EXPECT_EQ(rule_only.error(), "invalid length 4, expected fewer elements in array");
  EXPECT_NE(deserialize_smart_rule_list(Json::parse("{}")).error().find("expected a sequence"), std::string::npos);
  EXPECT_NE(deserialize_smart_routing_nodes(Json::parse("[{}, 1]")).error().find("expected a map"), std::string::npos);
  EXPECT_EQ(deserialize_smart_routing_nodes(Json::parse(R"([{"id": 1}])"))->size(), 1u);

  struct Case {
    std::string node;
    std::string id;
  } cases[] = {{R"({"id": 42})", "42"},
               {R"({"id": " node-a "})", "node-a"},
               {R"({"id": 9007199254740991})", "9007199254740991"},
               {R"({"id": 9007199254740992})", "error"},
               {R"({"id": 0})", "error"},
               {R"({"id": "   "})", "error"},
               {R"({"id": 1.5})", "error"},
               {R"({"id": null})", "error"},
               {R"({})", "error"}};
  for (const auto& c : cases) {
    auto id = stable_node_id(Json::parse(c.node));
    EXPECT_EQ(id.ok() ? id.value() : "error", c.id) << c.node;
  }
  EXPECT_EQ(stable_node_id(Json::object()).error().message, "smartRouting requires a stable node id");
  EXPECT_TRUE(smart_routing_node_has_nested_source(Json::parse(R"({"proxy-groups": []})")));
  EXPECT_TRUE(smart_routing_node_has_nested_source(Json::parse(R"({"servers": null})")));
  EXPECT_FALSE(smart_routing_node_has_nested_source(Json::parse(R"({"server": "x"})")));
}

}  // namespace
}  // namespace vx::compiler
