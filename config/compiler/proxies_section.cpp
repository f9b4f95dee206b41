// Proxy groups, shadowsocks proxy entries, the proxy option block and the tun
// block of the compiled text.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/utf8.h"
#include "config/compiler/section_writers.h"

namespace vx::compiler {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A JSON number that is finite and above 0, as a double. An integer past 64
// bits above 0 (of a node given as YAML text), whatever its length, counts as
// 2^64, so the counts taken from it saturate.
std::optional<double> positive_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (auto digits = yaml_big_integer_text(*value)) {
    if (digits->front() == '-') return std::nullopt;
    return 18446744073709551616.0;
  }
  if (!value->is_number()) return std::nullopt;
  double d = value->get<double>();
  if (value->is_number_unsigned()) d = static_cast<double>(value->get<std::uint64_t>());
  if (!std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

std::uint64_t saturate_u64(double d) {
  if (d >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(std::floor(d));
}

std::uint64_t number_u64(const Json* value, double d) {
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  return saturate_u64(d);
}

std::optional<std::string> non_blank_trimmed(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = trim_white(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The words of a text split at Unicode white space, as every trim here is
// made: a type written "ss" and a no-break space before a note is the word ss.
template <typename Visit>
void for_each_white_separated_word(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = vx::decode_utf8_at(text, pos);
    if (!vx::is_unicode_white_space(cp)) continue;
    if (at > start) visit(text.substr(start, at - start));
    start = pos;
  }
  if (start < text.size()) visit(text.substr(start));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

}  // namespace

std::string default_test_url() {
  static const std::string kUrl = std::string("https://") + "www.gstatic.com" + "/generate_204";
  return kUrl;
}

void write_proxy_group(Lines& lines, const Json& request, const Json* health_check,
                       const std::optional<DefaultGroup>& default_group, const FailoverPolicy& policy,
                       const std::vector<std::string>& members) {
  lines.emplace_back("  - name: PROXY");
  const Json* url_test = json_member(request, "urlTest");
  if (url_test != nullptr && !url_test->is_object()) url_test = nullptr;
  auto test_member = [&](std::string_view key) -> const Json* {
    return url_test == nullptr ? nullptr : json_member(*url_test, key);
  };
  auto hc_member = [&](std::string_view key) -> const Json* {
    return health_check == nullptr ? nullptr : json_member(*health_check, key);
  };
  std::optional<std::string> test_url = non_blank_trimmed(hc_member("url"));
  if (!test_url) test_url = non_blank_trimmed(test_member("url"));

  std::string type;
  if (default_group) {
    type = default_group->kind == DefaultGroup::Kind::kSelect    ? "select"
           : default_group->kind == DefaultGroup::Kind::kUrlTest ? "url-test"
                                                              : "fallback";
  } else if (members.size() <= 1) {
    type = test_url ? "url-test" : "select";
  } else {
    type = policy.runtime_strategy == "latency" ? "url-test" : "fallback";
  }
  lines.push_back("    type: " + type);

  if (type != "select") {
    const HealthCheck* group_check =
        default_group && default_group->health_check ? &*default_group->health_check : nullptr;
    std::string url = group_check && !group_check->url.empty() ? group_check->url
                      : test_url                                ? *test_url
                                                                : default_test_url();
    lines.push_back("    url: " + yaml_scalar(url));

    std::uint64_t interval = 300;
    const Json* v = nullptr;
    if (group_check) {
      interval = group_check->interval_ms / 1000;
    } else if (auto d = positive_number(v = hc_member("interval"))) {
      interval = number_u64(v, *d) / 1000;
    } else if (auto s = positive_number(v = test_member("intervalSec"))) {
      interval = number_u64(v, *s);
    } else if (auto m = positive_number(v = test_member("interval"))) {
      interval = number_u64(v, *m) / 1000;
    }
    lines.push_back("    interval: " + std::to_string(std::max<std::uint64_t>(interval, 1)));

    std::optional<std::uint64_t> timeout;
    if (group_check && group_check->timeout_ms) {
      timeout = *group_check->timeout_ms;
    } else if (auto d = positive_number(v = hc_member("timeout"))) {
      timeout = std::max<std::uint64_t>(number_u64(v, *d), 1);
    } else if (auto s = positive_number(v = test_member("timeoutSec"))) {
      timeout = saturating_mul(std::max<std::uint64_t>(number_u64(v, *s), 1), 1000);
    } else if (auto m = positive_number(v = test_member("timeout"))) {
      timeout = std::max<std::uint64_t>(number_u64(v, *m), 1);
    }
    if (timeout) lines.push_back("    timeout: " + std::to_string(*timeout));

    if (type == "fallback") {
      if (default_group && default_group->kind == DefaultGroup::Kind::kFallback && default_group->failover) {
        const FailoverSettings& f = *default_group->failover;
        lines.push_back("    fail-threshold: " + std::to_string(f.fail_threshold));
        lines.push_back("    success-threshold: " + std::to_string(f.success_threshold));
        lines.push_back("    switch-cooldown: " + std::to_string(std::max<std::uint64_t>(f.switch_cooldown_ms / 1000, 1)));
      } else {
        lines.push_back("    fail-threshold: " + std::to_string(policy.fail_threshold));
        lines.push_back("    success-threshold: " + std::to_string(policy.success_threshold));
        lines.push_back("    switch-cooldown: " + std::to_string(policy.switch_cooldown_sec));
      }
    }
  }
  lines.emplace_back("    proxies:");
  for (const auto& member : members) lines.push_back("      - " + yaml_scalar(member));
}

void write_proxy_groups(Lines& lines, const SmartRoutingCatalogue& catalogue, const FailoverPolicy& policy,
                        bool all_regions) {
  write_proxy_group(lines, Json::object(), nullptr, DefaultGroup{DefaultGroup::Kind::kSelect, {}, {}}, policy,
                    {catalogue.default_proxy_name});
  for (std::string_view region : kRegionCodes) {
    bool used = all_regions || std::any_of(catalogue.rules.begin(), catalogue.rules.end(),
                                           [&](const SmartRule& rule) { return rule.outbound == region; });
    if (!used) continue;
    lines.push_back("  - name: " + std::string(region));
    lines.emplace_back("    type: fallback");
    lines.push_back("    url: " + default_test_url());
    lines.emplace_back("    interval: 300");
    lines.push_back("    fail-threshold: " + std::to_string(policy.fail_threshold));
    lines.push_back("    success-threshold: " + std::to_string(policy.success_threshold));
    lines.push_back("    switch-cooldown: " + std::to_string(policy.switch_cooldown_sec));
    lines.emplace_back("    proxies:");
    for (const Json& node : catalogue.nodes) {
      const Json* flag = json_member(node, "flag");
      const Json* name = json_member(node, "name");
      if (flag != nullptr && flag->is_string() && *flag == region && name != nullptr && name->is_string()) {
        lines.push_back("      - " + yaml_scalar(name->get_ref<const std::string&>()));
      }
    }
    lines.emplace_back("      - PROXY");
  }
}

Lines proxy_option_block_lines() {
  // Keeps one warm TCP connection ready for the outbounds that dial over TCP.
  return {"    preconnect:", "      enabled: true", "      capacity: 1", "      max-idle-ms: 15000",
          "      active-window-ms: 30000"};
}

namespace {

enum class SsKind { Ss, Ssr };

CompileResult<std::optional<SsKind>> kind_from_key(const Json& server, std::string_view key) {
  const Json* value = json_member(server, key);
  if (value == nullptr || value->is_null()) return std::optional<SsKind>();
  if (!value->is_string()) return compile_message("proxy kind key '" + std::string(key) + "' must be a string");
  std::string text = ascii_lower(trim_white(value->get_ref<const std::string&>()));
  if (text.empty()) return std::optional<SsKind>();
  if (text == "ss" || text == "shadowsocks") return std::optional<SsKind>(SsKind::Ss);
  if (text == "ssr" || text == "shadowsocksr") return std::optional<SsKind>(SsKind::Ssr);
  return compile_message("unsupported proxy kind: " + value->get<std::string>());
}

std::optional<std::uint64_t> digits_value(const Json* value, std::uint64_t limit) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    auto n = json_unsigned(value);
    return n && *n <= limit ? n : std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > limit) return std::nullopt;
  }
  return n;
}

std::optional<std::string> first_non_blank(const Json& server, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto text = non_blank_trimmed(json_member(server, key))) return text;
  }
  return std::nullopt;
}

std::optional<std::string> first_non_empty(const Json& server, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = json_member(server, key);
    if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      return value->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<bool> json_bool(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const Json* object_member(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : json_member(*object, key);
}

}  // namespace

CompileStatus write_proxies(Lines& lines, const Json& server, std::string_view name, const Json* uot_options,
                         bool add_option_block) {
  VX_ASSIGN_OR_RETURN(auto by_type, kind_from_key(server, "type"));
  VX_ASSIGN_OR_RETURN(auto by_protocol_type, kind_from_key(server, "protocolType"));
  if (by_type && by_protocol_type && *by_type != *by_protocol_type) {
    return compile_message("proxy kind keys type and protocolType name different kinds");
  }
  std::optional<SsKind> kind = by_type ? by_type : by_protocol_type;
  const std::initializer_list<std::string_view> kProtocolParamKeys = {"protoparam", "protocolParam", "protocol-param",
                                                                       "protocol_param"};
  const std::initializer_list<std::string_view> kObfsParamKeys = {"obfsparam", "obfsParam", "obfs-param",
                                                                   "obfs_param"};
  if (!kind) {
    bool has_param = first_non_empty(server, kProtocolParamKeys) || first_non_empty(server, kObfsParamKeys);
    auto protocol = non_blank_trimmed(json_member(server, "protocol"));
    if (has_param) {
      kind = SsKind::Ssr;
    } else if (!protocol || *protocol == "origin") {
      auto obfs = non_blank_trimmed(json_member(server, "obfs"));
      kind = obfs && *obfs != "plain" ? SsKind::Ssr : SsKind::Ss;
    } else {
      kind = SsKind::Ssr;
    }
  }
  auto address = first_non_blank(server, {"ip", "host", "server"});
  if (!address) return compile_message("proxy '" + std::string(name) + "' has no server address");
  auto port = digits_value(json_member(server, "port"), 65535);
  if (!port || *port == 0) return compile_message("proxy '" + std::string(name) + "' has no port from 1 to 65535");
  std::string cipher = first_non_blank(server, {"method", "cipher"}).value_or("aes-256-gcm");
  std::string password = first_non_empty(server, {"passwd", "password"}).value_or("");
  std::optional<std::uint64_t> user_id;
  for (auto key : {"userId", "user_id", "userID"}) {
    if ((user_id = digits_value(json_member(server, key), 4294967295ULL))) break;
  }
  auto user_pass = first_non_empty(server, {"userPass", "user_pass", "userPassword", "user_password"});
  bool ssr = *kind == SsKind::Ssr;

  Lines entry;
  entry.push_back("  - name: " + yaml_scalar(name));
  entry.push_back(std::string("    type: ") + (ssr ? "ssr" : "ss"));
  entry.push_back("    server: " + yaml_scalar(*address));
  entry.push_back("    port: " + std::to_string(*port));
  entry.push_back("    cipher: " + yaml_scalar(cipher));
  entry.push_back("    password: " + yaml_scalar(password));
  entry.emplace_back("    udp: true");
  if (add_option_block) {
    Lines block = proxy_option_block_lines();
    entry.insert(entry.end(), block.begin(), block.end());
  }
  bool has_user_id = user_id && *user_id != 0;
  if (has_user_id) entry.push_back("    user-id: " + std::to_string(*user_id));
  if (user_pass) entry.push_back("    user-pass: " + yaml_scalar(*user_pass));
  if (ssr) {
    entry.push_back("    protocol: " + yaml_scalar(non_blank_trimmed(json_member(server, "protocol")).value_or("origin")));
    entry.push_back("    obfs: " + yaml_scalar(non_blank_trimmed(json_member(server, "obfs")).value_or("plain")));
    if (auto p = first_non_empty(server, kProtocolParamKeys)) entry.push_back("    protocol-param: " + yaml_scalar(*p));
    if (auto p = first_non_empty(server, kObfsParamKeys)) entry.push_back("    obfs-param: " + yaml_scalar(*p));
  }

  const Json* options = uot_options != nullptr && uot_options->is_object() ? uot_options : nullptr;
  const Json* server_uot = json_member(server, "uot");
  const Json* uot_object = server_uot != nullptr && server_uot->is_object() ? server_uot : nullptr;
  std::optional<std::string> mode;
  if (const Json* m = object_member(options, "mode"); m != nullptr && m->is_string()) {
    mode = m->get<std::string>();
  } else if (server_uot != nullptr && server_uot->is_string()) {
    mode = server_uot->get<std::string>();
  } else if (const Json* um = object_member(uot_object, "mode"); um != nullptr && um->is_string()) {
    mode = um->get<std::string>();
  }
  bool derived = false;
  if (!mode && ssr && user_pass && has_user_id) {
    mode = "force";
    derived = true;
  }
  if (mode && (*mode == "force" || *mode == "prefer")) {
    entry.emplace_back("    uot:");
    entry.push_back("      mode: " + *mode);
    auto fallback = json_bool(object_member(options, "fallbackToUdp"));
    if (!fallback) fallback = json_bool(object_member(uot_object, "fallbackToUdp"));
    if (!fallback && derived) fallback = false;
    if (fallback) entry.push_back(std::string("      fallback-to-udp: ") + (*fallback ? "true" : "false"));
    auto nodelay = json_bool(object_member(options, "tcpNoDelay"));
    if (!nodelay) nodelay = json_bool(object_member(uot_object, "tcpNoDelay"));
    if (!nodelay) nodelay = json_bool(object_member(uot_object, "tcpNodelay"));
    if (!nodelay && derived) nodelay = true;
    if (nodelay) entry.push_back(std::string("      tcp-nodelay: ") + (*nodelay ? "true" : "false"));
    std::optional<std::uint64_t> timeout;
    for (const Json* v : {object_member(options, "connectTimeoutMs"), object_member(uot_object, "connectTimeoutMs")}) {
      if (auto d = positive_number(v)) {
        timeout = number_u64(v, *d);
        break;
      }
    }
    if (!timeout && derived) timeout = 3000;
    if (timeout) entry.push_back("      connect-timeout-ms: " + std::to_string(*timeout));
  }
  lines.insert(lines.end(), entry.begin(), entry.end());
  return CompileStatus();
}

std::vector<std::string> unique_outbound_names(const std::vector<Json>& proxies) {
  std::vector<std::string> out;
  std::unordered_set<std::string> used;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    std::string base = non_blank_trimmed(json_member(proxies[i], "name")).value_or("outbound-" + std::to_string(i + 1));
    std::string slug;
    bool replaced = false;
    for (char c : base) {
      auto u = static_cast<unsigned char>(c);
      bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
                  c == '_';
      if (keep) {
        slug += c;
        replaced = false;
      } else if (u >= 0x80 && (u & 0xC0) == 0x80) {
        // Continuation byte of a character already replaced.
      } else if (!replaced) {
        slug += '-';
        replaced = true;
      }
    }
    std::size_t first = slug.find_first_not_of('-');
    slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
    if (slug.empty()) slug = "outbound";
    std::string candidate = slug;
    for (std::uint64_t n = 2; used.count(candidate) != 0; ++n) candidate = slug + "-" + std::to_string(n);
    used.insert(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

namespace {

// The "proxies:" block of a text's lines: its header, its end and where each
// of its entries begins. No header: nothing else is set.
struct ProxyEntries {
  std::optional<std::size_t> header;
  std::size_t end = 0;
  std::vector<std::size_t> starts;
};

ProxyEntries find_proxy_entries(std::span<const std::string_view> lines) {
  ProxyEntries out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The header starts at column 0: an indented line is no header, whatever it holds.
    if (!lines[i].empty() && lines[i].front() != ' ' && trim_white_start(lines[i]) == "proxies:") {
      out.header = i;
      break;
    }
  }
  if (!out.header) return out;
  out.end = find_section_end(lines, *out.header);
  for (std::size_t i = *out.header + 1; i < out.end; ++i) {
    if (lines[i].substr(0, 4) == "  - ") out.starts.push_back(i);
  }
  return out;
}

}  // namespace

bool has_proxy_entries(std::string_view text) {
  EditedLines edited(text);
  return !find_proxy_entries(edited.lines()).starts.empty();
}

CompileResult<std::string> edit_proxy_items(std::string_view text, bool add_option_block) {
  static constexpr std::array<std::string_view, 8> kTypes = {"ss",     "ssr",    "ssh",    "vmess",
                                                             "vless",  "socks5", "anytls", "trojan"};
  EditedLines edited(text);
  std::span<const std::string_view> lines = edited.lines();
  const ProxyEntries found = find_proxy_entries(lines);
  if (!found.header) {
    if (add_option_block) return compile_message("the compiled configuration has no proxies section");
    return edited.join();
  }
  const std::size_t end = found.end;
  const std::vector<std::size_t>& starts = found.starts;
  if (starts.empty() && add_option_block) {
    return compile_message("the compiled configuration's proxies section has no entries");
  }
  static const Lines block = proxy_option_block_lines();
  static const std::string block_text = join_yaml_lines(block);
  // Written straight into the answer (each line and its line feed, as a join
  // writes them): a large document is not held a second time as line views.
  std::string out;
  out.reserve(text.size() + 1 + (add_option_block ? starts.size() * block_text.size() : 0));
  auto put = [&out](std::string_view line) { out.append(line).push_back('\n'); };
  std::size_t first_entry = starts.empty() ? end : starts.front();
  for (std::size_t i = 0; i < first_entry; ++i) put(lines[i]);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k];
    std::size_t stop = k + 1 < starts.size() ? starts[k + 1] : end;
    bool removed = false;
    bool takes_block = false;
    bool seen_type = false;
    for (std::size_t i = begin; i < stop; ++i) {
      // Entry lines are "    key: ..."; the block's first line is told by its key's first byte first.
      if (!removed && lines[i].size() >= block.front().size() && lines[i][4] == block.front()[4] &&
          lines[i].starts_with(block.front())) {
        removed = true;
        std::size_t j = i + 1;
        while (j < stop && (is_blank(lines[j]) || lines[j].starts_with("      "))) ++j;
        i = j - 1;
        continue;
      }
      if (add_option_block && !seen_type && lines[i].starts_with("    type:")) {
        seen_type = true;
        std::string_view rest = trim_white(lines[i].substr(9));
        while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
        for_each_white_separated_word(rest, [&](std::string_view word) {
          if (std::find(kTypes.begin(), kTypes.end(), word) != kTypes.end()) takes_block = true;
        });
      }
      put(lines[i]);
    }
    if (takes_block) out += block_text;
  }
  for (std::size_t i = std::max(first_entry, end); i < lines.size(); ++i) put(lines[i]);
  return out;
}

std::string tun_device_text(std::string_view text) {
  if (text.rfind("fd://", 0) == 0 || text.rfind("dev://", 0) == 0) return std::string(text);
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "fd://" + std::string(text);
  }
  return std::string(text);
}

std::optional<std::string> tun_device_value(const Json* explicit_value, const Json* descriptor_value,
                                            const Json& request) {
  if (auto text = non_blank_trimmed(explicit_value)) return tun_device_text(*text);
  if (auto number = json_unsigned(descriptor_value)) return "fd://" + std::to_string(*number);
  if (auto text = non_blank_trimmed(descriptor_value)) return tun_device_text(*text);
  for (auto key : {"tunFd", "tun_fd", "deviceId", "device-id"}) {
    if (auto text = non_blank_trimmed(json_member(request, key))) return tun_device_text(*text);
  }
  return std::nullopt;
}

void add_tun_block(Lines& lines, std::string_view device, bool stack_explicit) {
  lines.emplace_back("tun:");
  lines.emplace_back("  enable: true");
  if (stack_explicit) lines.emplace_back("  stack: system");
  lines.push_back("  device-id: " + yaml_scalar(device));
  lines.emplace_back("  route-all: true");
  lines.emplace_back("  dns-hijack: true");
}

std::string set_tun_device_id(std::string_view text, const std::optional<std::string>& device) {
  if (!device) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }
  EditedLines lines(text);
  auto views = lines.lines();
  auto header = std::find(views.begin(), views.end(), "tun:");
  if (header == views.end()) {
    // An empty tun section written back ("tun: null") is the block to fill.
    if (auto empty = find_empty_section_line(views, "tun")) {
      lines.set(*empty, "tun:");
      views = lines.lines();
      header = views.begin() + static_cast<std::ptrdiff_t>(*empty);
    }
  }
  if (header == views.end()) {
    Lines block;
    add_tun_block(block, *device, false);
    lines.insert(lines.size(), block);
    return lines.join();
  }
  std::size_t h = static_cast<std::size_t>(header - views.begin());
  std::size_t end = find_section_end(views, h);
  // The section is edited on its own and joined in its place: the lines
  // after it are not moved for the lines it gains.
  Lines section(views.begin() + static_cast<std::ptrdiff_t>(h), views.begin() + static_cast<std::ptrdiff_t>(end));
  bool replaced = false;
  for (std::size_t i = 1; i < section.size(); ++i) {
    std::string_view rest = trim_white_start(section[i]);
    if (rest.starts_with("device-id:")) {
      section[i] = std::string(section[i].size() - rest.size(), ' ') + "device-id: " + yaml_scalar(*device);
      replaced = true;
      break;
    }
  }
  if (!replaced) section.insert(section.begin() + 1, "  device-id: " + yaml_scalar(*device));
  for (auto key : {"enable", "route-all", "dns-hijack"}) {
    set_section_flag_true(section, 0, find_section_end(section, 0), key);
  }
  const EditedLines::Splice splice{h, end, std::vector<std::string_view>(section.begin(), section.end())};
  return lines.join(std::span(&splice, 1));
}

}  // namespace vx::compiler
