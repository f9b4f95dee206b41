#pragma once
// The part of URL parsing that decides whether a rule-set address may be
// fetched: special-scheme parsing as browsers do it (scheme case, "\" as
// "/", "https:host"), then http or https only, a host, and no credentials.

#include <optional>
#include <string>
#include <string_view>

namespace vx::rules {

struct ParsedHttpUrl {
  std::string scheme;    // lower case
  std::string username;
  std::string password;
  bool has_password = false;
  std::string host;      // lower case; IPv6 hosts keep their brackets
  std::string port;      // digits, empty when none
  std::string path_and_query;  // from the first "/", "?" or "#", "\" turned into "/"
  // scheme://host[:port]path
  std::string request_url() const;
};

// Nothing when the text is not a URL at all.
std::optional<ParsedHttpUrl> parse_url_for_fetch(std::string_view text);

// The URL to request, or nothing when the address must be refused.
std::optional<std::string> fetchable_rule_set_url(std::string_view text);

}  // namespace vx::rules
