#include "helper/context.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/service_manager.h"

namespace vx::helper {

namespace fs = std::filesystem;

HelperResult<HelperContext> context_from_environment(std::ostream& out, std::ostream& err) {
  auto registry = platform::RegistryStore::open_default();
  auto program_dir = platform::program_dir();
  // The tool is taken from beside the helper, never from a search path.
  fs::path tool = program_dir.ok() ? program_dir.value() / "vantorix-service-control"
                                   : fs::path("/usr/lib/vantorix/vantorix-service-control");
  HelperContext ctx{
      .service_control = tool,
      .service_state_dir = platform::default_service_state_dir(),
      // Without a home folder the user's hive lies beside the machine's; the
      // helper writes only machine values anyway.
      .registry = registry.ok() ? std::move(registry).value()
                                : platform::RegistryStore("/var/lib/vantorix/registry-users/" +
                                                              std::to_string(::getuid()),
                                                          "/var/lib/vantorix/registry"),
  };
  if (const char* dir = std::getenv("VANTORIX_SYSTEM_APPLICATIONS_DIR"); dir != nullptr && dir[0] == '/') {
    ctx.shortcut_folders.emplace_back(dir);
  } else {
    ctx.shortcut_folders.emplace_back("/usr/share/applications");
  }
  if (auto data = platform::local_app_data_dir(); data.ok()) ctx.shortcut_folders.push_back(data.value() / "applications");
  ctx.out = &out;
  ctx.err = &err;
  return ctx;
}

}  // namespace vx::helper
