/*
 * Returns the parser's serialized form, not the input text, so the caller requests exactly the URL
 * that passed the checks.
 */
#include "rules/resources/url.h"

#include "common/url.h"

namespace vx::rules {

std::optional<std::string> fetchable_rule_set_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty()) return std::nullopt;
  return url->href();
}

}  // namespace vx::rules
