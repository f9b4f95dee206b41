#pragma once
// The helper's entry and the dispatch of a parsed command to its operation.

#include <iosfwd>
#include <string>
#include <vector>

#include "helper/command_line.h"
#include "helper/context.h"
#include "helper/helper_error.h"

namespace vx::helper {

HelperStatus run_command(const HelperContext& ctx, const HelperCommand& command);
// The program: arguments without the program name; returns the exit status.
int helper_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vx::helper
