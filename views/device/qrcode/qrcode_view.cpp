/*
 * Turns a text, a level and two colours into either the JSON answer of "generate" or the image a
 * view shows. For the view, props are filled by name and passed as a snapshot to the
 * QrcodeNativeComponent that the initializer ties to each view. Size changes and prop updates both
 * end in render, which calls the encoder and keeps a BGRA copy of its pixels. The requested size
 * says what to draw next, and the rendered size tells whether that has been done. The module's
 * method takes a separate path that only checks the level and forwards to the encoder.
 */
#include "views/device/qrcode/qrcode_view.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/ffi.h"
#include "common/utf8.h"
#include "modules/view_component.h"
#include "platform/raster.h"
#include "views/device/qrcode/qrcode_encoder.h"

namespace vx::device {

using modules::Json;

namespace {

// These repeat the initial colours of QrcodeNativeProps, so an unreadable colour gives the same
// result as one that was not set.
constexpr std::uint32_t kDefaultDark = 0xFF000000;
constexpr std::uint32_t kDefaultLight = 0xFFFFFFFF;
constexpr std::string_view kLevelError = "{\"error\":\"qrcode-view: level must be an integer in [0, 3]\"}";
constexpr std::string_view kNoResult = "{\"error\":\"qrcode-view: the native encoder returned no result\"}";

// A number as the platform truncates it to a 64-bit integer: values outside
// that range (and NaN) give its "indefinite" value, the smallest integer.
std::int64_t truncate_to_int64(double value) {
  // The condition is negated so that NaN, which fails both comparisons, is caught too. The upper
  // bound is 2^63 itself because a double cannot hold 2^63 - 1. Casting a value outside the range
  // would be undefined.
  if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint32_t round_to_pixels(double units) {
  if (!(units > 0)) return 0;  // negative and NaN
  const double rounded = std::round(units);
  // Clamping comes before the cast, which is undefined for values that do not fit; infinity ends
  // here as well. Halves round up, so 0.5 gives 1 pixel while 0.4 gives 0 and no rendering.
  if (rounded >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// "generate"'s text argument as the platform's string conversion reads it.
std::string argument_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // An unsigned value also counts as an integer, so it is tested first; read as signed, a value
  // above 2^63 - 1 would turn negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    std::string text = std::to_string(value.get<double>());
    // to_string writes six decimals, so 1.5 arrives as "1.500000" and becomes "1.5", and 2.0
    // becomes "2". Without the test for a point, the zeros of a whole number could be cut off.
    if (text.find('.') != std::string::npos) {
      while (!text.empty() && text.back() == '0') text.pop_back();
      if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
  }
  // Null, arrays and objects become the empty text, which the encoder refuses.
  return {};
}

// A missing (or undefined) level is 0; NaN and the infinities cross the
// bridge as null; a level of another kind reads as a missing one.
double argument_level(const modules::Arguments& args, std::size_t index) {
  if (args.is_undefined(index)) return 0;
  const Json& value = args.at(index);
  if (value.is_number()) return value.get<double>();
  // qrcode_generate_answer refuses NaN, so an explicit null is an error while a missing level
  // means 0.
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return 0;
}

}  // namespace

std::uint32_t read_qrcode_color(const Json& value, std::uint32_t fallback) {
  // Narrowing keeps the low 32 bits, so a colour sent as a signed number works too: -16777216
  // gives 0xFF000000. A float beyond the 64-bit range gives 0, the low half of the smallest
  // integer.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
  if (value.is_number_float()) return static_cast<std::uint32_t>(truncate_to_int64(value.get<double>()));
  if (!value.is_string()) return fallback;
  std::string text = value.get<std::string>();
  if (!text.empty() && text.front() == '#') text.erase(0, 1);
  // Characters, not bytes: "12345é" is six long, and its leading digits count.
  std::size_t characters = 0;
  // Counting stops at nine characters, enough to rule out both accepted lengths without walking a
  // long text.
  for (std::size_t pos = 0; pos < text.size() && characters <= 8; ++characters) decode_utf8_at(text, pos);
  if (characters != 6 && characters != 8) return fallback;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // colour.
  errno = 0;
  const unsigned long number = std::strtoul(text.c_str(), &end, 16);
  // Only the start has to be hexadecimal, since parsing stops at the first other character:
  // "12345é" gives 0x12345 and, with six characters, the opaque 0xFF012345. "zz1234" gives the
  // fallback.
  if (end == text.c_str() || errno == ERANGE) return fallback;
  const auto colour = static_cast<std::uint32_t>(number);
  return characters == 6 ? (colour | 0xFF000000u) : colour;
}

// Unreadable input is treated differently by prop: value keeps what the cloned props held, level
// goes back to 1 and the colours go back to their defaults. "M" has no case of its own because 1
// is already set.
void set_qrcode_prop(QrcodeNativeProps& props, std::string_view name, const Json& value) {
  if (name == "value") {
    if (value.is_string()) props.value = utf8_to_utf16_lenient(value.get_ref<const std::string&>());
  } else if (name == "level") {
    props.level = 1;
    if (value.is_string() && value.get_ref<const std::string&>().size() == 1) {
      switch (value.get_ref<const std::string&>()[0]) {
        case 'L': props.level = 0; break;
        case 'Q': props.level = 2; break;
        case 'H': props.level = 3; break;
        default: break;
      }
    }
  } else if (name == "color") {
    props.color = read_qrcode_color(value, kDefaultDark);
  } else if (name == "backgroundColor") {
    props.backgroundColor = read_qrcode_color(value, kDefaultLight);
  }
}

std::shared_ptr<QrcodeNativeProps> make_qrcode_props(const QrcodeNativeProps* cloned, const Json& changed) {
  // The copy leaves the cloned props untouched for whoever still holds them. If changed is not an
  // object, the copy is returned as it is.
  auto props = cloned != nullptr ? std::make_shared<QrcodeNativeProps>(*cloned) : std::make_shared<QrcodeNativeProps>();
  if (changed.is_object()) {
    for (const auto& [name, value] : changed.items()) set_qrcode_prop(*props, name, value);
  }
  return props;
}

// props_ is never null: it starts with defaults here and update_props ignores a null pointer.
// render and props() dereference it without a check.
QrcodeNativeComponent::QrcodeNativeComponent() : props_(std::make_shared<QrcodeNativeProps>()) {}

void QrcodeNativeComponent::mounted() {
  // A repeated mounting without an unmounting between is not counted: mount, mount, unmount, mount
  // makes two connections.
  if (connected_) return;
  connected_ = true;
  ++connections_;
}

void QrcodeNativeComponent::unmounted() { connected_ = false; }

void QrcodeNativeComponent::size_changed(double width, double height) {
  render(round_to_pixels(width), round_to_pixels(height));
}

// Null props keep the old ones but still cause a redraw. Clearing the rendered size gets render
// past its same-size check, which would otherwise leave the old symbol in place. The background is
// painted here as well because render returns early while no size is known.
void QrcodeNativeComponent::update_props(std::shared_ptr<const QrcodeNativeProps> props) {
  if (props) props_ = std::move(props);
  repaint_background();
  rendered_width_ = 0;
  rendered_height_ = 0;
  render(requested_width_, requested_height_);
}

void QrcodeNativeComponent::repaint_background() { background_ = props_->backgroundColor; }

void QrcodeNativeComponent::render(std::uint32_t width, std::uint32_t height) {
  // The request is stored before the early return so that a later update_props can use it. A zero
  // size leaves the image and the rendered size alone: going from 100x100 to 0x0 and back to
  // 100x100 renders once.
  requested_width_ = width;
  requested_height_ = height;
  if (width == 0 || height == 0 || (width == rendered_width_ && height == rendered_height_)) return;
  repaint_background();
  ++renderings_;

  // An empty value skips the encoder and leaves this zeroed record, whose null pixels lead to the
  // branch that clears the image.
  QrRenderResult result{};
  if (!props_->value.empty()) {
    const std::string text = utf16_to_utf8_lenient(props_->value);
    result = qrcode_render(text.c_str(), props_->level, width, height, props_->color, props_->backgroundColor);
  }
  if (result.pixels != nullptr) {
    QrcodeImage image;
    image.width = width;
    image.height = height;
    try {
      // The component needs its own copy, since the encoder's block is released below. The old
      // image_ is replaced only once the copy is complete.
      image.bgra.assign(result.pixels, result.pixels + result.length);
    } catch (const std::bad_alloc&) {
      // No block for the bitmap: as a bitmap whose buffer cannot be reached,
      // the image stays and the next size change renders again.
      qrcode_render_free(&result);
      return;
    }
    // Red and blue change places, so the bytes 11 22 33 80 become 33 22 11 80.
    for (std::size_t i = 0; i + 3 < image.bgra.size(); i += 4) std::swap(image.bgra[i], image.bgra[i + 2]);
    qrcode_render_free(&result);
    image_ = std::move(image);
  } else {
    // A refused text shows nothing; the bundle is not told.
    qrcode_render_free(&result);
    image_.reset();
  }
  // The size is recorded after a refusal too, so the same text is not tried again at this size
  // until the props change.
  rendered_width_ = width;
  rendered_height_ = height;
}

Result<std::string> QrcodeNativeComponent::image_png() const {
  if (!image_) return make_error("qrcode_no_image", "the view shows no image");
  platform::Bitmap bitmap(static_cast<std::int32_t>(image_->width), static_cast<std::int32_t>(image_->height));
  for (std::size_t i = 0; i < bitmap.pixels.size(); ++i) {
    const std::uint8_t* p = &image_->bgra[i * 4];
    const std::uint32_t a = p[3];
    // The bitmap takes 0xAARRGGBB words with the channels scaled by alpha, while bgra holds them
    // unscaled. Adding 127 rounds to the nearest value: 0x11 at alpha 0x80 gives (17 * 128 + 127)
    // / 255 = 9. Alpha 255 leaves a channel unchanged.
    auto premultiply = [a](std::uint32_t channel) { return (channel * a + 127) / 255; };
    bitmap.pixels[i] = (a << 24) | (premultiply(p[2]) << 16) | (premultiply(p[1]) << 8) | premultiply(p[0]);
  }
  return platform::encode_png(bitmap);
}

namespace {

// The props object the host keeps per update: the QR props behind it.
class QrcodeViewProps final : public modules::ViewProps {
 public:
  explicit QrcodeViewProps(const QrcodeViewProps* cloned)
      : props_(cloned != nullptr ? cloned->props_ : QrcodeNativeProps{}) {}
  void set_prop(std::string_view name, const Json& value) override { set_qrcode_prop(props_, name, value); }
  const QrcodeNativeProps& props() const { return props_; }

 private:
  QrcodeNativeProps props_;
};

// The cast is not checked at run time, so user_data must hold what the initializer stored, or
// nothing, in which case the result is null.
std::shared_ptr<QrcodeNativeComponent> component_of(modules::View& view) {
  return std::static_pointer_cast<QrcodeNativeComponent>(view.user_data);
}

}  // namespace

modules::ViewComponent qrcode_view_component() {
  modules::ViewComponentHandlers handlers;
  handlers.create_props = [](const modules::ViewProps* clone_from) -> std::shared_ptr<modules::ViewProps> {
    // The cast gives null when there is nothing to clone or the props are of another class, and
    // the new props then start from the defaults.
    return std::make_shared<QrcodeViewProps>(dynamic_cast<const QrcodeViewProps*>(clone_from));
  };
  handlers.update_props = [](modules::View& view, const std::shared_ptr<modules::ViewProps>& props,
                             const std::shared_ptr<modules::ViewProps>&) {
    auto component = component_of(view);
    const auto* qr = dynamic_cast<const QrcodeViewProps*>(props.get());
    // The component gets its own copy, so a later set_prop on the host's object cannot change what
    // is drawn. The previous props are not compared, so every update renders again.
    if (component && qr != nullptr) component->update_props(std::make_shared<const QrcodeNativeProps>(qr->props()));
  };
  handlers.initialize = [](modules::View& view) {
    auto component = std::make_shared<QrcodeNativeComponent>();
    // The handlers hold the component weakly: the view owns it.
    std::weak_ptr<QrcodeNativeComponent> weak = component;
    view.on_layout_metrics_changed([weak](modules::View&, const modules::LayoutMetrics& now,
                                          const modules::LayoutMetrics&) {
      if (auto live = weak.lock()) live->size_changed(now.width, now.height);
    });
    view.on_mounted([weak](modules::View&) {
      if (auto live = weak.lock()) live->mounted();
    });
    view.on_unmounted([weak](modules::View&) {
      if (auto live = weak.lock()) live->unmounted();
    });
    // This is the only strong reference left once the initializer returns. Without it the
    // component would be destroyed at once and the handlers above would find nothing to lock.
    view.user_data = component;
  };
  // The prop names must match those set_qrcode_prop compares with, as it ignores other names.
  return modules::ViewComponent{std::string(kQrcodeViewName),
                                {{"value", "string"}, {"level", "string"}, {"color", "color"}, {"backgroundColor", "color"}},
                                std::move(handlers)};
}

void RegisterQrcodeNativeView(modules::PackageBuilder& builder) { builder.add_view_component(qrcode_view_component()); }

std::string qrcode_generate_answer(const std::string& text, double level) {
  // The range is checked before the cast, which is undefined for values that do not fit. It is
  // also stricter than the encoder, which reads 256 as level 0. A fraction such as 1.5 is refused
  // and not rounded.
  if (!std::isfinite(level) || level < 0 || level > 3 || std::trunc(level) != level) return std::string(kLevelError);
  // A text with a zero byte ends there, as it would at the C boundary.
  OwnedNativeString answer(qrcode_generate_json(text.c_str(), static_cast<std::uint32_t>(level)));
  if (!answer.has_value()) return std::string(kNoResult);
  return answer.str();
}

namespace {

// Constructing this object during static initialization registers the module's name and factory.
// Nothing refers to the object by name, hence maybe_unused.
[[maybe_unused]] const modules::AttributedModule kRegistration(std::string(kQrcodeModuleName),
                                                               [](const modules::ModuleContext& context) {
                                                                 return make_qrcode_view_module(context);
                                                               });

}  // namespace

modules::ModuleDefinition make_qrcode_view_module(const modules::ModuleContext&) {
  modules::ModuleDefinition module;
  module.name = std::string(kQrcodeModuleName);
  module.methods.push_back(modules::Method::sync("generate", std::nullopt, [](const modules::Arguments& args) -> Result<Json> {
    // The answer is a JSON string whose content is itself JSON, so the caller parses it once more.
    // Refusals travel in that text as an "error" member, not as a failed Result.
    return Json(qrcode_generate_answer(argument_text(args.at(0)), argument_level(args, 1)));
  }));
  return module;
}

modules::PackageProvider qrcode_package_provider() {
  // Nothing is added until the returned function is called with a builder.
  return [](modules::PackageBuilder& builder) {
    modules::add_attributed_modules(builder);
    RegisterQrcodeNativeView(builder);
  };
}

}  // namespace vx::device
