#pragma once
// Command lines in the platform's one-string form: a service registration
// stores its command as one text, and the service manager splits it back into
// arguments by the same rules the programs themselves use.

#include <string>
#include <string_view>
#include <vector>

namespace vx::platform {

// Splits a command line into arguments. The first argument (the program name)
// follows the program-name rules (quotes toggle, backslashes are literal); an
// empty line gives `program_path` alone.
std::vector<std::string> split_command_line(std::string_view line, std::string_view program_path = {});

// Quotes one argument so that split_command_line gives it back unchanged:
// unchanged when it holds no space, tab, line break or double quote and is not
// empty; otherwise enclosed in double quotes with the backslashes before a
// quote (or before the closing quote) doubled.
std::string quote_command_line_argument(std::string_view argument);

}  // namespace vx::platform
