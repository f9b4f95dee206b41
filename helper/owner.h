#pragma once
// The interactive owner: the user who ran the helper, also when it runs
// elevated through an elevating launcher, in the uid-based security
// identifier form S-1-5-21-0-0-0-<uid>.

#include <string>
#include <sys/types.h>

#include "helper/helper_error.h"

namespace vx::helper {

std::string owner_sid_for_uid(uid_t uid);
// The identifier of the interactive owner, or a failure with code 40 or 41.
HelperResult<std::string> resolve_owner_sid();

}  // namespace vx::helper
