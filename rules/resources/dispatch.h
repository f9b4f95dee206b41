#pragma once
// One rule-resource command: its request id claimed, its "op" routed to a
// rule-set operation or the ACL updater, its reply built.

#include <cstdint>
#include <string>
#include <variant>

#include "rules/resources/errors.h"

extern "C" {
typedef void (*AclProgressCallback)(void* context, std::uint64_t downloaded, std::uint64_t total);
}

namespace vx::rules {

struct AclProgress {
  AclProgressCallback callback = nullptr;
  void* context = nullptr;
};

// A reply value, or a plain error message that becomes {"error": message}.
using DispatchResult = std::variant<Json, std::string>;

DispatchResult rule_resources_dispatch(Json command, AclProgress progress);

}  // namespace vx::rules
