#include "common/ip_text.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(IpLiteral, AcceptsWholeLiteralsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::", "::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"192.0.2.010", std::nullopt},      // a leading zero reads as octal elsewhere
      {"192.0.2", std::nullopt},
      {"1.2.3.4x", std::nullopt},
      {"192.0.2.1 ", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"10.0.0.1:443", std::nullopt},
      {"example", std::nullopt},
      {"", std::nullopt},
      {std::string_view("::1\0", 4), std::nullopt},
      {std::string_view("::1\0x", 5), std::nullopt},
      {std::string_view("1.2.3.4\0", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ip_literal(c.text);
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(ip_address_text(*parsed), *c.canonical) << c.text;
    }
    // The IPv6 reading alone takes what the whole reading takes as IPv6.
    const auto v6 = parse_ipv6_literal(c.text);
    EXPECT_EQ(v6.has_value(), parsed && parsed->is_v6()) << c.text;
  }
}

// The library's address reading and the system's name lookup take the whole
// text: what follows a NUL is no less a part of it.
TEST(IpLiteral, LibraryReadingsTakeTheWholeText) {
  struct Case {
    std::string_view text;
    const char* address;  // nullptr: no address
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"fe80::1%lo", "fe80::1%lo"},
      {std::string_view("192.0.2.7\0x", 11), nullptr},
      {std::string_view("::1\0", 4), nullptr},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    const auto address = make_address_whole(c.text, ec);
    EXPECT_EQ(!ec, c.address != nullptr) << c.text;
    if (c.address != nullptr && !ec) {
      EXPECT_EQ(address.to_string(), c.address);
    }
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  ASSERT_EQ(lookup_host("127.0.0.1", "53", &hints, &found), 0);
  ::freeaddrinfo(found);
  EXPECT_EQ(lookup_host(std::string_view("127.0.0.1\0x", 11), "53", &hints, &found), EAI_NONAME);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(lookup_host("127.0.0.1", std::string_view("53\0x", 4), &hints, &found), EAI_NONAME);
}

}  // namespace
}  // namespace vx
