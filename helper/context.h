#pragma once
// Where the helper finds the platform's parts, and its output channels.
// Operations take the context so that tests can point them at temporary
// folders and capture what they print.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <vector>

#include "common/fd_io.h"
#include "helper/helper_error.h"
#include "platform/registry.h"

namespace vx::helper {

struct HelperContext {
  // The service-control tool, by absolute path (beside the helper).
  std::filesystem::path service_control;
  // The service manager's state folder (VANTORIX_SERVICE_STATE_DIR).
  std::filesystem::path service_state_dir;
  platform::RegistryStore registry;
  // The shortcut folders, in scanning order, each with its shell folder id
  // (helper/README.md): 25 all users' desktop (none here: an empty path),
  // 23 the system's application folder (VANTORIX_SYSTEM_APPLICATIONS_DIR,
  // else /usr/share/applications), 16 the user's desktop (XDG_DESKTOP_DIR,
  // else ~/Desktop; none when that is the home folder itself), 2 the user's
  // application folder ($XDG_DATA_HOME/applications, else
  // ~/.local/share/applications). An empty path is a folder the system
  // cannot locate.
  struct ShortcutFolder {
    int id = 0;
    std::filesystem::path path;
  };
  std::vector<ShortcutFolder> shortcut_folders;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Time limits of waits the helper would otherwise take without end.
  std::chrono::milliseconds prepare_diagnostics_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds service_control_limit{std::chrono::seconds(60)};
  // The system's write for the installed executable's copy; tests give a
  // stand-in (common/fd_io.h).
  WriteCall write_call = nullptr;
};

HelperResult<HelperContext> context_from_environment(std::ostream& out, std::ostream& err);

}  // namespace vx::helper
