// "QrcodeNativeView" from a bundle through the module host: the bundle
// creates a view, sets props, mounts and resizes it; the test reads what the
// view shows on the host's UI thread and zbarimg decodes it.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "modules/view_component.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "views/device/qrcode/qrcode_testing.h"
#include "views/device/qrcode/qrcode_view.h"
#include "views/webview/testing/view_bundle.h"

namespace vx::device {
namespace {

using modules::Json;

// The views the bundle made, by tag, seen through the production handlers.
struct SeenViews {
  // Views are recorded on the UI thread and looked up from the control method's queue, so both
  // sides take this lock around the map.
  std::mutex mutex;
  // Weak pointers, so being recorded here does not keep a view alive: once its last owner lets go,
  // the lookup gets null and answers "no such view".
  std::map<std::int64_t, std::weak_ptr<modules::View>> by_tag;
};

// What a view shows, read on the UI thread that owns it.
Json shown(modules::View& view) {
  // The cast is unchecked, so this may only be called for views whose initialize handler stored a
  // QrcodeNativeComponent.
  auto component = std::static_pointer_cast<QrcodeNativeComponent>(view.user_data);
  if (!component) return Json{{"failure", "no component"}};
  Json out{{"connected", component->connected()},
           {"renderings", component->renderings()},
           {"rendered", {component->rendered_width(), component->rendered_height()}}};
  out["background"] = component->background() ? Json(*component->background()) : Json(nullptr);
  const auto& image = component->image();
  // Without an image the answer has a null "decoded" and no "corner" key at all.
  if (!image) {
    out["decoded"] = nullptr;
    return out;
  }
  testing_qr::Sample sample;
  sample.text = "";
  sample.width = image->width;
  sample.height = image->height;
  // The mask drops the alpha byte: 0xFFFAFAF0 becomes 0xFAFAF0.
  sample.light = component->props().backgroundColor & 0xFFFFFFu;
  sample.rgba.reserve(image->bgra.size());
  // The image holds blue first and the sample red first, so bytes 0 and 2 of each pixel change
  // places. The bound i + 3 leaves out an incomplete last pixel.
  for (std::size_t i = 0; i + 3 < image->bgra.size(); i += 4) {
    sample.rgba.insert(sample.rgba.end(), {image->bgra[i + 2], image->bgra[i + 1], image->bgra[i], image->bgra[i + 3]});
  }
  out["corner"] = Json::array({sample.rgba[0], sample.rgba[1], sample.rgba[2], sample.rgba[3]});
  auto decoded = testing_qr::decode_symbols({sample});
  // A decoding error becomes text in angle brackets, so a failed expectation prints the reason
  // beside the text it wanted.
  out["decoded"] = decoded.ok() ? Json(decoded->front()) : Json("<" + decoded.error().message + ">");
  return out;
}

modules::PackageProvider seen_qrcode_views(std::shared_ptr<SeenViews> seen) {
  return [seen](modules::PackageBuilder& builder) {
    auto component = qrcode_view_component();
    // Copied before the member is replaced, because the new handler has to call the production
    // one.
    auto initialize = component.handlers.initialize;
    component.handlers.initialize = [seen, initialize](modules::View& view) {
      // The production handler runs first, so a recorded view has already been through its normal
      // setup.
      initialize(view);
      std::lock_guard lock(seen->mutex);
      seen->by_tag[view.tag()] = view.weak_from_this();
    };
    builder.add_view_component(std::move(component));
  };
}

modules::PackageProvider shown_control(std::shared_ptr<SeenViews> seen) {
  using modules::Arguments;
  using modules::Method;
  using modules::Promise;
  return views::webview::testing::test_control_provider({Method::promise(
      "shown", 1, [seen](const Arguments& arguments, Promise promise) {
        // Declared outside the block so that the strong reference outlives the lock. The mutex
        // must be free before the wait below: the UI thread may need it to record another view,
        // and the two would then wait for each other.
        std::shared_ptr<modules::View> view;
        {
          std::lock_guard lock(seen->mutex);
          auto found = seen->by_tag.find(arguments.at(0).get<std::int64_t>());
          if (found != seen->by_tag.end()) view = found->second.lock();
        }
        if (!view) {
          promise.resolve(Json{{"failure", "no such view"}});
          return;
        }
        // Shared because std::promise cannot be copied, and because the posted task may still run
        // after this call has stopped waiting.
        auto answer = std::make_shared<std::promise<Json>>();
        auto future = answer->get_future();
        // When the post is refused no one would ever fill the future, so this answers at once
        // instead of waiting out the limit.
        if (!view->post_to_ui([view, answer] { answer->set_value(shown(*view)); })) {
          promise.resolve(Json{{"failure", "the UI thread is gone"}});
          return;
        }
        promise.resolve(vx::testing::get_within_limit(future, "the UI thread's answer"));
      })});
}

TEST(QrcodeBundleTest, ABundleCreatesSetsPropsResizesAndSeesItsSymbol) {
  if (vx::testing::find_program("zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed";
  // One record serves both providers below: the first fills it as views are made, the second reads
  // it.
  auto seen = std::make_shared<SeenViews>();
  vx::testing::TempDir folder("vx-qr-bundle");
  auto run = views::webview::testing::run_view_bundle(folder.path(), R"JS(
    const {NativeModules: N} = require('react-native');
    runTest(async () => {
      const out = {};
      const view = openView('QrcodeNativeView', {value: 'first text', level: 'L'}, []);
      // The view is made on the UI thread; the control method runs on its own queue.
      await view.created;
      out.beforeSize = await N.TestControl.shown(view.tag);
      await view.mount();
      await view.layout({x: 0, y: 0, width: 199.6, height: 200.4});
      out.sized = await N.TestControl.shown(view.tag);
      await view.setProps({value: 'https://example.com/qr?x=1', level: 'H', color: '#203040', backgroundColor: 'FAFAF0'});
      out.updated = await N.TestControl.shown(view.tag);
      await view.layout({x: 0, y: 0, width: 320, height: 320});
      out.resized = await N.TestControl.shown(view.tag);
      await view.setProps({value: ''});
      out.cleared = await N.TestControl.shown(view.tag);
      await view.unmount();
      out.unmounted = await N.TestControl.shown(view.tag);
      out.generated = JSON.parse(N.QrcodeViewCxx.generate('A', 1));
      await view.destroy();
      return out;
    });
  )JS",
                                                      {qrcode_package_provider(), seen_qrcode_views(seen),
                                                       shown_control(seen)});
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->reports.size(), 1u);
  // Not const: a key a stage lacks reads as null and fails its expectation.
  Json out = run->reports[0];
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  // The failure answers of "shown" carry no "connected" key, so a stage that could not be read
  // stops the test here with the whole report printed.
  for (const char* stage : {"beforeSize", "sized", "updated", "resized", "cleared", "unmounted"}) {
    ASSERT_TRUE(out.contains(stage) && out[stage].contains("connected")) << stage << ": " << out.dump();
  }

  EXPECT_EQ(out["beforeSize"]["decoded"], nullptr) << "no size yet: nothing rendered";
  EXPECT_EQ(out["beforeSize"]["renderings"], 0);
  EXPECT_EQ(out["beforeSize"]["connected"], false);

  EXPECT_EQ(out["sized"]["connected"], true);
  // The layout was 199.6 by 200.4: one side rounds up and the other down, so cutting off the
  // fraction would give 199 and fail.
  EXPECT_EQ(out["sized"]["rendered"], Json::parse("[200,200]")) << "view units rounded to whole pixels";
  EXPECT_EQ(out["sized"]["decoded"], "first text");
  EXPECT_EQ(out["sized"]["corner"], Json::parse("[0,0,0,255]")) << "a finder pattern's dark corner";

  EXPECT_EQ(out["updated"]["decoded"], "https://example.com/qr?x=1");
  EXPECT_EQ(out["updated"]["rendered"], Json::parse("[200,200]"));
  // The prop was 'FAFAF0', with neither '#' nor alpha; the expected value has the alpha filled in
  // as FF.
  EXPECT_EQ(out["updated"]["background"], 0xFFFAFAF0u);
  // '#203040' in decimal with full alpha: 0x20 is 32, 0x30 is 48, 0x40 is 64.
  EXPECT_EQ(out["updated"]["corner"], Json::parse("[32,48,64,255]"));

  EXPECT_EQ(out["resized"]["rendered"], Json::parse("[320,320]"));
  EXPECT_EQ(out["resized"]["decoded"], "https://example.com/qr?x=1");
  // One layout change costs exactly one more rendering.
  EXPECT_EQ(out["resized"]["renderings"], out["updated"]["renderings"].get<int>() + 1);

  EXPECT_EQ(out["cleared"]["decoded"], nullptr) << "an empty text shows nothing";
  EXPECT_EQ(out["cleared"]["background"], 0xFFFAFAF0u) << "the other props stay";
  EXPECT_EQ(out["unmounted"]["connected"], false);
  // One letter fits the smallest QR version, which is 21 modules a side.
  EXPECT_EQ(out["generated"]["size"], 21);
}

}  // namespace
}  // namespace vx::device
