#pragma once
// URL parsing by the URL Standard (the WHATWG rules browsers and node follow),
// for absolute URLs: the special schemes (http, https, ws, wss, ftp and file,
// Windows drive letters included) and the non-special schemes of share links.
// Relative references are not read.

#include <cstddef>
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
  std::optional<std::string> host;  // serialized; IPv6 in brackets; empty for a file URL without one
  std::optional<std::uint16_t> port;  // absent when not written or the scheme default
  std::string path;      // serialized path ("/a/b", or the opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool special = false;

  // The serialization ("href").
  std::string href() const;
};

// The default port of a special scheme (80 for http and ws, 443 for https
// and wss, 21 for ftp); nothing for file and every other scheme.
std::optional<std::uint16_t> scheme_default_port(std::string_view scheme);

// Nothing for text that is no absolute URL; `failure` then receives the
// reason ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name").
std::optional<Url> parse_url(std::string_view input, std::string* failure = nullptr);

// The same reading into `url`, whose texts keep their room from one call to
// the next, so a reader of many links allocates for the first only. False
// where parse_url gives nothing; `url` then holds nothing of use.
bool parse_url_into(std::string_view input, Url& url, std::string* failure = nullptr);

// The pairs of an application/x-www-form-urlencoded text ("+" as space,
// escapes as bytes, bad UTF-8 replaced by U+FFFD), decoded in one pass into
// one buffer that keeps its room from one text to the next.
class FormPairs {
 public:
  FormPairs() = default;
  explicit FormPairs(std::string_view text) { assign(text); }

  void assign(std::string_view text);
  std::size_t size() const { return pairs_.size(); }
  std::string_view name(std::size_t i) const { return piece(pairs_[i].first); }
  std::string_view value(std::size_t i) const { return piece(pairs_[i].second); }
  // The value of the first pair named exactly `name`.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  // Offsets rather than views, so a copy or a move stays sound.
  struct Piece {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::string_view piece(Piece p) const { return std::string_view(bytes_).substr(p.at, p.size); }
  void repair(Piece& name, Piece& value, std::size_t& written, std::size_t left);

  std::string bytes_;
  std::vector<std::pair<Piece, Piece>> pairs_;
};

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The value of the first query pair named exactly `key`.
std::optional<std::string> query_value(const Url& url, std::string_view key);

}  // namespace vx
