#pragma once
// IP address texts: the strict literals that requests and DNS answers carry,
// the one canonical text form the native side writes, and the whole-text
// forms of the library's address reading and of the system's name lookup.

#include <optional>
#include <string>
#include <string_view>

#include <netdb.h>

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

// The address the library reads from the text (an IPv6 zone included), read
// from the whole text: a NUL anywhere makes it no address, where the library
// would stop reading at it. `ec` is set as the library sets it.
boost::asio::ip::address make_address_whole(std::string_view text, boost::system::error_code& ec);

// The system's name lookup of the whole host and service texts (an empty
// service is none): a text with a NUL in it is a name no resolver knows
// (EAI_NONAME), not the name before the NUL.
int lookup_host(std::string_view host, std::string_view service, const addrinfo* hints, addrinfo** found);

}  // namespace vx
