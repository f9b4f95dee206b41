#include <gtest/gtest.h>

#include "config/compiler/compiler.h"

namespace vx::compiler {
namespace {

std::string message_of(const std::string& request) {
  auto result = compile_configuration(Json::parse(request));
  return result.ok() ? "ok" : result.error().message;
}

TEST(LocalRules, ChecksInOrder) {
  const std::string nodes = R"("nodes":[{"id":1,"flag":"hk"},{"id":2,"flag":"jp"}])";
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"localRules":[]})", "localRules must be an object"},
      {R"({"localRules":{"mode":1}})", "Invalid localRules configuration"},
      {R"({"localRules":{"nodes":[]}})", "localRules requires a non-empty node catalogue"},
      {R"({"localRules":{"nodes":{}}})", "localRules requires a non-empty node catalogue"},
      {R"({"localRules":{"selection":{"kind":"auto"}}})", "localRules requires a non-empty node catalogue"},
      {R"({"localRules":{)" + nodes + "}}", "Invalid localRules selection"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"auto","region":"HK"}}})",
       "localRules selection must be auto or a region selection"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"Auto"}}})",
       "localRules selection must be auto or a region selection"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"region"}}})",
       "localRules region selection requires a region"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"region","region":"  "}}})",
       "localRules region selection requires a region"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"region","region":" us "}}})",
       "localRules region selection has no authorized nodes: US"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"auto"},"rules":"x"}})", "localRules requires a rules array"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"auto"},"rules":"x"},"proxyMode":"GLOBAL"})",
       "localRules requires a rules array"},
      {R"({"localRules":{)" + nodes + R"(,"selection":{"kind":"auto"},"rules":"x"},"proxyMode":1.5})",
       "localRules requires a rules array"},
      {R"({"localRules":{"nodes":[{"flag":"hk"},{"id":2}],"selection":{"kind":"auto"}}})",
       "smartRouting requires a stable node id"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.request), c.message) << c.request;
}

TEST(LocalRules, GlobalModeIgnoresRules) {
  // In global mode a rules text is not looked at: the request gets past every
  // check of the source and reaches the document writer.
  for (const char* mode : {"1", "\"global\""}) {
    std::string request = std::string(R"({"localRules":{"nodes":[{"id":1,"flag":"hk"}],"selection":)") +
                          R"({"kind":"region","region":"hk"},"rules":"x"},"proxyMode":)" + mode + "}";
    std::string message = message_of(request);
    EXPECT_EQ(message.find("localRules"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace vx::compiler

#include <fstream>

#include "config/compiler/request_checks.h"
#include "config/compiler/smart_routing.h"
#include "testing/peers/peers.h"

namespace vx::compiler {
namespace {

TEST(LocalRules, RegionSelectionPutsAFallbackProxyGroup) {
  const char* request =
      R"({"localRules":{"nodes":[{"id":1,"flag":"hk","type":"ss","server":"h","port":1,"cipher":"aes-128-gcm","password":"p"},)"
      R"({"id":2,"flag":"jp","type":"ss","server":"j","port":2,"cipher":"aes-128-gcm","password":"p"}],)"
      R"("selection":{"kind":"region","region":" hk "}},"proxyMode":"global"})";
  auto answer = compile_vpn_configuration(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  Json parsed = Json::parse(answer.value());
  ASSERT_EQ(parsed.size(), 1u);
  const vx::testing::TempDir dir("vx-local-rules");
  const std::string path = (dir.path() / "local_rules.yaml").string();
  std::ofstream(path) << parsed["yaml"].get<std::string>();
  std::string command =
      "python3 -c 'import json,sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
      "g=[x for x in d[\"proxy-groups\"] if x[\"name\"]==\"PROXY\"][0]; print(json.dumps([g[\"type\"], g[\"proxies\"]]))' " +
      path;
  const std::string out = vx::testing::shell_output(command);
  EXPECT_EQ(Json::parse(out), Json::parse(R"(["fallback",[")" + node_proxy_name("1") + R"("]])"));
}

}  // namespace
}  // namespace vx::compiler
