// The mitm section writer and the listener bindings.

#include "config/compiler/mitm.h"

#include <algorithm>
#include <set>

#include "common/ip_text.h"

namespace vx::compiler {
namespace {

constexpr std::size_t kMaxProfiles = 256;
constexpr std::size_t kMaxBypassHosts = 256;
constexpr std::size_t kMaxPemBytes = 65536;

std::string profile_prefix(std::string_view name) { return "mitm profile '" + std::string(name) + "'"; }

bool is_profile_name(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 64 || !alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool is_bypass_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  // The whole text is the address: a NUL does not end it.
  if (vx::parse_ip_literal(host)) return true;
  if (has_control_or_ascii_space(host)) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u > 0x20 && u != 0x7F && c != '*' && c != ':' && c != '/';
  });
}

// Characters a literal block cannot hold without ending the block or the
// document: any line break but the line feed (a carriage return only at a
// line's end), and control characters other than the tab.
bool fits_literal_block(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b == '\r') {
      std::size_t next = pos + 1;
      while (next < text.size() && text[next] == '\r') ++next;
      if (next < text.size() && text[next] != '\n') return false;
      pos = next;
      continue;
    }
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return false;
    if (b == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      return false;
    }
    std::string_view three = text.substr(pos, 3);
    if (three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" || three == "\xEF\xBB\xBF") return false;
    ++pos;
  }
  return true;
}

}  // namespace

bool has_control_or_ascii_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b <= 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      return true;
    }
    ++pos;
  }
  return false;
}

CompileResult<std::string> read_mitm_profile_pem(const Json& profile, std::string_view member,
                                              std::string_view profile_name) {
  const Json* value = json_member(profile, member);
  std::string_view text;
  if (value != nullptr && value->is_string()) text = trim_white(value->get_ref<const std::string&>());
  if (text.empty()) return compile_message(profile_prefix(profile_name) + ": " + std::string(member) + " is required");
  if (text.find("-----BEGIN") == std::string_view::npos) {
    return compile_message(profile_prefix(profile_name) + ": " + std::string(member) + " must be PEM text");
  }
  if (!fits_literal_block(text)) {
    return compile_message(profile_prefix(profile_name) + ": " + std::string(member) +
                           " holds a line break or control character that the configuration cannot carry");
  }
  return std::string(text);
}

void push_yaml_literal_block(Lines& lines, std::string_view key, std::string_view text) {
  lines.push_back("      " + std::string(key) + ": |");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back("        " + std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

CompileStatus apply_mitm_listener_bindings(EditedLines& edited, const MitmListenerBindings& bindings) {
  if (bindings.empty()) return CompileStatus();
  std::span<const std::string_view> lines = edited.lines();
  auto header = std::find(lines.begin(), lines.end(), "listeners:");
  if (header == lines.end()) return compile_message("mitm listener bindings require a listeners section");
  std::size_t h = static_cast<std::size_t>(header - lines.begin());
  std::size_t end = find_section_end(lines, h);
  std::set<std::string> bound;
  std::vector<std::string_view> out;
  out.reserve(lines.size() + bindings.size());
  out.insert(out.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h) + 1);
  std::size_t i = h + 1;
  while (i < end) {
    if (!lines[i].starts_with("  - ")) {
      out.push_back(lines[i++]);
      continue;
    }
    std::size_t item_end = i + 1;
    while (item_end < end && !lines[item_end].starts_with("  - ")) ++item_end;
    std::optional<std::string> name;
    bool has_profile = false;
    for (std::size_t j = i; j < item_end; ++j) {
      std::string_view body = trim_white(lines[j]);
      if (!name) {
        std::string_view field = body.substr(0, 2) == "- " ? body.substr(2) : body;
        if (field.starts_with("name:")) {
          std::string_view value = trim_white(field.substr(5));
          while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
          name = std::string(value);
        }
      }
      if (trim_white_start(lines[j]).starts_with("mitm-profile:")) has_profile = true;
    }
    // Every entry of a bound name gets the profile, a second one of the name too.
    auto binding = name ? bindings.find(*name) : bindings.end();
    if (binding != bindings.end() && has_profile) {
      return compile_message("listener '" + *name + "' already has a mitm-profile");
    }
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
               lines.begin() + static_cast<std::ptrdiff_t>(item_end));
    if (binding != bindings.end()) {
      out.push_back(edited.keep("    mitm-profile: " + binding->second));
      bound.insert(*name);
    }
    i = item_end;
  }
  for (const auto& [listener, profile] : bindings) {
    if (bound.count(listener) == 0) return compile_message("mitm binding references unknown listener '" + listener + "'");
  }
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  edited.mutable_lines() = std::move(out);
  return CompileStatus();
}

CompileStatus apply_mitm_listener_bindings(Lines& lines, const MitmListenerBindings& bindings) {
  EditedLines edited(lines);
  VX_TRY(apply_mitm_listener_bindings(edited, bindings));
  lines = edited.to_lines();
  return CompileStatus();
}

CompileResult<std::string> write_mitm_section(std::string text, const Json& request) {
  return write_mitm_section(std::move(text), request, current_time_ticks());
}

CompileResult<std::string> write_mitm_section(std::string text, const Json& request, std::int64_t now_ticks) {
  const Json* mitm = json_member(request, "mitm");
  if (mitm == nullptr || mitm->is_null()) return text;
  if (!mitm->is_object()) return compile_message("mitm must be an object");
  const Json* profiles = json_member(*mitm, "profiles");
  if (profiles == nullptr || !profiles->is_object()) return compile_message("mitm.profiles must be an object");
  if (profiles->empty() || profiles->size() > kMaxProfiles) {
    return compile_message("mitm.profiles must contain 1 to 256 entries");
  }
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Only a carriage return before a line feed ends a line with it.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "mitm:") return compile_message("mitm: structured options conflict with an existing mitm block");
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  std::vector<std::string> names;
  for (const auto& item : profiles->items()) names.push_back(item.key());
  std::sort(names.begin(), names.end());
  Lines section = {"mitm:", "  profiles:"};
  for (const auto& name : names) {
    if (!is_profile_name(name)) {
      return compile_message(profile_prefix(name) + ": name must match [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
    }
    const Json& profile = (*profiles)[name];
    if (!profile.is_object()) return compile_message(profile_prefix(name) + " must be an object");
    VX_ASSIGN_OR_RETURN(std::string certificate, read_mitm_profile_pem(profile, "certificatePem", name));
    VX_ASSIGN_OR_RETURN(std::string key, read_mitm_profile_pem(profile, "privateKeyPem", name));
    std::string invalid = profile_prefix(name) + ": certificate or private key is invalid: ";
    if (certificate.size() > kMaxPemBytes || key.size() > kMaxPemBytes) {
      return compile_message(invalid + std::string(mitm_ca_error_text(MitmCaError::InvalidArgument)));
    }
    auto checked = check_mitm_ca(certificate, key, now_ticks);
    if (!checked.ok()) return compile_message(invalid + std::string(mitm_ca_error_text(checked.error())));
    section.push_back("    " + name + ":");
    push_yaml_literal_block(section, "certificate", certificate);
    push_yaml_literal_block(section, "private-key", key);
    if (const Json* hosts = json_member(profile, "bypassHosts")) {
      if (!hosts->is_array()) return compile_message(profile_prefix(name) + ": bypassHosts must be an array");
      if (hosts->size() > kMaxBypassHosts) {
        return compile_message(profile_prefix(name) + ": bypassHosts supports at most 256 entries");
      }
      if (!hosts->empty()) section.emplace_back("      bypass-hosts:");
      for (const Json& host : *hosts) {
        if (!host.is_string()) return compile_message(profile_prefix(name) + ": bypass host must be a string");
        std::string trimmed(trim_white(host.get_ref<const std::string&>()));
        if (!is_bypass_host(trimmed)) {
          return compile_message(profile_prefix(name) + ": invalid bypass host '" + trimmed + "'");
        }
        // Quoted where needed: an address such as ::1 or a host beginning
        // with "#" or "[" must stay one string.
        section.push_back("        - " + yaml_scalar(trimmed));
      }
    }
  }

  MitmListenerBindings bindings;
  if (const Json* list = json_member(*mitm, "listenerBindings")) {
    if (!list->is_array()) return compile_message("mitm.listenerBindings must be an array");
    for (const Json& element : *list) {
      if (!element.is_object()) return compile_message("mitm.listenerBindings entries must be objects");
      auto member_text = [&](std::string_view key) -> std::string {
        const Json* v = json_member(element, key);
        return v != nullptr && v->is_string() ? std::string(trim_white(v->get_ref<const std::string&>())) : std::string();
      };
      std::string listener = member_text("listener");
      if (listener.empty()) return compile_message("mitm.listenerBindings.listener is required");
      std::string profile = member_text("profile");
      if (profile.empty()) return compile_message("mitm.listenerBindings.profile is required");
      if (!profiles->contains(profile)) {
        return compile_message("mitm binding for listener '" + listener + "': profile '" + profile + "' was not found");
      }
      if (!bindings.emplace(listener, profile).second) {
        return compile_message("mitm binding for listener '" + listener + "' is duplicated");
      }
    }
  }

  EditedLines lines(text);
  // An empty mitm section written back ("mitm: {}") holds no options to
  // conflict with: ours takes its place instead of standing beside it.
  if (auto empty = find_empty_section_line(lines.lines(), "mitm")) lines.erase(*empty, *empty + 1);
  lines.insert(lines.size(), section);
  VX_TRY(apply_mitm_listener_bindings(lines, bindings));
  return lines.join();
}

}  // namespace vx::compiler
