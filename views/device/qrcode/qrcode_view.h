#pragma once
// The QR view component "QrcodeNativeView" and the module "QrcodeViewCxx".
//
// The view draws the symbol of its text over its whole size into a BGRA
// bitmap that an image stretches over the view, on a background of the light
// colour. Headless here: the component keeps what the window layer would
// show (background colour, image pixels, connection) for tests and records.
// The module's synchronous "generate" answers the symbol's matrix as JSON.
//
// Threads: a component is used by the UI thread that owns it alone;
// "generate" runs on the caller's thread. Neither keeps shared state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "modules/module_registry.h"

namespace vx::device {

inline constexpr std::string_view kQrcodeViewName = "QrcodeNativeView";
inline constexpr std::string_view kQrcodeModuleName = "QrcodeViewCxx";

struct QrcodeNativeProps {
  std::u16string value;
  std::uint32_t level = 1;
  std::uint32_t color = 0xFF000000;            // dark modules, 0xAARRGGBB
  std::uint32_t backgroundColor = 0xFFFFFFFF;  // light modules and the background
};

// A colour prop: an integer's or a truncated number's low 32 bits, or a text
// "#RRGGBB" / "RRGGBB" (opaque) or "#AARRGGBB" / "AARRGGBB"; `fallback` for
// anything else.
std::uint32_t read_qrcode_color(const modules::Json& value, std::uint32_t fallback);

// Applies one prop by its exact name; other names are ignored.
void set_qrcode_prop(QrcodeNativeProps& props, std::string_view name, const modules::Json& value);

// The props of an update: a copy of `cloned` (defaults when none), then each
// member of `changed` applied in order.
std::shared_ptr<QrcodeNativeProps> make_qrcode_props(const QrcodeNativeProps* cloned, const modules::Json& changed);

// What the image shows: width x height pixels, 4 bytes each (blue, green,
// red, alpha, straight).
struct QrcodeImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

class QrcodeNativeComponent {
 public:
  QrcodeNativeComponent();

  void mounted();
  void unmounted();
  // The view's new size in view units; renders at the rounded size.
  void size_changed(double width, double height);
  // Takes the new props and renders again at the last requested size.
  void update_props(std::shared_ptr<const QrcodeNativeProps> props);

  const QrcodeNativeProps& props() const { return *props_; }
  bool connected() const { return connected_; }
  // How often the view was connected to its island (each mounting after an
  // unmounting connects again).
  int connections() const { return connections_; }
  std::uint32_t requested_width() const { return requested_width_; }
  std::uint32_t requested_height() const { return requested_height_; }
  std::uint32_t rendered_width() const { return rendered_width_; }
  std::uint32_t rendered_height() const { return rendered_height_; }
  // Renderings that reached the encoder step (with or without pixels).
  int renderings() const { return renderings_; }
  // The background brush (0xAARRGGBB); none before the first repaint.
  std::optional<std::uint32_t> background() const { return background_; }
  // The image's source; none when cleared.
  const std::optional<QrcodeImage>& image() const { return image_; }

  // The image as an RGBA PNG; "qrcode_no_image" when the source is clear.
  Result<std::string> image_png() const;

 private:
  void render(std::uint32_t width, std::uint32_t height);
  void repaint_background();

  std::shared_ptr<const QrcodeNativeProps> props_;
  bool connected_ = false;
  int connections_ = 0;
  std::uint32_t requested_width_ = 0;
  std::uint32_t requested_height_ = 0;
  std::uint32_t rendered_width_ = 0;
  std::uint32_t rendered_height_ = 0;
  int renderings_ = 0;
  std::optional<std::uint32_t> background_;
  std::optional<QrcodeImage> image_;
};

// The view component "QrcodeNativeView": its props and its handlers (props
// factory, props update, and the initializer that makes each view's
// QrcodeNativeComponent, its user data, and joins size changes, mounting and
// unmounting to it). Called on the host's UI thread.
modules::ViewComponent qrcode_view_component();
// Adds qrcode_view_component() to the package.
void RegisterQrcodeNativeView(modules::PackageBuilder& builder);

// The answer of "generate" for a text (UTF-8) and a level as the bundle
// passed it.
std::string qrcode_generate_answer(const std::string& text, double level);

modules::ModuleDefinition make_qrcode_view_module(const modules::ModuleContext& context);

// Provider 20: every attributed module, "QrcodeViewCxx" among them, then the
// view component.
modules::PackageProvider qrcode_package_provider();

}  // namespace vx::device
