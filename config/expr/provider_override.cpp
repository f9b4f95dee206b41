// Compiles provider regexes with PCRE2 and uses them to filter text, rename proxies and write
// override values into one proxy's fields. Rules and filters both go through
// ProviderPattern::compile, which keeps the engine objects and the template group numbering
// together in Impl. apply_provider_override sets the plain fields first, then passes the name
// through the rules in order, and apply_proxy_name_override parses the rule's template against
// that numbering before it replaces matches. Errors come back as results carrying the engine's
// text. The width macro has to precede pcre2.h, because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "config/expr/provider_override.h"

#include <pcre2.h>

#include <cmath>
#include <limits>

#include "config/model/check_compare.h"
#include "config/model/read_error.h"

namespace vx::expr {

namespace {

vx::Error config_error(std::string message) { return config::read_error(std::move(message)); }

// PCRE2 returns the message length without the closing zero, or a negative value when it has no
// text for the code; the number itself is then reported.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regex engine error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

// Owns both PCRE2 objects. When compilation fails, both pointers are still null as the destructor
// runs, which the PCRE2 free functions accept.
struct ProviderPattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Group list in .NET order: 0 and unnamed groups, then named groups.
  std::vector<std::uint32_t> group_list;
  // Group name and PCRE2 capture number, in the order of the engine's name table.
  std::vector<std::pair<std::string, std::uint32_t>> names;

  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

// Defined here because destroying or moving the unique_ptr needs the full Impl. A
// default-constructed or moved-from pattern has a null impl, which matches() dereferences, so use
// only patterns that come from compile().
ProviderPattern::ProviderPattern() = default;
ProviderPattern::ProviderPattern(ProviderPattern&&) noexcept = default;
ProviderPattern& ProviderPattern::operator=(ProviderPattern&&) noexcept = default;
ProviderPattern::~ProviderPattern() = default;

vx::Result<ProviderPattern> ProviderPattern::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_unique<Impl>();
  // UCP gives \w, \d and \b their Unicode meaning, and MATCH_INVALID_UTF lets a subject with
  // broken UTF-8 be searched instead of failing the match.
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (impl->code == nullptr) return config_error(pcre2_message(error) + " at offset " + std::to_string(offset));
  impl->context = pcre2_match_context_create(nullptr);
  // The limit applies to each pcre2_match call; a pattern that backtracks too much ends in an
  // error, which the callers pass on.
  pcre2_set_match_limit(impl->context, kProviderMatchLimit);
  std::uint32_t captures = 0;
  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  // Indexed by capture number, with slot 0 for the whole match, hence the extra element.
  std::vector<bool> named(captures + 1, false);
  for (std::uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    // A table entry starts with the group number in two bytes, high byte first, followed by the
    // zero-terminated name: bytes 0 and 3 mean group 3.
    std::uint32_t group = (static_cast<std::uint32_t>(entry[0]) << 8) | entry[1];
    impl->names.emplace_back(reinterpret_cast<const char*>(entry + 2), group);
    if (group <= captures) named[group] = true;
  }
  // For (?<a>x)(y) PCRE2 numbers a as 1 and (y) as 2, and the list becomes 0, 2, 1, so a
  // template's $1 is y and $2 is x. Group 0 is never named, so the list is never empty.
  for (std::uint32_t g = 0; g <= captures; ++g) {
    if (!named[g]) impl->group_list.push_back(g);
  }
  for (std::uint32_t g = 1; g <= captures; ++g) {
    if (named[g]) impl->group_list.push_back(g);
  }
  ProviderPattern p;
  p.impl = std::move(impl);
  return p;
}

// Match data is created for each call, so a search leaves nothing behind in the pattern. No match
// is a normal false; other negative codes, such as the match limit, are errors.
vx::Result<bool> ProviderPattern::matches(std::string_view text) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl->code, nullptr);
  int rc = pcre2_match(impl->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, impl->context);
  pcre2_match_data_free(md);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return config_error(pcre2_message(rc));
  return true;
}

// Keeps the order of the rules, since each one later works on the result of the one before, and
// stops at the first bad pattern. Targets are copied unparsed, so a capture number out of range is
// reported only when the rule is applied.
vx::Result<std::vector<CompiledProxyNameRule>> compile_proxy_name_rules(
    const std::vector<config::ProxyNameOverride>& rules) {
  std::vector<CompiledProxyNameRule> out;
  for (const auto& r : rules) {
    auto p = ProviderPattern::compile(r.pattern);
    if (!p.ok()) return config_error("invalid override.proxy-name regex: " + p.error().message);
    out.push_back({std::move(p).value(), r.target});
  }
  return out;
}

// An empty text still gives one pattern, the empty one, which matches everything. The split comes
// before compilation, so a backtick inside a pattern separates pieces even when it is escaped.
vx::Result<std::vector<ProviderPattern>> compile_provider_filters(std::string_view key_name, std::string_view text) {
  std::vector<ProviderPattern> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find('`', start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    auto p = ProviderPattern::compile(piece);
    if (!p.ok()) return config_error("invalid " + std::string(key_name) + " regex: " + p.error().message);
    out.push_back(std::move(p).value());
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

namespace {

// One parsed part of a template. For Group, the number is already PCRE2's own, translated through
// group_list; text is used by Literal alone.
struct Piece {
  enum class Kind { Literal, Group, Before, After, Input } kind;
  std::string text;
  std::uint32_t group = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits a template into pieces. A '$' that starts no known form is kept as a literal and only
// that one character is consumed, so "${missing}" comes out unchanged.
vx::Result<std::vector<Piece>> parse_name_template(std::string_view t, const ProviderPattern::Impl& p) {
  std::vector<Piece> pieces;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back({Piece::Kind::Literal, std::move(literal), 0});
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    literal.clear();
  };
  auto push = [&](Piece piece) {
    flush();
    pieces.push_back(std::move(piece));
  };
  // Reads a digit run at i; nullopt when it does not fit a signed 32-bit value.
  auto read_number = [&](std::size_t i, std::size_t& end) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    bool overflow = false;
    end = i;
    while (end < t.size() && is_digit(t[end])) {
      // After an overflow the digits are still skipped but no longer added, so end lands behind
      // the whole run and v cannot wrap.
      if (!overflow) {
        v = v * 10 + (t[end] - '0');
        if (v > std::numeric_limits<std::int32_t>::max()) overflow = true;
      }
      ++end;
    }
    if (overflow) return std::nullopt;
    return v;
  };
  const std::size_t groups = p.group_list.size();
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '$') {
      literal.push_back(t[i++]);
      continue;
    }
    if (i + 1 >= t.size()) {
      literal.push_back('$');
      ++i;
      continue;
    }
    char c = t[i + 1];
    switch (c) {
      case '$':
        literal.push_back('$');
        i += 2;
        continue;
      case '&':
        push({Piece::Kind::Group, {}, 0});
        i += 2;
        continue;
      case '`':
        push({Piece::Kind::Before, {}, 0});
        i += 2;
        continue;
      case '\'':
        push({Piece::Kind::After, {}, 0});
        i += 2;
        continue;
      case '+':
        // The last group in template order, which is a named one if there are any; without groups
        // it is the whole match.
        push({Piece::Kind::Group, {}, p.group_list.back()});
        i += 2;
        continue;
      case '_':
        push({Piece::Kind::Input, {}, 0});
        i += 2;
        continue;
      default:
        break;
    }
    if (is_digit(c)) {
      std::size_t end = 0;
      auto n = read_number(i + 1, end);
      if (!n) return config_error("proxy name capture number is out of range");
      // The whole digit run is one number: with two groups "$10" stays literal and is not read as
      // $1 followed by 0.
      if (static_cast<std::size_t>(*n) < groups) {
        push({Piece::Kind::Group, {}, p.group_list[static_cast<std::size_t>(*n)]});
      } else {
        literal.append(t.substr(i, end - i));
      }
      i = end;
      continue;
    }
    if (c == '{') {
      // A leading digit commits to the numeric form, so "${1x}" is not looked up as a name. The
      // range error comes before the closing brace is checked.
      if (i + 2 < t.size() && is_digit(t[i + 2])) {
        std::size_t end = 0;
        auto n = read_number(i + 2, end);
        if (!n) return config_error("proxy name capture number is out of range");
        if (end < t.size() && t[end] == '}' && static_cast<std::size_t>(*n) < groups) {
          push({Piece::Kind::Group, {}, p.group_list[static_cast<std::size_t>(*n)]});
          i = end + 1;
          continue;
        }
        literal.push_back('$');
        ++i;
        continue;
      }
      std::size_t close = t.find('}', i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = t.substr(i + 2, close - i - 2);
        const std::pair<std::string, std::uint32_t>* found = nullptr;
        // There is no break, so if a name is listed twice the later table entry is taken.
        for (const auto& entry : p.names) {
          if (entry.first == name) found = &entry;
        }
        if (found != nullptr) {
          push({Piece::Kind::Group, {}, found->second});
          i = close + 1;
          continue;
        }
      }
      literal.push_back('$');
      ++i;
      continue;
    }
    literal.push_back('$');
    ++i;
  }
  flush();
  return pieces;
}

// Byte length of the character at i, read from its lead byte and cut to what is left. A stray
// continuation byte counts as one, so the caller always moves forward. i must be below s.size().
std::size_t utf8_step(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return std::min(n, s.size() - i);
}

}  // namespace

// Replaces matches from left to right. copy marks the end of the input already handled, search the
// offset where the next match may start.
vx::Result<std::string> apply_proxy_name_override(const CompiledProxyNameRule& rule, std::string_view name) {
  const ProviderPattern::Impl& p = *rule.pattern.impl;
  VX_ASSIGN_OR_RETURN(std::vector<Piece> pieces, parse_name_template(rule.target, p));
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(p.code, nullptr);
  std::string out;
  std::size_t search = 0;
  std::size_t copy = 0;
  // Stays an ok result until the engine fails. The loop breaks instead of returning, so the match
  // data is freed in one place.
  vx::Result<std::string> failure = std::string();
  // The bound is inclusive so that an empty match at the end is found: "$" with "!" turns "ab"
  // into "ab!".
  while (search <= name.size()) {
    int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), search, 0, md, p.context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      failure = config_error(pcre2_message(rc));
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::uint32_t pairs = pcre2_get_ovector_count(md);
    std::size_t ms = ov[0];
    std::size_t me = ov[1];
    if (me < ms) me = ms;  // \K can report an end before the start
    // The guard keeps the length from wrapping should a match begin before copy.
    out.append(name.substr(copy, ms > copy ? ms - copy : 0));
    for (const auto& piece : pieces) {
      switch (piece.kind) {
        case Piece::Kind::Literal:
          out += piece.text;
          break;
        case Piece::Kind::Group:
          // rc is one more than the highest group that took part, and lower groups can still be
          // unset. Either kind adds nothing: (a)|(b) with "[$2]" on "a" gives "[]".
          if (piece.group < pairs && static_cast<int>(piece.group) < rc && ov[2 * piece.group] != PCRE2_UNSET) {
            std::size_t gs = ov[2 * piece.group];
            std::size_t ge = ov[2 * piece.group + 1];
            if (ge > gs) out.append(name.substr(gs, ge - gs));
          }
          break;
        case Piece::Kind::Before:
          // Taken from the original name and from its very start, not from the previous match.
          out.append(name.substr(0, ms));
          break;
        case Piece::Kind::After:
          out.append(name.substr(me));
          break;
        case Piece::Kind::Input:
          out.append(name);
          break;
      }
    }
    copy = std::max(copy, me);
    if (me > ms) {
      search = me;
    } else if (ms >= name.size()) {
      break;
    } else {
      // An empty match moves one whole character on, and copy stays put so that character is still
      // output. With "x*" and "-", "axb" becomes "-a--b-": empty at 0, x at 1, empty at 2 and at
      // 3.
      search = ms + utf8_step(name, ms);
    }
  }
  pcre2_match_data_free(md);
  if (!failure.ok()) return failure;
  if (copy < name.size()) out.append(name.substr(copy));
  return out;
}

// Unset options leave the proxy's own values alone. Fields are written before the name is checked,
// so a failure returns with those changes already in proxy.
vx::Status apply_provider_override(const config::ProxyOverrideConfig& c,
                                   const std::vector<CompiledProxyNameRule>& rules, ProxyFields& proxy) {
  using yaml::YamlValue;
  auto set_bool = [&](const char* key, const std::optional<bool>& v) {
    if (v) proxy[key] = YamlValue::boolean(*v);
  };
  auto set_text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) proxy[key] = YamlValue::string(*v);
  };
  set_bool("tfo", c.tfo);
  set_bool("mptcp", c.mptcp);
  set_bool("udp", c.udp);
  set_bool("udp-over-tcp", c.udp_over_tcp);
  set_bool("skip-cert-verify", c.skip_cert_verify);
  set_text("up", c.up);
  set_text("down", c.down);
  if (c.routing_mark) proxy["routing-mark"] = YamlValue::signed_int(*c.routing_mark);
  set_text("name-cert-verify", c.name_cert_verify);
  set_text("interface-name", c.interface_name);
  set_text("ip-version", c.ip_version);
  if (c.dialer_proxy) {
    // The two keys are exclusive here: setting a dialer proxy removes connect-via, which otherwise
    // stays.
    proxy.erase("connect-via");
    proxy["dialer-proxy"] = YamlValue::string(*c.dialer_proxy);
  }
  auto it = proxy.find("name");
  if (it == proxy.end() || !yaml::drop_tags(it->second).is_string()) {
    return config_error("provider proxy name is missing");
  }
  std::string name = yaml::drop_tags(it->second).text();
  for (const auto& rule : rules) {
    VX_ASSIGN_OR_RETURN(name, apply_proxy_name_override(rule, name));
  }
  // Added after the rules have run, so no pattern sees the prefix or suffix.
  if (c.additional_prefix) name = *c.additional_prefix + name;
  if (c.additional_suffix) name += *c.additional_suffix;
  // Stored as a plain string, so a tag on the original name is gone.
  proxy["name"] = YamlValue::string(std::move(name));
  return vx::ok_status();
}

}  // namespace vx::expr
