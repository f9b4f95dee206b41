#include "config/compiler/request_checks.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace vx::compiler {
namespace {

std::string configuration_result(const std::string& json) {
  auto r = compile_proxy_configuration(Json::parse(json));
  return r.ok() ? "ok" : r.error().message;
}

TEST(ProxyConfiguration, Checks) {
  const std::string hc = R"("healthCheck": {"url": "http://t.test/", "intervalMs": 300000, "timeoutMs": null})";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"null", "Invalid proxy configuration"},
      {"[]", "Invalid proxy configuration"},
      {R"({"proxies": [{}], "proxyGroups": ["a"], "mode": "rule"})", "Unsupported proxy configuration key"},
      {R"({"proxyGroups": ["a"], "defaultGroup": {}})",
       "A proxy configuration cannot hold both proxyGroups and defaultGroup"},
      {R"({"proxies": [{}]})", "Invalid proxyGroups"},
      {R"({"proxies": [], "proxyGroups": ["a"]})", "Invalid proxy configuration proxies"},
      {R"({"proxies": [1], "proxyGroups": ["a"]})", "Invalid proxy configuration proxies"},
      {R"({"proxyGroups": ["a"]})", "Invalid proxy configuration proxies"},
      {R"({"proxies": [{"name": "a", "servers": null}], "proxyGroups": ["a"]})", "ok"},
      {R"({"proxies": [{"name": "a", "servers": []}], "proxyGroups": ["a"]})",
       "A proxy of the proxy configuration cannot hold a configuration source"},
      {R"({"proxies": [{"name": "a", "yaml": ""}], "proxyGroups": ["a"]})",
       "A proxy of the proxy configuration cannot hold a configuration source"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "select"}})", "ok"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "select", "healthCheck": {}}})",
       "A select default group holds nothing but its type"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "Select"}})",
       "The default group type must be select, url-test or fallback"},
      {R"({"proxies": [{}], "defaultGroup": {}})", "The default group type must be select, url-test or fallback"},
      {R"({"proxies": [{}], "defaultGroup": 3})", "Invalid proxy configuration default group"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {}, "failover": {}}})",
       "Unsupported default group key"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "fallback", "healthCheck": {}, "failover": {}}})",
       "The URL could not be parsed"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test"}})", "Invalid health check"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "ftp://x"}}})",
       "The URL must use http or https and name a host"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "file:///etc/hosts"}}})",
       "The URL must use http or https and name a host"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "word"}}})",
       "The URL could not be parsed"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "HTTP://x", "intervalMs": 0}}})",
       "Invalid healthCheck.intervalMs"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "http://x", "intervalMs": 1.0}}})",
       "Invalid healthCheck.intervalMs"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "http://x", "intervalMs": "300"}}})",
       "Invalid healthCheck.intervalMs"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "http://x", "intervalMs": 300000}}})",
       "Invalid healthCheck.timeoutMs"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", "healthCheck": {"url": "http://x", "intervalMs": 1, "timeoutMs": 0}}})",
       "Invalid healthCheck.timeoutMs"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "url-test", )" + hc + "}}", "ok"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "fallback", )" + hc +
           R"(, "failover": {"failThreshold": 0, "successThreshold": 0, "switchCooldownMs": 1}}})",
       "ok"},
      {R"({"proxies": [{}], "defaultGroup": {"type": "fallback", )" + hc +
           R"(, "failover": {"failThreshold": 0, "successThreshold": 0, "switchCooldownMs": 0}}})",
       "Invalid failover.switchCooldownMs"},
      {R"({"proxies": [{}], "proxyGroups": ["a"], "rules": []})", "Invalid rules"},
      {R"({"proxies": [{}], "proxyGroups": ["a"], "rules": ["  "]})", "Invalid rules"},
      {R"({"proxies": [{}], "proxyGroups": ["a"], "ipv6": "true"})", "ipv6 must be a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(configuration_result(c.json), c.message) << c.json;

  auto r = compile_proxy_configuration(
      Json::parse(R"({"ipv6": false, "rules": [" DOMAIN,a,DIRECT "], "proxyGroups": ["g"], "proxies": [{"name": "a"}]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->node_source.dump(),
            R"({"servers":[{"name":"a"}],"proxyGroups":["g"],"rules":[" DOMAIN,a,DIRECT "],"ipv6":false})");
  EXPECT_FALSE(r->default_group.has_value());

  auto fallback = compile_proxy_configuration(Json::parse(
      R"({"proxies": [{}], "defaultGroup": {"type": "fallback", "healthCheck": {"url": "HTTPS://x.test", "intervalMs": 5,)"
      R"( "timeoutMs": 7}, "failover": {"failThreshold": 1, "successThreshold": 2, "switchCooldownMs": 3000}}})"));
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->default_group->health_check->url, "HTTPS://x.test");
  EXPECT_EQ(fallback->default_group->health_check->timeout_ms, 7u);
  EXPECT_EQ(fallback->default_group->failover->switch_cooldown_ms, 3000u);
}

Json plan_json(const std::string& overrides = "{}") {
  Json plan = Json::parse(R"({
    "schemaVersion": 1, "preferredNodeId": "a", "candidateIds": ["a", "b"],
    "candidates": [{"server": "s1", "name": "old"}, {"server": "s2"}],
    "policy": {"candidateLimit": 3, "preferSameRegion": false, "preferDistinctEntry": false,
               "runtimeStrategy": "failover",
               "healthCheck": {"url": "http://t.test/", "intervalMs": 1000, "timeoutMs": null},
               "failover": {"failThreshold": 2, "successThreshold": 1, "cooldownSec": 30}}})");
  plan.merge_patch(Json::parse(overrides));
  return plan;
}

std::string plan_result(const Json& plan) {
  auto r = compile_selection_plan(plan);
  return r.ok() ? "ok" : r.error().message;
}

TEST(SelectionPlan, Checks) {
  struct Case {
    std::string patch;
    std::string message;
  } cases[] = {
      {R"({"schemaVersion": 2})", "The selection plan schemaVersion must be 1"},
      {R"({"schemaVersion": "1"})", "The selection plan schemaVersion must be 1"},
      {R"({"schemaVersion": 1.0})", "The selection plan schemaVersion must be 1"},
      {R"({"preferredNodeId": null})", "The selection plan candidates are inconsistent"},
      {R"({"candidateIds": []})", "Invalid candidateIds"},
      {R"({"candidateIds": ["  ", "b"]})", "Invalid candidateIds"},
      {R"({"candidateIds": ["a", "b", "c"]})", "The selection plan candidates are inconsistent"},
      {R"({"candidateIds": ["a", "a"]})", "The selection plan candidates are inconsistent"},
      {R"({"policy": {"candidateLimit": 1}})", "The selection plan candidates are inconsistent"},
      {R"({"policy": {"candidateLimit": 0}})", "Invalid candidateLimit"},
      {R"({"policy": {"preferSameRegion": "true"}})", "preferSameRegion and preferDistinctEntry must be booleans"},
      {R"({"policy": {"runtimeStrategy": "Latency"}})", "runtimeStrategy must be latency or failover"},
      {R"({"policy": {"runtimeStrategy": "x"}, "candidates": [{"servers": []}, {}]})",
       "runtimeStrategy must be latency or failover"},
      {R"({"policy": {"runtimeStrategy": "latency", "failover": null}})", "Invalid failover"},
      {R"({"policy": {"failover": {"cooldownSec": 0}}})", "Invalid cooldownSec"},
      {R"({"candidates": [{"servers": []}, {}]})", "A selection plan candidate cannot hold a configuration source"},
      {R"({"candidates": [{"servers": null}, {}]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_result(plan_json(c.patch)), c.message) << c.patch;
  Json spaced = plan_json(R"({"preferredNodeId": " a", "candidateIds": [" a", "b"]})");
  auto r = compile_selection_plan(spaced);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->selection.nodes[0].proxy_name, node_proxy_name(" a"));
}

TEST(SelectionPlan, NodeSourceAndSelection) {
  auto r = compile_selection_plan(plan_json());
  ASSERT_TRUE(r.ok());
  std::string name_a = node_proxy_name("a");
  std::string name_b = node_proxy_name("b");
  EXPECT_EQ(name_a.substr(name_a.size() - 64), vx::sha256_hex("a"));
  EXPECT_EQ(r->node_source.dump(),
            R"({"server":"s1","name":")" + name_a + R"(","servers":[{"server":"s1","name":")" + name_a +
                R"("},{"server":"s2","name":")" + name_b +
                R"("}],"selection":{"strategy":"failover","failover":{"failThreshold":2,"successThreshold":1,"switchCooldownSec":30}},)"
                R"("urlTest":{"url":"http://t.test/","interval":1000,"timeout":null}})");
  EXPECT_EQ(r->selection.group_name, "PROXY");
  EXPECT_EQ(r->selection.preferred_node_id, "a");
  ASSERT_EQ(r->selection.nodes.size(), 2u);
  EXPECT_EQ(r->selection.nodes[1].node_id, "b");
  EXPECT_EQ(r->selection.nodes[1].proxy_name, name_b);

  Json single = plan_json(R"({"candidateIds": ["a"], "candidates": [{"servers": null}]})");
  auto one = compile_selection_plan(single);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->node_source.contains("urlTest"));
  EXPECT_TRUE(one->node_source["servers"].is_array());
  EXPECT_EQ(one->node_source.begin().key(), "servers");
  single["policy"]["runtimeStrategy"] = "latency";
  EXPECT_TRUE(compile_selection_plan(single)->node_source.contains("urlTest"));
}

TEST(RequestChecks, ConflictsAndUrls) {
  Json request = Json::parse(R"({"yaml": "x", "node": null})");
  EXPECT_EQ(reject_conflicting_keys(request, {"node", "plan"}).error().message, kConflictingSourceMessage);
  EXPECT_TRUE(reject_conflicting_keys(request, {"plan", "configuration"}).ok());
  EXPECT_TRUE(validate_http_url("https://user:pw@host.test:8443/p?q#f").ok());
  EXPECT_EQ(validate_http_url("http://").error().message, kUrlNotParsedMessage);
  EXPECT_EQ(validate_http_url("mailto:a@b").error().message, kUrlNotHttpMessage);
  EXPECT_EQ(validate_http_url("http://h:99999/").error().message, kUrlNotParsedMessage);
}

}  // namespace
}  // namespace vx::compiler
