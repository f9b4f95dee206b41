#include "config/compiler/local_proxy_group.h"

#include <gtest/gtest.h>

#include "config/compiler/section_writers.h"
#include "config/compiler/test_python.h"

namespace vx::compiler {
namespace {

std::string put(std::string_view text) {
  auto r = put_proxy_group(std::string(text), build_local_proxy_group("url-test", {"a", "b"}));
  return r.ok() ? r.value() : "error: " + r.error().message;
}

TEST(LocalProxyGroup, Refusals) {
  for (std::string text : {"- a\n", "mode: rule\n", "proxy-groups: ~\n", "proxy-groups: {a: 1}\n"}) {
    EXPECT_EQ(put(text), "error: compiled configuration has no proxy groups") << text;
  }
  EXPECT_EQ(put("a: [\n").rfind("error: ", 0), 0u);
}

// python3-yaml reads the rewritten document: the first PROXY group replaced in
// place, a later one and a lower-case one left alone.
TEST(LocalProxyGroup, ReplacesOrInserts) {
  auto loaded = peer::python_yaml_load(put(
      "mode: rule # kept as a value\nproxy-groups:\n  - {name: A, type: select, proxies: [x]}\n"
      "  - {name: PROXY, type: select, proxies: [x]}\n  - {name: PROXY, type: select, proxies: [y]}\n"));
  ASSERT_TRUE(loaded.is_object());
  auto groups = loaded["proxy-groups"];
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["name"], "A");
  EXPECT_EQ(groups[1], Json::parse(R"({"name": "PROXY", "type": "url-test", "url": ")" + default_test_url() +
                                   R"(", "interval": 300, "proxies": ["a", "b"]})"));
  EXPECT_EQ(groups[2]["proxies"], Json::array({"y"}));
  EXPECT_EQ(loaded["mode"], "rule");

  auto inserted = peer::python_yaml_load(put("proxy-groups:\n  - {name: proxy, type: select, proxies: [x]}\n"));
  EXPECT_EQ(inserted["proxy-groups"][0]["name"], "PROXY");
  EXPECT_EQ(inserted["proxy-groups"][1]["name"], "proxy");
  auto empty = peer::python_yaml_load(put("proxy-groups: []\n"));
  EXPECT_EQ(empty["proxy-groups"].size(), 1u);
}

TEST(LocalProxyGroup, NodeNames) {
  std::vector<Json> nodes = {Json::parse(R"({"flag": "HK", "name": "a"})"), Json::parse(R"({"flag": "HK"})"),
                             Json::parse(R"({"flag": "JP", "name": "j"})"), Json::parse(R"({"flag": "HK", "name": "b"})"),
                             Json::parse(R"({"name": 5})")};
  EXPECT_EQ(collect_node_names(nodes), (std::vector<std::string>{"a", "j", "b"}));
  EXPECT_EQ(collect_node_names_by_flag(nodes, "HK"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_node_names_by_flag(nodes, "hk").empty());
}

}  // namespace
}  // namespace vx::compiler
