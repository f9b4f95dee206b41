#include "config/model/compiler_sections.h"

#include <gtest/gtest.h>

#include "config/model/test_util.h"

namespace vx::config {
namespace {

using test_util::yaml;

TEST(CompilerSniffer, ReadsTheDocumentRecordAndRefusesOtherShapes) {
  SnifferConfig defaults = read_compiler_sniffer(yaml("~")).value();
  EXPECT_TRUE(defaults.force_domain.empty());
  EXPECT_TRUE(defaults.force_dns_mapping);
  auto s = read_compiler_sniffer(yaml("!t {skip-dst-address: [10, 192.168.0.0/16], unknown: [[x]], "
                                      "sniff: {TLS: {ports: [443], extra: !t 1}}}"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s.value().skip_dst_address, (StringList{"10", "192.168.0.0/16"}));
  for (const char* bad : {"[a]", "text", "{force-domain: [[x]]}", "{enable: 'true'}"}) {
    EXPECT_FALSE(read_compiler_sniffer(yaml(bad)).ok()) << bad;
  }
  EXPECT_EQ(read_compiler_sniffer(yaml("[a]")).error().message, "invalid type: sequence, expected struct SnifferConfig");
  EXPECT_EQ(read_compiler_sniffer(yaml("{force-domain: [[x]]}")).error().message, "sniffer: expected scalar string");
}

TEST(CompilerSelections, SelectGroupsTakeTheRequestOrTheirFirstMember) {
  std::vector<RemoteProxyGroup> groups = {{"B", "select", {"x", "y"}},
                                          {"A", "select", {"z"}},
                                          {"C", "url-test", {"q"}},
                                          {"D", "Select", {"w"}},
                                          {"E", "select", {"A", "x"}}};
  OrderedMap<std::string, std::string> requested;
  requested.insert_or_replace("B", "y");
  requested.insert_or_replace("C", "q");
  auto selected = select_group_selections(groups, requested);
  std::vector<std::pair<std::string, std::string>> flat(selected.begin(), selected.end());
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, std::string>>{{"A", "z"}, {"B", "y"}, {"E", "A"}}));
  EXPECT_TRUE(select_group_selections({}, requested).empty());
}

}  // namespace
}  // namespace vx::config
