/*
 * Checks the QR code view from the loose JSON its props arrive in to the pixels it shows. The
 * first tests turn single values into colours, levels and text; the component tests then hand such
 * props and layout sizes to a QrcodeNativeComponent and read back its counters, image and
 * background. An image needs both a text that can be encoded and a size with no zero side, so most
 * of them set props first and a size second. The last tests call the module's generate handler and
 * drive the component through the handlers that the package registers.
 */
#include "views/device/qrcode/qrcode_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/raster.h"
#include "views/device/qrcode/qrcode_encoder.h"
#include "common/ffi.h"
#include "views/device/qrcode/qrcode_testing.h"

namespace vx::device {
namespace {

using modules::Json;

// The fallback 0xFF123456 is passed to each call, so a row that expects it says the value was
// refused, and a row that expects anything else says it was read.
TEST(QrcodePropsTest, ColoursReadAsThePlatformConvertsThem) {
  struct Case {
    Json value;
    std::uint32_t expected;
  };
  // Six characters after an optional # give an opaque colour, eight carry their own alpha, and
  // reading stops at the first character that is no hex digit: "12345é" has six characters and
  // gives 0x12345, hence 0xFF012345. Numbers keep their low 32 bits, so -16777216 becomes
  // 0xFF000000 and 0x1FF00FF00 loses its top bit. NaN and a number far out of range give 0, not
  // the fallback.
  const Case cases[] = {
      {"#FFF", 0xFF123456},
      {"red", 0xFF123456},
      {"FF0000", 0xFFFF0000},
      {"#FF0000", 0xFFFF0000},
      {"#80FF0000", 0x80FF0000},
      {"0x1234", 0xFF001234},
      {"zzzzzz", 0xFF123456},
      {"##FF0000", 0xFF123456},
      {"12zzzz", 0xFF000012},  // the leading digits are taken
      // Lengths count characters: six with a two-byte one, eight with a four-byte one.
      {"12345\u00e9", 0xFF012345},
      {"#1234567\U0001F600", 0x01234567},
      {"1234\u00e9", 0xFF123456},
      {"", 0xFF123456},
      {4278190335LL, 0xFF0000FF},
      {-16777216LL, 0xFF000000},
      {0x1FF00FF00ULL, 0xFF00FF00},
      {4278190335.9, 0xFF0000FF},
      {1e30, 0},
      {std::nan(""), 0},
      {nullptr, 0xFF123456},
      {true, 0xFF123456},
      {Json::object(), 0xFF123456},
      {Json::array({1}), 0xFF123456},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_qrcode_color(c.value, 0xFF123456), c.expected) << c.value.dump();
  }
}

TEST(QrcodePropsTest, PropsByTheirExactNames) {
  struct Case {
    const char* name;
    Json value;
    QrcodeNativeProps expected;
  };
  // The starting props differ from the defaults in every field, which lets a row tell "left alone"
  // from "put back to the default".
  auto with = [](auto change) {
    QrcodeNativeProps props;
    props.value = u"before";
    props.level = 2;
    props.color = 0xFF111111;
    props.backgroundColor = 0xFF222222;
    change(props);
    return props;
  };
  // An unusable value is treated differently by field: the text stays "before", the level falls to
  // 1, the colour to opaque black and the background to opaque white. Names match by exact case
  // and spelling, so the last two rows change nothing.
  const Case cases[] = {
      {"value", "héllo", with([](auto& p) { p.value = u"héllo"; })},
      {"value", nullptr, with([](auto&) {})},
      {"value", 5, with([](auto&) {})},
      {"level", "L", with([](auto& p) { p.level = 0; })},
      {"level", "M", with([](auto& p) { p.level = 1; })},
      {"level", "Q", with([](auto& p) { p.level = 2; })},
      {"level", "H", with([](auto& p) { p.level = 3; })},
      {"level", "q", with([](auto& p) { p.level = 1; })},
      {"level", "LL", with([](auto& p) { p.level = 1; })},
      {"level", 3, with([](auto& p) { p.level = 1; })},
      {"color", "#00FF00", with([](auto& p) { p.color = 0xFF00FF00; })},
      {"color", "green", with([](auto& p) { p.color = 0xFF000000; })},
      {"backgroundColor", nullptr, with([](auto& p) { p.backgroundColor = 0xFFFFFFFF; })},
      {"backgroundColor", 0x40ABCDEF, with([](auto& p) { p.backgroundColor = 0x40ABCDEF; })},
      {"Value", "ignored", with([](auto&) {})},
      {"background-color", "#000000", with([](auto&) {})},
  };
  for (const auto& c : cases) {
    // Fresh props for each row keep one row's change out of the next, and comparing all four
    // fields also catches a setter that touches a neighbour.
    auto props = with([](auto&) {});
    set_qrcode_prop(props, c.name, c.value);
    EXPECT_EQ(props.value, c.expected.value) << c.name << " " << c.value.dump();
    EXPECT_EQ(props.level, c.expected.level) << c.name << " " << c.value.dump();
    EXPECT_EQ(props.color, c.expected.color) << c.name << " " << c.value.dump();
    EXPECT_EQ(props.backgroundColor, c.expected.backgroundColor) << c.name << " " << c.value.dump();
  }
}

TEST(QrcodePropsTest, AnUpdateStartsFromTheClonedProps) {
  auto first = make_qrcode_props(nullptr, Json{{"value", "one"}, {"level", "H"}, {"color", "#112233"}});
  EXPECT_EQ(first->value, u"one");
  EXPECT_EQ(first->backgroundColor, 0xFFFFFFFFu);
  auto second = make_qrcode_props(first.get(), Json{{"backgroundColor", "#445566"}});
  EXPECT_EQ(second->value, u"one");
  EXPECT_EQ(second->level, 3u);
  EXPECT_EQ(second->color, 0xFF112233u);
  EXPECT_EQ(second->backgroundColor, 0xFF445566u);
  EXPECT_EQ(first->backgroundColor, 0xFFFFFFFFu) << "the old props are not touched";
}

// There are no earlier props to clone here, so whatever `changed` leaves out has its default. A
// test that updates twice must therefore repeat the text to keep it.
std::shared_ptr<QrcodeNativeProps> props_of(Json changed) { return make_qrcode_props(nullptr, changed); }

TEST(QrcodeComponentTest, MountingConnectsAgainAfterAnUnmounting) {
  QrcodeNativeComponent view;
  EXPECT_FALSE(view.connected());
  EXPECT_EQ(view.rendered_width(), 0u);
  view.mounted();
  // A second mounting in a row is not a new connection; the count reaches 2 only after the
  // unmounting below.
  view.mounted();
  EXPECT_TRUE(view.connected());
  EXPECT_EQ(view.connections(), 1);
  view.unmounted();
  EXPECT_FALSE(view.connected());
  view.mounted();
  EXPECT_EQ(view.connections(), 2);
}

TEST(QrcodeComponentTest, RendersOnNewSizesAndOnEveryPropsUpdate) {
  QrcodeNativeComponent view;
  view.update_props(props_of({{"value", "size me"}}));
  EXPECT_EQ(view.renderings(), 0) << "no size yet";
  EXPECT_EQ(view.background(), 0xFFFFFFFFu);

  // Sides round to whole pixels: 99.5 becomes 100 and 0.4 becomes 0. The size is recorded, but one
  // zero side is enough to hold back the rendering.
  view.size_changed(99.5, 0.4);
  EXPECT_EQ(view.requested_width(), 100u);
  EXPECT_EQ(view.requested_height(), 0u);
  EXPECT_EQ(view.renderings(), 0);

  // Negative and NaN sides must be caught before the conversion, since casting them to an unsigned
  // integer is undefined in C++.
  view.size_changed(-3, std::nan(""));
  EXPECT_EQ(view.requested_width(), 0u);
  EXPECT_EQ(view.renderings(), 0);

  // Both calls come to 121 by 80: 120.5 and 120.6 round up to 121, 80.49 rounds down and 79.6 up
  // to 80.
  view.size_changed(120.5, 80.49);
  view.size_changed(120.6, 79.6);
  EXPECT_EQ(view.renderings(), 1) << "the same whole size renders once";
  ASSERT_TRUE(view.image().has_value());
  EXPECT_EQ(view.image()->width, 121u);
  EXPECT_EQ(view.image()->height, 80u);
  EXPECT_EQ(view.rendered_width(), 121u);

  view.update_props(props_of({{"value", "size me"}, {"color", "#80112233"}}));
  EXPECT_EQ(view.renderings(), 2) << "a props update renders at the unchanged size";
  // The image is blue, green, red, alpha.
  const std::uint8_t dark[] = {0x33, 0x22, 0x11, 0x80};
  // The first pixel is dark because the symbol's corner pattern starts at the very corner of the
  // image, with no margin. Its bytes are #80112233 in reverse, and the colour parts are not scaled
  // by the alpha.
  EXPECT_EQ(std::memcmp(view.image()->bgra.data(), dark, 4), 0);
}

TEST(QrcodeComponentTest, NothingToShowClearsTheImageButKeepsTheBackground) {
  // The largest QR symbol holds 1273 bytes at level H, so 3000 letters cannot be encoded; this
  // text fails in the encoder, the empty one has nothing to encode.
  const std::string too_long(3000, 'a');
  for (const Json& changed : {Json{{"value", ""}, {"backgroundColor", "#102030"}},
                              Json{{"value", too_long}, {"level", "H"}, {"backgroundColor", "#102030"}}}) {
    QrcodeNativeComponent view;
    // An image is shown first, so the test sees it being cleared and not merely never made.
    view.update_props(props_of({{"value", "shown first"}}));
    view.size_changed(64, 64);
    ASSERT_TRUE(view.image().has_value());
    view.update_props(props_of(changed));
    EXPECT_FALSE(view.image().has_value());
    EXPECT_EQ(view.background(), 0xFF102030u);
    EXPECT_EQ(view.rendered_width(), 64u) << "the size is recorded";
    EXPECT_EQ(view.image_png().error().code, "qrcode_no_image");
  }
}

// The layout may ask for any size up to 2^32 - 1 a side: one whose block
// cannot be had shows nothing, as a refused text does; a large one that can
// is shown.
TEST(QrcodeComponentTest, ASizeWhoseBlockCannotBeHadShowsNothing) {
  QrcodeNativeComponent view;
  view.update_props(props_of({{"value", "shown"}, {"backgroundColor", "#102030"}}));
  view.size_changed(64, 64);
  ASSERT_TRUE(view.image().has_value());
  // At four bytes a pixel the first size needs about 2^66 bytes, more than a 64-bit count can
  // hold, while the second needs 40,000,000,000, which can be counted but is still refused.
  for (double side : {4294967295.0, 100000.0}) {
    view.size_changed(side, side);
    EXPECT_FALSE(view.image().has_value()) << side;
    EXPECT_EQ(view.rendered_width(), static_cast<std::uint32_t>(side));
    EXPECT_EQ(view.background(), 0xFF102030u);
  }
  // This takes 80,000,000 bytes and also shows that a refused size does not stop a later one from
  // rendering.
  view.size_changed(5000, 4000);
  ASSERT_TRUE(view.image().has_value());
  EXPECT_EQ(view.image()->bgra.size(), 5000u * 4000u * 4u);
}

TEST(QrcodeComponentTest, TheShownImageDecodesToItsText) {
  std::vector<testing_qr::Sample> samples;
  const std::pair<const char*, const char*> cases[] = {{"L", "view text L"}, {"H", "https://example.com/view?h=1"}};
  for (const auto& [level, text] : cases) {
    QrcodeNativeComponent view;
    view.update_props(props_of({{"value", text}, {"level", level}, {"color", "#203040"}, {"backgroundColor", "#FAFAF0"}}));
    view.size_changed(250, 250);
    auto png = view.image_png();
    ASSERT_TRUE(png.ok()) << png.error().message;
    auto bitmap = platform::decode_png(*png);
    ASSERT_TRUE(bitmap.ok());
    ASSERT_EQ(bitmap->width, 250);
    EXPECT_EQ(bitmap->at(0, 0), 0xFF203040u);
    testing_qr::Sample sample{text, 0, {}};
    sample.width = sample.height = 250;
    sample.light = 0xFAFAF0;
    for (std::uint32_t pixel : bitmap->pixels) {
      // A bitmap pixel is packed as alpha, red, green, blue from the top byte down, and the sample
      // wants red first: 0xFF203040 is pushed as 20, 30, 40, FF.
      for (int shift : {16, 8, 0, 24}) sample.rgba.push_back(static_cast<std::uint8_t>(pixel >> shift));
    }
    samples.push_back(std::move(sample));
  }
  auto decoded = testing_qr::decode_symbols(samples);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ((*decoded)[i], samples[i].text);
}

TEST(QrcodeGenerateMethodTest, ReadsItsArgumentsAndChecksTheLevel) {
  auto module = make_qrcode_view_module({});
  const auto* generate = module.find("generate");
  ASSERT_NE(generate, nullptr);
  ASSERT_TRUE(generate->is_sync());
  auto call = [&](Json args) {
    auto answer = std::get<modules::SyncHandler>(generate->handler)(modules::Arguments(std::move(args), {}));
    EXPECT_TRUE(answer.ok());
    return answer->get<std::string>();
  };
  // The expected answers come from the native function itself, so the rows check how arguments are
  // read and not what the symbol looks like.
  auto native = [](const char* text, std::uint32_t level) {
    OwnedNativeString answer(qrcode_generate_json(text, level));
    return answer.str();
  };
  const std::string level_error = "{\"error\":\"qrcode-view: level must be an integer in [0, 3]\"}";
  EXPECT_EQ(level_error.size(), 59u);
  struct Case {
    Json args;
    std::string expected;
  };
  // A number must be whole and from 0 to 3, so 3.0 and -0.0 pass while 1.5 and 4 do not; a null
  // level is an error, but a string, a boolean or no level at all means 0. The text is converted
  // as JavaScript would, making 2.0 into "2", except that null gives empty text, and it ends at
  // the first zero byte, so "A\0B" encodes as "A".
  const Case cases[] = {
      {Json::array({"A", 1.5}), level_error},
      {Json::array({"A", -1}), level_error},
      {Json::array({"A", 4}), level_error},
      {Json::array({"A", std::numeric_limits<double>::infinity()}), level_error},
      // NaN crosses the bridge as null; a level of another kind reads as a missing one.
      {Json::array({"A", nullptr}), level_error},
      {Json::array({"A", "1"}), native("A", 0)},
      {Json::array({"A", true}), native("A", 0)},
      {Json::array({std::string("A\0B", 3), 1}), native("A", 1)},
      {Json::array({"A", -0.0}), native("A", 0)},
      {Json::array({"A"}), native("A", 0)},
      {Json::array({"A", 3.0}), native("A", 3)},
      {Json::array({true, 1}), native("true", 1)},
      {Json::array({-42, 1}), native("-42", 1)},
      {Json::array({1.5, 1}), native("1.5", 1)},
      {Json::array({2.0, 1}), native("2", 1)},
      {Json::array({nullptr, 1}), native("", 1)},
      {Json::array(), native("", 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.expected) << c.args.dump();
  // Empty text is itself an error, so the rows that expect native("", ...) compare error answers.
  EXPECT_NE(native("", 0).find("\"error\""), std::string::npos);
}

TEST(QrcodeRegistrationTest, TheProviderAddsTheModuleAndTheViewComponent) {
  modules::ModuleRegistry registry;
  registry.add_packages({qrcode_package_provider()});
  ASSERT_NE(registry.find_module(kQrcodeModuleName), nullptr);
  const auto* view = registry.find_view_component(kQrcodeViewName);
  ASSERT_NE(view, nullptr);
  std::vector<std::string> names;
  for (const auto& prop : view->props) names.push_back(prop.name);
  EXPECT_EQ(names, (std::vector<std::string>{"value", "level", "color", "backgroundColor"}));
  EXPECT_TRUE(view->handlers.create_props && view->handlers.update_props && view->handlers.initialize)
      << "the view host can make and drive the component";

  // Props objects clone and read their props by name.
  auto first = view->handlers.create_props(nullptr);
  first->set_prop("value", "abc");
  first->set_prop("level", "Q");
  // Each props object clones the one before, so the text set on the first has to survive two
  // clones to be seen at the end.
  auto second = view->handlers.create_props(first.get());
  second->set_prop("color", "#102030");
  auto third = view->handlers.create_props(second.get());
  third->set_prop("value", 5);
  // A view that fires nothing: it drops the callbacks it is given and refuses posted work, so the
  // component sees only what the handlers below pass to it.
  struct Probe final : modules::View {
    std::int64_t tag() const override { return 1; }
    const modules::LayoutMetrics& layout_metrics() const override { return metrics; }
    bool post_to_ui(std::function<void()>) override { return false; }
    boost::asio::any_io_executor ui_executor() override { return {}; }
    std::function<bool(std::function<void()>)> ui_dispatcher() override { return {}; }
    modules::ViewEventToken on_mounted(std::function<void(View&)>) override { return 0; }
    modules::ViewEventToken on_unmounted(std::function<void(View&)>) override { return 0; }
    modules::ViewEventToken on_destroying(std::function<void(View&)>) override { return 0; }
    modules::ViewEventToken on_layout_metrics_changed(
        std::function<void(View&, const modules::LayoutMetrics&, const modules::LayoutMetrics&)>) override {
      return 0;
    }
    void revoke(modules::ViewEventToken) override {}
    modules::LayoutMetrics metrics;
  };
  auto probe = std::make_shared<Probe>();
  view->handlers.initialize(*probe);
  view->handlers.update_props(*probe, third, second);
  auto made = std::static_pointer_cast<QrcodeNativeComponent>(probe->user_data);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->props().value, u"abc") << "a number leaves the text";
  EXPECT_EQ(made->props().level, 2u);
  EXPECT_EQ(made->props().color, 0xFF102030u);
}

}  // namespace
}  // namespace vx::device
