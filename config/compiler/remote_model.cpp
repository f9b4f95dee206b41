/*
 * Parses a remote YAML configuration and turns its proxies, groups, selections, rule providers and
 * rules into one checked routing model, refusing the document at the first problem found. Parsing
 * yields a value tree with its merge keys resolved, and the model reader walks that tree section
 * by section. Names of proxies and groups are gathered first, because group members, selections
 * and rule targets are checked against them, and rule providers are read before the rules that
 * refer to them. The rules compiler reports which providers are referenced, and the others are
 * dropped. Smaller helpers edit the tree's top-level keys and judge file paths by their text.
 */
#include "config/compiler/remote_model.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "common/crypto.h"
#include "common/utf8.h"
#include "config/compiler/proxies_import.h"
#include "config/expr/listener_checks.h"
#include "config/expr_syntax/quoted.h"
#include "config/compiler/yaml_lines.h"
#include "config/model/compiler_outbounds.h"
#include "config/model/compiler_sections.h"
#include "config/model/config_reader.h"
#include "yaml/yaml_text.h"
#include "rule_sets/rule_fields.h"

namespace vx::compiler {
namespace {

using expr::quoted_debug_text;

using yaml::YamlKind;
using yaml::YamlValue;

// The writable counterpart of yaml::drop_tags: it walks through nested tags to the value inside,
// so that edits land in the document itself and the tags around it stay.
YamlValue& drop_tags_mut(YamlValue& value) {
  YamlValue* v = &value;
  while (v->is_tagged()) v = &v->mutable_inner();
  return *v;
}

// Null means either that the key is absent or that the value is not a mapping at all. A caller
// that must tell the two apart has to test for a mapping first.
const YamlValue* lookup(const YamlValue& mapping, std::string_view key) {
  const YamlValue& m = yaml::drop_tags(mapping);
  return m.is_mapping() ? m.find(key) : nullptr;
}

bool has_non_white(std::string_view text) { return !trim_white(text).empty(); }

// The bound handed to the merge-key resolver, 16,777,216 comparisons, so that the work one
// document can ask for is limited.
constexpr std::size_t kMaxMergeKeyComparisons = std::size_t{1} << 24;

std::optional<std::string> scalar_as_text(const YamlValue& value) {
  const YamlValue& v = yaml::drop_tags(value);
  switch (v.kind()) {
    case YamlKind::kString: return v.text();
    case YamlKind::kBool: return std::string(v.as_bool() ? "true" : "false");
    case YamlKind::kUnsigned: return std::to_string(v.as_unsigned());
    case YamlKind::kNegative:
    case YamlKind::kBigInteger: return yaml::integer_text(v);
    case YamlKind::kFloat: return std::to_string(v.as_float());
    default: return std::nullopt;
  }
}

// Checks the rules of one document and everything else in it that names a rule provider. An
// instance serves one run: the tables and references gather in its members, and the references are
// moved out at the end.
class RulesCompiler {
 public:
  RulesCompiler(const std::set<std::string>& outbounds, const std::vector<RemoteRuleProvider>& providers)
      : outbounds_(outbounds) {
    // Providers are indexed by name only to look up their behavior; for a repeated name the later
    // entry wins.
    for (const auto& provider : providers) provider_behaviors_[provider.name] = provider.behavior;
  }

  // Table names are collected before the first rule is parsed, so a rule may point to any sub-rule
  // table wherever it stands. The DNS and sniffer checks follow because they too add to the
  // referenced providers.
  CompileResult<RulesCompileOutput> run(const YamlValue& document) {
    const YamlValue* rules = lookup(document, "rules");
    if (rules != nullptr && !yaml::drop_tags(*rules).is_sequence()) {
      return compile_error_from_text("Remote YAML rules must be a sequence");
    }
    // The pointers lead into the document, which must stay unchanged until the tables have been
    // walked.
    std::vector<std::pair<std::string, const YamlValue*>> tables;
    if (const YamlValue* sub_rules = lookup(document, "sub-rules")) {
      const YamlValue& m = yaml::drop_tags(*sub_rules);
      if (!m.is_mapping()) return compile_error_from_text("sub-rules: expected a mapping");
      for (const auto& [key, value] : m.pairs()) {
        const YamlValue& k = yaml::drop_tags(key);
        if (!k.is_string()) return compile_error_from_text("sub-rules: invalid table name");
        if (!yaml::drop_tags(value).is_sequence()) {
          return compile_error_from_text("sub-rules[" + quoted_debug_text(k.text()) + "]: expected a sequence");
        }
        // Rule targets are looked up against the trimmed name, while error messages quote the name
        // as it was written.
        sub_rule_tables_.insert(std::string(trim_white(k.text())));
        tables.emplace_back(k.text(), &yaml::drop_tags(value));
      }
    }
    RulesCompileOutput output;
    if (rules != nullptr) {
      const auto& items = yaml::drop_tags(*rules).items();
      bool first_match_seen = false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        VX_ASSIGN_OR_RETURN(CheckedRule rule,
                            parse_rule_line([i] { return "rules[" + std::to_string(i) + "]"; }, items[i]));
        if (rule.kind == RuleKind::Match && !first_match_seen) {
          first_match_seen = true;
          // Only a first MATCH that is also the last rule sets the final target. With "MATCH,A"
          // followed by "MATCH,B", the first is not last and the second is not first, so no final
          // target is set.
          if (i + 1 == items.size() && rule.target != "PASS-RULE") output.final_target = rule.target;
        }
      }
    }
    // Rules in the tables pass the same checks as top-level ones, but their results are discarded:
    // a MATCH inside a table never becomes the final target.
    for (const auto& [name, sequence] : tables) {
      const auto& items = sequence->items();
      const std::string& table = name;
      for (std::size_t i = 0; i < items.size(); ++i) {
        VX_TRY(parse_rule_line(
            [&table, i] { return "sub-rules[" + quoted_debug_text(table) + "][" + std::to_string(i) + "]"; }, items[i]));
      }
    }
    // The nested lookup runs only if "dns" exists. A policy that is not a mapping is passed over
    // here without an error.
    if (const YamlValue* policy = lookup(document, "dns") ? lookup(*lookup(document, "dns"), "nameserver-policy")
                                                          : nullptr) {
      const YamlValue& m = yaml::drop_tags(*policy);
      if (m.is_mapping()) {
        // Names are matched exactly as written between the commas, so a blank after a comma counts
        // as part of the name.
        for (std::string_view name : rule_set_references(m)) {
          if (name.empty()) return compile_error_from_text("dns.nameserver-policy: empty rule provider name");
          VX_TRY(check_rule_provider_reference("dns.nameserver-policy", name, "ipcidr"));
        }
      }
    }
    if (const YamlValue* sniffer = lookup(document, "sniffer")) {
      // The compiler's sniffer reader decides what the section may hold; its
      // own words are not passed on.
      auto read = config::read_compiler_sniffer(*sniffer);
      if (!read.ok()) return remote_error(11, "Remote configuration is not supported");
      const config::SnifferConfig& config = read.value();
      const std::pair<std::string_view, const config::StringList*> lists[] = {
          {"force-domain", &config.force_domain},
          {"skip-domain", &config.skip_domain},
          {"skip-src-address", &config.skip_src_address},
          {"skip-dst-address", &config.skip_dst_address}};
      for (const auto& [key, list] : lists) {
        // Each list refuses the behavior that cannot serve it: the domain lists refuse "ipcidr"
        // providers and the address lists refuse "domain" ones. Any other behavior passes both.
        std::string_view forbidden = key == "force-domain" || key == "skip-domain" ? "ipcidr" : "domain";
        for (std::size_t k = 0; k < list->size(); ++k) {
          const std::string& text = (*list)[k];
          if (text.size() < 9 || ascii_lower(text.substr(0, 9)) != "rule-set:") continue;
          std::string_view rest = std::string_view(text).substr(9);
          // Names end at the next colon, if there is one: "rule-set:a,b:x" leaves "a,b", which is
          // then checked as the two names a and b.
          rest = rest.substr(0, rest.find(':'));
          std::string context = "sniffer." + std::string(key) + "[" + std::to_string(k) + "]";
          for (std::string_view name : split_commas(rest)) {
            VX_TRY(check_rule_provider_reference(context, name, forbidden));
          }
        }
      }
    }
    // This must come after all the checks above, since each successful reference check adds to the
    // set being moved out.
    output.referenced_providers = std::move(referenced_providers_);
    return output;
  }

 private:
  // Keeps empty pieces, so "a,,b" gives three pieces and an empty text gives one empty piece. The
  // pieces are views and live only as long as the text they were cut from.
  static std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
      std::size_t at = text.find(',', start);
      pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    return pieces;
  }

  // The provider names of every "rule-set:" key of a mapping (the prefix in
  // any case), in key order, each piece untrimmed and empty ones kept.
  static std::vector<std::string_view> rule_set_references(const YamlValue& mapping) {
    std::vector<std::string_view> names;
    for (const auto& [key, value] : mapping.pairs()) {
      const YamlValue& k = yaml::drop_tags(key);
      if (!k.is_string() || k.text().size() < 9 || ascii_lower(k.text().substr(0, 9)) != "rule-set:") continue;
      for (std::string_view name : split_commas(std::string_view(k.text()).substr(9))) names.push_back(name);
    }
    return names;
  }

  // Accepts a reference when the provider exists and its behavior is not the forbidden one; with
  // nullopt any behavior will do. The name is recorded only after both tests, and that record
  // decides which providers the model keeps.
  CompileStatus check_rule_provider_reference(const std::string& context, std::string_view name,
                                              std::optional<std::string_view> forbidden) {
    auto it = provider_behaviors_.find(std::string(name));
    if (it == provider_behaviors_.end()) {
      return compile_error_from_text(context + ": missing rule provider " + quoted_debug_text(name));
    }
    if (forbidden && it->second == *forbidden) {
      return compile_error_from_text(context + ": incompatible behavior for rule provider " + quoted_debug_text(name));
    }
    referenced_providers_.insert(std::string(name));
    return CompileStatus();
  }

  // What the walk over the rules keeps of a rule that passed.
  struct CheckedRule {
    RuleKind kind;
    std::string target;
  };

  // `context` names the line in a refusal; it is only written for one, as a
  // document's rules are many thousands and nearly all of them pass.
  template <typename Context>
  CompileResult<CheckedRule> parse_rule_line(const Context& context, const YamlValue& value) {
    const YamlValue& v = yaml::drop_tags(value);
    auto invalid = [&] { return compile_error_from_text(context() + ": invalid rule"); };
    if (!v.is_string()) return invalid();
    std::vector<std::string> fields = vx::rules::split_rule_fields(v.text());
    // The shortest rule that can be read has two fields, a type and a target.
    if (fields.size() < 2) return invalid();
    const std::string& type = fields[0];
    std::string payload;
    std::string target;
    std::vector<std::string> options;
    bool placed = false;
    // A payload with commas of its own arrives split over several fields, so the target cannot be
    // found by counting from the front. It is found from the back instead, by first stepping over
    // the trailing options.
    if (payload_may_hold_commas(type, fields[1])) {
      std::size_t end = fields.size();
      // Fields T, a, b, P, no-resolve start with end at 5; the option moves it to 4. The target is
      // then field 3, P, the payload is a and b joined again, and the options hold no-resolve.
      // Stopping at 1 keeps the type from being taken as an option.
      while (end > 1 && (fields[end - 1] == "no-resolve" ||
                         (fields[end - 1].size() >= 10 && fields[end - 1].rfind("interface=", 0) == 0))) {
        --end;
      }
      // fields[end - 1] is the target; between the type and it lies the payload.
      bool in_port = vx::equals_ascii_nocase(type, "IN-PORT");
      // Two payload pieces are needed, or one for IN-PORT; with fewer, the plain positional
      // reading below applies, except that IN-PORT is refused. Testing end >= 2 first keeps the
      // unsigned subtraction from wrapping round.
      if (end >= 2 && (end - 2 >= 2 || (in_port && end - 2 >= 1))) {
        std::vector<std::string> middle(fields.begin() + 1, fields.begin() + static_cast<std::ptrdiff_t>(end - 1));
        payload = join_rule_fields(middle);
        target = fields[end - 1];
        options.assign(fields.begin() + static_cast<std::ptrdiff_t>(end), fields.end());
        placed = true;
      } else if (in_port) {
        return invalid();
      }
    }
    if (!placed) {
      // Fields from index 1 onward may be moved away here, but never field 0, because `type` is a
      // reference to it and is still needed for parse_rule.
      auto move_options_from = [&](std::size_t first) {
        options.assign(std::make_move_iterator(fields.begin() + static_cast<std::ptrdiff_t>(first)),
                       std::make_move_iterator(fields.end()));
      };
      // MATCH has no payload, so its target comes second and the options start at the third field.
      // Any other type with just two fields is also read as type and target, with the payload left
      // empty.
      if (vx::equals_ascii_nocase(type, "MATCH")) {
        target = std::move(fields[1]);
        move_options_from(2);
      } else if (fields.size() == 2) {
        target = std::move(fields[1]);
      } else {
        payload = std::move(fields[1]);
        target = std::move(fields[2]);
        move_options_from(3);
      }
    }
    auto rule = parse_rule(type, payload, target, options);
    if (!rule.ok()) return invalid();
    // A sub-rule's target names a table, not an outbound, so the two are looked up in different
    // sets. PASS-RULE is the one ordinary target that needs no outbound of that name.
    if (rule->kind == RuleKind::SubRule) {
      if (sub_rule_tables_.count(rule->target) == 0) {
        return compile_error_from_text(context() + ": remote rule references a missing sub-rule table");
      }
    } else if (rule->target != "PASS-RULE" && outbounds_.count(rule->target) == 0) {
      return compile_error_from_text(context() + ": remote rule references a missing outbound");
    }
    auto names = collect_rule_set_names(rule.value());
    if (!names.ok()) return invalid();
    // A rule may use a provider of any behavior, so nothing is forbidden here, unlike in the DNS
    // and sniffer checks.
    for (const auto& name : names.value()) VX_TRY(check_rule_provider_reference(context(), name, std::nullopt));
    return CheckedRule{rule->kind, std::move(rule->target)};
  }

  // Held by reference, so the caller's set must outlive the compiler.
  const std::set<std::string>& outbounds_;
  std::map<std::string, std::string> provider_behaviors_;
  std::set<std::string> sub_rule_tables_;
  std::set<std::string> referenced_providers_;
};

// True when a group's membership walk from `start` comes back to a name on its
// path. An explicit stack keeps a long chain of groups off the call stack.
bool check_group_cycle(const std::string& start, const std::map<std::string, const RemoteGroup*>& groups,
                       std::set<std::string>& finished) {
  // One group on the current path, with the index of the member to visit next, so the walk can
  // resume there once a member is done.
  struct Frame {
    std::string name;
    std::size_t next = 0;
  };
  std::set<std::string> on_path;
  std::vector<Frame> stack;
  // Returns 0 for a name already cleared, 1 for a name on the current path, which is a cycle, and
  // 2 for a name newly entered and pushed.
  auto enter = [&](const std::string& name) -> int {
    if (finished.count(name) != 0) return 0;
    if (on_path.count(name) != 0) return 1;
    on_path.insert(name);
    stack.push_back({name, 0});
    return 2;
  };
  // A start cleared by an earlier call is not pushed, so the loop does not run and the answer is
  // false.
  if (enter(start) == 1) return true;
  while (!stack.empty()) {
    // The reference is fetched anew on each turn because entering a member pushes onto the vector,
    // which may move its frames.
    Frame& top = stack.back();
    auto group = groups.find(top.name);
    // A name that is not a group, such as DIRECT, has no members and is finished at once. With A
    // holding B and B holding A, the walk enters A, then B, and then meets A still on the path.
    if (group != groups.end() && top.next < group->second->members.size()) {
      std::string member = group->second->members[top.next++];
      if (enter(member) == 1) return true;
      continue;
    }
    // Both sets must be updated before the pop, which destroys the frame that `top` refers to.
    // Leaving the path is what lets two groups share a member without that counting as a cycle.
    on_path.erase(top.name);
    finished.insert(top.name);
    stack.pop_back();
  }
  return false;
}

// Gives a plain text error the kind of its section, and leaves alone an error that already carries
// field details. A refusal from the sniffer check therefore keeps its own kind 11 when the rules
// are wrapped with kind 10.
CompileError structured(CompileError error, std::uint8_t kind) {
  if (error.is_field()) return error;
  return remote_error(kind, std::move(error.message));
}

}  // namespace

std::optional<std::string_view> outbound_field_canonical_name(std::string_view key) {
  return config::outbound::outbound_field_canonical_name(key);
}

// The position goes in twice: once for the wording of the error and once as the position the error
// carries.
CompileError outbound_field_error(std::uint64_t position, std::string_view field, std::string_view code) {
  return outbound_compile_error(
      config::outbound::outbound_field_error(static_cast<std::size_t>(position), field, code), position);
}

// Reads a decimal position and a known field name. One leading plus is allowed, so "+12" gives 12,
// while "+", "++1", an empty text or an unknown key gives nullopt.
std::optional<std::pair<std::uint64_t, std::string_view>> parse_outbound_field_reference(std::string_view position,
                                                                                        std::string_view key) {
  if (!position.empty() && position.front() == '+') position.remove_prefix(1);
  if (position.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : position) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives the largest 64-bit value, while a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  auto canonical = outbound_field_canonical_name(key);
  if (!canonical) return std::nullopt;
  return std::pair{value, *canonical};
}

// Makes an error with a kind but no position, for problems that do not belong to one numbered
// proxy entry.
CompileError remote_error(std::uint8_t kind, std::string message) {
  return CompileError::field(std::nullopt, static_cast<FieldErrorKind>(kind), std::move(message));
}

CompileResult<RulesCompileOutput> compile_rules_section(const YamlValue& document,
                                                        const std::set<std::string>& outbound_names,
                                                        const std::vector<RemoteRuleProvider>& providers) {
  RulesCompiler compiler(outbound_names, providers);
  return compiler.run(document);
}

// Takes the list by value and filters it in place; the providers that stay keep their order.
std::vector<RemoteRuleProvider> retain_referenced_rule_providers(std::vector<RemoteRuleProvider> providers,
                                                                 const std::set<std::string>& referenced) {
  providers.erase(std::remove_if(providers.begin(), providers.end(),
                                 [&](const RemoteRuleProvider& p) { return referenced.count(p.name) == 0; }),
                  providers.end());
  return providers;
}

// A missing or null section counts as no providers, while any other value that is not a mapping is
// refused. Only the name and the behavior are required of an entry.
CompileResult<std::vector<RemoteRuleProvider>> read_remote_rule_providers(const YamlValue& document) {
  std::vector<RemoteRuleProvider> providers;
  const YamlValue* section = lookup(document, "rule-providers");
  if (section == nullptr || yaml::drop_tags(*section).is_null()) return providers;
  const YamlValue& m = yaml::drop_tags(*section);
  if (!m.is_mapping()) return compile_error_from_text("Remote YAML rule-providers must be a mapping");
  for (const auto& entry : m.pairs()) {
    const YamlValue& k = yaml::drop_tags(entry.first);
    const YamlValue& value = entry.second;
    if (!k.is_string()) return compile_error_from_text("Remote YAML rule-providers holds a name that is not a string");
    if (!yaml::drop_tags(value).is_mapping()) {
      return compile_error_from_text("Remote rule provider " + quoted_debug_text(k.text()) + " must be a mapping");
    }
    RemoteRuleProvider provider;
    provider.name = k.text();
    VX_ASSIGN_OR_RETURN(provider.behavior, required_remote_text(value, "behavior"));
    // An absent field and one that holds a list, mapping or null both come out as an empty text,
    // so callers cannot tell them apart.
    auto optional_text = [&](std::string_view field) {
      const YamlValue* v = lookup(value, field);
      return v != nullptr ? scalar_as_text(*v).value_or("") : std::string();
    };
    provider.type = optional_text("type");
    provider.format = optional_text("format");
    provider.url = optional_text("url");
    provider.path = optional_text("path");
    provider.proxy = optional_text("proxy");
    // An interval that is negative, a float or a text is ignored and leaves the provider's default
    // in place.
    if (const YamlValue* interval = lookup(value, "interval"); interval != nullptr) {
      const YamlValue& seconds = yaml::drop_tags(*interval);
      // Past 64 bits the wait is longer than any other: it counts at the largest.
      if (seconds.kind() == YamlKind::kUnsigned) provider.interval = seconds.as_unsigned();
      if (seconds.is_big_integer() && seconds.is_non_negative_integer()) {
        provider.interval = std::numeric_limits<std::uint64_t>::max();
      }
    }
    providers.push_back(std::move(provider));
  }
  return providers;
}

CompileResult<YamlValue> parse_remote_yaml(std::string_view text) {
  auto parsed = yaml::parse_yaml_text(text);
  // Duplicates are looked for in the document as parsed, before merge keys bring further entries
  // into its mappings.
  if (!parsed.ok() || !yaml::check_no_duplicate_entries(parsed.value()).ok()) {
    return remote_error(0, "Invalid remote YAML document");
  }
  YamlValue document = std::move(parsed).value();
  if (!expr::resolve_merge_keys(document, kMaxMergeKeyComparisons).ok()) {
    return remote_error(1, "Invalid remote YAML merge");
  }
  // Tested last, on the resolved document, so that the section readers can rely on a mapping at
  // the top.
  if (!yaml::drop_tags(document).is_mapping()) return remote_error(1, "Remote YAML must be a mapping");
  return document;
}

// Replaces tagged text keys at the top level with plain ones, so that later exact key comparisons
// find them. After a refusal the entries have been partly moved out, and the document must not be
// used further.
CompileStatus normalize_remote_top_level_keys(YamlValue& document) {
  YamlValue& top = drop_tags_mut(document);
  if (!top.is_mapping()) return CompileStatus();
  auto& pairs = top.mutable_pairs();
  if (std::none_of(pairs.begin(), pairs.end(), [](const yaml::YamlPair& p) { return p.first.is_tagged(); })) {
    return CompileStatus();
  }
  std::vector<yaml::YamlPair> rebuilt;
  for (auto& [key, value] : pairs) {
    YamlValue k = std::move(key);
    const YamlValue& inner = yaml::drop_tags(k);
    // A tagged "<<" keeps its tag, so it does not turn into a plain merge key here. The new key is
    // complete before the assignment replaces the value that `inner` refers to.
    if (k.is_tagged() && inner.is_string() && inner.text() != "<<") k = YamlValue::string(inner.text());
    // Dropping tags can make two different keys equal, for example a tagged and a plain "proxies".
    // The search runs over the rebuilt list because keys already visited in `pairs` have been
    // moved from.
    bool present = std::any_of(rebuilt.begin(), rebuilt.end(), [&](const yaml::YamlPair& p) { return p.first == k; });
    if (present) return remote_error(1, "Remote YAML contains duplicate mapping keys");
    rebuilt.emplace_back(std::move(k), std::move(value));
  }
  pairs = std::move(rebuilt);
  return CompileStatus();
}

// Takes only real strings: a number is refused, not converted. White space matters just for the
// emptiness test, and the text is returned untrimmed.
CompileResult<std::string> required_remote_text(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = lookup(mapping, key);
  if (value != nullptr) {
    const YamlValue& v = yaml::drop_tags(*value);
    if (v.is_string() && has_non_white(v.text())) return v.text();
  }
  return compile_error_from_text("Remote YAML requires " + std::string(key));
}

// An empty sequence is accepted and gives an empty list, but a null is refused, as is a sequence
// with a single blank or non-string item.
CompileResult<std::vector<std::string>> read_remote_string_sequence(const YamlValue& value) {
  const YamlValue& v = yaml::drop_tags(value);
  if (!v.is_sequence()) return compile_error_from_text("Remote YAML requires a string sequence");
  std::vector<std::string> out;
  for (const auto& item : v.items()) {
    const YamlValue& s = yaml::drop_tags(item);
    if (!s.is_string() || !has_non_white(s.text())) return compile_error_from_text("Remote YAML contains an invalid string");
    out.push_back(s.text());
  }
  return out;
}

// The steps depend on one another: proxies and groups fill `known`, which the member check and the
// rules need, and the providers must be read before the rules that name them.
CompileResult<RemoteRoutingModel> read_remote_routing_model(std::string_view text, const YamlValue& document,
                                                            const Json* initial_selections) {
  RemoteRoutingModel model;
  if (const YamlValue* providers = lookup(document, "proxy-providers")) {
    const YamlValue& m = yaml::drop_tags(*providers);
    // An empty mapping is let through because it asks for nothing; any other value is refused, a
    // null included.
    if (!m.is_mapping() || !m.pairs().empty()) {
      return remote_error(7, "Remote proxy providers require a supported resource adapter");
    }
  }
  // One set serves proxies and groups alike, so a group cannot take a proxy's name and neither can
  // take one of these three.
  std::set<std::string> known = {"DIRECT", "REJECT", "GLOBAL"};

  if (const YamlValue* proxies = lookup(document, "proxies")) {
    const YamlValue& seq = yaml::drop_tags(*proxies);
    if (!seq.is_sequence()) return compile_error_from_text("Remote YAML proxies must be a sequence");
    for (std::size_t i = 0; i < seq.items().size(); ++i) {
      const YamlValue& entry = seq.items()[i];
      auto name = required_remote_text(entry, "name");
      if (!name.ok()) return outbound_field_error(i, "name", "invalid_type");
      if (!known.insert(name.value()).second) return remote_error(8, "Remote YAML contains a duplicate proxy name");
      RemoteProxy proxy{name.value(), std::nullopt, std::nullopt};
      // Only a null written without a tag leaves the server or port out: a
      // tagged null is a value, and neither a text nor a port number.
      if (const YamlValue* server = lookup(entry, "server"); server != nullptr && !server->is_null()) {
        auto text_value = required_remote_text(entry, "server");
        if (!text_value.ok()) return outbound_field_error(i, "server", "invalid_type");
        proxy.server = text_value.value();
      }
      if (const YamlValue* port = lookup(entry, "port"); port != nullptr && !port->is_null()) {
        const YamlValue& p = yaml::drop_tags(*port);
        // The kind is tested before the number is read, and the range 1 to 65535 makes the
        // narrowing cast below lossless.
        if (p.kind() != YamlKind::kUnsigned || p.as_unsigned() < 1 || p.as_unsigned() > 65535) {
          return outbound_field_error(i, "port", "invalid_value");
        }
        proxy.port = static_cast<std::uint16_t>(p.as_unsigned());
      }
      model.proxies.push_back(std::move(proxy));
    }
  }

  if (const YamlValue* groups = lookup(document, "proxy-groups")) {
    const YamlValue& seq = yaml::drop_tags(*groups);
    if (!seq.is_sequence()) return compile_error_from_text("Remote YAML proxy-groups must be a sequence");
    for (const YamlValue& entry : seq.items()) {
      VX_ASSIGN_OR_RETURN(std::string name, required_remote_text(entry, "name"));
      if (!known.insert(name).second) return remote_error(8, "Remote YAML contains a duplicate group name");
      for (auto key : {"use", "include-all", "include-all-proxies", "include-all-providers", "filter", "exclude-filter"}) {
        const YamlValue* value = lookup(entry, key);
        if (value == nullptr) continue;
        const YamlValue& v = yaml::drop_tags(*value);
        // These keys are harmless when null or false. Any other value is refused, even an empty
        // text, since membership here comes only from the listed proxies.
        if (!v.is_null() && !(v.is_bool() && !v.as_bool())) {
          return remote_error(6, "Remote dynamic group membership requires a supported resource adapter");
        }
      }
      VX_ASSIGN_OR_RETURN(std::string type, required_remote_text(entry, "type"));
      static constexpr std::array<std::string_view, 6> kTypes = {"select",       "url-test", "fallback",
                                                                 "load-balance", "relay",    "smart"};
      if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
        return remote_error(5, "Unsupported remote proxy group type");
      }
      const YamlValue* members_value = lookup(entry, "proxies");
      // A missing list is passed on as null and refused by the sequence reader, whereas an empty
      // list is read without error and refused on the next line.
      VX_ASSIGN_OR_RETURN(std::vector<std::string> members,
                          read_remote_string_sequence(members_value != nullptr ? *members_value : YamlValue::null()));
      if (members.empty()) return remote_error(8, "Remote proxy group has no members");
      bool visible = true;
      if (const YamlValue* flag = lookup(entry, "isVisible")) {
        if (!flag->is_bool()) return remote_error(1, "Remote group isVisible must be a boolean");
        visible = flag->as_bool();
      }
      model.groups.push_back({std::move(name), std::move(type), std::move(members), visible});
    }
  }

  // Members are checked only after all groups have been read, so a group may name one that stands
  // later in the document.
  for (const RemoteGroup& group : model.groups) {
    for (const auto& member : group.members) {
      if (known.count(member) == 0) return remote_error(8, "Remote proxy group references a missing member");
    }
  }
  // The map points into model.groups, so that vector must not grow or be reordered while the map
  // is in use.
  std::map<std::string, const RemoteGroup*> by_name;
  for (const RemoteGroup& group : model.groups) by_name.emplace(group.name, &group);
  // Shared by all the walks below: a group cleared in one is skipped in the next, so each group is
  // expanded at most once in total.
  std::set<std::string> finished;
  for (const RemoteGroup& group : model.groups) {
    if (check_group_cycle(group.name, by_name, finished)) return remote_error(8, "Remote proxy groups contain a cycle");
  }

  config::OrderedMap<std::string, std::string> initial;
  if (initial_selections != nullptr) {
    if (!initial_selections->is_object()) return remote_error(1, "Remote selections must map groups to members");
    // Going through a sorted map makes the insertion order follow the group names, whatever order
    // the JSON object gives.
    std::map<std::string, std::string> sorted;
    for (const auto& item : initial_selections->items()) {
      if (!item.value().is_string()) return remote_error(1, "Remote selections must map groups to members");
      sorted[item.key()] = item.value().get<std::string>();
    }
    for (const auto& [group_name, member] : sorted) {
      auto group = by_name.find(group_name);
      // The first test guards the others, which follow the iterator. A selection is accepted only
      // for a "select" group that lists the chosen member itself.
      bool ok = group != by_name.end() && group->second->type == "select" &&
                std::find(group->second->members.begin(), group->second->members.end(), member) !=
                    group->second->members.end();
      if (!ok) return remote_error(8, "Remote selection is not a member of a select group");
      initial.insert_or_replace(group_name, member);
    }
  }
  std::vector<config::RemoteProxyGroup> select_input;
  select_input.reserve(model.groups.size());
  for (const RemoteGroup& group : model.groups) select_input.push_back({group.name, group.type, group.members});
  model.selections = config::select_group_selections(select_input, initial);

  auto providers = read_remote_rule_providers(document);
  if (!providers.ok()) return structured(std::move(providers).error(), 9);
  // A downloaded document names files the service opens: they stay inside its
  // providers folder.
  for (const RemoteRuleProvider& provider : providers.value()) {
    // An absent path was read as an empty text and is allowed, though the folder test alone would
    // refuse it. Providers that no rule refers to are tested as well, since they are dropped only
    // later.
    if (!provider.path.empty() && !relative_path_inside_folder(provider.path)) {
      return remote_error(9, "Remote rule provider " + quoted_debug_text(provider.name) + " has a path outside the providers folder");
    }
  }
  auto rules = compile_rules_section(document, known, providers.value());
  if (!rules.ok()) return structured(std::move(rules).error(), 10);
  model.final_target = rules->final_target;
  // The provider list may be moved from only here, after the rules have been compiled against it.
  model.rule_providers = retain_referenced_rule_providers(std::move(providers).value(), rules->referenced_providers);
  // The digest covers the text as received, not the parsed tree, so a changed comment or blank
  // line gives a different digest.
  model.digest = vx::sha256_hex(text);
  return model;
}

// Removes the first plain text key that matches; tagged keys are not looked at.
void remove_top_level_key(YamlValue& document, std::string_view key) {
  YamlValue& top = drop_tags_mut(document);
  if (!top.is_mapping()) return;
  auto& pairs = top.mutable_pairs();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (it->first.is_string() && it->first.text() == key) {
      // The last entry fills the gap, which avoids shifting the others but changes their order.
      // The test keeps the last entry from being moved onto itself.
      if (it != pairs.end() - 1) *it = std::move(pairs.back());
      pairs.pop_back();
      return;
    }
  }
}

// Does nothing if the document is not a mapping; the value passed in is then discarded.
void set_top_level_key(YamlValue& document, std::string_view key, YamlValue value) {
  YamlValue& top = drop_tags_mut(document);
  if (top.is_mapping()) top.put(key, std::move(value));
}

// The comma is part of the comparison, so "MATCH,DIRECT" is removed while a bare "MATCH" stays.
// Rules shorter than six characters, even empty ones, are compared as they are and kept.
void drop_match_rules(std::vector<std::string>& rules) {
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [](const std::string& rule) { return rule.compare(0, 6, "MATCH,") == 0; }),
              rules.end());
}

YamlValue string_list_to_sequence(const std::vector<std::string>& texts) {
  std::vector<YamlValue> items;
  items.reserve(texts.size());
  for (const auto& text : texts) items.push_back(YamlValue::string(text));
  return YamlValue::sequence(std::move(items));
}

// Accepts the mode as the unsigned number 1 or as the exact text "global"; other spellings do not
// count.
bool is_global_mode_value(const YamlValue& value) {
  if (value.kind() == YamlKind::kUnsigned) return value.as_unsigned() == 1;
  return value.is_string() && value.text() == "global";
}

namespace {

// The second character, not byte, is the drive's colon: "é:/data" is a
// drive path as "C:/data" is.
bool is_absolute_slashed(std::string_view slashed) {
  if (slashed.empty()) return false;
  if (slashed.front() == '/') return true;
  std::size_t pos = 0;
  // Decoding moves `pos` past the first character, however many bytes it takes. No slash is
  // required after the colon, so "C:x" counts as absolute too.
  vx::decode_utf8_at(slashed, pos);
  return pos < slashed.size() && slashed[pos] == ':';
}

// Compares whole segments, so "a/../b" is caught while "a..b" and "..." are not. The text after
// the last slash is tested before the loop gives up.
bool has_dot_segment(std::string_view slashed, bool single_dot_too) {
  std::size_t start = 0;
  while (true) {
    std::size_t at = slashed.find('/', start);
    std::string_view segment = slashed.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (segment == ".." || (single_dot_too && segment == ".")) return true;
    if (at == std::string_view::npos) return false;
    start = at + 1;
  }
}

// The path checks look for forward slashes only, so a backslash has to be turned into one first or
// "..\x" would pass as a single segment.
std::string slashed_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed;
}

}  // namespace

// Judges the text alone and does not look at the disk. Every ".." segment is refused, even in
// "a/../b", which would stay inside, while "./a" is allowed.
bool relative_path_inside_folder(std::string_view path) {
  std::string slashed = slashed_path(path);
  return !slashed.empty() && !is_absolute_slashed(slashed) && !has_dot_segment(slashed, false);
}

// Stricter than the relative check, as single dots are refused too. The caller gets the path as it
// was given, backslashes included, because the slashed copy serves only for the test.
std::optional<std::string> absolute_path_without_dot_segments(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  std::string slashed = slashed_path(*path);
  if (!is_absolute_slashed(slashed) || has_dot_segment(slashed, true)) return std::nullopt;
  return path;
}

}  // namespace vx::compiler
