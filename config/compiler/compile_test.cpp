#include <gtest/gtest.h>

#include "config/compiler/compiler.h"

namespace vx::compiler {
namespace {

std::string compile_error_text(std::string_view request) {
  auto result = compile_vpn_configuration(request);
  EXPECT_FALSE(result.ok()) << request;
  return result.ok() ? std::string() : result.error().message;
}

TEST(CompileEntry, ReadingFailuresCarryTheirPosition) {
  EXPECT_EQ(compile_error_text("{} x"), "trailing characters at line 1 column 4");
  EXPECT_NE(compile_error_text("").find(" at line 1 column 0"), std::string::npos);
  // An empty object with trailing white space is read, and compiles from an empty node source.
  EXPECT_TRUE(compile_vpn_configuration("{}\n   ").ok());
  // The request is read to 128 levels of nesting; the 129th is refused.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(compile_error_text(nested(128)), "Invalid compile request");
  EXPECT_EQ(compile_error_text(nested(129)), "recursion limit exceeded at line 1 column 129");
  // A double past its range is no value a request can carry: written into
  // the compiled text it would stand there as null. An integer of any length
  // is read, with its digits.
  EXPECT_EQ(compile_error_text(R"({"node":{"type":"vmess","alterId":1e400}})"),
            "number out of range at line 1 column 39");
  EXPECT_EQ(compile_error_text(R"({"rizavDocument":{"x":-1)" + std::string(400, '0') + ".0}}"),
            "number out of range at line 1 column 426");
  EXPECT_EQ(compile_error_text(R"({"rizavDocument":{"x":-1)" + std::string(400, '0') + "}}"),
            "rizavDocument contains an unsupported field: x");
}

TEST(CompileEntry, SourceChecksInOrder) {
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {"[]", "Invalid compile request"},
      {"\"x\"", "Invalid compile request"},
      {R"({"rizavDocument":{},"proxyMode":"smart","urlTest":1})",
       "rizavDocument cannot be combined with other configuration sources or settings: proxyMode"},
      {R"({"proxyMode":1,"rizavDocument":{}})",
       "rizavDocument cannot be combined with other configuration sources or settings: proxyMode"},
      {R"({"remoteYaml":{},"smartRouting":null})", "Only one configuration source may be given"},
      {R"({"remoteYaml":{},"localRules":{}})", "Only one configuration source may be given"},
      {R"({"localRules":{},"urlTest":null})",
       "localRules cannot be combined with another configuration source or urlTest override"},
      {R"({"yaml":"a: 1","node":{}})", "Only one configuration source may be given"},
      {R"({"yaml":"a: 1","urlTest":{}})", "urlTest cannot be combined with a yaml node source"},
      {R"({"yaml":" \u3000 "})", "yaml node source must be a non-empty text"},
      {R"({"yaml":5})", "yaml node source must be a non-empty text"},
      {R"({"plan":{},"configuration":{}})", "Only one configuration source may be given"},
      {R"({"plan":{},"node":null})", "Only one configuration source may be given"},
      {R"({"plan":{},"urlTest":1})", "urlTest cannot be combined with a selection plan"},
      {R"({"configuration":{},"yaml":"x"})", "Only one configuration source may be given"},
      {R"({"configuration":{},"urlTest":true})", "urlTest cannot be combined with a proxy configuration"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error_text(c.request), c.message) << c.request;
}

TEST(CompileEntry, UrlTestNullDoesNotConflictWithANodeSource) {
  // Only a set urlTest is refused beside yaml; null passes on to the writer.
  auto result = compile_vpn_configuration(R"({"yaml":"a: 1","urlTest":null})");
  if (!result.ok()) {
    EXPECT_EQ(result.error().message.find("urlTest"), std::string::npos);
  }
}

TEST(CompileAnswer, MembersInOrderWithEscaping) {
  CompileResponse response;
  response.yaml = "name: \"组\"\n\x01/";
  EXPECT_EQ(write_compile_response(response), R"({"yaml":"name: \"组\"\n\u0001/"})");

  response.selection = Selection{"PROXY", "2", {{"2", "p2"}, {"1", "p1"}}};
  response.routing = RoutingInspection{};
  response.routing->digest = "d";
  EXPECT_EQ(write_compile_response(response),
            R"({"yaml":"name: \"组\"\n\u0001/","selection":{"groupName":"PROXY","preferredNodeId":"2",)"
            R"("nodes":[{"nodeId":"2","proxyName":"p2"},{"nodeId":"1","proxyName":"p1"}]},)"
            R"("routing":{"digest":"d","defaultTarget":null,"proxies":[],"groups":[],"resources":[],)"
            R"("selections":{},"diagnostics":[]}})");

  response.selection->nodes.clear();
  response.routing.reset();
  EXPECT_EQ(write_compile_response(response),
            R"({"yaml":"name: \"组\"\n\u0001/","selection":{"groupName":"PROXY","preferredNodeId":"2","nodes":[]}})");
}

TEST(RoutingInspectionText, OptionalsAreNullAndSelectionsSorted) {
  RoutingInspection inspection;
  inspection.digest = "x";
  inspection.default_target = "PROXY";
  inspection.proxies = {{"a", std::nullopt, std::nullopt}, {"b", "h", 0}, {"c", "h", 65535}};
  inspection.groups = {{"G", "select", {"a", "b"}, false}};
  inspection.resources = {{"r", "https://e/x", "domain", "mrs", "DIRECT", 86400, std::nullopt, "\"e\""}};
  inspection.selections = {{"b", "1"}, {"a", "2"}, {"ab", "3"}};
  inspection.diagnostics = {"d1"};
  std::string out;
  write_routing_inspection(inspection, out);
  EXPECT_EQ(out,
            R"({"digest":"x","defaultTarget":"PROXY","proxies":[{"name":"a","server":null,"port":null},)"
            R"({"name":"b","server":"h","port":0},{"name":"c","server":"h","port":65535}],)"
            R"("groups":[{"name":"G","type":"select","members":["a","b"],"visible":false}],)"
            R"("resources":[{"name":"r","url":"https://e/x","behavior":"domain","format":"mrs","proxy":"DIRECT",)"
            R"("interval":86400,"expiresAt":null,"etag":"\"e\""}],"selections":{"a":"2","ab":"3","b":"1"},)"
            R"("diagnostics":["d1"]})");
}

}  // namespace
}  // namespace vx::compiler
