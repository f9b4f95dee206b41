/*
 * Writes IP addresses in one text form, reads strict literals back, and wraps two library calls
 * that would stop at a NUL. parse_ip_literal tries the IPv4 reader and then the IPv6 one, and
 * ip_address_text can write what either gives. No state is kept between calls.
 */
#include "common/ip_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/error.hpp>

namespace vx {

std::string ip_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto bytes = address.to_v6().to_bytes();
  static constexpr char kHex[] = "0123456789abcdef";
  // Drops leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
  auto hex_group = [&](std::string& out, int group) {
    const unsigned value = (static_cast<unsigned>(bytes[group * 2]) << 8) | bytes[group * 2 + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  };
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  // A mapped address has its last four bytes written as a dotted quad, so they take no part in the
  // search for zeros.
  const int groups = mapped ? 6 : 8;
  // The longest run of two or more zero groups, the first on a tie.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < groups;) {
    if (bytes[i * 2] == 0 && bytes[i * 2 + 1] == 0) {
      int j = i;
      while (j < groups && bytes[j * 2] == 0 && bytes[j * 2 + 1] == 0) ++j;
      if (j - i > best_length) {
        best_start = i;
        best_length = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  // A lone zero group is written as "0", not as "::".
  if (best_length < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < groups; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own step adds the last one. In 2001:db8::1 the run starts at 2 and is 5 long: i
      // becomes 6 here, then 7.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    hex_group(out, i);
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    out += std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
           std::to_string(bytes[15]);
  }
  return out;
}

std::optional<boost::asio::ip::address_v4> parse_ipv4_literal(std::string_view text) {
  if (text.size() > 15 || text.empty()) return std::nullopt;
  std::array<unsigned char, 4> octets{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // A fourth digit is left unread and then fails the check for a dot or for the end of the text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // Refuses an empty octet, 256 and above, and "010", while a plain "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return boost::asio::ip::address_v4(octets);
}

std::optional<boost::asio::ip::address_v6> parse_ipv6_literal(std::string_view text) {
  // inet_pton refuses zones, brackets and ports; it needs a terminated copy,
  // and no literal is longer than 45 characters.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char copy[46];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, copy, bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v6(bytes);
}

// No text is both: an IPv6 literal needs a colon, which the IPv4 reader refuses.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text) {
  if (auto v4 = parse_ipv4_literal(text)) return boost::asio::ip::address(*v4);
  if (auto v6 = parse_ipv6_literal(text)) return boost::asio::ip::address(*v6);
  return std::nullopt;
}

boost::asio::ip::address make_address_whole(std::string_view text, boost::system::error_code& ec) {
  if (text.find('\0') != std::string_view::npos) {
    ec = boost::asio::error::invalid_argument;
    return {};
  }
  return boost::asio::ip::make_address(std::string(text), ec);
}

int lookup_host(std::string_view host, std::string_view service, const addrinfo* hints, addrinfo** found) {
  *found = nullptr;
  if (host.find('\0') != std::string_view::npos || service.find('\0') != std::string_view::npos) return EAI_NONAME;
  // getaddrinfo needs terminated texts. On success the caller frees the list with freeaddrinfo.
  const std::string service_text(service);
  return ::getaddrinfo(std::string(host).c_str(), service.empty() ? nullptr : service_text.c_str(), hints, found);
}

}  // namespace vx
