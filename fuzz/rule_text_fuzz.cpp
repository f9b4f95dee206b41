// One rule line from outside through the rule model: build it, read its
// conditions and the rule-provider names; and the same text as a SUB-RULE
// predicate. One rule or one message; nesting fails cleanly. The nested text
// the walks read answers as the plain field cutter and matcher do.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/compiler/rule_model.h"
#include "rule_sets/rule_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fields = vx::rules::split_rule_fields(text);
  if (fields.size() >= 2) {
    std::vector<std::string> options(fields.begin() + std::min<std::size_t>(3, fields.size()), fields.end());
    auto rule = vx::compiler::parse_rule(fields[0], fields.size() >= 3 ? fields[1] : "", fields.back(), options);
    if (rule.ok()) {
      auto names = vx::compiler::collect_rule_set_names(rule.value());
      if (!names.ok() && names.error().empty()) std::abort();
    } else if (rule.error().empty()) {
      std::abort();
    }
  }
  auto condition = vx::compiler::parse_rule_condition(text);
  if (!condition.ok() && condition.error().empty()) std::abort();
  auto predicate = vx::compiler::parse_sub_rule_predicate(text);
  if (!predicate.ok() && predicate.error().empty()) std::abort();
  // The nested text gives the fields and the parenthesized parts the plain
  // readers give, for the inside of every parenthesis and from every
  // parenthesis to the end.
  std::string_view head = text.substr(0, 512);
  vx::rules::NestedRuleText nested(head, 1024);
  for (std::size_t at = 0; at < head.size(); ++at) {
    if (head[at] != '(') continue;
    for (std::string_view view : {head.substr(at), head.substr(at + 1)}) {
      if (nested.fields(view) != vx::rules::split_rule_field_views(view)) std::abort();
      auto mine = nested.parenthesized(view);
      auto plain = vx::rules::parse_parenthesized_rule(view);
      if (mine.has_value() != plain.has_value()) std::abort();
      if (mine && (mine->inner.data() != plain->inner.data() || mine->inner.size() != plain->inner.size())) std::abort();
      if (plain) {
        if (nested.fields(plain->inner) != vx::rules::split_rule_field_views(plain->inner)) std::abort();
      }
    }
  }
  return 0;
}
