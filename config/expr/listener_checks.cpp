#include "config/expr/listener_checks.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "config/expr/literal_patterns.h"
#include "config/expr/normalize.h"
#include "config/expr/sniffer_checks.h"
#include "config/expr_syntax/unicode.h"
#include "config/model/check_compare.h"
#include "config/model/config_reader.h"
#include "config/model/listeners.h"
#include "config/model/read_error.h"
#include "yaml/yaml_text.h"

namespace vx::expr {
namespace {

using Doc = yaml::YamlValue;

vx::Error check_error(std::string message) { return vx::Error{"invalid_config", std::move(message)}; }

vx::Error staged(std::string_view label, const vx::Error& error) {
  return check_error(std::string(label) + ": " + error.message);
}

bool blank(std::string_view text) {
  std::u32string cps = text_to_code_points(text);
  return std::all_of(cps.begin(), cps.end(), [](char32_t c) { return is_white_space(c); });
}

bool is_merge_key(const Doc& key) { return key.is_string() && key.text() == "<<"; }

Doc& drop_tags_mut(Doc& value) {
  Doc* v = &value;
  while (v->is_tagged()) v = &v->mutable_inner();
  return *v;
}

// The "<<" entry of one mapping whose values are resolved already: removed,
// the last entry moving into its place, and the entries of its value
// appended where the mapping lacks their key.
vx::Status merge_one(Doc& mapping, std::size_t& budget) {
  auto& pairs = mapping.mutable_pairs();
  auto at = std::find_if(pairs.begin(), pairs.end(), [](const yaml::YamlPair& p) { return is_merge_key(p.first); });
  if (at == pairs.end()) return vx::ok_status();
  Doc merged = std::move(at->second);
  if (at != pairs.end() - 1) *at = std::move(pairs.back());
  pairs.pop_back();
  Doc& source = drop_tags_mut(merged);
  std::vector<Doc*> sources;
  if (source.is_mapping()) {
    sources.push_back(&source);
  } else if (source.is_sequence()) {
    for (Doc& item : source.mutable_items()) {
      Doc& m = drop_tags_mut(item);
      if (!m.is_mapping()) return check_error("expected a mapping for merging, but found " + config::describe_found(m));
      sources.push_back(&m);
    }
  } else {
    return check_error("expected a mapping or list of mappings for merging, but found " +
                       config::describe_found(source));
  }
  // Text keys are matched through an index, so a large merge stays linear;
  // other keys compare one by one, within the budget.
  std::unordered_set<std::string> text_keys;
  std::vector<std::size_t> other_keys;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first.is_string()) {
      text_keys.insert(pairs[i].first.text());
    } else {
      other_keys.push_back(i);
    }
  }
  for (Doc* m : sources) {
    for (yaml::YamlPair& entry : m->mutable_pairs()) {
      bool present = false;
      if (entry.first.is_string()) {
        present = !text_keys.insert(entry.first.text()).second;
      } else {
        if (other_keys.size() > budget) return check_error("merge keys compare too many keys that are no text");
        budget -= other_keys.size();
        present = std::any_of(other_keys.begin(), other_keys.end(),
                              [&](std::size_t i) { return pairs[i].first == entry.first; });
        if (!present) other_keys.push_back(pairs.size());
      }
      if (!present) pairs.emplace_back(std::move(entry.first), std::move(entry.second));
    }
  }
  return vx::ok_status();
}

// The shadow-tls and res-tls wrappers of one shadowsocks listener.
vx::Status check_shadowsocks_wrappers(const config::ShadowsocksInbound& listener) {
  const std::string& name = listener.common.name;
  const std::string prefix = "listener '" + name + "': ";
  const bool obfs_on = listener.simple_obfs && listener.simple_obfs->enable;
  if (obfs_on && !listener.simple_obfs->mode) return check_error(prefix + "simple-obfs: missing field `mode`");
  const bool tls_on = listener.shadow_tls && listener.shadow_tls->enable;
  const bool res_on = listener.res_tls && listener.res_tls->enable;
  std::vector<std::string_view> enabled;
  if (obfs_on) enabled.push_back("simple-obfs");
  if (tls_on) enabled.push_back("shadow-tls");
  if (res_on) enabled.push_back("res-tls");
  if (enabled.size() > 1) {
    std::string got;
    for (std::string_view w : enabled) got += (got.empty() ? "" : " + ") + std::string(w);
    return check_error(prefix + "at most one of simple-obfs, shadow-tls and res-tls can be enabled, got " + got);
  }
  if (tls_on) {
    const config::ShadowTlsInboundOptions& tls = *listener.shadow_tls;
    if (tls.version && *tls.version != 3) {
      return check_error(prefix + "shadow-tls version " + std::to_string(*tls.version) +
                         " is unsupported; only version 3 is supported");
    }
    bool users_ok = !tls.users.empty() && std::all_of(tls.users.begin(), tls.users.end(), [](const auto& u) {
      return !u.name.empty() && !u.password.empty();
    });
    if (!users_ok) return check_error(prefix + "shadow-tls v3 requires users with nonempty names and passwords");
    if (tls.handshake) {
      VX_TRY(check_shadow_tls_handshake(name, *tls.handshake));
    } else if (tls.wildcard_sni == config::WildcardSni::kOff) {
      return check_error(prefix + "shadow-tls handshake.dest is required when wildcard-sni is off");
    }
    for (const auto& [server_name, handshake] : tls.handshake_for_server_name) {
      if (server_name.empty()) {
        return check_error(prefix + "shadow-tls handshake-for-server-name keys must be nonempty");
      }
      VX_TRY(check_shadow_tls_handshake(name, handshake));
    }
  }
  if (res_on) {
    const config::ResTlsInboundOptions& res = *listener.res_tls;
    if (!res.dest || res.dest->empty()) return check_error(prefix + "res-tls dest is required");
    if (!res.password || res.password->empty()) return check_error(prefix + "res-tls password is required");
    if (res.proxy && blank(*res.proxy)) return check_error(prefix + "res-tls proxy must not be blank");
  }
  return vx::ok_status();
}

}  // namespace

// The walk keeps its own stack, so it goes as deep as aliases nest a
// document. A mapping is merged after every value below it, so what a merge
// brings in is resolved already.
vx::Status resolve_merge_keys(Doc& value, std::size_t budget) {
  struct Frame {
    Doc* node;
    bool children_pushed;
  };
  std::vector<Frame> stack{{&drop_tags_mut(value), false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    Doc* node = top.node;
    if (top.children_pushed) {
      stack.pop_back();
      if (node->is_mapping()) VX_TRY(merge_one(*node, budget));
      continue;
    }
    top.children_pushed = true;
    if (node->is_mapping()) {
      for (yaml::YamlPair& pair : node->mutable_pairs()) stack.push_back({&drop_tags_mut(pair.second), false});
    } else if (node->is_sequence()) {
      for (Doc& item : node->mutable_items()) stack.push_back({&drop_tags_mut(item), false});
    }
  }
  return vx::ok_status();
}

vx::Status check_shadowsocks_listeners(const std::vector<config::InboundOpts>& listeners) {
  for (const config::InboundOpts& entry : listeners) {
    if (entry.kind != config::InboundKind::kShadowsocks) continue;
    VX_ASSIGN_OR_RETURN(config::TypedInboundOpts typed, config::inbound::read_inbound_listener(entry));
    const auto* listener = std::get_if<config::ShadowsocksInbound>(&typed);
    if (listener) VX_TRY(check_shadowsocks_wrappers(*listener));
  }
  return vx::ok_status();
}

vx::Result<DocumentCheckResult> check_document_listeners(std::string_view text) {
  yaml::YamlKeyShape shape;
  vx::Result<Doc> parsed = yaml::parse_yaml_text(text, {}, shape);
  if (!parsed.ok()) return staged(kYamlStageLabel, parsed.error());
  Doc merged = std::move(parsed).value();
  if (auto unique = yaml::check_no_duplicate_entries(merged, shape); !unique.ok()) {
    return staged(kYamlStageLabel, unique.error());
  }
  // A tree with no "<<" text anywhere has no merge key to resolve.
  if (shape.merge_key_text) {
    if (auto resolved = resolve_merge_keys(merged); !resolved.ok()) return staged(kMergeStageLabel, resolved.error());
  }

  config::ConfigReadForChecks read = config::read_config_for_checks(merged);
  if (!read.config.ok()) {
    return check_error(std::string(kReadStageLabel) + " at " + read.error_path + ": " + read.config.error().message);
  }
  DocumentCheckResult result{std::move(read.config).value(), {}};
  VX_TRY(check_sniffer_section(result.config.sniffer));
  if (result.config.listeners) VX_TRY(check_shadowsocks_listeners(*result.config.listeners));

  std::vector<std::string> paths = std::move(read.unknown_keys);
  FieldClassMap classes;
  VX_TRY(normalize_document(merged, result.config, read.proxy_records, paths, classes));
  if (result.config.tun && result.config.tun->stack) paths.push_back("tun.stack");
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (FieldDiagnostic& d : field_diagnostics_from_paths(paths, result.config.tun, classes, merged)) {
    result.unsupported.push_back({std::move(d.path), d.field_class, std::move(d.value)});
  }
  return result;
}

}  // namespace vx::expr
