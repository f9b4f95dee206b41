#pragma once
// The JSON records of the rule-set commands: the stored rule set
// (`Resource`), the expected format and behaviour, batch operations and the
// command payloads. Readers work on the command's parsed document; their
// messages never reach a reply.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "rules/resources/errors.h"
#include "rule_sets/rule_set.h"

namespace vx::rules {

struct Resource {
  std::string url;
  RuleFormat format = RuleFormat::kText;
  RuleBehavior behavior = RuleBehavior::kDomain;
  std::uint64_t rule_count = 0;
  std::string sha256;
  std::string path;
  std::uint64_t updated_at = 0;
  bool operator==(const Resource&) const = default;
};

struct Expected {
  RuleFormat format = RuleFormat::kText;
  RuleBehavior behavior = RuleBehavior::kDomain;
  bool operator==(const Expected&) const = default;
};

struct InspectOperation {
  std::string url;
  std::optional<Expected> expected;
};
struct ValidateOperation {
  Resource resource;
};
using Operation = std::variant<InspectOperation, ValidateOperation>;

struct InspectRequest {
  std::string op;
  std::optional<std::string> request_id;
  std::string url;
  std::string data_dir;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<Expected> expected;
};

struct BatchRequest {
  std::string data_dir;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> deadline_unix_ms;
  std::vector<Json> operations;
  bool inspect_probe = false;
};

struct ValidationRequest {
  std::string data_dir;
  Resource resource;
  std::optional<std::uint64_t> timeout_ms;
  bool inspect_probe = false;
};

struct PruneRequest {
  std::string data_dir;
  std::vector<std::string> referenced_paths;
};

Result<RuleFormat> read_rule_format(const Json& value);
Result<RuleBehavior> read_rule_behavior(const Json& value);
Result<Resource> read_resource(const Json& value);
Result<Expected> read_expected(const Json& value);
// An operation object without its "id".
Result<Operation> read_operation(const Json& value);
Result<InspectRequest> read_inspect_request(const Json& value);
Result<BatchRequest> read_batch_request(const Json& value);
Result<ValidationRequest> read_validation_request(const Json& value);
Result<PruneRequest> read_prune_request(const Json& value);

// The seven members in their order; fails only for a path that is not
// Unicode text.
Result<Json> write_resource(const Resource& resource);
// The seven members in their order, the path as it is.
Json resource_json(const Resource& resource);
void write_format_member(Json& object, RuleFormat format);
void write_behavior_member(Json& object, RuleBehavior behavior);
void write_count_member(Json& object, std::string_view name, std::uint64_t value);

// Compact JSON that is equal for two operations exactly when they have the
// same kind and field values.
std::string canonical_operation_key(const Operation& operation);

}  // namespace vx::rules
