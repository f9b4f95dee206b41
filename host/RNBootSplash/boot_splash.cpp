/*
 * Keeps a logo overlay over the main window from initialize until a hide, and offers it to the
 * bundle as a module. initialize decodes the logo, creates the overlay and subscribes to the
 * window, whose changes then run update_overlay_bounds and whose destruction runs teardown_splash.
 * A hide only conceals the overlay and clears active_; teardown_splash destroys it and lets a
 * later initialize start again. lock_ is not recursive, so update_overlay_bounds, which initialize
 * calls while holding it, must not take it.
 */
#include "host/RNBootSplash/boot_splash.h"

#include <cmath>

#include "platform/js_value.h"
#include "platform/process.h"
#include "platform/resources.h"

namespace vx::host {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::ModuleContext;
using modules::ModuleDefinition;
using modules::PackageBuilder;
using modules::Promise;

namespace {

// The integer part of a logo dimension; what cannot be one draws nothing.
std::int32_t whole_pixels(float value) {
  // The cast is undefined for NaN, infinities and values outside int32, so these give 0 first.
  // 2147483648.0f is 2^31, one past the largest int32, which a float cannot hold exactly. Inside
  // the range the fraction is dropped: 99.9 becomes 99.
  if (!std::isfinite(value) || value <= -2147483648.0f || value >= 2147483648.0f) return 0;
  return static_cast<std::int32_t>(value);
}

}  // namespace

Result<platform::Bitmap> BootSplash::load_logo_bitmap(const std::filesystem::path& instance,
                                                      std::uint32_t resource_id) {
  VX_ASSIGN_OR_RETURN(std::string bytes,
                      platform::load_resource(instance, "RCDATA", static_cast<std::uint16_t>(resource_id & 0xffff)));
  return platform::decode_png(bytes);
}

bool BootSplash::initialize(platform::WindowShell* host_window, Dispatcher loader, const Config& config) {
  std::lock_guard lock(lock_);
  // Tests that the overlay exists, not active_: after a hide it still exists, so another call is
  // refused until teardown_splash.
  if (overlay_) {
    platform::debug_output("[RNBootSplash] Initialize ignored because the splash is already initialized.");
    return false;
  }
  host_window_ = host_window;
  if (host_window_ == nullptr || config.instance.empty() || config.png_resource_id == 0) {
    platform::debug_output("[RNBootSplash] Invalid Windows host or resource configuration.");
    return false;
  }
  config_ = config;
  auto logo = load_logo_bitmap(config_.instance, config_.png_resource_id);
  if (!logo.ok()) {
    platform::debug_output("[RNBootSplash] Unable to decode the configured PNG resource.");
    return false;
  }
  logo_ = std::move(logo).value();
  if (!host_window_->create_overlay([this](platform::Bitmap& surface, std::int32_t dpi) { paint_overlay(surface, dpi); })) {
    logo_.reset();
    return false;
  }
  // Set before update_overlay_bounds runs, which does nothing while overlay_ is false; active_
  // must likewise be true by then, or the new overlay would be hidden at once.
  overlay_ = true;
  loader_ = std::move(loader);
  changed_token_ = host_window_->add_changed_handler([this](const platform::WindowChange& change) {
    if (change.position || change.size || change.visibility) update_overlay_bounds();
  });
  destroying_token_ = host_window_->add_destroying_handler([this] { teardown_splash(); });
  active_ = true;
  update_overlay_bounds();
  return true;
}

void BootSplash::update_overlay_bounds() {
  // Under the lock when initialize calls it; from the window's handlers on
  // the UI thread otherwise, where every writer of these fields runs too.
  if (host_window_ == nullptr || !overlay_) return;
  if (!active_ || !host_window_->visible()) {
    host_window_->hide_overlay();
    return;
  }
  auto client = host_window_->client_size();
  auto origin = host_window_->client_origin();
  // Without a size or an origin the overlay keeps its last place.
  if (!client || !origin) return;
  host_window_->place_overlay(platform::Rect::at(*origin, *client));
}

void BootSplash::paint_overlay(platform::Bitmap& surface, std::int32_t dpi) const {
  platform::fill(surface, config_.background_color);
  if (!logo_) return;
  // At 144 DPI a 288 pixel logo becomes 288 * 144 / 96 = 432; in an area 600 pixels wide, left is
  // then (600 - 432) / 2 = 84.
  std::int32_t width = platform::mul_div(whole_pixels(config_.logo_width), dpi, 96);
  std::int32_t height = platform::mul_div(whole_pixels(config_.logo_height), dpi, 96);
  // Centred; a logo larger than the client area is clipped equally on both sides.
  std::int32_t left = (surface.width - width) / 2;
  std::int32_t top = (surface.height - height) / 2;
  platform::draw_image(surface, *logo_, platform::Rect{left, top, left + width, top + height});
}

void BootSplash::hide_splash(bool fade) {
  std::lock_guard lock(lock_);
  if (overlay_) {
    if (fade && host_window_->overlay_visible()) {
      host_window_->fade_out_overlay(kFade);
    } else {
      host_window_->hide_overlay();
    }
  }
  // From here on update_overlay_bounds hides the overlay at each window change, so moving or
  // showing the window cannot bring it back.
  active_ = false;
}

void BootSplash::hide_splash_after_load_failure() {
  std::lock_guard lock(lock_);
  if (overlay_) host_window_->hide_overlay();
  active_ = false;
}

void BootSplash::teardown_splash() {
  std::lock_guard lock(lock_);
  active_ = false;
  loader_ = nullptr;
  if (host_window_ != nullptr) {
    for (std::uint64_t* token : {&changed_token_, &destroying_token_}) {
      if (*token != 0) host_window_->remove_handler(std::exchange(*token, 0));
    }
    if (overlay_) host_window_->destroy_overlay();
  }
  overlay_ = false;
  logo_.reset();
  host_window_ = nullptr;
}

void BootSplash::instance_loaded(bool failed) {
  if (!failed) return;
  Dispatcher loader;
  {
    std::lock_guard lock(lock_);
    // The copy is called after the lock is released: a dispatcher that ran its task at once would
    // otherwise lock lock_ twice on one thread. After teardown the copy is empty and nothing is
    // posted.
    loader = loader_;
  }
  if (loader) loader([this] { hide_splash_after_load_failure(); });
}

bool dark_mode_from_registry(const platform::RegistryStore& registry) {
  auto value = registry.get_value(platform::RegistryHive::current_user,
                                  "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  "AppsUseLightTheme");
  if (!value.ok() || !value->has_value()) return false;
  // Unwraps the Result, then the optional; get_if yields null for a value of another type, so the
  // string "0" counts as light.
  const auto* number = std::get_if<std::uint32_t>(&**value);
  return number != nullptr && *number == 0;
}

bool fade_argument(const Arguments& arguments) {
  // The bundle's value as every view reads a boolean prop or argument.
  return platform::js_boolean(arguments.at(0));
}

modules::PackageProvider boot_splash_package_provider(BootSplash& splash, BootSplash::Dispatcher ui) {
  // The splash is held by reference and must outlive the module; ui is copied.
  return [&splash, ui](PackageBuilder& builder) {
    builder.add_module("RNBootSplash", [&splash, ui](const ModuleContext&) {
      return ModuleDefinition{
          "RNBootSplash",
          [&splash] { return Json{{"darkModeEnabled", splash.dark_mode()}}; },
          {
              Method::promise("hide", std::nullopt,
                              [&splash, ui](const Arguments& arguments, Promise promise) {
                                // Read now, because the posted task may run later and captures
                                // only the bool, not the arguments.
                                bool fade = fade_argument(arguments);
                                // ui receives a copy, so hide can still be called here when ui is
                                // empty or returns false. The promise settles only after
                                // hide_splash returns, whichever thread runs it.
                                auto hide = [&splash, fade, promise] {
                                  splash.hide_splash(fade);
                                  promise.resolve(nullptr);
                                };
                                // Without a window loop left, the hide has nothing to wait for.
                                if (!ui || !ui(hide)) hide();
                              }),
              Method::promise("isVisible", 0,
                              [&splash](const Arguments&, Promise promise) { promise.resolve(splash.visible()); }),
          }};
    });
  };
}

}  // namespace vx::host
