#pragma once
// The interactive owner: the user who ran the helper, also when it runs
// elevated through an elevating launcher, in the uid-based security
// identifier form S-1-5-21-0-0-0-<uid>.

#include <iosfwd>
#include <string>
#include <sys/types.h>

#include "helper/helper_error.h"

namespace vx::helper {

std::string owner_sid_for_uid(uid_t uid);
// The user whose desktop session the helper runs for, or a failure with code 40.
HelperResult<uid_t> query_session_owner();
// Prints the identifier of the interactive owner and a line feed on `out`,
// or gives a failure with code 40 or 41 and prints nothing.
HelperStatus print_owner_sid(std::ostream& out);

}  // namespace vx::helper
