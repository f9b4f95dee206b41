#include "common/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "common/utf8.h"

namespace vx {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // needs_encoding by set and byte, asked once a byte.
  static const auto table = [] {
    std::array<std::array<bool, 256>, 6> t{};
    for (std::size_t s = 0; s < t.size(); ++s) {
      for (std::size_t c = 0; c < 256; ++c) {
        t[s][c] = needs_encoding(static_cast<unsigned char>(c), static_cast<EncodeSet>(s));
      }
    }
    return t;
  }();
  const std::array<bool, 256>& encoded = table[static_cast<std::size_t>(set)];
  // Bytes that stay go in runs: most of a URL needs no escape.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!encoded[c]) continue;
    out.append(text.data() + run, i - run);
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, sizeof escape);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, set);
  return out;
}

// Lenient percent-decoding: a "%" without two hex digits stays as it is.
std::string percent_decode_bytes(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Bytes as UTF-8 with every bad sequence replaced by U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto fault = find_utf8_fault(bytes);
    if (!fault) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, fault->valid_up_to);
    out += "\xEF\xBF\xBD";
    std::size_t skip = fault->error_len.value_or(bytes.size() - fault->valid_up_to);
    bytes.remove_prefix(fault->valid_up_to + std::max<std::size_t>(skip, 1));
  }
  return out;
}

// A name or value of a form: "+" is a space, escapes are bytes (a "%"
// without two hex digits stays), and the bytes are read as UTF-8 with every
// bad sequence replaced by U+FFFD.
std::string form_decode(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; })) {
    std::string plain(text);
    if (is_valid_utf8(plain)) return plain;
    return utf8_decode_lossy(plain);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  if (is_valid_utf8(out)) return out;
  return utf8_decode_lossy(out);
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (pointer < input.size()) {
    if (piece_index == 8) return std::nullopt;
    if (input[pointer] == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && pointer < input.size() && is_hex(input[pointer])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (pointer < input.size() && input[pointer] == '.') {
      if (length == 0) return std::nullopt;
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (pointer < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[pointer] == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (pointer >= input.size() || !is_digit(input[pointer])) return std::nullopt;
        while (pointer < input.size() && is_digit(input[pointer])) {
          int number = input[pointer] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (pointer < input.size() && input[pointer] == ':') {
      ++pointer;
      if (pointer >= input.size()) return std::nullopt;
    } else if (pointer < input.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, address[static_cast<std::size_t>(i)], 16);
    out.append(buf, res.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal; nothing when invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: only "too big" matters
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t shift = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) shift *= 256;
    address += numbers[i] * shift;
  }
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out += '.';
  }
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    bool punycode = false;
    for (std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
        punycode = true;
      }
    }
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by the URL Standard.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special, const char*& reason) {
  if (!input.empty() && input.front() == '[') {
    reason = "invalid IPv6 address";
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    reason = "invalid domain character";
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return percent_encode(input, EncodeSet::kC0);
  }
  std::string domain = utf8_decode_lossy(percent_decode_bytes(input));
  reason = "invalid international domain name";
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  reason = "invalid domain character";
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  reason = "invalid IPv4 address";
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  char folded[6];
  for (std::size_t i = 0; i < s.size(); ++i) folded[i] = lower(s[i]);
  const std::string_view f(folded, s.size());
  return f == ".." || f == ".%2e" || f == "%2e." || f == "%2e%2e";
}

// The path of a URL with a host (or a path-only URL), segment by segment.
std::string parse_path(std::string_view input, bool special) {
  if (!special && input.empty()) return {};
  std::vector<std::string> segments;
  // Path start: a leading "/" (or "\" for special schemes) is consumed.
  std::size_t i = 0;
  if (i < input.size() && (input[i] == '/' || (special && input[i] == '\\'))) ++i;
  std::string buffer;
  while (true) {
    bool at_end = i >= input.size();
    char c = at_end ? '\0' : input[i];
    bool slash = !at_end && (c == '/' || (special && c == '\\'));
    if (at_end || slash) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer) && !slash) {
        segments.emplace_back();
      } else if (!is_single_dot(buffer)) {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
    } else {
      percent_encode_into(buffer, std::string_view(&input[i], 1), EncodeSet::kPath);
    }
    ++i;
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw, std::string* failure) {
  const char* reason = "relative URL without a base";
  auto fail = [&]() -> std::optional<Url> {
    if (failure) *failure = reason;
    return std::nullopt;
  };
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Most inputs hold none of them and are read where they lie.
  auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  std::string input;
  std::string_view in = raw;
  if (std::any_of(raw.begin(), raw.end(), tab_or_newline)) {
    input.assign(raw);
    input.erase(std::remove_if(input.begin(), input.end(), tab_or_newline), input.end());
    in = input;
  }

  if (in.empty() || !is_alpha(in[0])) return fail();
  std::size_t colon = 1;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return fail();

  Url url;
  url.scheme.reserve(colon);
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(in[i]);
  url.special = is_special_scheme(url.scheme);
  if (url.scheme == "file") {  // not a link form this system reads
    reason = "unsupported URL scheme";
    return fail();
  }
  std::string_view rest = in.substr(colon + 1);

  // Fragment and query are cut off first; they never hold authority or path.
  std::optional<std::string_view> fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  bool has_authority = false;
  if (url.special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && !(url.special && rest[end] == '\\')) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    std::string_view hostport = authority;
    bool at_sign = false;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      at_sign = true;
      std::string_view userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      auto sep = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, sep), EncodeSet::kUserinfo);
      if (sep != std::string_view::npos) url.password = percent_encode(userinfo.substr(sep + 1), EncodeSet::kUserinfo);
    }
    bool in_brackets = false;
    std::size_t host_end = hostport.size();
    for (std::size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') in_brackets = true;
      if (hostport[i] == ']') in_brackets = false;
      if (hostport[i] == ':' && !in_brackets) {
        host_end = i;
        break;
      }
    }
    std::string_view host_text = hostport.substr(0, host_end);
    reason = "empty host";
    if (host_end < hostport.size() && host_text.empty()) return fail();
    if (at_sign && host_text.empty()) return fail();
    if (url.special && host_text.empty()) return fail();
    auto host = parse_host(host_text, url.special, reason);
    if (!host) return fail();
    url.host = std::move(*host);
    if (host_end < hostport.size()) {
      std::string_view port_text = hostport.substr(host_end + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        reason = "invalid port number";
        for (char c : port_text) {
          if (!is_digit(c)) return fail();
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return fail();
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
      }
    }
  }

  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (has_authority || (!rest.empty() && rest.front() == '/')) {
    url.path = parse_path(rest, url.special);
    if (url.special && url.path.empty()) url.path = "/";
  } else {
    url.path = percent_encode(rest, EncodeSet::kC0);
  }
  if (query) url.query = percent_encode(*query, url.special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  if (fragment) url.fragment = percent_encode(*fragment, EncodeSet::kFragment);
  return url;
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         form_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::optional<std::string> query_value(const Url& url, std::string_view key) {
  if (!url.query) return std::nullopt;
  for (auto& [name, value] : parse_form_urlencoded(*url.query)) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace vx
