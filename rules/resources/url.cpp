#include "rules/resources/url.h"

#include <algorithm>
#include <cctype>

namespace vx::rules {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ParsedHttpUrl::request_url() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += path_and_query.empty() ? "/" : path_and_query;
  return out;
}

std::optional<ParsedHttpUrl> parse_url_for_fetch(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // anywhere are removed.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  ParsedHttpUrl url;
  url.scheme = lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (!is_special(url.scheme) || url.scheme == "file") {
    // Other schemes parse, but are never fetched; their inside does not matter.
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string tail(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end));
  const std::size_t query = tail.find_first_of("?#");
  std::replace(tail.begin(), query == std::string::npos ? tail.end() : tail.begin() + static_cast<std::ptrdiff_t>(query),
               '\\', '/');
  url.path_and_query = tail;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) {
      url.password = std::string(userinfo.substr(split + 1));
      url.has_password = !url.password.empty();
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = lower(host.substr(0, close + 1));
    host.remove_prefix(close + 1);
    if (!host.empty() && host.front() != ':') return std::nullopt;
    if (!host.empty()) url.port = std::string(host.substr(1));
  } else {
    const std::size_t port_colon = host.rfind(':');
    if (port_colon != std::string_view::npos) {
      url.port = std::string(host.substr(port_colon + 1));
      host = host.substr(0, port_colon);
    }
    url.host = lower(host);
    if (url.host.empty()) return std::nullopt;
    for (const char c : url.host) {
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  if (!url.port.empty()) {
    if (url.port.size() > 5 || !std::all_of(url.port.begin(), url.port.end(), ::isdigit) || std::stoul(url.port) > 65535) {
      return std::nullopt;
    }
  }
  return url;
}

std::optional<std::string> fetchable_rule_set_url(std::string_view text) {
  auto url = parse_url_for_fetch(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (url->host.empty() || !url->username.empty() || url->has_password) return std::nullopt;
  return url->request_url();
}

}  // namespace vx::rules
