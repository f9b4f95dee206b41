#pragma once
// The main window's settings, which the start-up applies once the tray is
// registered: the title, the presenter's switches, the client size at the
// window's DPI, the placement inside the work area, and the logical client
// size that the lifecycle keeps from then on; and the boot splash's settings.
//
// Threads: the UI thread, before the application starts.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "diagnostics/kit/system_snapshot.h"
#include "host/RNBootSplash/boot_splash.h"
#include "platform/desktop_lifecycle.h"
#include "platform/window_geometry.h"

namespace vx::host {

inline constexpr std::string_view kWindowTitle = "Vantorix";
// In device-independent pixels (96 per inch).
inline constexpr platform::Size kLogicalClientSize{400, 780};
// The program's data resource holding the splash logo.
inline constexpr std::uint32_t kSplashLogoResource = 1009;

// The splash over the main window: the logo of the program in
// `program_folder`, 288 × 288 device-independent pixels on white.
BootSplash::Config main_window_splash(const std::filesystem::path& program_folder);

// Title, presenter, client size, placement, then the logical client size
// handed to the lifecycle and applied once.
void apply_main_window_settings(platform::DesktopLifecycle& lifecycle, platform::WindowShell& window);

// Moves and shrinks the window, at the outer size `outer`, into the work area
// of its monitor; without one only the size is set.
void place_main_window(platform::WindowShell& window, platform::Size outer);

// What the window layer tells the system snapshot of the main window: one
// entry while the window exists, none once it is destroyed.
std::vector<diagnostics::kit::WindowFacts> main_window_facts(const platform::HeadlessWindowShell::State& state);

// The main window's facts for the system snapshot, registered while the
// window lives. The snapshot runs on any thread and may still hold the read
// function after the registration ends, so the function reads through a cell
// that the destructor detaches (then it answers no window).
class MainWindowFactsRegistration {
 public:
  explicit MainWindowFactsRegistration(const platform::HeadlessWindowShell& shell);
  ~MainWindowFactsRegistration();
  MainWindowFactsRegistration(const MainWindowFactsRegistration&) = delete;
  MainWindowFactsRegistration& operator=(const MainWindowFactsRegistration&) = delete;

 private:
  struct Cell {
    std::mutex mutex;
    const platform::HeadlessWindowShell* shell = nullptr;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace vx::host
