#include "helper/context.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "helper/application.h"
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
  // No folder holds a desktop every user sees.
  ctx.shortcut_folders.push_back({25, {}});
  const char* system = std::getenv("VANTORIX_SYSTEM_APPLICATIONS_DIR");
  ctx.shortcut_folders.push_back({23, system != nullptr && system[0] == '/' ? fs::path(system)
                                                                            : fs::path("/usr/share/applications")});
  // A desktop set to the home folder is a desktop switched off; scanning the
  // whole home for shortcuts would rewrite any that lie about in it.
  fs::path desktop;
  if (auto home = platform::home_dir(); home.ok()) {
    desktop = platform::desktop_dir_of(*home);
    if (same_components(desktop, *home)) desktop.clear();
  }
  ctx.shortcut_folders.push_back({16, desktop});
  auto data = platform::local_app_data_dir();
  ctx.shortcut_folders.push_back({2, data.ok() ? data.value() / "applications" : fs::path()});
  ctx.out = &out;
  ctx.err = &err;
  return ctx;
}

}  // namespace vx::helper
