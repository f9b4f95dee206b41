#pragma once
// IP address texts: the strict literals that requests and DNS answers carry,
// and the one canonical text form the native side writes.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace vx {

// Dotted decimal for IPv4; RFC 5952 for IPv6, with an IPv4-mapped address
// ending in its dotted quad (::ffff:1.2.3.4).
std::string ip_address_text(const boost::asio::ip::address& address);

// A strict dotted-quad IPv4 literal (no leading zeros beyond "0", no
// shortened forms).
std::optional<boost::asio::ip::address_v4> parse_ipv4_literal(std::string_view text);

// The whole text as an IPv6 literal in the standard text form (no brackets,
// no zone, no port). A NUL anywhere refuses it: the text is not cut where a
// C parser would stop.
std::optional<boost::asio::ip::address_v6> parse_ipv6_literal(std::string_view text);

// The whole text as an IPv4 literal or, failing that, an IPv6 literal.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

}  // namespace vx
