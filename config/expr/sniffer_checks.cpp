/*
 * Checks the sniffer settings and stops at the first entry that breaks a rule, returning an
 * invalid_config error. The section check drives the rest: protocols and ports come first, then
 * the domain lists, then the address lists, and that order decides which message a section with
 * several mistakes gets. Protocol, port and tag parsing are callable on their own, while the
 * domain and prefix rules stay private. The string views returned here point into the caller's
 * text, which must outlive them.
 */
#include "config/expr/sniffer_checks.h"

#include <algorithm>
#include <charconv>

#include "common/ip_text.h"
#include "config/expr_syntax/unicode.h"

namespace vx::expr {
namespace {

vx::Error sniffer_error(std::string message) { return vx::Error{"invalid_config", std::move(message)}; }

// Touches a to z alone, so the result does not depend on the locale and the bytes of multi-byte
// characters pass through unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Empty text does not count as a number, and neither does a sign.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text) {
  std::u32string cps = text_to_code_points(text);
  std::size_t front = 0;
  std::size_t back = cps.size();
  while (front < back && is_white_space(cps[front])) ++front;
  while (back > front && is_white_space(cps[back - 1])) --back;
  if (front == 0 && back == cps.size()) return text;
  // Re-measure the kept code points in bytes (white space is never U+FFFD).
  std::string head;
  // The cut was made in code points but the result is a slice of bytes, so the trimmed ends are
  // encoded again to learn their length. With "example.test" followed by U+3000, the tail takes 3
  // of 15 bytes and 12 are kept.
  for (std::size_t i = 0; i < front; ++i) append_utf8(head, cps[i]);
  std::string tail;
  for (std::size_t i = back; i < cps.size(); ++i) append_utf8(tail, cps[i]);
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Surrounding white space is refused rather than trimmed away: a pattern that trimming would
// shorten fails here.
bool valid_domain_pattern(std::string_view pattern) {
  if (pattern.empty() || trim_white_space(pattern).size() != pattern.size()) return false;
  if (pattern.back() == '.') return false;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = pattern.find('.', start);
    labels.push_back(pattern.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    // Only the first label may be empty, so ".example.test" passes and "a..b" does not.
    if (i > 0 && label.empty()) return false;
    // A star must fill its label: "a.*.b" passes, "ex*ample.com" does not.
    if (label.find('*') != std::string_view::npos && label != "*") return false;
    // A plus must be the whole first label and needs another label after it, so "+.example.test"
    // passes while "+", "a.+.b" and "+a.b" fail.
    if (label.find('+') != std::string_view::npos && (label != "+" || i != 0 || labels.size() < 2)) return false;
  }
  return true;
}

bool valid_ip_prefix(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view address = entry.substr(0, slash);
  std::string_view length = entry.substr(slash + 1);
  // One plus sign is tolerated before the length, and leading zeros pass as well: "/+8" reads as 8
  // and "/032" as 32.
  if (!length.empty() && length.front() == '+') length.remove_prefix(1);
  if (!all_digits(length)) return false;
  unsigned bits = 0;
  auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (ec != std::errc() || ptr != length.data() + length.size() || bits > 255) return false;
  // The address family sets the limit: 33 is refused for an IPv4 address but fits an IPv6 one.
  if (vx::parse_ipv4_literal(address)) return bits <= 32;
  if (vx::parse_ipv6_literal(address)) return bits <= 128;
  return false;
}

}  // namespace

vx::Result<SniffProtocol> parse_sniff_protocol(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (upper == "HTTP") return SniffProtocol::kHttp;
  if (upper == "TLS") return SniffProtocol::kTls;
  if (upper == "QUIC") return SniffProtocol::kQuic;
  return sniffer_error("sniffer: unknown protocol");
}

vx::Result<std::uint64_t> parse_sniff_port(std::string_view text) {
  // Strips these characters from both ends in any order and number, so "][ 80[] " gives 80. Inside
  // the number they stay, and "8 0" fails.
  auto strip = [](char c) { return c == '[' || c == ']' || c == ' '; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  // The range is that of 64 bits: 99999 passes, 18446744073709551615 is the largest value, and one
  // more is an error.
  std::uint64_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!all_digits(text) || ec != std::errc() || ptr != text.data() + text.size()) {
    return sniffer_error("sniffer: invalid port range");
  }
  return port;
}

vx::Result<std::vector<SniffPortRange>> parse_sniff_port_ranges(const std::vector<std::string>& texts) {
  std::vector<SniffPortRange> ranges;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    // Splits at the first dash; "1-2-3" leaves "2-3" as the second port, which is not all digits
    // and fails. A missing side, as in "1-", is empty and fails too.
    std::size_t dash = trimmed.find('-');
    if (dash == std::string_view::npos) {
      VX_ASSIGN_OR_RETURN(std::uint64_t port, parse_sniff_port(trimmed));
      ranges.push_back({port, port});
      continue;
    }
    VX_ASSIGN_OR_RETURN(std::uint64_t a, parse_sniff_port(trimmed.substr(0, dash)));
    VX_ASSIGN_OR_RETURN(std::uint64_t b, parse_sniff_port(trimmed.substr(dash + 1)));
    // Ends given in reverse are put in order, so "8443-443" becomes 443 to 8443 and low never
    // exceeds high.
    ranges.push_back({std::min(a, b), std::max(a, b)});
  }
  return ranges;
}

std::optional<std::string_view> split_prefixed_tag(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_upper(text[i]) != ascii_upper(prefix[i])) return std::nullopt;
  }
  std::string_view rest = text.substr(prefix.size());
  // Without a further colon, find gives npos and the slice runs to the end of the text.
  return rest.substr(0, rest.find(':'));
}

vx::Status check_sniffer_section(const config::SnifferConfig& sniffer) {
  // A protocol table with entries takes over completely, and the two older lists in the other
  // branch are then not examined. An empty table counts as none.
  if (sniffer.sniff && !sniffer.sniff->empty()) {
    // std::map: ascending key order.
    for (const auto& [name, protocol] : *sniffer.sniff) {
      VX_TRY(parse_sniff_protocol(name));
      if (protocol) VX_TRY(parse_sniff_port_ranges(protocol->ports));
    }
  } else {
    // Ports are checked before names, so a section wrong in both reports the port range.
    VX_TRY(parse_sniff_port_ranges(sniffer.port_whitelist));
    for (const std::string& name : sniffer.sniffing) VX_TRY(parse_sniff_protocol(name));
  }
  // A tagged entry skips the pattern check, and what follows its prefix is not examined either.
  auto tagged = [](std::string_view entry, std::string_view a, std::string_view b) {
    return split_prefixed_tag(entry, a).has_value() || split_prefixed_tag(entry, b).has_value();
  };
  const std::pair<const char*, const config::StringList*> domains[] = {{"force-domain", &sniffer.force_domain},
                                                                       {"skip-domain", &sniffer.skip_domain}};
  for (const auto& [key, list] : domains) {
    for (const std::string& entry : *list) {
      if (tagged(entry, "geosite:", "rule-set:")) continue;
      if (!valid_domain_pattern(entry)) return sniffer_error(std::string("sniffer.") + key + ": invalid domain pattern");
    }
  }
  const std::pair<const char*, const config::StringList*> prefixes[] = {
      {"skip-src-address", &sniffer.skip_src_address}, {"skip-dst-address", &sniffer.skip_dst_address}};
  for (const auto& [key, list] : prefixes) {
    for (const std::string& entry : *list) {
      if (tagged(entry, "geoip:", "rule-set:")) continue;
      if (!valid_ip_prefix(entry)) return sniffer_error(std::string("sniffer.") + key + ": invalid IP prefix");
    }
  }
  return vx::ok_status();
}

}  // namespace vx::expr
