// "StorageCxx" as the application's bundle meets it: registered by its
// package, served by the module host to a bundle running in Node.js, with
// both stores kept inside the test's own folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/module_host.h"
#include "storage/storage_cxx_module.h"
#include "storage/storage_module.h"
#include "testing/peers/peers.h"

namespace vx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

const fs::path kSource(VANTORIX_SOURCE_DIR);

TEST(StorageBundleTest, KeyValueSqlWatchAndRefusalsFromABundle) {
  vx::testing::TempDir dir("vx-storage-bundle");
  const fs::path key_value = dir.path() / "kv";
  const fs::path data_home = dir.path() / "data";
  const fs::path config_home = dir.path() / "config";
  const fs::path attach_target = dir.path() / "attached.db";
  fs::create_directories(key_value);
  // Both XDG folders move, so a store that ignored its override would still
  // land inside the test's folder rather than the user's.
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  set_explicit_app_id("storage-bundle-test");
  set_key_value_folder_override(key_value.string());

  std::mutex mutex;
  std::vector<Json> reports;
  modules::ModuleRegistry registry;
  registry.add_packages({
      storage_package_provider(),
      [&](modules::PackageBuilder& builder) {
        builder.add_module("Report", [&](const modules::ModuleContext&) {
          return modules::ModuleDefinition{"Report", {}, {modules::Method::fire("done", 1, [&](const modules::Arguments& a) {
                                                             std::lock_guard lock(mutex);
                                                             reports.push_back(a.at(0));
                                                           })}};
        });
      },
  });
  platform::ModuleHost host(registry);

  // The runtime ends by itself once the watch's callback is released; a
  // callback the host kept would hold it open, so the watchdog ends it then.
  std::condition_variable ended;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, 30s, [&] { return finished; })) host.request_exit(99);
  });
  auto node = platform::find_node_program();
  Result<int> exit_code = node.ok() ? host.run(platform::RuntimeOptions{*node, kSource / "platform/module_host_bridge.js",
                                                                        kSource / "storage/testdata/storage_bundle.js",
                                                                        {{"STORAGE_BUNDLE_ATTACH", attach_target.string()}}})
                                    : Result<int>(node.error());
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  ended.notify_all();
  watchdog.join();

  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);
  ASSERT_EQ(reports.size(), 1u);
  const Json& out = reports[0];

  EXPECT_EQ(out["keyValue"], Json::parse(R"({
      "set": {"value": null},
      "get": "one",
      "odd": "line\nbreak \"\u00e9\"",
      "missing": null,
      "keys": ["first", "quote \" back \\ snow \u2603", "a", "b"],
      "multiGet": [["a", "1"], ["never set", null], ["b", "2"]],
      "remove": {"value": null},
      "afterRemove": null,
      "keysAfterRemove": ["b"]})"));

  const Json& sql = out["sql"];
  EXPECT_EQ(sql["create"]["ok"], true) << sql["create"];
  EXPECT_EQ(sql["insert"], Json::parse(R"({"ok":true,"value":{"rows":[],"rowsAffected":1,"insertId":"1"}})"));
  EXPECT_EQ(sql["select"], Json::parse(R"({"ok":true,"value":[
      {"body":{"type":"text","value":"first note"},"id":{"type":"integer","value":"1"}}]})"));
  // The refused write inside a query left the table as the watch last saw it plus one.
  EXPECT_EQ(sql["afterRefusals"], Json::parse(R"({"ok":true,"value":[{"n":{"type":"integer","value":"3"}}]})"));

  EXPECT_EQ(out["watch"], Json::parse(R"({"accepted":true,"counts":["1","2"],"revisionsRise":true})"));

  const Json& refused = out["refused"];
  EXPECT_EQ(refused["malformed"],
            Json::parse(R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command JSON"}})"));
  EXPECT_EQ(refused["notACommand"], refused["malformed"]);
  EXPECT_EQ(refused["attach"]["ok"], false) << refused["attach"];
  EXPECT_EQ(refused["attach"]["error"]["code"], "SQL_ERROR") << refused["attach"];
  EXPECT_EQ(refused["attach"]["error"]["sqliteCode"], 23) << refused["attach"];  // SQLITE_AUTH
  EXPECT_EQ(refused["writeInQuery"],
            Json::parse(R"({"ok":false,"error":{"code":"READ_ONLY","message":"query requires a read-only statement"}})"));
  EXPECT_EQ(refused["watchId"], "0");
  EXPECT_EQ(refused["watch"], Json::parse(R"({"ok":false,"error":{"code":"INVALID_ARGUMENT",
      "message":"SQL must be nonempty text without NUL bytes"}})"));
  EXPECT_EQ(refused["kvArgumentType"]["code"], modules::kArgumentType) << refused["kvArgumentType"];
  EXPECT_EQ(refused["kvMalformedPair"]["code"], modules::kUnspecified) << refused["kvMalformedPair"];
  EXPECT_FALSE(refused["kvMalformedPair"]["message"].get<std::string>().empty());
  EXPECT_EQ(refused["kvArgumentCount"]["code"], "E_ARGUMENT_COUNT") << refused["kvArgumentCount"];

  // Both stores wrote where they were sent, and the ATTACH created nothing.
  EXPECT_TRUE(fs::exists(data_home / "storage-bundle-test" / "sqlite-storage" / "release" / "app.db"));
  EXPECT_FALSE(fs::is_empty(key_value));
  EXPECT_FALSE(fs::exists(config_home));
  EXPECT_FALSE(fs::exists(attach_target));
}

}  // namespace
}  // namespace vx::storage
