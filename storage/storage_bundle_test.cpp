// "StorageCxx" as the application's bundle meets it: registered by its
// package, served by the module host to a bundle running in Node.js, with
// both stores kept inside the test's own folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/storage_cxx_module.h"
#include "storage/storage_module.h"
#include "testing/peers/bundle.h"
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

  // The runtime ends by itself once the watch's callback is released; a
  // callback the host kept would hold it open, so the run's limit ends it then.
  auto run = vx::testing::run_bundle({storage_package_provider()}, kSource / "storage/testdata/storage_bundle.js",
                                     {{"STORAGE_BUNDLE_ATTACH", attach_target.string()}},
                                     vx::testing::kBundleGiveUp);
  const Result<int>& exit_code = run.exit_code;
  const std::vector<Json>& reports = run.reports;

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
  EXPECT_EQ(refused["kvMalformedPair"]["code"], modules::kUnspecified) << refused["kvMalformedPair"];
  EXPECT_FALSE(refused["kvMalformedPair"]["message"].get<std::string>().empty());
  // A reader's text reaches the bundle with what it quotes escaped.
  EXPECT_EQ(refused["kvNonAscii"]["message"],
            "entries JSON invalid: invalid type: string \"\\u{e9}\", expected a tuple of size 2 at line 1 column 5")
      << refused["kvNonAscii"];

  const Json& large = out["large"];
  EXPECT_EQ(large["set"], Json::parse(R"({"value":null})"));
  EXPECT_EQ(large["get"], true);
  EXPECT_EQ(large["atBound"], Json::parse("[\"ok\",16777126]")) << large["atBound"];
  EXPECT_EQ(large["pastBound"],
            Json::parse(R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command buffer"}})"));

  // Argument errors throw at the call, with the texts of its generated interface.
  EXPECT_EQ(out["arguments"], Json::parse(R"({
      "getItemNone": {"thrown": "Expected argument in position 0 to be passed", "isError": true},
      "getItemNumber": {"thrown": "Value is a number, expected a String", "isError": true},
      "setItemOne": {"thrown": "Expected argument in position 1 to be passed", "isError": true},
      "setItemBoolean": {"thrown": "Value is a boolean, expected a String", "isError": true},
      "multiGetText": {"thrown": "Value is a string, expected an Object", "isError": true},
      "multiSetObject": {"thrown": "Object is an object, expected an array", "isError": true},
      "mutateNull": {"thrown": "Value is null, expected an Object", "isError": true},
      "commandUndefined": {"thrown": "Value is undefined, expected a String", "isError": true},
      "watchObject": {"thrown": "Object is an object, expected a function", "isError": true},
      "watchNumber": {"thrown": "Value is a number, expected an Object", "isError": true},
      "unwatchNull": {"thrown": "Value is null, expected a String", "isError": true},
      "unwatchAnswer": {"returned": "undefined"},
      "getAllKeysExtra": {"returned": "a promise"},
      "extraDropped": null})"));

  // Both stores wrote where they were sent, and the ATTACH created nothing.
  EXPECT_TRUE(fs::exists(data_home / "storage-bundle-test" / "sqlite-storage" / "release" / "app.db"));
  EXPECT_FALSE(fs::is_empty(key_value));
  EXPECT_FALSE(fs::exists(config_home));
  EXPECT_FALSE(fs::exists(attach_target));
}

}  // namespace
}  // namespace vx::storage
