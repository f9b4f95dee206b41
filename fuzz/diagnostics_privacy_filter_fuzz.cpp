// Any JSON record under each fixed field policy: the output is an object of
// at most 8191 bytes holding only the policy's members, and every input
// member that does not come out is counted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/privacy_filter.h"

using namespace vx::diagnostics::sources;

namespace {

// The selector is taken modulo the ten entries, so any input byte picks a policy: 23 % 10 = 3
// gives app_session_field_schema(). The static list shares ownership of the policies, which keeps
// the returned reference valid between runs. Reordering or adding entries changes which policy a
// saved input reaches.
const FieldPolicy& policy_for(std::uint8_t selector) {
  static const std::vector<std::shared_ptr<const FieldPolicy>> policies = {
      log_record_policy(), log_context_policy(), flow_coverage_policy(), app_session_field_schema(), app_log_state_policy(),
      system_snapshot_document_policy("network"), system_snapshot_document_policy("exits"),
      snapshot_item_policy("dnsResolvers"), inventory_policy("service"), inventory_policy("summary")};
  return *policies[selector % policies.size()];
}

// Walks the filtered value and its policy side by side, following nested objects and lists of
// objects down with the policy of that level. Any key the policy does not know or marks as refused
// aborts, as does a list of more than 32 items.
void check_keys(const Json& value, const FieldPolicy& policy) {
  if (!value.is_object()) std::abort();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto index = policy.find(it.key());
    if (!index || policy.refused(*index)) std::abort();
    const ValueRule& rule = policy.fields()[*index].rule;
    if (rule.kind == RuleKind::kObject) check_keys(it.value(), *rule.policy);
    if (rule.kind == RuleKind::kList) {
      if (!it.value().is_array() || it.value().size() > 32) std::abort();
      if (rule.element->kind == RuleKind::kObject) {
        for (const auto& item : it.value()) check_keys(item, *rule.element->policy);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const FieldPolicy& policy = policy_for(data[0]);
  FilterSalt salt{};
  salt[0] = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  vx::json::JsonReader reader(text);
  Json record;
  if (!reader.read_value(record) || !reader.finish()) return 0;
  // Counted before the call below, because the record is moved into the filter and can't be read
  // afterwards.
  const std::size_t members = record.is_object() ? record.size() : 0;
  const bool object = record.is_object();
  auto filtered = privacy_filter_record(salt, std::move(record), policy);
  if (vx::json::compact_json(filtered.value).size() > kFilterBytes) std::abort();
  check_keys(filtered.value, policy);
  if (!object && (filtered.stats.dropped_fields < 1 || !filtered.value.empty())) std::abort();
  // A lower bound: with 5 members in and 3 out, at least 2 must be counted as dropped, and a
  // larger count passes.
  if (object && filtered.stats.dropped_fields < members - filtered.value.size()) std::abort();
  return 0;
}
