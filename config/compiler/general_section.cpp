// Desktop form of the compiled document: general settings and the client
// listeners on the loopback address.

#include <algorithm>

#include "config/compiler/section_writers.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kPortsMessage = "desktopProxyPorts requires http and socks5 ports from 1 to 65535";
constexpr std::string_view kSamePortsMessage = "desktopProxyPorts.http and desktopProxyPorts.socks5 must differ";
constexpr std::string_view kDirectPortMessage =
    "desktopProxyPorts.directHttp must be a port from 1 to 65535 that differs from http and socks5";
constexpr std::string_view kDuplicateListenerMessage = "listeners holds a client listener more than once";
constexpr std::string_view kListenerDiffersMessage =
    "listeners holds a client listener whose settings differ from the expected ones";
constexpr std::string_view kSystemProxyTwiceMessage = "listeners holds more than one system proxy listener";
constexpr std::string_view kSystemProxyDiffersMessage =
    "listeners holds a system proxy listener whose settings differ from the expected ones";

std::optional<std::uint16_t> json_port(const Json* value) {
  auto n = json_unsigned(value);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

struct Entry {
  std::size_t begin;
  std::size_t end;
};

// Entries of a top-level list block [header + 1, end).
std::vector<Entry> list_entries(std::span<const std::string_view> lines, std::size_t header, std::size_t end) {
  std::vector<Entry> entries;
  for (std::size_t i = header + 1; i < end; ++i) {
    if (lines[i].substr(0, 4) != "  - ") continue;
    if (!entries.empty()) entries.back().end = i;
    entries.push_back({i, end});
  }
  return entries;
}

// Where the listeners section stands, as the first pass over the document
// found it: its first "listeners:" line and its first empty form.
struct ListenersLines {
  std::optional<std::size_t> header;
  std::optional<std::size_t> empty;
};

struct ExpectedListener {
  std::string type;
  std::uint16_t port;
  bool needs_udp_false;
  bool needs_proxy_direct;
};

bool entry_matches(std::span<const std::string_view> lines, const Entry& entry, const ExpectedListener& expected) {
  auto field = [&](std::string_view key) { return item_field_value(lines, entry.begin, entry.end, key); };
  auto type = field("type");
  if (!type || *type != expected.type) return false;
  auto listen = field("listen");
  if (!listen || unquote_scalar(*listen) != "127.0.0.1") return false;
  auto port = field("port");
  if (!port || *port != std::to_string(expected.port)) return false;
  auto proxy = field("proxy");
  if (proxy.has_value() != expected.needs_proxy_direct) return false;
  if (proxy && unquote_scalar(*proxy) != "DIRECT") return false;
  auto udp = field("udp");
  if (udp && *udp == "true") return false;
  if (expected.needs_udp_false && (!udp || *udp != "false")) return false;
  return true;
}

// The port as written: a quoted port is another text and no match.
bool is_extra_listener_port(std::string_view port) { return port == std::to_string(kSystemProxyPort); }

// An entry of another name serving the system proxy settings as ours would:
// a second one would take the same port.
bool serves_system_proxy(std::span<const std::string_view> lines, const Entry& entry,
                         std::string_view system_proxy_type) {
  // Each field is looked for only while the ones before it match: most
  // entries of a large listeners section are told apart by their type.
  auto field = [&](std::string_view key) { return item_field_value(lines, entry.begin, entry.end, key); };
  auto type = field("type");
  if (!type || *type != yaml_scalar(system_proxy_type)) return false;
  auto listen = field("listen");
  if (!listen || unquote_scalar(*listen) != "127.0.0.1") return false;
  auto port = field("port");
  if (!port || !is_extra_listener_port(*port)) return false;
  auto udp = field("udp");
  return udp && *udp == "false";
}

bool section_serves_system_proxy(std::span<const std::string_view> lines, std::size_t header,
                                 std::string_view system_proxy_type) {
  for (const Entry& entry : list_entries(lines, header, find_section_end(lines, header))) {
    if (serves_system_proxy(lines, entry, system_proxy_type)) return true;
  }
  return false;
}

using Splice = EditedLines::Splice;

// Lines added after the last one, held by the object.
Splice appended_lines(EditedLines& edited, Lines lines) {
  Splice splice{edited.size(), edited.size(), {}};
  splice.views.reserve(lines.size());
  for (std::string& line : lines) splice.views.push_back(edited.keep(std::move(line)));
  return splice;
}

CompileResult<std::optional<Splice>> patch_listeners_with_ports(EditedLines& edited, ListenersLines found,
                                                                bool system_proxy, std::string_view system_proxy_type,
                                                                const DesktopProxyPorts& ports) {
  // The system proxy entry stands with the client listeners it serves beside.
  auto client_lines = [&](bool with_system_proxy) {
    Lines lines = desktop_listener_lines(ports);
    if (with_system_proxy) {
      Lines system = system_proxy_listener_lines(system_proxy_type);
      lines.insert(lines.end(), std::make_move_iterator(system.begin()), std::make_move_iterator(system.end()));
    }
    return lines;
  };
  // An empty form written back becomes the header; the first of it and a
  // bare header is the section.
  if (found.empty) {
    edited.set(*found.empty, "listeners:");
    if (!found.header || *found.empty < *found.header) found.header = found.empty;
  }
  if (!found.header) {
    Lines lines = client_lines(system_proxy);
    lines.insert(lines.begin(), "listeners:");
    return std::optional<Splice>(appended_lines(edited, std::move(lines)));
  }
  const std::size_t header = *found.header;
  std::span<const std::string_view> lines = edited.lines();
  std::size_t end = find_section_end(lines, header);
  std::vector<bool> marked(end - header, false);
  std::vector<std::string> marked_names;
  for (const Entry& entry : list_entries(lines, header, end)) {
    auto raw = item_field_value(lines, entry.begin, entry.end, "name");
    if (!raw) continue;
    std::string name = unquote_scalar(*raw);
    bool is_http = name == kHttpListenerName;
    bool is_socks = name == kSocksListenerName;
    bool is_direct = name == kDirectHttpListenerName;
    bool is_system = name == kSystemProxyListenerName;
    if (!is_http && !is_socks && !is_direct && !is_system) continue;
    bool unchecked = (is_direct && !ports.direct_http) || (is_system && system_proxy_type.empty());
    if (!unchecked) {
      if (std::find(marked_names.begin(), marked_names.end(), name) != marked_names.end()) {
        return compile_message(std::string(kDuplicateListenerMessage));
      }
      ExpectedListener expected =
          is_http     ? ExpectedListener{"http", ports.http, false, false}
          : is_socks  ? ExpectedListener{"socks", ports.socks5, true, false}
          : is_direct ? ExpectedListener{"http", ports.direct_http.value_or(0), false, true}
                      : ExpectedListener{yaml_scalar(system_proxy_type), kSystemProxyPort, true, false};
      if (!entry_matches(lines, entry, expected)) return compile_message(std::string(kListenerDiffersMessage));
    }
    marked_names.push_back(name);
    for (std::size_t i = entry.begin; i < entry.end; ++i) marked[i - header] = true;
  }
  // The section as it stands once our entries are out, its header first:
  // whether another entry serves the system proxy is read there, and the
  // section is then joined with the client listeners after it.
  Splice section{header, end, {}};
  section.views.reserve(end - header + 16);
  for (std::size_t i = header; i < end; ++i) {
    if (!marked[i - header]) section.views.push_back(lines[i]);
  }
  const bool with_system_proxy = system_proxy && !section_serves_system_proxy(section.views, 0, system_proxy_type);
  for (std::string& line : client_lines(with_system_proxy)) section.views.push_back(edited.keep(std::move(line)));
  return std::optional<Splice>(std::move(section));
}

CompileResult<std::optional<Splice>> patch_listeners_without_ports(EditedLines& edited, ListenersLines listeners,
                                                                   bool system_proxy,
                                                                   std::string_view system_proxy_type) {
  auto header = listeners.header;
  if (!header) {
    if (!system_proxy) return std::optional<Splice>();
    Lines lines = system_proxy_listener_lines(system_proxy_type);
    lines.insert(lines.begin(), "listeners:");
    if (auto flow = listeners.empty) {
      Splice splice = appended_lines(edited, std::move(lines));
      splice.first = *flow;
      splice.last = *flow + 1;
      return std::optional<Splice>(std::move(splice));
    }
    return std::optional<Splice>(appended_lines(edited, std::move(lines)));
  }
  std::span<const std::string_view> lines = edited.lines();
  std::size_t end = find_section_end(lines, *header);
  std::vector<Entry> found;
  for (const Entry& entry : list_entries(lines, *header, end)) {
    auto raw = item_field_value(lines, entry.begin, entry.end, "name");
    if (raw && unquote_scalar(*raw) == kSystemProxyListenerName) found.push_back(entry);
  }
  if (found.size() > 1) return compile_message(std::string(kSystemProxyTwiceMessage));
  if (found.empty()) {
    if (system_proxy && !section_serves_system_proxy(lines, *header, system_proxy_type)) {
      Splice splice = appended_lines(edited, system_proxy_listener_lines(system_proxy_type));
      splice.first = splice.last = end;
      return std::optional<Splice>(std::move(splice));
    }
    return std::optional<Splice>();
  }
  const Entry& entry = found.front();
  if (!system_proxy) return std::optional<Splice>(Splice{entry.begin, entry.end, {}});
  if (!serves_system_proxy(lines, entry, system_proxy_type)) {
    return compile_message(std::string(kSystemProxyDiffersMessage));
  }
  return std::optional<Splice>();
}

}  // namespace

CompileResult<std::optional<DesktopProxyPorts>> read_desktop_proxy_ports(const Json* value) {
  if (value == nullptr) return std::optional<DesktopProxyPorts>();
  auto http = value->is_object() ? json_port(json_member(*value, "http")) : std::nullopt;
  auto socks5 = value->is_object() ? json_port(json_member(*value, "socks5")) : std::nullopt;
  if (!http || !socks5) return compile_message(std::string(kPortsMessage));
  if (*http == *socks5) return compile_message(std::string(kSamePortsMessage));
  DesktopProxyPorts ports{*http, *socks5, std::nullopt};
  if (const Json* direct = json_member(*value, "directHttp")) {
    auto port = json_port(direct);
    if (!port || *port == *http || *port == *socks5) return compile_message(std::string(kDirectPortMessage));
    ports.direct_http = *port;
  }
  return std::optional<DesktopProxyPorts>(ports);
}

Lines desktop_listener_lines(const DesktopProxyPorts& ports) {
  Lines lines = {
      "  - name: " + std::string(kHttpListenerName), "    type: http", "    listen: 127.0.0.1",
      "    port: " + std::to_string(ports.http),      "  - name: " + std::string(kSocksListenerName),
      "    type: socks",                              "    listen: 127.0.0.1",
      "    port: " + std::to_string(ports.socks5),    "    udp: false",
  };
  if (ports.direct_http) {
    lines.insert(lines.end(), {"  - name: " + std::string(kDirectHttpListenerName), "    type: http",
                               "    listen: 127.0.0.1", "    port: " + std::to_string(*ports.direct_http),
                               "    proxy: DIRECT"});
  }
  return lines;
}

Lines system_proxy_listener_lines(std::string_view system_proxy_type) {
  return {"  - name: " + std::string(kSystemProxyListenerName), "    type: " + yaml_scalar(system_proxy_type),
          "    listen: 127.0.0.1", "    port: " + std::to_string(kSystemProxyPort), "    udp: false"};
}

CompileResult<std::string> patch_general_section(std::string_view text, bool system_proxy,
                                              std::string_view system_proxy_type, bool persist_fake_ip,
                                              const std::optional<DesktopProxyPorts>& ports) {
  // The text is cut with the candidates marker lines and the
  // external-controller and secret blocks dropped, noting where the profile
  // and listeners sections stand, so no later step walks the whole document.
  // A marker line is dropped wherever it stands, so it ends no block; the
  // line that does is tested in turn.
  std::optional<std::size_t> profile_line, empty_profile_line;
  ListenersLines listeners;
  std::size_t kept = 0;
  bool in_removed_block = false;
  // Either key starts its line bare or quoted: no other first byte needs the full test.
  auto may_be_removed_key = [](std::string_view line) {
    return !line.empty() && (line[0] == 'e' || line[0] == 's' || line[0] == '"' || line[0] == '\'');
  };
  EditedLines lines(text, [&](std::string_view line) {
    // Most lines are indented: such a line or an empty one ends no block and
    // holds no key looked for.
    if (line.empty() || line[0] == ' ') {
      if (in_removed_block) return false;
      ++kept;
      return true;
    }
    if (line[0] == '#' && line.starts_with(kDesktopProxyCandidatesMarker)) return false;
    if (in_removed_block) {
      if (!ends_section(line)) return false;
      in_removed_block = false;
    }
    if (may_be_removed_key(line) &&
        (is_top_level_key_line(line, "external-controller") || is_top_level_key_line(line, "secret"))) {
      in_removed_block = true;
      return false;
    }
    // Both keys start with a byte few lines do.
    if (line[0] == 'p' || line[0] == 'l') {
      if (!profile_line && line == "profile:") profile_line = kept;
      if (!empty_profile_line && is_empty_section_line(line, "profile")) empty_profile_line = kept;
      if (!listeners.header && line == "listeners:") listeners.header = kept;
      if (!listeners.empty && is_empty_section_line(line, "listeners")) listeners.empty = kept;
    }
    ++kept;
    return true;
  });

  // The profile line and the listeners section are joined in place: the
  // lines after them are never moved.
  std::vector<Splice> splices;
  std::string store_line = std::string("  store-fake-ip: ") + (persist_fake_ip ? "true" : "false");
  auto profile = profile_line;
  if (!profile) {
    // An empty profile written back ("profile: {}") is the section to fill,
    // not one to add a second of.
    profile = empty_profile_line;
    if (profile) lines.set(*profile, "profile:");
  }
  if (profile) {
    std::size_t end = find_section_end(lines.lines(), *profile);
    bool replaced = false;
    for (std::size_t i = *profile + 1; i < end; ++i) {
      if (trim_white_start(lines[i]).substr(0, 14) == "store-fake-ip:") {
        lines.set(i, store_line);
        replaced = true;
        break;
      }
    }
    if (!replaced) splices.push_back(Splice{*profile + 1, *profile + 1, {lines.keep(std::move(store_line))}});
  } else {
    splices.push_back(appended_lines(lines, {"profile:", std::move(store_line)}));
  }

  // An empty type names no listener kind: our system proxy entry goes, as
  // with the flag cleared, and none is written.
  const bool writes_system_proxy = system_proxy && !system_proxy_type.empty();
  std::optional<Splice> listeners_splice;
  if (ports) {
    VX_ASSIGN_OR_RETURN(listeners_splice,
                        patch_listeners_with_ports(lines, listeners, writes_system_proxy, system_proxy_type, *ports));
  } else {
    VX_ASSIGN_OR_RETURN(listeners_splice,
                        patch_listeners_without_ports(lines, listeners, writes_system_proxy, system_proxy_type));
  }
  if (listeners_splice) {
    // The two sections share no line: the earlier edit joins first. A
    // profile added at the end follows the listeners section the document
    // holds, and precedes one added there too.
    const bool listeners_first =
        !splices.empty() && (listeners_splice->first < splices.front().first ||
                             (!profile && (listeners.header || listeners.empty)));
    splices.insert(listeners_first ? splices.begin() : splices.end(), std::move(*listeners_splice));
  }
  return lines.join(splices);
}

CompileResult<std::string> write_desktop_proxy_section(std::string_view text, bool system_proxy,
                                                    std::string_view system_proxy_type, bool persist_fake_ip,
                                                    const std::optional<DesktopProxyPorts>& ports) {
  VX_ASSIGN_OR_RETURN(std::string patched,
                      patch_general_section(text, system_proxy, system_proxy_type, persist_fake_ip, ports));
  if (!ports) return patched;
  // The pair in the form the service's own records use, so the bridge hands
  // the service exactly the listeners written below.
  std::string line = std::string(kDesktopProxyCandidatesMarker) + " [{\"http\":" + std::to_string(ports->http) +
                     ",\"socks5\":" + std::to_string(ports->socks5);
  if (ports->direct_http) line += ",\"directHttp\":" + std::to_string(*ports->direct_http);
  line += "}]\n";
  return line + patched;
}

std::string_view leading_desktop_proxy_candidates_line(std::string_view text) {
  if (!text.starts_with(kDesktopProxyCandidatesMarker)) return {};
  std::size_t end = text.find('\n');
  return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

CompileResult<std::string> apply_desktop_options(const Json& request, std::string_view text) {
  auto flag = [&](std::string_view key) {
    const Json* v = json_member(request, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  const Json* type = json_member(request, "systemProxyType");
  std::string system_proxy_type = type != nullptr && type->is_string() ? type->get<std::string>() : "mixed";
  VX_ASSIGN_OR_RETURN(auto ports, read_desktop_proxy_ports(json_member(request, "desktopProxyPorts")));
  return write_desktop_proxy_section(text, flag("systemProxy"), system_proxy_type, flag("persistFakeIp"), ports);
}

std::string remove_flow_log_section(std::string_view text) {
  EditedLines lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("flow-log:")) {
      lines.erase(i, find_section_end(lines.lines(), i));
      break;
    }
  }
  return lines.join();
}

}  // namespace vx::compiler
