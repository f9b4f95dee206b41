// "FileManagerCxx", "AppUpdaterDecision" and "AppUpdaterDownload" as the
// application's bundle meets them: registered by their package and as
// attributed modules, served by the module host to a bundle in Node.js,
// downloading from nginx on the direct path (a published route on loopback)
// and on the regular path through tinyproxy.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "common/crypto.h"
#include "files/file_manager_module.h"
#include "files/test_support.h"
#include "net/egress/route_state.h"
#include "testing/peers/bundle.h"

namespace vx::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;
using test::DownloadServer;

const fs::path kSource(VANTORIX_SOURCE_DIR);

// The bundle's switch of the direct egress route.
modules::PackageProvider test_control() {
  return vx::testing::module_package(
      "TestControl", {modules::Method::sync("route", 1, [](const modules::Arguments& a) -> Result<Json> {
        if (a.at(0).get<bool>()) {
          egress::publish_direct_egress_route(egress::DirectEgressRoute{53, 7, ::if_nametoindex("lo")});
        } else {
          egress::publish_direct_egress_route(std::nullopt);
        }
        return Json(nullptr);
      })});
}

TEST(FilesBundleTest, FilesDownloadsAndTheUpdaterFromABundle) {
  auto server = DownloadServer::start();
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto proxy = vx::testing::TinyproxyPeer::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;

  vx::testing::TempDir dir("vx-files-bundle");
  const fs::path root = fs::canonical(dir.path());
  const fs::path temp = root / "temp";
  const fs::path home = root / "home";
  fs::create_directories(temp);
  fs::create_directories(home);
  fs::create_directories(root / "outside");
  ASSERT_TRUE(vx::testing::write_text_file(root / "outside" / "secret.txt", "secret").ok());
  fs::create_directory_symlink(root / "outside", temp / "escape");
  const vx::testing::ScopedEnvironment tmpdir("TMPDIR", temp.string());
  const vx::testing::ScopedEnvironment home_env("HOME", home.string());
  const vx::testing::ScopedEnvironment proxy_env("http_proxy", (*proxy)->url());
  const vx::testing::ScopedEnvironment no_proxy("no_proxy", std::nullopt);
  const vx::testing::ScopedEnvironment no_proxy_upper("NO_PROXY", std::nullopt);
  egress::publish_direct_egress_route(std::nullopt);

  const std::string installer = (*server)->file("installer.exe");
  const Json config{{"small", (*server)->http("/files/small.txt")},
                    {"big", (*server)->http("/files/big.bin")},
                    {"slow", (*server)->http("/slow/big.bin")},
                    {"echoHeaders", (*server)->http("/echo-headers")},
                    {"installer", (*server)->https("/files/installer.exe")},
                    {"installerSha256", sha256_hex(installer)},
                    {"otherSha256", sha256_hex(installer + "tampered")},
                    {"home", home.string()}};

  auto run = vx::testing::run_bundle({file_manager_package_provider(), modules::attributed_modules_provider(),
                                      test_control()},
                                     kSource / "files/testdata/files_bundle.js",
                                     {{"FILES_BUNDLE_CONFIG", config.dump()}}, vx::testing::kBundleGiveUp);
  egress::publish_direct_egress_route(std::nullopt);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  const Json& out = run.reports[0];

  const Json& paths = out["paths"];
  EXPECT_EQ(paths["write"], Json::parse("{}")) << paths;
  // The NUL was written (five bytes); a text answer shows it as a blank.
  EXPECT_EQ(paths["read"]["value"], "a b\xc3\xa9");
  EXPECT_EQ(paths["readFile"], Json::parse("[true,5]"));
  EXPECT_EQ(paths["notUtf8"]["error"], "read file failed: stream did not contain valid UTF-8");
  EXPECT_EQ(paths["longRead"], true);
  EXPECT_EQ(paths["dotDot"]["error"], "path leaves its base folder: ../outside/secret.txt");
  EXPECT_EQ(paths["link"]["error"], "path leaves its base folder: escape/secret.txt");
  EXPECT_EQ(paths["linkWrite"]["error"], "path leaves its base folder: escape/planted.txt");
  EXPECT_FALSE(fs::exists(root / "outside" / "planted.txt"));
  EXPECT_EQ(paths["absolute"]["error"], "path must be relative to its base folder: " + (temp / "notes/nul.txt").string());
  EXPECT_EQ(paths["badArgument"], "path: expected string");
  EXPECT_EQ(paths["typedArray"], "content:FM_E_ABUF");

  const Json& downloads = out["downloads"];
  EXPECT_EQ(nlohmann::json(downloads["regular"]["value"]),
            nlohmann::json::parse(R"({"statusCode":200,"size":11,"path":")" + (temp / "regular.txt").string() + "\"}"))
      << downloads["regular"];
  EXPECT_EQ(downloads["regularText"], "small file\n");
  EXPECT_EQ(downloads["regularProgress"],
            (Json{{"taskId", "regular"}, {"path", (temp / "regular.txt").string()}, {"downloaded", 11}, {"total", 11}}));
  EXPECT_EQ(downloads["direct"]["value"]["size"], DownloadServer::kBigSize) << downloads["direct"];
  EXPECT_EQ(test::read_text_file(temp / "direct.bin"), (*server)->file("big.bin"));
  EXPECT_EQ(downloads["directProgress"]["downloaded"], DownloadServer::kBigSize);
  // The regular path went through the proxy, the direct one around it.
  const std::string proxied = (*proxy)->log();
  EXPECT_NE(proxied.find("GET " + (*server)->http("/files/small.txt")), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find("/files/big.bin"), std::string::npos) << proxied;
  EXPECT_EQ(downloads["failed"]["error"], "read download body failed: operation timed out")
      << downloads["failed"];
  EXPECT_EQ(downloads["afterFailure"], "old contents");
  // The options' members are read as a property access reads them, and
  // only they: an inherited header reached nginx and a Date header did not,
  // a progress id behind a getter named the events, members JSON cannot
  // write did not matter.
  EXPECT_EQ(downloads["held"].value("value", Json::object()).value("statusCode", Json()), 200) << downloads["held"];
  EXPECT_NE(downloads.value("heldText", "").find("accept=*/* custom=inherited header\n"), std::string::npos)
      << downloads["heldText"];
  EXPECT_EQ(downloads["heldProgress"], "held");
  EXPECT_EQ(downloads["throwingOptions"], "no headers here");
  EXPECT_EQ(downloads["throwingTask"], "no headers here");
  EXPECT_EQ(downloads["urlFirst"], "url: expected string");
  EXPECT_FALSE(fs::exists(temp / "never.txt"));
  EXPECT_EQ(downloads["userDownloads"]["value"]["path"], (home / "Downloads/picked.txt").string())
      << downloads["userDownloads"];
  EXPECT_EQ(downloads["throughLink"]["value"]["statusCode"], 200) << downloads["throughLink"];
  EXPECT_EQ(downloads["userDownloadsTask"]["value"]["status"], "completed") << downloads["userDownloadsTask"];
  for (const fs::path& downloaded : {home / "Downloads/picked.txt", root / "outside/linked.txt", home / "Downloads/task.txt"}) {
    EXPECT_EQ(test::read_text_file(downloaded), "small file\n") << downloaded;
  }

  const Json& tasks = out["tasks"];
  EXPECT_EQ(tasks["runningAgain"]["error"], "FM_E_TASK_RUNNING");
  EXPECT_EQ(tasks["cancelled"]["value"], Json::parse(R"({"status":"cancelled"})")) << tasks["cancelled"];
  EXPECT_EQ(tasks["cancelledProgressPath"], (temp / "kept.txt").string());
  EXPECT_EQ(tasks["afterCancel"], "old contents");
  EXPECT_EQ(tasks["unknownAfterRun"]["error"], "FM_E_TASK_UNKNOWN");
  EXPECT_EQ(tasks["deadline"]["value"], Json::parse(R"({"error":"download deadline exceeded","status":"failed"})"))
      << tasks["deadline"];
  EXPECT_EQ(tasks["afterDeadline"], "old contents");
  EXPECT_EQ(test::read_text_file(temp / "kept.txt"), "old contents");
  EXPECT_EQ(tasks["third"]["error"], "FM_E_BUSY");
  EXPECT_EQ(tasks["released"]["error"], "FM_E_TASK_UNKNOWN");
  EXPECT_EQ(tasks["second"]["value"]["status"], "completed") << tasks["second"];
  EXPECT_EQ(tasks["badId"], "taskId: expected string");

  const Json& up = out["updater"];
  EXPECT_EQ(up["decision"]["type"], "download-installer") << up["decision"];
  EXPECT_EQ(up["published"]["status"], "published") << up["published"];
  EXPECT_EQ(up["publishedSize"], DownloadServer::kInstallerSize);
  EXPECT_EQ(up["publishedProgress"]["downloaded"], DownloadServer::kInstallerSize) << up["publishedProgress"];
  EXPECT_EQ(up["tampered"]["status"], "failed") << up["tampered"];
  EXPECT_EQ(up["tampered"]["stage"], "validation") << up["tampered"];
  EXPECT_EQ(up["afterTampered"], "previous installer");
  EXPECT_EQ(test::read_text_file(temp / "setup.exe"), "previous installer");
  EXPECT_EQ(up["noOptions"]["status"], "published") << up["noOptions"];
  EXPECT_EQ(up["noDigest"]["status"], "published") << up["noDigest"];
  EXPECT_EQ(test::read_text_file(home / "Downloads/plain.exe"), installer);
  EXPECT_EQ(test::read_text_file(temp / "no-digest.exe"), installer);
  EXPECT_EQ(up["unknownRun"]["error"], "AU_E_TASK_UNKNOWN");
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string name = entry.path().filename();
    EXPECT_FALSE(name.starts_with(".vx-download-") || name.starts_with(".app-updater-")) << name;
  }
}

// Every file method as the bundle meets it: checks that throw, the base
// folder table, path and handle methods, whole files larger than one frame,
// a file read whole one byte past 64 MiB, and paths to a FIFO and /dev/zero,
// which settle at once while the module keeps answering.
TEST(FilesBundleTest, EveryFileMethodAnswersAndWhatIsNotAFileSettlesAtOnce) {
  vx::testing::TempDir dir("vx-files-methods");
  const fs::path root = fs::canonical(dir.path());
  const fs::path temp = root / "temp";
  const fs::path home = root / "home";
  fs::create_directories(temp);
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(vx::testing::write_text_file(temp / "sparse", "x").ok());
  fs::resize_file(temp / "sparse", (64u << 20) + 1);
  const vx::testing::ScopedEnvironment tmpdir("TMPDIR", temp.string());
  const vx::testing::ScopedEnvironment home_env("HOME", home.string());
  const vx::testing::ScopedEnvironment config_env("XDG_CONFIG_HOME", (root / "roaming").string());
  const vx::testing::ScopedEnvironment data_env("XDG_DATA_HOME", (root / "local").string());

  auto run = vx::testing::run_bundle({file_manager_package_provider(), modules::attributed_modules_provider()},
                                     kSource / "files/testdata/files_methods_bundle.js", {},
                                     vx::testing::kBundleGiveUp);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  const Json& out = run.reports[0];

  const Json expected_lengths = {
      {"getBaseDirPath", 1},     {"resolvePath", 2},         {"readTextFile", 2},       {"readFile", 2},
      {"writeTextFile", 5},      {"writeFile", 5},           {"mkdir", 3},              {"readDir", 2},
      {"remove", 3},             {"copyFile", 4},            {"rename", 4},             {"stat", 2},
      {"exists", 2},             {"downloadFile", 3},        {"createDownloadTask", 3}, {"runDownloadTask", 1},
      {"cancelDownloadTask", 1}, {"releaseDownloadTask", 1}, {"openFile", 8},           {"closeFile", 1},
      {"readFromHandle", 2},     {"writeToHandle", 2},       {"seekHandle", 3},         {"statHandle", 1},
      {"truncateHandle", 2},     {"getAppGroupPath", 1},
  };
  EXPECT_EQ(nlohmann::json(out["lengths"]), nlohmann::json(expected_lengths));

  const Json expected_thrown = {
      {"missingBoolean", "createDirs: expected boolean"},
      {"baseDirNumber", "baseDir: expected string or null"},
      {"baseDirBoolean", "baseDir: expected string or null"},
      {"contentObject", "content:FM_E_ABUF"},
      {"contentString", "content: expected ArrayBuffer"},
      {"contentCyclic", "content:FM_E_ABUF"},
      {"contentBigInt", "content: expected ArrayBuffer"},
      {"dataHoldsBigInt", "data:FM_E_ABUF"},
      {"pathNumber", "path: expected string"},
      {"recursiveMissing", "recursive: expected boolean"},
      {"createNewMissing", "createNew: expected boolean"},
      {"openBaseDir", "baseDir: expected string or null"},
      {"handleString", "handleId: expected number"},
      {"lengthFraction", "length: must be an integer"},
      {"offsetMissing", "offset: expected number"},
      {"dataTyped", "data:FM_E_ABUF"},
      {"dataString", "data: expected ArrayBuffer"},
      {"lenMissing", "len: expected number"},
      {"groupNumber", "groupId: expected string"},
      {"baseNameNumber", "baseDir: expected string"},
  };
  for (const auto& [name, message] : expected_thrown.items()) EXPECT_EQ(out["thrown"][name], message) << name;
  EXPECT_EQ(out["appGroup"], (Json{{"value", nullptr}}));

  const std::string roaming = (root / "roaming").string();
  const std::string local = (root / "local").string();
  const Json expected_bases = {
      {"\"AppData\"", {{"value", roaming}}},
      {"\"AppLocalData\"", {{"value", roaming}}},
      {"\"AppCache\"", {{"value", local + "/cache"}}},
      {"\"AppConfig\"", {{"value", roaming + "/config"}}},
      {"\"AppLog\"", {{"value", local + "/logs"}}},
      {"\"Document\"", {{"value", (home / "Documents").string()}}},
      {"\"Download\"", {{"value", (home / "Documents").string()}}},
      {"\"Home\"", {{"value", home.string()}}},
      {"\"Temp\"", {{"value", temp.string()}}},
      {"\"LocalAppData\"", {{"value", local}}},
      {"\"appdata\"", {{"error", "Unknown BaseDirectory: appdata"}}},
      {"\"Documents\"", {{"error", "Unknown BaseDirectory: Documents"}}},
      {"\"\"", {{"error", "baseDir is empty"}}},
      // The name is taken whole: a NUL inside is part of it, not its end.
      {"\"AppData\\u0000x\"", {{"error", std::string("Unknown BaseDirectory: AppData\0x", 32)}}},
  };
  for (const auto& [name, answer] : expected_bases.items()) EXPECT_EQ(out["bases"][name], answer) << name;
  EXPECT_TRUE(fs::is_directory(local + "/cache"));
  EXPECT_EQ(out["unknownBaseOnAPath"], (Json{{"error", std::string("Unknown BaseDirectory: AppData\0x", 32)}}));
  EXPECT_EQ(out["emptyBaseIsNone"], (Json{{"value", "/y"}}));

  const Json& p = out["paths"];
  for (const char* done : {"write", "append", "writeBytes", "mkdir", "mkdirRecursive", "copy", "rename", "removeFile",
                           "removeTree"}) {
    EXPECT_EQ(p[done], (Json{{"value", "undefined"}})) << done;
  }
  EXPECT_EQ(p["mkdirAgain"]["error"], "create folder failed: File exists (os error 17)");
  EXPECT_EQ(p["readText"], (Json{{"value", "bee!"}}));
  EXPECT_EQ(p["readBytes"], (Json{{"value", {{"bytes", {0, 1, 255}}}}}));
  std::map<std::string, Json> listed;
  for (const auto& entry : p["readDir"]["value"]) listed[entry["name"]] = entry;
  EXPECT_EQ(listed.size(), 3u) << p["readDir"];
  // Members reach the bundle in ascending order of their names.
  EXPECT_EQ(listed["a"].dump(), R"({"isDirectory":true,"isFile":false,"name":"a"})");
  EXPECT_EQ(listed["b.txt"].dump(), R"({"isDirectory":false,"isFile":true,"name":"b.txt"})");
  const Json& stat = p["stat"]["value"];
  EXPECT_EQ(stat["size"], 4);
  EXPECT_EQ(stat["isFile"], true);
  EXPECT_EQ(stat.begin().key(), "accessedAt");
  EXPECT_EQ(p["exists"], (Json{{"value", true}}));
  EXPECT_EQ(p["missing"], (Json{{"value", false}}));
  EXPECT_EQ(p["resolved"], (Json{{"value", (temp / "tree/b.txt").string()}}));
  EXPECT_EQ(p["copyOntoItself"]["error"], "source and destination are the same path");
  EXPECT_EQ(p["renamedText"], (Json{{"value", "bee!"}}));
  EXPECT_EQ(p["removeNotEmpty"]["error"], "folder is not empty: tree");
  std::set<std::string> left;
  for (const auto& entry : p["afterRemoval"]["value"]) left.insert(entry["name"]);
  EXPECT_EQ(left, (std::set<std::string>{"b.txt", "c.bin"}));

  const Json& large = out["large"];
  EXPECT_EQ(large["writeText"], (Json{{"value", "undefined"}}));
  EXPECT_EQ(large["readText"], true);
  EXPECT_EQ(large["write"], (Json{{"value", "undefined"}}));
  EXPECT_EQ(large["read"], Json::parse("[17825792,7]"));
  EXPECT_EQ(fs::file_size(temp / "large.txt"), 17825792u);

  const Json& h = out["handles"];
  EXPECT_EQ(h["opened"], "number");
  EXPECT_EQ(h["written"], (Json{{"value", 5}}));
  EXPECT_EQ(h["emptyWrite"], (Json{{"value", 0}}));
  EXPECT_EQ(h["atEnd"], (Json{{"value", nullptr}}));
  EXPECT_EQ(h["seekStart"], (Json{{"value", 1}}));
  EXPECT_EQ(h["read"], (Json{{"value", {{"bytes", {2, 3, 4}}}}}));
  EXPECT_EQ(h["readNothing"], (Json{{"value", {{"bytes", Json::array()}}}}));
  EXPECT_EQ(h["seekEnd"], (Json{{"value", 5}}));
  EXPECT_EQ(h["seekNegative"]["error"], "seek position is before the start of the file");
  EXPECT_EQ(h["seekWhence"]["error"], "invalid whence: 3");
  EXPECT_EQ(h["truncate"], (Json{{"value", "undefined"}}));
  EXPECT_EQ(h["stat"]["value"]["size"], 2);
  EXPECT_EQ(h["close"], (Json{{"value", "undefined"}}));
  EXPECT_TRUE(h["closeAgain"]["error"].get<std::string>().starts_with("no such file handle: ")) << h["closeAgain"];
  EXPECT_EQ(h["readClosed"]["error"], h["closeAgain"]["error"]);
  EXPECT_EQ(h["noAccess"]["error"], "open needs read, write or append");
  EXPECT_EQ(h["createNewExisting"]["error"], "file already exists: h.bin");
  EXPECT_EQ(h["missingWithoutCreate"]["error"], "no such file: none.bin");

  const Json expected_refusals = {
      {"readTextFifo", "not a regular file: fifo"},
      {"readFileFifo", "not a regular file: fifo"},
      {"openFifo", "not a regular file: fifo"},
      {"openFifoToWrite", "not a regular file: fifo"},
      {"readZero", "not a regular file: /dev/zero"},
      {"readTextZero", "not a regular file: /dev/zero"},
      {"openZero", "not a regular file: /dev/zero"},
      {"writeFifo", "not a regular file: fifo"},
      {"appendFifo", "not a regular file: fifo"},
      {"renameOntoFifo", "not a file or folder: fifo"},
      {"copyOntoFifo", "not a file or folder: fifo"},
  };
  EXPECT_EQ(out["readSparse"], (Json{{"byteLength", (64u << 20) + 1}, {"first", 120}}));
  for (const auto& [name, message] : expected_refusals.items()) {
    EXPECT_EQ(out["refused"][name], (Json{{"error", message}})) << name;
  }
  EXPECT_EQ(out["refused"]["stillAnswering"], (Json{{"value", true}}));
  EXPECT_EQ(out["refused"]["removeFifo"], (Json{{"value", "undefined"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "fifo")));

  const Json expected_base_refusals = {
      {"removeHome", "path is a base folder or holds one: "},
      {"removeTemp", "path is a base folder or holds one: x/.."},
      {"removeConfig", "path is a base folder or holds one: ."},
      {"renameDocuments", "path is a base folder or holds one: "},
      {"renameOverCache", "path is a base folder or holds one: "},
  };
  for (const auto& [name, message] : expected_base_refusals.items()) {
    EXPECT_EQ(out["baseFolders"][name], (Json{{"error", message}})) << name;
  }
  for (const fs::path& kept : {home, temp / "h.bin", root / "roaming" / "config", home / "Documents", root / "local"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  EXPECT_EQ(out["decideNothing"], "no throw");
  EXPECT_EQ(out["decision"], R"({"error":"null argument"})");
  EXPECT_EQ(out["decisionOfNumber"], R"({"error":"null argument"})");
}

}  // namespace
}  // namespace vx::files
