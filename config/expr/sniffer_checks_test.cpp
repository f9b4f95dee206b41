/*
 * Feeds small YAML sections through the real config reader into the section check and compares the
 * message, with an empty string standing for acceptance. Ports and prefixed tags are also tested
 * directly, since their parsed values do not come out of the section check. Several rows hold two
 * mistakes on purpose, to fix which one is reported first.
 */
#include "config/expr/sniffer_checks.h"

#include <gtest/gtest.h>

#include "config/model/config_reader.h"

namespace vx::expr {
namespace {

// The section text must come indented, as it is placed under the "sniffer:" key. If the reader
// itself refuses it, the result is "unread", which differs from both acceptance and the check's
// messages.
std::string sniffer_message(const std::string& section_yaml) {
  auto config = config::read_config_text("sniffer:\n" + section_yaml);
  EXPECT_TRUE(config.ok()) << section_yaml << ": " << (config.ok() ? "" : config.error().message);
  if (!config.ok()) return "unread";
  auto status = check_sniffer_section(config.value().sniffer);
  return status.ok() ? "" : status.error().message;
}

TEST(SnifferChecks, Protocols) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // The empty table in the third row falls back to the older list. The last two rows carry two
  // mistakes each: ports win over protocol names, and protocol names win over domains.
  const Case cases[] = {
      {"  sniff: {tls: {ports: ['443']}, http: {ports: ['80', '8080-8880']}}\n", ""},
      {"  sniff: {tls: {ports: ['443']}, ftp: {ports: ['21']}}\n", "sniffer: unknown protocol"},
      {"  sniff: {}\n  sniffing: [Quic, tls]\n", ""},
      {"  sniffing: [SSH]\n", "sniffer: unknown protocol"},
      {"  sniff: {TLS: {ports: ['80a']}}\n", "sniffer: invalid port range"},
      // With a protocol table the whitelist is not looked at.
      {"  sniff: {tls: {ports: ['443']}}\n  port-whitelist: ['x']\n", ""},
      {"  port-whitelist: ['1-']\n  sniffing: [ssh]\n", "sniffer: invalid port range"},
      {"  sniffing: [bogus]\n  force-domain: ['a..b']\n", "sniffer: unknown protocol"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffer_message(c.yaml), c.message) << c.yaml;
}

TEST(SnifferChecks, PortTexts) {
  // Blank texts are skipped rather than refused, and the final number is the largest that fits 64
  // bits.
  for (const char* ok : {"443", "[443]", " 8080-8880 ", "8880-8080", "", "   ", "[ 5 ]", "99999", "18446744073709551615"}) {
    EXPECT_TRUE(parse_sniff_port_ranges({ok}).ok()) << "'" << ok << "'";
  }
  for (const char* bad : {"80a", "-", "+80", "1-", "18446744073709551616", "8 0", "1-2-3"}) {
    // The good "443" comes first, so a bad entry must fail the list even after another has been
    // accepted.
    auto r = parse_sniff_port_ranges({"443", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "sniffer: invalid port range");
  }
  // Reversed ends come back in ascending order.
  EXPECT_EQ(parse_sniff_port_ranges({"8443-443"}).value(), (std::vector<SniffPortRange>{{443, 8443}}));
  // The empty text adds no range, and a single port becomes a range with equal ends.
  EXPECT_EQ(parse_sniff_port_ranges({"", " 7 "}).value(), (std::vector<SniffPortRange>{{7, 7}}));
  EXPECT_EQ(parse_sniff_port("][ 80[] ").value(), 80u);
}

TEST(SnifferChecks, PrefixedTags) {
  EXPECT_EQ(split_prefixed_tag("GeoSite:cn", "geosite:"), std::optional<std::string_view>("cn"));
  EXPECT_EQ(split_prefixed_tag("geosite:cn:extra", "geosite:"), std::optional<std::string_view>("cn"));
  // A prefix with nothing after it gives an empty tag, which is different from no tag at all.
  EXPECT_EQ(split_prefixed_tag("geosite:", "geosite:"), std::optional<std::string_view>(""));
  EXPECT_EQ(split_prefixed_tag("geosit", "geosite:"), std::nullopt);
  EXPECT_EQ(split_prefixed_tag("geoip:cn", "geosite:"), std::nullopt);
}

TEST(SnifferChecks, DomainPatterns) {
  // The geosite and rule-set rows pass by their prefix alone, whatever its case; even the space in
  // "geosite: spaced" is not examined.
  for (const char* ok : {"example.test", "*.example.test", "a.*.b", "+.example.test", ".example.test", "*",
                         "GEOSITE:cn", "rule-set:ads", "geosite: spaced"}) {
    EXPECT_EQ(sniffer_message(std::string("  force-domain: ['") + ok + "']\n"), "") << ok;
  }
  for (const char* bad : {"", " example.test", "example.test.", "a..b", "ex*ample.com", "+", "a.+.b", "+a.b",
                          "example.test\u3000"}) {
    // Places the bad pattern after a valid one, so the check has to go past the first item of the
    // list.
    EXPECT_EQ(sniffer_message(std::string("  skip-domain: ['ok.test', '") + bad + "']\n"),
              "sniffer.skip-domain: invalid domain pattern")
        << bad;
  }
  // Both lists are wrong, and the force-domain message must be the one returned.
  EXPECT_EQ(sniffer_message("  force-domain: ['a..b']\n  skip-domain: ['a..b']\n"),
            "sniffer.force-domain: invalid domain pattern");
}

TEST(SnifferChecks, IpPrefixes) {
  for (const char* ok : {"10.0.0.0/8", "::/0", "fd00::/+8", "geoip:private", "RULE-SET:lan", "1.2.3.4/032",
                         "::ffff:1.2.3.4/128"}) {
    EXPECT_EQ(sniffer_message(std::string("  skip-src-address: ['") + ok + "']\n"), "") << ok;
  }
  // Each a YAML scalar: the address is the whole text before the "/", a NUL
  // in it included.
  for (const char* bad : {"'10.0.0.0'", "'10.0.0.0/33'", "'010.0.0.0/8'", "'::1/129'", "'10.0.0.0/'", "'10.0.0/8'",
                          "'10.0.0.256/8'", "'1.2.3.4/256'", "'1.2.3.4/-1'", "'fe80::1%eth0/64'", "'1.2.3.4/ 8'",
                          R"("::1\0x/64")", R"("1.2.3.4\0/8")", R"("::1\0/64")"}) {
    // The rows bring their own quotes, because a NUL can be written only in a double-quoted YAML
    // scalar. The raw strings hand the backslash on for YAML to decode.
    EXPECT_EQ(sniffer_message(std::string("  skip-dst-address: [") + bad + "]\n"),
              "sniffer.skip-dst-address: invalid IP prefix")
        << bad;
  }
}

}  // namespace
}  // namespace vx::expr
