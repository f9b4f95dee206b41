/*
 * Checks the host's native modules at two levels. The channel decoder, the marker reader and the
 * locale list are called as plain functions; the channel, launch URL and exit modules are driven
 * by small script bundles that hand their results to a Report module as JSON, which is compared
 * after the run has ended. The launch URL test depends on its order: the primary role is claimed,
 * URLs arrive, the packages are added, and only then is the host built and run.
 */
#include "host/host_modules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "common/crypto.h"
#include "platform/module_host.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"

namespace vx::host {
namespace {

using modules::Json;

TEST(ChannelTest, DecodesTheMarkerOrGivesNothing) {
  char out[64];
  // A decoded length of 0 becomes an empty string here, so a refused input compares equal to "".
  auto decode = [&](std::string_view text, std::size_t capacity) {
    auto n = channel_text_decode(text.data(), text.size(), out, capacity);
    return std::string(out, n);
  };
  const std::string official = base64_encode("official");
  EXPECT_EQ(decode(official, sizeof out), "official");
  // The eight decoded bytes fill a capacity of 8 exactly; with 7 the answer is nothing at all, not
  // the first seven bytes.
  EXPECT_EQ(decode(official, 8), "official");
  EXPECT_EQ(decode(official, 7), "") << "longer than the capacity";
  EXPECT_EQ(decode("", sizeof out), "");
  EXPECT_EQ(decode("not base64!", sizeof out), "");
  EXPECT_EQ(decode("\xff\xfe", sizeof out), "") << "not UTF-8";
  EXPECT_EQ(channel_text_decode(nullptr, 4, out, sizeof out), 0u);
  EXPECT_EQ(channel_text_decode(official.data(), official.size(), nullptr, 8), 0u);
  // The cast gives the largest std::size_t. Such a length must yield 0 even though the text at the
  // pointer is valid.
  EXPECT_EQ(channel_text_decode(official.data(), static_cast<std::size_t>(-1), out, 8), 0u);

  vx::testing::TempDir folder("vx-channel");
  EXPECT_EQ(read_channel(folder.path()), "") << "no marker";
  // The unnamed stream is destroyed at the end of the statement, which closes the file before the
  // next line reads it. Opening the same name again further down truncates it first.
  std::ofstream(folder.path() / std::string(kChannelMarker)) << "";
  EXPECT_EQ(read_channel(folder.path()), "") << "empty marker";
  std::ofstream(folder.path() / std::string(kChannelMarker)) << official;
  EXPECT_EQ(read_channel(folder.path()), "official");
  EXPECT_EQ(read_channel(""), "");

  // A program folder past the 260 units of the Windows path limit: this
  // platform has no such limit, and the marker there is read all the same.
  auto deep = folder.path() / std::string(200, 'd') / std::string(100, 'e');
  // The length is split over two folder names because common Linux file systems allow at most 255
  // bytes for one name. The check proves that the path really is past the limit in question before
  // anything is concluded from it.
  ASSERT_GT(deep.native().size(), 300u);
  std::filesystem::create_directories(deep);
  std::ofstream(deep / std::string(kChannelMarker)) << official;
  EXPECT_EQ(read_channel(deep), "official");
}

// "getChannelId" through the module, whatever stands at the marker's name:
// a folder there fails the read after the open, a FIFO would hold an open
// that waits for a writer; both resolve with no channel, never a rejection.
TEST(ChannelTest, TheModuleResolvesWhateverStandsAtTheMarker) {
  const std::string official = base64_encode("official");
  const struct {
    const char* name;
    // Puts something at the marker's path. It returns void because ASSERT_EQ needs that; a failed
    // assertion inside leaves only this function, and the loop below goes on.
    std::function<void(const std::filesystem::path&)> make;
    // The whole object the script reports. A rejection would carry the key "rejected" instead of
    // "channel" and so fail the comparison.
    Json answer;
  } cases[] = {
      {"a marker", [&](const std::filesystem::path& at) { std::ofstream(at) << official; }, Json{{"channel", "official"}}},
      {"a folder at the marker's name", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); },
       Json{{"channel", ""}}},
      {"a FIFO at the marker's name", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       Json{{"channel", ""}}},
  };
  vx::testing::TempDir folder("vx-channel-module");
  const auto bundle = folder.path() / "index.windows.bundle";
  std::ofstream(bundle) << R"JS(
    const {NativeModules} = require('react-native');
    NativeModules.ChannelId.getChannelId().then(
        (channel) => NativeModules.Report.done({channel}),
        (error) => NativeModules.Report.done({rejected: String(error && error.message)}));
  )JS";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a program folder of its own, so what one case leaves at the marker's name
    // cannot affect the next. The bundle is shared.
    const auto program = folder.path() / c.name;
    std::filesystem::create_directory(program);
    c.make(program / std::string(kChannelMarker));
    auto run = vx::testing::run_bundle({channel_package_provider(program)}, bundle, {}, vx::testing::kBundleGiveUp);
    ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
    EXPECT_EQ(*run.exit_code, 0);
    // Exactly one report also rules out a promise that settles without reporting, and it makes the
    // index below valid.
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0], c.answer);
  }
}

TEST(LocaleTest, PreferredLanguagesComeFromTheProcessLocale) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> tags;
    // One home region for all records of a case: with LANG de_DE and LANGUAGE en_US:ar_SA the tags
    // are en-US and ar-SA, yet both records carry DE.
    std::string country;
    // Runs parallel to the tags and is read with the same index, so a new case needs as many
    // entries here as tags.
    std::vector<bool> rtl;
  };
  const Case cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, {"en-US"}, "US", {false}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en_US:ar_SA"}}, {"en-US", "ar-SA"}, "DE", {false, true}},
      {{{"LC_ALL", "fr.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"fr"}, "US", {false}},
      {{{"LANG", "zh_Hant_TW"}}, {"zh-Hant-TW"}, "TW", {false}},
      {{{"LANG", "C"}}, {"en-US"}, "US", {false}},
      {{{"LANGUAGE", "he_IL"}}, {"en-US"}, "US", {false}},  // LANGUAGE alone does not count
      {{}, {"en-US"}, "US", {false}},
  };
  for (const auto& c : cases) {
    // Stands in for getenv, with null for an unset name. The returned pointers stay valid during
    // the call because they point into the case's own map.
    auto records = preferred_locales([&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    ASSERT_EQ(records.size(), c.tags.size()) << c.tags.front();
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].language_tag, c.tags[i]);
      // The language is the part before the first hyphen: "zh-Hant-TW" gives "zh". For "fr" find
      // returns npos, and substr then keeps the whole tag.
      EXPECT_EQ(records[i].language_code, c.tags[i].substr(0, c.tags[i].find('-')));
      EXPECT_EQ(records[i].country_code, c.country) << c.tags[i];
      EXPECT_EQ(records[i].is_rtl, c.rtl[i]) << c.tags[i];
    }
  }
}

// Replaces the platform's single-instance handling: the claim always succeeds, and the listening
// callback is kept so that the test can deliver URLs itself, as a second copy of the program
// would.
struct ScriptedInstanceHost : platform::LaunchUrlRuntime::Host {
  std::function<void(std::string)> on_url;
  Result<bool, platform::GateFailure> claim_primary(const std::string&) override { return true; }
  bool forward_url(const std::string&, const std::string&) override { return true; }
  void start_listening(const std::string&, std::function<void(std::string)> callback) override { on_url = callback; }
  void activate() override {}
};

TEST(HostModulesTest, BundleSeesLaunchUrlsAndQueuedForwardsInOrder) {
  auto owned = std::make_unique<ScriptedInstanceHost>();
  // Taken before the move. The object keeps its address when the pointer changes hands, so the
  // reference stays usable while launch_urls lives.
  auto& instance_host = *owned;
  platform::LaunchUrlRuntime launch_urls(std::move(owned));
  // This has to come before the deliveries below: on_url is empty until start_listening stores a
  // callback, and calling an empty std::function throws.
  ASSERT_EQ(launch_urls.become_primary("Key", {"app", "myapp://x"}).value(), platform::LaunchUrlRuntime::Claim::kPrimary);
  // Nobody listens yet, so both URLs have to wait, in order, until the script asks for them.
  instance_host.on_url("myapp://y");
  instance_host.on_url("myapp://z");

  std::mutex mutex;
  Json report;
  int exits = 0;
  bool restarted = false;
  modules::ModuleRegistry registry;
  // Declared before the packages because the exit action captures it by reference; it is filled in
  // after they are added and used only once the script runs. Being declared after the registry, it
  // is also destroyed before it.
  std::unique_ptr<platform::ModuleHost> host;
  registry.add_packages({
      make_app_open_package_provider(launch_urls),
      make_exit_app_package_provider(ExitActions{[&] {
                                              std::lock_guard lock(mutex);
                                              ++exits;
                                              // Ends the run below with exit code 0; the script
                                              // itself never exits.
                                              host->request_exit(0);
                                            },
                                            [&](const std::vector<std::string>& arguments) {
                                              std::lock_guard lock(mutex);
                                              // The new copy must get one argument only, built
                                              // from the id of this very process.
                                              restarted = arguments.size() == 1 &&
                                                          arguments[0] == restart_argument(::getpid());
                                              return true;
                                            }}),
      vx::testing::module_package("Report", {modules::Method::fire("done", 1,
                                                                   [&](const modules::Arguments& a) {
                                                                     std::lock_guard lock(mutex);
                                                                     report = a.at(0);
                                                                   })}),
  });
  host = std::make_unique<platform::ModuleHost>(registry);
  vx::testing::TempDir folder("vx-host-modules");
  auto bundle = folder.path() / "index.windows.bundle";
  // The launch URL is read twice to show that reading does not use it up. The script subscribes to
  // the emitter before it calls AppOpen.addListener, so the waiting URLs find a receiver, and it
  // reports before it asks for the restart, which ends the run.
  std::ofstream(bundle) << R"JS(
    const {NativeModules, DeviceEventEmitter} = require('react-native');
    const {AppOpen, ExitAppCxx, Report} = NativeModules;
    (async () => {
      const out = {launch: [await AppOpen.getLaunchURL(), await AppOpen.getLaunchURL()], urls: []};
      const subscription = DeviceEventEmitter.addListener('url', ({url}) => {
        out.urls.push(url);
        if (out.urls.length === 2) {
          subscription.remove();
          Report.done(out);
          ExitAppCxx.restart();
        }
      });
      AppOpen.addListener('url');
      AppOpen.addListener('other');
    })();
  )JS";
  auto node = platform::find_node_program();
  ASSERT_TRUE(node.ok());
  auto exit_code = host->run(platform::RuntimeOptions{
      *node, std::filesystem::path(VANTORIX_SOURCE_DIR) / "platform/module_host_bridge.js", bundle});
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(report, Json::parse(R"({"launch":["myapp://x","myapp://x"],"urls":["myapp://y","myapp://z"]})"));
  EXPECT_TRUE(restarted);
  EXPECT_EQ(exits, 1);

  // The module is gone with its runtime: a later URL waits for the next listener.
  host.reset();
  instance_host.on_url("myapp://later");
  std::vector<std::string> later;
  // The waiting URL must be handed over during this call, since the result is compared right after
  // it.
  launch_urls.set_listener([&](const std::string& url) {
    later.push_back(url);
    return true;
  });
  EXPECT_EQ(later, std::vector<std::string>{"myapp://later"});
}

}  // namespace
}  // namespace vx::host
