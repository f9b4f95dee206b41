// Any command line splits into arguments, and any argument list parses into
// one command or one usage failure with exit code 2 and a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/command_line.h"
#include "platform/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto args = vx::platform::split_command_line(line, "/self");
  if (args.empty()) std::abort();
  // Our quoting splits back into the same arguments.
  std::string joined = "prog";
  for (std::size_t i = 1; i < args.size(); ++i) joined += " " + vx::platform::quote_command_line_argument(args[i]);
  auto again = vx::platform::split_command_line(joined, "/self");
  if (again.size() != args.size()) std::abort();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (again[i] != args[i]) std::abort();
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto parsed = vx::helper::parse_command_line(rest);
  if (!parsed.ok() && (parsed.error().exit_code != 2 || parsed.error().message.empty())) std::abort();
  return 0;
}
