// Rule-resource commands as the entry reads them: every record reader of the
// rule-set and ACL commands, the batch's operation entries with their
// canonical keys, the ACL state file and the legacy values. Each reading
// gives a value or a fault; a decoded operation's key reads back to an
// operation with the same key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.h"
#include "rules/acl/store.h"
#include "rules/acl/update.h"
#include "rules/resources/records.h"
#include "rules/resources/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::rules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_acl_state(text);
  vx::json::JsonReaderOptions options;
  options.duplicates = vx::json::DuplicateMembers::kKeepLaterInPlace;
  auto command = vx::json::parse_json_document(text, options);
  if (!command.ok()) return 0;
  const Json& value = *command;
  (void)read_inspect_request(value);
  (void)read_validation_request(value);
  (void)read_prune_request(value);
  (void)read_acl_request(value);
  if (auto acl = read_acl_request(value); acl.ok()) {
    (void)legacy_acl_state(acl->legacy_version, acl->legacy_path);
    for (const auto& url : acl->urls) (void)fetchable_rule_set_url(url);
  }
  if (auto batch = read_batch_request(value); batch.ok()) {
    for (const auto& element : batch->operations) {
      if (!element.is_object()) continue;
      Json rest = element;
      rest.erase("id");
      auto operation = read_operation(rest);
      if (!operation.ok()) continue;
      const std::string key = canonical_operation_key(*operation);
      auto again = read_operation(Json::parse(key));
      if (!again.ok() || canonical_operation_key(*again) != key) std::abort();
      if (const auto* inspect = std::get_if<InspectOperation>(&*operation)) (void)fetchable_rule_set_url(inspect->url);
    }
  }
  return 0;
}
