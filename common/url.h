#pragma once
// URL parsing by the URL Standard (the WHATWG rules browsers and node follow),
// for absolute URLs: special schemes (http, https, ws, wss, ftp, file) and the
// non-special schemes of share links. Relative references are not read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialized
  std::string password;
  std::optional<std::string> host;  // serialized; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when not written or the scheme default
  std::string path;      // serialized path ("/a/b", or the opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool special = false;

  // The serialization ("href").
  std::string href() const;
};

// Nothing for text that is no absolute URL; `failure` then receives the
// reason ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name", "unsupported URL scheme").
std::optional<Url> parse_url(std::string_view input, std::string* failure = nullptr);

// application/x-www-form-urlencoded pairs, decoded ("+" as space, bad UTF-8
// replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The value of the first query pair named exactly `key`.
std::optional<std::string> query_value(const Url& url, std::string_view key);

}  // namespace vx
