#include "diagnostics/early_startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/peers/peers.h"

namespace vx::diagnostics {
namespace {

// The cells are process-wide and set once; ctest runs each case in its own process.

std::int32_t set_root(std::string_view text) { return diagnostics_early_set_root(text.data(), text.size()); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EarlyStartupTest, RootIsCheckedAndFixedOnce) {
  EXPECT_EQ(set_root("relative/logs"), -1);
  EXPECT_EQ(set_root("/a/../logs"), -1);
  EXPECT_EQ(set_root(std::string("/a\0b", 4)), -1);
  EXPECT_EQ(set_root("/a/\xff"), -1);
  EXPECT_EQ(set_root(std::string(16385, '/')), -1);
  EXPECT_EQ(diagnostics_early_set_root(nullptr, 0), -1);
  EXPECT_EQ(set_root("/home/u/.local/share/com.vantorix.vip/logs"), 0);
  EXPECT_EQ(set_root("/home/u/.local/share//com.vantorix.vip/./logs"), -1) << "a current-directory step changes the path";
  EXPECT_EQ(set_root("/home/u/.local/share//com.vantorix.vip/logs"), 0) << "same components";
  EXPECT_EQ(set_root("/elsewhere/logs"), -1);
}

TEST(EarlyStartupTest, ArgumentsOutsideTheTablesWriteNothing) {
  vx::testing::TempDir root("vx-early");
  ASSERT_EQ(set_root(root.path().string()), 0);
  struct Case {
    std::uint32_t step, phase, domain;
  };
  for (auto c : {Case{0, 3, 1}, Case{24, 3, 1}, Case{1, 0, 0}, Case{1, 4, 0}, Case{1, 1, 1}, Case{1, 2, 5}, Case{1, 3, 7}}) {
    EXPECT_EQ(diagnostics_early_record_step(c.step, c.phase, c.domain, 5, 1), -1) << c.step << "/" << c.phase;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
  // Without a session log, begin and success records have nowhere to go.
  EXPECT_EQ(diagnostics_early_record_step(1, 1, 0, 0, 1), -1);
}

TEST(EarlyStartupTest, FailureWithoutSessionLogReplacesTheFailureRecord) {
  vx::testing::TempDir root("vx-early");
  ASSERT_EQ(set_root(root.path().string()), 0);
  ASSERT_EQ(diagnostics_early_record_step(19, 3, 4, -1, 42), 0);
  ASSERT_EQ(diagnostics_early_record_step(2, 3, 6, 99, 43), 0);
  auto text = read_file(root.path() / "native-startup-failure.json");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  auto event = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(event["phase"], "app_sdk_load");
  EXPECT_EQ(event["outcome"], "failed");
  EXPECT_EQ(event["errorDomain"], "unknown");
  EXPECT_FALSE(event.contains("errorCode")) << "domain 6 carries no code";
  EXPECT_EQ(event["elapsedMs"], 43);
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "component", "event", "phase", "outcome", "errorDomain",
                                             "elapsedMs", "pid", "timestampMs", "monotonicMs"}));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json.part"));

  auto coded = nlohmann::ordered_json::parse(build_startup_event(4, 3, 5, -1, 0));
  EXPECT_EQ(coded["errorCode"], -1);
  EXPECT_EQ(coded["errorDomain"], "contract");
}

TEST(EarlyStartupTest, LinkedOrMissingRootKeepsNoRecord) {
  vx::testing::TempDir base("vx-early");
  std::filesystem::create_directory(base.path() / "real");
  std::filesystem::create_directory_symlink(base.path() / "real", base.path() / "link");
  ASSERT_EQ(set_root((base.path() / "link").string()), 0);
  EXPECT_EQ(diagnostics_early_record_step(3, 3, 1, 5, 1), -1);
  EXPECT_TRUE(std::filesystem::is_empty(base.path() / "real"));
}

TEST(EarlyStartupTest, MissingRootFolderKeepsNoRecord) {
  vx::testing::TempDir base("vx-early");
  ASSERT_EQ(set_root((base.path() / "not-yet").string()), 0);
  EXPECT_EQ(diagnostics_early_record_step(3, 3, 1, 5, 1), -1);
  EXPECT_FALSE(std::filesystem::exists(base.path() / "not-yet"));
}

struct MemoryLog : EarlySessionLog {
  std::vector<std::string> lines;
  bool accept = true;
  bool flushes = true;
  bool try_submit_line(const std::string& line) override {
    if (accept) lines.push_back(line);
    return accept;
  }
  bool flush(std::chrono::milliseconds) override { return flushes; }
};

TEST(EarlyStartupTest, SessionLogTakesEventsAndAFailedFlushFallsBackToTheRecord) {
  vx::testing::TempDir root("vx-early");
  auto log = std::make_shared<MemoryLog>();
  std::string bound_session;
  set_session_log_binder({[&](const std::string&, const std::string& session) {
                            bound_session = session;
                            return 0;
                          },
                          [log] { return log; }});
  auto text = root.path().string();
  ASSERT_EQ(diagnostics_early_set_root(text.data(), text.size()), 0);
  ASSERT_EQ(diagnostics_early_open_log(text.c_str()), 0);
  EXPECT_EQ(bound_session.size(), 36u);
  EXPECT_EQ(diagnostics_early_open_log((text + "/").c_str()), -1) << "byte for byte the first root";

  EXPECT_EQ(diagnostics_early_record_step(4, 2, 0, 0, 5), 0);
  ASSERT_EQ(log->lines.size(), 1u);
  auto line = nlohmann::ordered_json::parse(log->lines[0]);
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["ctx"]["appSessionId"], bound_session);
  EXPECT_EQ(line["ctx"]["processSessionId"], bound_session);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json"));

  log->flushes = false;
  EXPECT_EQ(diagnostics_early_record_step(21, 3, 2, 0x80004005, 6), 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(log->lines.back())["level"], "ERROR");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
}

}  // namespace
}  // namespace vx::diagnostics
