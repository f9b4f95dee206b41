#pragma once
// The boot splash: an overlay that covers the main window's client area with
// the program's logo on a plain background, from start-up until the bundle
// calls "hide" (or the runtime fails to load), and the "RNBootSplash"
// module that gives the bundle "darkModeEnabled", "hide" and "isVisible".
//
// Threads: initialize, the window's handlers, the posted hides and the
// overlay's painting run on the UI thread. The module's "hide" runs on a
// module thread and only posts to the UI thread; "isVisible" only reads the
// `active` flag. The lock serialises initialize and the hides and teardown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "modules/module_registry.h"
#include "platform/desktop_lifecycle.h"
#include "platform/raster.h"
#include "platform/registry.h"

namespace vx::host {

class BootSplash {
 public:
  struct Config {
    // The module whose data resources hold the logo: the program's folder.
    std::filesystem::path instance;
    // The data resource holding the PNG; its low 16 bits name it; 0 is invalid.
    std::uint32_t png_resource_id = 0;
    std::uint32_t background_color = 0xFFFFFF;  // 0xRRGGBB; bits 24-31 ignored
    float logo_width = 100.0f;                  // device-independent pixels
    float logo_height = 100.0f;
  };
  // Posts work to the UI thread; false when that thread's loop is gone.
  using Dispatcher = std::function<bool(std::function<void()>)>;

  static constexpr std::chrono::milliseconds kFade{250};

  // ---- UI thread ----
  // Creates the overlay over `host_window` and paints the logo. False, with a
  // line on the debugger output where the failure has one, when no splash
  // was made. `loader` is the instance's dispatcher, for its load event.
  bool initialize(platform::WindowShell* host_window, Dispatcher loader, const Config& config);
  void hide_splash(bool fade);
  void hide_splash_after_load_failure();
  // The main window is going: everything of the splash is released.
  void teardown_splash();
  void update_overlay_bounds();
  // The overlay's painting: the background, then the logo scaled to the DPI
  // and centred.
  void paint_overlay(platform::Bitmap& surface, std::int32_t dpi) const;

  // ---- Any thread ----
  // The instance's load ended; a failed load takes the splash away.
  void instance_loaded(bool failed);
  bool visible() const { return active_.load(); }
  // Read anew each time the bundle asks for the module's constants.
  bool dark_mode() const { return dark_mode_source_ ? dark_mode_source_() : false; }
  void set_dark_mode_source(std::function<bool()> source) { dark_mode_source_ = std::move(source); }

  // The logo: the data resource decoded to premultiplied ARGB.
  static Result<platform::Bitmap> load_logo_bitmap(const std::filesystem::path& instance, std::uint32_t resource_id);

 private:
  mutable std::mutex lock_;
  platform::WindowShell* host_window_ = nullptr;
  bool overlay_ = false;  // the overlay window exists
  Config config_;
  std::optional<platform::Bitmap> logo_;
  std::atomic<bool> active_{false};
  std::uint64_t changed_token_ = 0;
  std::uint64_t destroying_token_ = 0;
  Dispatcher loader_;  // set while the load event is subscribed
  std::function<bool()> dark_mode_source_;
};

// The user's app theme: "AppsUseLightTheme" 0 (a number) under the current
// user's Personalize key means dark; anything else, or nothing, light.
bool dark_mode_from_registry(const platform::RegistryStore& registry);

// The "hide" argument: the first item as a boolean by the module layer's
// conversion (README.md); false when missing.
bool fade_argument(const modules::Arguments& arguments);

// "RNBootSplash"; its "hide" runs the hide on the UI thread through `ui`.
modules::PackageProvider boot_splash_package_provider(BootSplash& splash, BootSplash::Dispatcher ui);

}  // namespace vx::host
