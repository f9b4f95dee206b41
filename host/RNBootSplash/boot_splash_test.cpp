/*
 * Checks the splash against a headless window whose state records the overlay's bitmap, bounds,
 * paints and fade steps. In the fixture tests window calls reach the splash's handlers directly,
 * while work given to dispatcher() waits until run_posted(). Expected pixels come from the
 * program's own logo, read through load_logo_bitmap, so the program's resources must have been
 * built. The later tests cover the registry theme, the conversion of the fade argument and the
 * whole path from a script's hide to the window's loop and back to its promise.
 */
#include "host/RNBootSplash/boot_splash.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "common/atomic_file.h"
#include "platform/module_host.h"
#include "platform/resources.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::host {
namespace {

using platform::Bitmap;
using platform::Rect;
using platform::Size;

// Where the build puts the program's resources: beside VantorixApp.
const std::filesystem::path kProgramFolder = std::filesystem::path(VANTORIX_BINARY_DIR) / "host";
constexpr std::uint32_t kWhite = 0xffffffff;

BootSplash::Config logo_config(std::filesystem::path instance = kProgramFolder) {
  // 288 is the logo's own pixel size, so at 96 DPI it is drawn unscaled and can be compared pixel
  // by pixel.
  return BootSplash::Config{std::move(instance), 1009, 0xFFFFFF, 288.0f, 288.0f};
}

const Bitmap& logo() {
  static const Bitmap bitmap = BootSplash::load_logo_bitmap(kProgramFolder, 1009).value();
  return bitmap;
}

// A logo pixel as the overlay shows it: blended over the white background.
std::uint32_t over_white(std::uint32_t pixel) {
  // Premultiplied channels only need the white that shows through added: alpha 0x80 leaves 127, so
  // a channel of 0x80 becomes 255. A channel does not exceed its alpha, so no sum carries into the
  // next channel.
  std::uint32_t rest = 255 - (pixel >> 24);
  auto channel = [&](int shift) { return (((pixel >> shift) & 0xff) + rest) << shift; };
  return 0xff000000u | channel(16) | channel(8) | channel(0);
}

// A PNG whose header claims `side` x `side` RGBA pixels and that holds none.
std::string png_claiming(std::uint32_t side) {
  auto crc = [](std::string_view bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char byte : bytes) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto word = [](std::uint32_t v) {
    // Most significant byte first, as PNG stores numbers: 1000000 becomes 00 0F 42 40.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](std::string kind, const std::string& data) {
    // Appended first because the checksum covers the kind and the data, while the length counts
    // the data alone: an empty IDAT has length 0 but still a checksum over its four letters.
    kind += data;
    return word(static_cast<std::uint32_t>(data.size())) + kind + word(crc(kind));
  };
  // The lengths 8 and 5 are given because a C string ends at its first zero byte: without the 5,
  // only two bytes of the IHDR tail would remain.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", word(side) + word(side) + std::string("\x08\x06\0\0\0", 5)) +
         chunk("IDAT", "") + chunk("IEND", "");
}

// A splash over a headless main window; the test thread plays the UI thread,
// and posted work waits in `posted` until run_posted().
class BootSplashTest : public ::testing::Test {
 protected:
  explicit BootSplashTest(platform::HeadlessWindowShell::Screen screen = {}) : shell_(lifecycle_, screen) {
    lifecycle_.attach_main_window(shell_);
    // Records each step instead of waiting, so a fade is complete when hide_splash returns.
    shell_.set_fade_timer([this](std::chrono::milliseconds step) { timer_steps_.push_back(step); });
  }
  void SetUp() override { shell_.resize_client(Size{400, 780}); }

  BootSplash::Dispatcher dispatcher() {
    return [this](std::function<void()> task) {
      // Only queued, yet reported as accepted, so a test can look at the splash between posting
      // and running.
      posted_.push_back(std::move(task));
      return true;
    };
  }
  void run_posted() {
    while (!posted_.empty()) {
      // Taken off the queue before it runs, so a task may post more work; the loop goes on until
      // that is done too.
      auto task = std::move(posted_.front());
      posted_.pop_front();
      task();
    }
  }
  // Calls `work` and gives back what it wrote on the debugger output.
  template <typename Work>
  std::string debug_output_of(Work work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
  }
  platform::HeadlessWindowShell::Overlay overlay() const { return shell_.state().overlay; }
  Rect client_rect() const {
    auto state = shell_.state();
    return Rect::at(state.client_origin(), state.client());
  }

  // Declared before shell_, whose constructor takes it: members are built in this order and
  // destroyed in reverse.
  platform::DesktopLifecycle lifecycle_;
  platform::HeadlessWindowShell shell_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::chrono::milliseconds> timer_steps_;
  BootSplash splash_;
};

TEST_F(BootSplashTest, LogoIsPaintedCentredOnTheBackgroundOverTheClientArea) {
  ASSERT_EQ((Size{logo().width, logo().height}), (Size{288, 288}));
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  EXPECT_TRUE(splash_.visible());
  auto shown = overlay();
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.bounds, client_rect());
  ASSERT_EQ((Size{shown.bitmap.width, shown.bitmap.height}), (Size{400, 780}));
  // At 96 DPI the logo keeps its own pixels, its top-left at ((400 - 288) / 2, (780 - 288) / 2).
  for (std::int32_t y = 0; y < 780; ++y) {
    for (std::int32_t x = 0; x < 400; ++x) {
      // Half-open on both axes: 56 + 288 = 344 and 246 + 288 = 534 are the first background pixels
      // after the logo.
      bool inside = x >= 56 && x < 344 && y >= 246 && y < 534;
      std::uint32_t expected = inside ? over_white(logo().at(x - 56, y - 246)) : kWhite;
      ASSERT_EQ(shown.bitmap.at(x, y), expected) << x << "," << y;
    }
  }
}

TEST_F(BootSplashTest, BackgroundColourComesFromTheConfiguration) {
  auto config = logo_config();
  config.background_color = 0x7f102030;  // the top byte is ignored
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), config));
  EXPECT_EQ(overlay().bitmap.at(0, 0), 0xff102030u);
  // The middle of the logo. over_white can match on this dark background only because the pixel
  // there is opaque, which leaves no share for the background.
  EXPECT_EQ(overlay().bitmap.at(56 + 144, 246 + 144), over_white(logo().at(144, 144)));
}

// The bounding box of the pixels that are not the background.
Rect drawn_area(const Bitmap& bitmap) {
  // Starts inside out so that the first drawn pixel sets all four sides; with none drawn it stays
  // that way. Right and bottom are exclusive, hence x + 1 and y + 1.
  Rect box{bitmap.width, bitmap.height, 0, 0};
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    for (std::int32_t x = 0; x < bitmap.width; ++x) {
      if (bitmap.at(x, y) == kWhite) continue;
      box = Rect{std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
    }
  }
  return box;
}

class BootSplashAt144Test : public BootSplashTest {
 protected:
  static platform::HeadlessWindowShell::Screen screen() {
    platform::HeadlessWindowShell::Screen s;
    s.dpi = 144;
    return s;
  }
  BootSplashAt144Test() : BootSplashTest(screen()) {}
  // 400 x 780 times 1.5, the ratio of 144 to 96 DPI, so the layout keeps its proportions.
  void SetUp() override { shell_.resize_client(Size{600, 1170}); }
};

TEST_F(BootSplashAt144Test, LogoIsScaledToTheDpi) {
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  // overlay() returns by value; binding to a member of that temporary keeps the whole copy alive
  // until the end of the test.
  const Bitmap& bitmap = overlay().bitmap;
  ASSERT_EQ((Size{bitmap.width, bitmap.height}), (Size{600, 1170}));
  // 288 at 144 DPI is 432: the square from (84, 369). The logo's disc
  // reaches 12 of its pixels short of each edge: 18 here.
  Rect drawn = drawn_area(bitmap);
  // Scaling may soften the disc's rim, so each side may be up to 2 pixels off 102, 387, 498 and
  // 783.
  EXPECT_NEAR(drawn.left, 84 + 18, 2);
  EXPECT_NEAR(drawn.top, 369 + 18, 2);
  EXPECT_NEAR(drawn.right, 84 + 432 - 18, 2);
  EXPECT_NEAR(drawn.bottom, 369 + 432 - 18, 2);
  // Flat areas keep their colour: the disc left of the chevron, the chevron's point.
  EXPECT_EQ(bitmap.at(84 + 60, 369 + 216), over_white(logo().at(40, 144)));
  // Dividing by 1.5 leads back to the logo's own pixels: 60 to 40, 216 to 144, 282 to 188.
  EXPECT_EQ(bitmap.at(84 + 216, 369 + 282), over_white(logo().at(144, 188)));
}

TEST_F(BootSplashTest, SmallClientAreaClipsTheLogoEquallyOnBothSides) {
  shell_.resize_client(Size{200, 100});
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  const Bitmap& bitmap = overlay().bitmap;
  ASSERT_EQ((Size{bitmap.width, bitmap.height}), (Size{200, 100}));
  // The left edge is (200 - 288) / 2 = -44, the top (100 - 288) / 2 = -94.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{100, 50}, std::pair{199, 99}, std::pair{37, 81}}) {
    // Adding 44 and 94 undoes the negative offset: the last overlay pixel (199, 99) shows logo
    // pixel (243, 193), well short of the logo's last at 287.
    EXPECT_EQ(bitmap.at(x, y), over_white(logo().at(x + 44, y + 94))) << x << "," << y;
  }
}

TEST_F(BootSplashTest, FailuresWriteTheirMessageAndLeaveNoSplash) {
  vx::testing::TempDir folder("vx-splash-resources");
  auto broken = platform::resource_path(folder.path(), "RCDATA", 1009);
  ASSERT_TRUE(write_file_atomic(broken, "\x89PNG\r\n\x1a\n but nothing after").ok());
  vx::testing::TempDir huge("vx-splash-huge");
  // At 4 bytes a pixel this header asks for 1000000 * 1000000 * 4 bytes, 4 * 10^12, so loading has
  // to report an error rather than end the program.
  ASSERT_TRUE(write_file_atomic(platform::resource_path(huge.path(), "RCDATA", 1009), png_claiming(1000000)).ok());
  // Each case built with this spoils one setting of a valid configuration, so only that setting
  // can cause its failure.
  auto config_with = [&](auto change) {
    auto config = logo_config();
    change(config);
    return config;
  };
  const std::string invalid = "[RNBootSplash] Invalid Windows host or resource configuration.\n";
  const std::string undecodable = "[RNBootSplash] Unable to decode the configured PNG resource.\n";
  struct Case {
    platform::WindowShell* window;
    BootSplash::Config config;
    std::string message;
    const char* what;
  };
  const Case cases[] = {
      {nullptr, logo_config(), invalid, "no host window"},
      {&shell_, config_with([](auto& c) { c.instance.clear(); }), invalid, "no module instance"},
      {&shell_, config_with([](auto& c) { c.png_resource_id = 0; }), invalid, "resource 0"},
      {&shell_, config_with([](auto& c) { c.png_resource_id = 1008; }), undecodable, "no such resource"},
      {&shell_, logo_config(folder.path()), undecodable, "a PNG that does not decode"},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer ends the run on an allocation past what it supports
      {&shell_, logo_config(huge.path()), undecodable, "a PNG of more pixels than memory holds"},
#endif
  };
  for (const auto& c : cases) {
    bool made = true;
    EXPECT_EQ(debug_output_of([&] { made = splash_.initialize(c.window, dispatcher(), c.config); }), c.message) << c.what;
    EXPECT_FALSE(made) << c.what;
    EXPECT_FALSE(splash_.visible()) << c.what;
    EXPECT_FALSE(overlay().created) << c.what;
  }
  // Only the low 16 bits name the resource.
  EXPECT_TRUE(splash_.initialize(&shell_, dispatcher(), config_with([](auto& c) { c.png_resource_id = 0x103f1; })));
}

// A resource of any size is read and decoded whole: a logo 5000 pixels wide
// whose PNG takes more than 17 MiB (noise does not compress).
TEST_F(BootSplashTest, ALogoOfAnySizeIsShown) {
  vx::testing::TempDir folder("vx-splash-large");
  Bitmap noise(5000, 1300);
  std::uint64_t state = 1;
  for (auto& pixel : noise.pixels) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The shift leaves the upper 24 bits for the colour. Full alpha makes premultiplying change
    // nothing, so the decoded pixels can equal these exactly.
    pixel = 0xff000000u | static_cast<std::uint32_t>(state >> 40);
  }
  auto png = platform::encode_png(noise);
  ASSERT_TRUE(png.ok()) << png.error().message;
  ASSERT_GT(png->size(), 17u << 20);
  ASSERT_TRUE(write_file_atomic(platform::resource_path(folder.path(), "RCDATA", 1009), *png).ok());
  auto loaded = BootSplash::load_logo_bitmap(folder.path(), 1009);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ((Size{loaded->width, loaded->height}), (Size{5000, 1300}));
  EXPECT_EQ(loaded->pixels, noise.pixels);
  EXPECT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config(folder.path())));
  EXPECT_TRUE(overlay().visible);
}

TEST_F(BootSplashTest, SecondInitializeIsIgnoredWithItsMessage) {
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  auto before = overlay();
  bool again = true;
  EXPECT_EQ(debug_output_of([&] { again = splash_.initialize(&shell_, dispatcher(), logo_config()); }),
            "[RNBootSplash] Initialize ignored because the splash is already initialized.\n");
  EXPECT_FALSE(again);
  EXPECT_TRUE(splash_.visible());
  // The refused call must leave the existing overlay alone, so it is not even painted again.
  EXPECT_EQ(overlay().paints, before.paints);
}

TEST_F(BootSplashTest, OverlayFollowsTheClientAreaUntilHidden) {
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  const std::pair<std::function<void()>, const char*> changes[] = {
      {[&] { shell_.move_and_resize(Rect{700, 50, 1116, 869}); }, "moved"},
      {[&] { shell_.resize_client(Size{320, 500}); }, "resized"},
  };
  for (const auto& [change, what] : changes) {
    change();
    EXPECT_TRUE(overlay().visible) << what;
    EXPECT_EQ(overlay().bounds, client_rect()) << what;
  }
  EXPECT_EQ((Size{overlay().bitmap.width, overlay().bitmap.height}), (Size{320, 500})) << "painted again at the new size";
  shell_.hide_window();
  EXPECT_FALSE(overlay().visible) << "hidden with the window";
  EXPECT_TRUE(splash_.visible()) << "still meant to be shown";
  // active_ stayed true while the window was hidden, so the visibility change places the overlay
  // again.
  shell_.show_window();
  EXPECT_TRUE(overlay().visible);

  splash_.hide_splash(false);
  // active_ is false now, so a change that reaches update_overlay_bounds ends in hide_overlay.
  shell_.move_and_resize(Rect{10, 10, 426, 829});
  shell_.hide_window();
  shell_.show_window();
  EXPECT_FALSE(overlay().visible) << "after hide it stays hidden";
}

TEST_F(BootSplashTest, HideFadesInStepsOnlyWhenTheOverlayIsShown) {
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  splash_.hide_splash(true);
  EXPECT_FALSE(splash_.visible());
  auto faded = overlay();
  EXPECT_FALSE(faded.visible);
  ASSERT_EQ(faded.fade.size(), 10u);
  // Ten steps of 25 ms make up kFade, 250 ms. Integer division gives the alpha: the first step is
  // 255 - 255 / 10 = 230, the second 255 - 51 = 204, the last 0.
  for (std::size_t i = 0; i < faded.fade.size(); ++i) {
    EXPECT_EQ(faded.fade[i].at, std::chrono::milliseconds(25 * (i + 1)));
    EXPECT_EQ(faded.fade[i].alpha, 255 - 255 * (i + 1) / 10);
  }
  EXPECT_EQ(timer_steps_.size(), 10u);
  splash_.hide_splash(true);  // a second hide only clears the flag
  EXPECT_EQ(timer_steps_.size(), 10u);

  // Before the window is shown the overlay is not visible: hidden at once.
  platform::DesktopLifecycle lifecycle;
  platform::HeadlessWindowShell hidden(lifecycle);
  lifecycle.attach_main_window(hidden);
  // With the window hidden overlay_visible() is false, so hide_splash(true) takes the branch
  // without a fade.
  hidden.hide_window();
  hidden.set_fade_timer([this](std::chrono::milliseconds step) { timer_steps_.push_back(step); });
  BootSplash other;
  ASSERT_TRUE(other.initialize(&hidden, dispatcher(), logo_config()));
  EXPECT_TRUE(other.visible()) << "meant to be shown even while the window is hidden";
  other.hide_splash(true);
  EXPECT_FALSE(other.visible());
  EXPECT_TRUE(hidden.state().overlay.fade.empty());
  EXPECT_EQ(timer_steps_.size(), 10u);
}

TEST_F(BootSplashTest, FailedLoadHidesAtOnceAndDestroyingTheWindowTearsDown) {
  ASSERT_TRUE(splash_.initialize(&shell_, dispatcher(), logo_config()));
  splash_.instance_loaded(false);
  EXPECT_TRUE(posted_.empty()) << "a good load changes nothing";
  splash_.instance_loaded(true);
  EXPECT_TRUE(splash_.visible()) << "the hide runs on the UI thread";
  run_posted();
  EXPECT_FALSE(splash_.visible());
  EXPECT_FALSE(overlay().visible);
  EXPECT_TRUE(overlay().fade.empty());

  // The destroying handler runs teardown_splash, which empties loader_; that is why the failed
  // load below posts nothing.
  shell_.destroy_window();
  EXPECT_TRUE(overlay().destroyed);
  splash_.instance_loaded(true);
  EXPECT_TRUE(posted_.empty()) << "no load event after teardown";
  // The splash's window pointer is null by now; hide_splash leaves it alone because overlay_ is
  // false.
  splash_.hide_splash(true);
  EXPECT_FALSE(splash_.visible());

  // A new window starts again from the beginning.
  platform::DesktopLifecycle lifecycle;
  platform::HeadlessWindowShell next(lifecycle);
  lifecycle.attach_main_window(next);
  ASSERT_TRUE(splash_.initialize(&next, dispatcher(), logo_config()));
  EXPECT_TRUE(next.state().overlay.visible);
}

TEST(BootSplashModuleTest, DarkModeComesFromTheUsersAppTheme) {
  vx::testing::TempDir dir("vx-theme");
  platform::RegistryStore registry(dir.path() / "user", dir.path() / "machine");
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  EXPECT_FALSE(dark_mode_from_registry(registry)) << "no value";
  ASSERT_TRUE(registry.create_key(platform::RegistryHive::current_user, key).ok());
  struct Case {
    platform::RegistryValue value;
    bool dark;
  };
  // Only the number 0 means dark: 2 is light, and so is the text "0", whose type is wrong. Each
  // value replaces the one before, and the next read must see it.
  for (const auto& c : {Case{std::uint32_t{0}, true}, Case{std::uint32_t{1}, false}, Case{std::uint32_t{2}, false},
                        Case{std::string("0"), false}}) {
    ASSERT_TRUE(registry.set_value(platform::RegistryHive::current_user, key, "AppsUseLightTheme", c.value).ok());
    EXPECT_EQ(dark_mode_from_registry(registry), c.dark);
  }
}

TEST(BootSplashModuleTest, FadeArgumentIsReadAsABoolean) {
  // Not JavaScript's truthiness: "no" and {} are truthy there but false here. Only the first item
  // counts, so [false, true] is false.
  const std::pair<const char*, bool> cases[] = {
      {"[]", false},       {"[true]", true},    {"[false, true]", false}, {"[null]", false}, {"[1]", true},
      {"[0]", false},      {"[0.5]", true},     {"[\"true\"]", true},     {"[\"TRUE\"]", true}, {"[\"1\"]", true},
      {"[\"yes\"]", true},  {"[\"On\"]", true},   {"[\"no\"]", false},    {"[\"\"]", false},  {"[[1]]", true},          {"[{}]", false},
  };
  for (const auto& [arguments, fade] : cases) {
    EXPECT_EQ(fade_argument(modules::Arguments(modules::Json::parse(arguments), {})), fade) << arguments;
  }
}

// The module through the module host: the bundle's "hide" runs on the UI
// thread (a lifecycle loop here) and settles after the fade.
TEST(BootSplashModuleTest, BundleHidesTheSplashThroughTheUiThread) {
  platform::DesktopLifecycle lifecycle;
  platform::HeadlessWindowShell shell(lifecycle);
  lifecycle.attach_main_window(shell);
  shell.set_fade_timer(nullptr);
  shell.resize_client(Size{400, 780});
  BootSplash splash;
  splash.set_dark_mode_source([] { return true; });
  BootSplash::Dispatcher ui = [&lifecycle](std::function<void()> task) { return lifecycle.post(std::move(task)); };
  ASSERT_TRUE(splash.initialize(&shell, ui, logo_config()));

  std::promise<modules::Json> reported;
  // Declared before the packages because the done handler captures it by reference; it is filled
  // before the script starts, so the handler does not find it empty.
  std::unique_ptr<platform::ModuleHost> host;
  modules::ModuleRegistry registry;
  registry.add_packages({
      boot_splash_package_provider(splash, ui),
      vx::testing::module_package("Report", {modules::Method::fire("done", 1,
                                                                   [&](const modules::Arguments& a) {
                                                                     reported.set_value(a.at(0));
                                                                     host->request_exit(0);
                                                                   })}),
  });
  host = std::make_unique<platform::ModuleHost>(registry);
  vx::testing::TempDir folder("vx-splash-module");
  auto bundle = folder.path() / "index.windows.bundle";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the script host reads it. In the script the second hide has no argument and finds the overlay
  // already hidden; its promise must still settle, or done is never called.
  std::ofstream(bundle) << R"JS(
    const {RNBootSplash, Report} = require('react-native').NativeModules;
    (async () => {
      const before = await RNBootSplash.isVisible();
      await RNBootSplash.hide(true);
      const after = await RNBootSplash.isVisible();
      await RNBootSplash.hide();
      Report.done({before, after, dark: RNBootSplash.darkModeEnabled});
    })();
  )JS";
  auto node = platform::find_node_program();
  ASSERT_TRUE(node.ok());
  // The script needs its own thread, because this one must run the window's loop: hide posts its
  // work there and the script waits for the promise. On one thread neither could go on.
  std::thread javascript([&] {
    (void)host->run(platform::RuntimeOptions{
        *node, std::filesystem::path(VANTORIX_SOURCE_DIR) / "platform/module_host_bridge.js", bundle});
    // Ends the loop below once run has returned, whatever its result, so a failing script does not
    // leave the test inside lifecycle.run().
    lifecycle.post_destroy();
  });
  lifecycle.run();
  vx::testing::join_within_limit(javascript, "the script thread");
  auto future = reported.get_future();
  // Checked without waiting: if done was never called, get() would block for good.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(future.get(), modules::Json::parse(R"({"before":true,"after":false,"dark":true})"));
  auto state = shell.state();
  EXPECT_EQ(state.overlay.fade.size(), 10u) << "the fade ran before the promise settled";
  EXPECT_TRUE(state.overlay.destroyed) << "torn down with the window";
}

}  // namespace
}  // namespace vx::host
